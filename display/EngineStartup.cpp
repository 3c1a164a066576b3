// Engine start-up of a Skyvane display: the engine objects, the callback
// table, the first globe view and layer, the OpenGL programs and extension
// flags, and the process-wide GL thread, tile loader and heartbeat.
#include <atomic>
#include <mutex>
#include <string>

#include "cooker/HelperProcessLink.h"
#include "datasources/TileLoader.h"
#include "display/EngineCallbacks.h"
#include "display/GLThread.h"
#include "display/GLThreadReselect.h"
#include "display/Heartbeat.h"
#include "display/SkyvaneGlobeView.h"
#include "platform/objectmodel/Globe.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "display/TextureRequests.h"
#include "tilecache/TableCallbacks.h"
#include "display/Skyvane.h"
#include "framework/GlExtensions.h"
#include "platform/objectmodel/Layer.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Messages.h"
#include "render/ViewFrustum.h"

namespace {

// Passes the primary colour through and writes the fragment's depth with MOV_SAT, which clamps to
// 0..1: a depth of 1.2 is written as 1.0.
constexpr char kDepthClampProgram[] =
    "!!ARBfp1.0 MOV result.color, fragment.color.primary; MOV_SAT result.depth, fragment.position.z; END";
// StartEngine passes the literal 99 as the program length, without the closing null, so a changed
// text needs both numbers changed.
static_assert(sizeof(kDepthClampProgram) - 1 == 99, "the program text is 99 characters");

// Read at every Log call and once when StartEngine enables the call log, so it has to be on before
// a display starts for its setters to be recorded.
std::atomic<bool> g_logStartup{false};

// Process-wide OpenGL entry points of the stencil and program extensions
// (last writer wins; every context of the process gives the same ones).
std::atomic<PFNGLGENPROGRAMSARBPROC> g_glGenProgramsARB{nullptr};
std::atomic<PFNGLBINDPROGRAMARBPROC> g_glBindProgramARB{nullptr};
std::atomic<PFNGLPROGRAMSTRINGARBPROC> g_glProgramStringARB{nullptr};
std::atomic<PFNGLDELETEPROGRAMSARBPROC> g_glDeleteProgramsARB{nullptr};
// The three stencil entry points stay null until a display starts on a context that reports the
// matching extension.
std::atomic<PFNGLACTIVESTENCILFACEEXTPROC> g_glActiveStencilFaceEXT{nullptr};
std::atomic<PFNGLSTENCILOPSEPARATEATIPROC> g_glStencilOpSeparateATI{nullptr};
std::atomic<PFNGLSTENCILFUNCSEPARATEATIPROC> g_glStencilFuncSeparateATI{nullptr};

// GL_EXTENSIONS, read once per process with a context current.
std::mutex g_extensionsMutex;
std::string g_extensions;
// Tells "not read yet" from a list that was read; while false, HasExtension answers false and the
// next call tries again.
bool g_extensionsRead = false;

bool HasExtension(const char* name) {
  std::lock_guard<std::mutex> guard(g_extensionsMutex);
  // glGetString has no text to give without a current context, so nothing is stored then and a
  // later call can still fill the list.
  if (!g_extensionsRead && wglGetCurrentContext() != nullptr) {
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (text != nullptr) {
      g_extensions = text;
      g_extensionsRead = true;
    }
  }
  return g_extensionsRead && g_extensions.find(name) != std::string::npos;
}

// wglGetProcAddress answers null for an unknown function, and it needs a current context, which is
// why StartEngine sorts out the context in step 2, long before step 11.
template <class Fn>
Fn Proc(const char* name) {
  return reinterpret_cast<Fn>(wglGetProcAddress(name));
}

void Log(vozManager* manager, const char* setter) {
  if (manager != nullptr && g_logStartup.load()) manager->GetCallLog()->Record(setter);
}

// ---- the accessors the GL thread and the heartbeat use ----

Skyvane* AsDisplay(void* d) { return static_cast<Skyvane*>(d); }

// The table is built once, by calling the lambda on the spot. The void pointer of each entry is
// cast straight back to Skyvane, so a client has to be registered with exactly a Skyvane pointer.
const GLThreadClientOps kClientOps = [] {
  GLThreadClientOps ops;
  ops.GetEngineManager = [](void* d) { return AsDisplay(d)->engineManager; };
  ops.IsAlive = [](void* d) { return AsDisplay(d)->alive != 0; };
  ops.IsFetchPaused = [](void* d) { return AsDisplay(d)->fetchPause != 0; };
  // Dereferences engineManager without a test, so a display may be registered as a client no
  // earlier than its manager exists; StartEngine registers in step 13, after step 3.
  ops.SetTileLoading = [](void* d, bool on) { AsDisplay(d)->engineManager->s_bCurrentlyFetching = on; };
  ops.GetObserver = [](void* d) {
    const Skyvane* display = AsDisplay(d);
    return WKSPointZ{display->fetchObserver[0], display->fetchObserver[1], display->fetchObserver[2]};
  };
  // Re-placing features and refreshing layers come with the layer work.
  ops.OnElevationComplete = [](void* d) { AsDisplay(d)->redrawPending = 1; };
  ops.RequestRefreshAllViewers = [](void* d) { AsDisplay(d)->RequestRefreshAllViewers(); };
  ops.GetRemainingCount = [](void* d) { return static_cast<LONG>(AsDisplay(d)->remainingTiles); };
  return ops;
}();

const HeartbeatDisplayOps kHeartbeatOps = [] {
  HeartbeatDisplayOps ops;
  ops.SetRedrawPending = [](void* d) { AsDisplay(d)->redrawPending = 1; };
  ops.IsVisible = [](void* d) { return AsDisplay(d)->visible != 0; };
  // Goes through the property setter instead of writing the field that IsVisible reads, so
  // whatever the setter does besides is done too.
  ops.MakeVisible = [](void* d) { AsDisplay(d)->put_Visible(VARIANT_TRUE); };
  ops.CanRedraw = [](void* d) {
    VARIANT_BOOL can = 0;
    AsDisplay(d)->get_CanRedraw(&can);
  };
  ops.SetRemainingCount = [](void* d, LONG n) { AsDisplay(d)->remainingTiles = n; };
  ops.NotifyViewersAllTilesLoaded = [](void* d) {
    Skyvane* display = AsDisplay(d);
    for (int i = 0; i < display->viewers.GetCount(); ++i) {
      ISceneViewer* viewer = display->viewers[i];
      // Starts as null for each viewer; a viewer that lacks IGlobeViewer is passed over and the
      // loop goes on with the next.
      IGlobeViewer* globeViewer = nullptr;
      if (viewer != nullptr &&
          SUCCEEDED(viewer->QueryInterface(__uuidof(IGlobeViewer), reinterpret_cast<void**>(&globeViewer))) &&
          globeViewer != nullptr) {
        globeViewer->OnAllTilesLoaded();
        // Gives back the reference QueryInterface added; the viewers array keeps its own pointer.
        globeViewer->Release();
      }
    }
  };
  // Layer records and their selection hashes come with the layer work.
  ops.FindSelectionRecord = [](void*, gmxiDataSet*, bool) -> void* { return nullptr; };
  ops.IsKeySelected = [](void*, LONG) { return false; };
  return ops;
}();

// Displays whose engine started (oldest first), for hand-overs.
std::mutex g_startedMutex;
// Guarded by g_startedMutex. StartEngine appends at the end, and HandOverProcessWideEngineWork
// removes a leaving display and searches from the end. A display started without a viewer is not
// entered and so cannot become an heir.
std::vector<Skyvane*> g_started;

}  // namespace

void SetEngineStartupCallLogging(bool on) { g_logStartup = on; }
bool GetEngineStartupCallLogging() { return g_logStartup.load(); }

// The tables are process-wide and the same for every display, so calling this at each start-up
// sets the same pointers again.
void InstallSkyvaneEngineHostOps() {
  SetGLThreadClientOps(&kClientOps);
  SetHeartbeatDisplayOps(&kHeartbeatOps);
  ResumeRefreshGuard::Resume = [](void* d) { AsDisplay(d)->ResumeHeartbeat(); };
}

// Picks the heir, then moves the heartbeat, the texture requests and the tile loader in turn. With
// A, B and C started in that order, C leaving and B no longer alive, the heir is A. It has to run
// while the leaving display's engine manager still exists, since its render lock is compared
// below.
void HandOverProcessWideEngineWork(Skyvane* leaving) {
  if (leaving == nullptr) return;
  Skyvane* heir = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_startedMutex);
    // Removed before the search, so the leaving display cannot be chosen as its own heir.
    std::erase(g_started, leaving);
    for (auto it = g_started.rbegin(); it != g_started.rend(); ++it) {
      // The manager is tested here because the loader's Rebind below takes the heir's render lock
      // from it.
      if ((*it)->alive != 0 && (*it)->engineManager != nullptr) {
        heir = *it;
        break;
      }
    }
  }
  ForgetHeartbeatDisplay(leaving);
  HandOverTextureRequests(leaving, heir);
  if (Skyvane::HeartbeatDisplay() == leaving) {
    // Read after ForgetHeartbeatDisplay, so this takes over whichever display the heartbeat holds
    // by then, which may be null.
    Skyvane::HeartbeatDisplay() = static_cast<Skyvane*>(GetHeartbeatDisplay());
  }
  MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();
  // The loader records no display, so the render lock shows whose it is: with another display's
  // lock it is left alone.
  if (loader != nullptr && leaving->engineManager != nullptr &&
      loader->GetRenderLock() == leaving->engineManager->GetRenderLock()) {
    if (heir != nullptr) {
      loader->Rebind(heir->engineManager->GetRenderLock(), &heir->redrawPending);
    } else {
      loader->Rebind(nullptr, nullptr);
    }
  }
}

// ---- callbacks whose work is not in the build yet ----

void AdjustGlobeViewPropsCallback(void* d, double r) { AdjustGlobeViewProps(AsDisplay(d), r); }

// ---- the start-up ----

void Skyvane::RegisterEngineCallbacks() {
  vozManager* m = engineManager;
  // Runs ahead of the null test, so the texture loader is installed even when there is no engine
  // manager.
  InstallTextureLoader();
  if (m == nullptr) return;
  m->SetTileLoadingCallback(TileLoadingCallback);
  // Each entry is logged right after its setter, so the call log shows the registration order; a
  // setter moved or added here needs its Log line with it.
  Log(m, "SetTileLoadingCallback");
  m->SetSymbolLoadingCallback(SymbolLoadingCallback);
  Log(m, "SetSymbolLoadingCallback");
  m->SetTextureLoadingCallback(TextureLoadingCallback);
  Log(m, "SetTextureLoadingCallback");
  m->SetSymbolCleaningCallback(SymbolCleaningCallback);
  Log(m, "SetSymbolCleaningCallback");
  m->SetTextureCleaningCallback(TextureCleaningCallback);
  Log(m, "SetTextureCleaningCallback");
  m->SetSymbolCallback(SymbolCallback);
  Log(m, "SetSymbolCallback");
  m->SetObjectConvertCallback(ObjectConvertCallback);
  Log(m, "SetObjectConvertCallback");
  m->SetObjectDrawCallback(ObjectDrawCallback);
  Log(m, "SetObjectDrawCallback");
  m->SetObjectDeleteCallback(ObjectDeleteCallback);
  Log(m, "SetObjectDeleteCallback");
  m->SetFeatureSelectionCallback(FeatureSelectionCallback);
  Log(m, "SetFeatureSelectionCallback");
  m->SetRemainingTileCountCallback(RemainingTileCountCallback);
  Log(m, "SetRemainingTileCountCallback");
  m->SetCustomLayerDrawCallback(CustomLayerDrawCallback);
  Log(m, "SetCustomLayerDrawCallback");
  m->SetDrawVectorContainerCallback(DrawVectorContainerCallback);
  Log(m, "SetDrawVectorContainerCallback");
  m->SetAdjustGlobeViewPropsCallback(AdjustGlobeViewPropsCallback);
  Log(m, "SetAdjustGlobeViewPropsCallback");
  m->SetIsBillboardSymbolCallback(IsBillboardSymbolCallback);
  Log(m, "SetIsBillboardSymbolCallback");
  // Registers the callback like its neighbours, although the method's name has no "Set"; the
  // logged name follows the method.
  m->GetHelperTexturesCallback(GetHelperTexturesCallback);
  Log(m, "GetHelperTexturesCallback");
  m->SetClearGlobeServerLayerTileRequests(ClearGlobeServerLayerTileRequestsCallback);
  Log(m, "SetClearGlobeServerLayerTileRequests");
  m->SetRebalanceMemoryQuotasCallback(RebalanceMemoryQuotasCallback);
  Log(m, "SetRebalanceMemoryQuotasCallback");
  m->SetSkyvane(this);
  Log(m, "SetSkyvane");
  m->SetIsFetchingSuspendedWhenNavigating(suspendFetchWhenNavigating != 0);
  Log(m, "SetIsFetchingSuspendedWhenNavigating");
  // Passes the address of a member, which is good only as long as this display exists.
  m->SetDeferredDrawContainer(&deferredDrawContainer, DeferredDrawCallback);
  Log(m, "SetDeferredDrawContainer");
  m->SetRequestTexturesCallback(RequestTexturesCallback);
  Log(m, "SetRequestTexturesCallback");
  m->SetKillTextureRequestsCallback(KillTextureRequestsCallback);
  Log(m, "SetKillTextureRequestsCallback");
  m->SetGetBoundingsphereParamsCallback(GetBoundingsphereParamsCallback);
  Log(m, "SetGetBoundingsphereParamsCallback");
  m->SetGetTextureIDsCallback(GetTextureIDsCallback);
  Log(m, "SetGetTextureIDsCallback");
  m->SetOutOfMemoryCallback(OutOfMemoryCallback);
  Log(m, "SetOutOfMemoryCallback");
  m->SetUpdateCachedObjectsCallback(UpdateCachedObjectsCallback);
  Log(m, "SetUpdateCachedObjectsCallback");
}

void Skyvane::SetTextureMemoryQuotas() {
  if (engineManager == nullptr || !options) return;
  // Options kinds: 0 raster, 1 elevation, 2 point, 3 line, 4 multipatch,
  // 5 vector, 6 text; read in this order.
  float budget[7] = {};
  // A kind whose usage cannot be read keeps the 0 from the initialiser, and that 0 is handed to
  // the engine as its budget.
  for (LONG kind : {1, 2, 3, 6, 4, 5, 0}) {
    LONG mb = 0;
    float current = 0;
    if (SUCCEEDED(options->GetMemoryUsage(kind, &mb, &current))) budget[kind] = static_cast<float>(mb);
  }
  vozMemory* memory = engineManager->GetMemory();
  // The vector budget (options kind 5) is used here alone; it has no engine kind of its own below.
  memory->SetMaxTextureUsage(budget[0], budget[5]);
  // Engine kinds: 0 raster, 1 elevation, 2 line, 3 text, 4 multipatch, 5 point.
  memory->SetMemory(0, budget[0]);
  memory->SetMemory(1, budget[1]);
  memory->SetMemory(2, budget[3]);
  // The two numberings differ from here on: options kind 2 (point) becomes engine kind 5, and kind
  // 6 (text) becomes 3. Copying by equal index would give points the line budget.
  memory->SetMemory(5, budget[2]);
  memory->SetMemory(3, budget[6]);
  memory->SetMemory(4, budget[4]);
}

// Runs once per display: a non-null scene marks it as started, and a further call returns S_OK at
// once, whatever the first call answered. Failures in steps 6 and 7 return before the scene
// exists, so a later call goes through the steps again with the managers already made. Later
// failures do not stop the start-up; they only show in the result.
HRESULT Skyvane::StartEngine() {
  // 1. Started already.
  if (scene != nullptr) return S_OK;
  InstallSkyvaneEngineHostOps();

  // 2. A context for the GL work below.
  if (wglGetCurrentContext() == nullptr) {
    // Stays null unless the multi-LOD handler has a cooker context, whose window is then used.
    HWND window = nullptr;
    if (multiLODHandler != nullptr && multiLODHandler->HasCookerContext()) {
      window = multiLODHandler->GetCookerContextWindow();
    }
    serverGLContext.MakeCurrent(window);
  }

  // 3. The engine manager (kept from a start-up that failed in 6 or 7).
  if (engineManager == nullptr) engineManager = new vozManager();
  // Enabled before the callbacks are registered, so that the first setter is already in the log.
  if (g_logStartup.load()) engineManager->GetCallLog()->Enable(true);
  SetTextureMemoryQuotas();

  // 4. Callbacks 1 to 27.
  RegisterEngineCallbacks();

  // 5. The selection colour.
  if (selectionColor) {
    // Holds a reference of its own, so the colour survives the call even if the setter replaces
    // the member it came from.
    velmar::ComPtr<IUnknown> colour = selectionColor;
    put_SelectionColor(reinterpret_cast<IColor*>(colour.GetInterfacePtr()));
  }

  // 6. The data source manager and callbacks 28 to 31.
  if (dataSourceManager == nullptr) dataSourceManager = new DataSourceManager();
  if (dataSourceManager->GetErrorCode() != 0) return E_FAIL;
  dataSourceManager->SetObjectSimplifyCallback(ObjectSimplifyCallback);
  Log(engineManager, "gmxtManager::SetObjectSimplifyCallback");
  dataSourceManager->SetGenerateTileCallback(GenerateTileCallback);
  Log(engineManager, "gmxtManager::SetGenerateTileCallback");
  dataSourceManager->SetSkyvane(this);
  Log(engineManager, "gmxtManager::SetSkyvane");
  dataSourceManager->SetOutOfMemoryCallback(OutOfMemoryCallback);
  Log(engineManager, "gmxtManager::SetOutOfMemoryCallback");

  // 7. The font manager.
  if (fontManager == nullptr) fontManager = new gmxfManager();
  if (fontManager->GetErrorCode() != 0) return E_FAIL;

  // 8. The scene: from here the engine counts as started. A radius not yet
  // known (no globe attached) keeps the engine's default.
  scene = new gmxvScene(engineManager);
  static constexpr double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  scene->SetMatrix(kIdentity);
  // The engine takes the radius divided by 1000: 6378137 becomes 6378.137. The first globe in step
  // 9 gets the same division, and the two have to stay alike.
  if (globeRadius > 0) scene->SetRadius(globeRadius / 1000.0);
  scene->SetModeFlag(1, true);
  scene->SetModeFlag(0, false);
  scene->SetCullFactor(1.1);

  // 9. The first view record.
  auto* record = new ViewRecord();
  // The view is built from the globe and the scene, so both must exist before it.
  record->globe = new vozGlobe(engineManager);
  record->view = new SkyvaneGlobeView(record->globe, scene);
  record->layers = new velmar::BaseArray<LayerInfo*>();
  scene->SetReferenceView(record->view);
  record->view->SetLodFallOff(0, lodFallOff);
  if (globeRadius > 0) record->globe->SetRadius(globeRadius / 1000.0);
  record->view->SetTerrainScale(static_cast<float>(terrainScale));
  record->view->SetShowTerrain(false);
  record->globe->SetEnable(true);
  record->globe->SetRenderMode(0, 0);
  scene->SetGlobeViewOrder(record->view, 0);
  // Inserted once the record is complete, so viewRecords does not hold it half built.
  viewRecords.InsertAt(record, 0);

  // 10. The globe's own first layer (only with a globe).
  HRESULT hr = S_OK;
  if (globe != nullptr) {
    IGlobeLayers* access = nullptr;
    if (SUCCEEDED(globe->QueryInterface(IGlobeLayers::kIID, reinterpret_cast<void**>(&access))) &&
        access != nullptr) {
      IUnknown* layerObject = nullptr;
      if (SUCCEEDED(access->get_GlobeLayer(&layerObject)) && layerObject != nullptr) {
        ILayer* layer = nullptr;
        layerObject->QueryInterface(__uuidof(ILayer), reinterpret_cast<void**>(&layer));
        // Only this answer reaches hr: a globe without IGlobeLayers or without a layer of its own
        // leaves S_OK, and a failure here does not stop the steps below.
        hr = AddLayer(layer);
        if (layer != nullptr) layer->Release();
        layerObject->Release();
      }
      access->Release();
    }
  }

  // 11. The depth-clamp fragment program.
  g_glGenProgramsARB = Proc<PFNGLGENPROGRAMSARBPROC>("glGenProgramsARB");
  g_glBindProgramARB = Proc<PFNGLBINDPROGRAMARBPROC>("glBindProgramARB");
  g_glProgramStringARB = Proc<PFNGLPROGRAMSTRINGARBPROC>("glProgramStringARB");
  g_glDeleteProgramsARB = Proc<PFNGLDELETEPROGRAMSARBPROC>("glDeleteProgramsARB");
  LoadGlExtensions();
  // All four are needed: three to make and load the program, the fourth to delete it if the driver
  // rejects the text.
  if (g_glGenProgramsARB.load() && g_glBindProgramARB.load() && g_glProgramStringARB.load() &&
      g_glDeleteProgramsARB.load()) {
    hasDepthClampProgram = 1;
    GLuint program = 0;
    g_glGenProgramsARB.load()(1, &program);
    depthClampProgramId = program;
    // Drains errors left by earlier GL calls, which would otherwise be taken for a rejected
    // program in the test below.
    while (glGetError() != GL_NO_ERROR) {
    }
    g_glBindProgramARB.load()(GL_FRAGMENT_PROGRAM_ARB, program);
    g_glProgramStringARB.load()(GL_FRAGMENT_PROGRAM_ARB, GL_PROGRAM_FORMAT_ASCII_ARB, 99, kDepthClampProgram);
    if (glGetError() != GL_NO_ERROR) {
      MessageBeep(0);
      g_glDeleteProgramsARB.load()(1, &program);
      depthClampProgramId = 0;
    }
    // Binds program 0 again so that the depth program does not stay bound in this context after
    // start-up.
    g_glBindProgramARB.load()(GL_FRAGMENT_PROGRAM_ARB, 0);
  } else {
    hasDepthClampProgram = 0;
  }

  // 12. Extension flags.
  hasNvDepthClamp = HasExtension("GL_NV_depth_clamp") ? 1 : 0;
  hasTwoSidedStencil = HasExtension("GL_EXT_stencil_two_side") ? 1 : 0;
  // Fetched only when the extension is reported, since a driver may hand out an address for a
  // function it does not support.
  if (hasTwoSidedStencil) g_glActiveStencilFaceEXT = Proc<PFNGLACTIVESTENCILFACEEXTPROC>("glActiveStencilFaceEXT");
  hasAtiSeparateStencil = HasExtension("GL_ATI_separate_stencil") ? 1 : 0;
  if (hasAtiSeparateStencil) {
    g_glStencilOpSeparateATI = Proc<PFNGLSTENCILOPSEPARATEATIPROC>("glStencilOpSeparateATI");
    g_glStencilFuncSeparateATI = Proc<PFNGLSTENCILFUNCSEPARATEATIPROC>("glStencilFuncSeparateATI");
  }

  // 13. The GL thread.
  const bool hasViewer = viewers.GetCount() > 0 && viewers[0] != nullptr;
  // One GL thread serves the whole process, so a later display just joins it as a client and
  // creates no shared context.
  if (GLThreadExists()) {
    RegisterGLThreadClient(this);
  } else {
    SharedContext* shared = hasViewer ? CreateSharedContext(this, viewers[0]) : nullptr;
    if (shared != nullptr && shared->context != nullptr) {
      engineManager->SetTileMode(1);
      // Registered before the thread starts, so the thread has a client from its first pass.
      RegisterGLThreadClient(this);
      InstallGLThreadReselectHandler();
      if (!GLThreadExists() && !StartGLThread(shared->deviceContext, shared->context)) {
        // The thread did not start and so will not use the context, which is therefore deleted
        // here; a started thread goes on using it.
        wglDeleteContext(shared->context);
      }
    } else {
      engineManager->SetTileMode(0);
    }
    // Without a viewer this is null, and deleting null does nothing.
    delete shared;
  }

  // 14. The helper, the heartbeat and the tile loader.
  if (hasViewer) {
    helperAvailable = HelperProcessLink::Start(&helperLinks[0], 1) ? 1 : 0;
    put_RenderGridMesh(renderGridMesh);
    {
      std::lock_guard<std::mutex> guard(g_startedMutex);
      // Erased before it is appended, so a display is listed once and counts as the latest
      // started.
      std::erase(g_started, this);
      g_started.push_back(this);
    }
    SetHeartbeatDisplay(this);
    // Set along with the heartbeat's own display; HandOverProcessWideEngineWork updates both when
    // this display leaves.
    HeartbeatDisplay() = this;
    if (multiLODHandler != nullptr) multiLODHandler->Init(false);
    StartHeartbeatTimer(&heartbeatTimerId);
    // One loader serves the process, made by the first display that has a viewer and at least one
    // loader thread configured. It holds this display's render lock and the address of its
    // redrawPending, hence the Rebind when the display leaves.
    if (GetGlobeTileLoader() == nullptr && Loader().helperLoaderThreads >= 1) {
      auto* loader = new MultithreadedGlobeTileLoader(engineManager->GetRenderLock(), &redrawPending,
                                                      static_cast<int>(Loader().helperLoaderThreads));
      if (loader->Start()) {
        // Published only after Start succeeded, so GetGlobeTileLoader does not return a loader
        // whose workers failed to start.
        SetGlobeTileLoader(loader);
      } else {
        // A loader without its workers is of no use to anyone: gone, and
        // the next start-up tries again.
        loader->Shutdown();
        delete loader;
        // An earlier failure from AddLayer is kept, as the first one met is what the caller gets.
        if (SUCCEEDED(hr)) hr = E_FAIL;
      }
    }
    // A false answer is followed by one more toggle; a true answer leaves the mode as it is.
    if (!engineManager->ToggleCustomMode(0)) engineManager->ToggleCustomMode(0);
  }

  // 15. The first failure met, else the layer's answer.
  return hr;
}

HRESULT Skyvane::SuspendTileLoading() {
  SuspendTileLoadingAndPasses();
  // Set after the suspension has been carried out. It is a flag and not a count, so one
  // ResumeTileLoading clears it after several suspensions.
  tileLoadingSuspended = VARIANT_TRUE;
  return S_OK;
}

HRESULT Skyvane::ResumeTileLoading() {
  ResumeTileLoadingAndPasses();
  tileLoadingSuspended = VARIANT_FALSE;
  return S_OK;
}
