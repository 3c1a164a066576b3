/*
 * Builds the full globe display on top of SimpleSkyvane, tears it down again, and answers its COM
 * identity, globe, colour, light and sky properties. The constructor creates the helper objects,
 * applies the registry settings and then makes the vector list and scene graph root. Loader
 * settings, pick buffer, placeholder textures and a few pointers are shared by the displays of the
 * process through function-local statics, and a display count tells the destructor when the last
 * user goes. The destructor depends on its order: background work stops first, then records go,
 * then OpenGL objects while a context is current. Property setters store a value and, where
 * needed, pass it on to the engine, the scene, the lights or the viewers.
 */
#include "display/Skyvane.h"

#include "display/EngineCallbacks.h"

#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>

#include "datasources/TileLoader.h"
#include "display/GLThread.h"
#include "display/ILayerTileProduction.h"
#include "layers/LayerInfo.h"
#include "overlays/GvContainer.h"
#include "overlays/RateMeters.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/plinthos/Numbers.h"
#include "platform/windows/Messages.h"
#include "platform/windows/SystemInfo.h"
#include "platform/windows/Winsock.h"
#include "framework/SettingsKey.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "render/Redraw.h"
#include "render/VectorContainers.h"
#include "tilecache/CacheControl.h"

namespace {

constexpr CLSID kConnectionHelperClass = MakeGuid("90723D28-8C8B-11D3-9F50-00C04F6BC979");
constexpr CLSID kGlContextHelperClass = MakeGuid("93316404-4D3C-4333-87B2-A82413338699");
constexpr IID kGlContextHelperIid = MakeGuid("E7A017C9-B7F1-4E25-9E89-3637F1CD6E83");
constexpr CLSID kScreenDisplayClass = MakeGuid("E6BDB100-4D35-11D0-98BE-00805F7CED21");
constexpr CLSID kFactoryObjectClass = MakeGuid("3B6C52A4-7231-4189-B341-C30E7FB58BCF");
constexpr IID kFactoryObjectIid = MakeGuid("671665E5-98DD-11D4-80F3-00C04F6BDF0D");
constexpr IID kGvContainerIid = MakeGuid("39C3EE54-00E2-4BAB-A02A-91B358B0E0F5");
constexpr IID kGlobeIid = MakeGuid("DD94D76B-836D-11D0-87EC-080009EC732A");
constexpr IID kSceneIid = MakeGuid("787F54E2-BA26-11D2-92F8-44D1F8C00000");
constexpr IID kGlobeFromSceneIid = MakeGuid("00B329B7-265E-11D6-B2B4-00508BCDDE28");
constexpr IID kColorIid = MakeGuid("20CD40B0-8F3D-11D0-8590-0800091A2A72");
constexpr IID kCloneIid = MakeGuid("9BFF8AEB-E415-11D0-943C-080009EEBECB");
constexpr IID kSkyvaneEventsIid = MakeGuid("E4E37AC7-6F8A-4F4A-B7C3-DB44375E8C5B");

// Mirrors the binary method table of the interface, so the order of declarations matters. The
// numbers count from 0 and include the three IUnknown methods; Slot5 to Slot11 hold places that
// keep get_Transparency at 12.
struct HostColor : IUnknown {  // IColor {20CD40B0-8F3D-11D0-8590-0800091A2A72}
  virtual HRESULT put_RGB(LONG rgb) = 0;    // 3
  virtual HRESULT get_RGB(LONG* rgb) = 0;   // 4
  virtual HRESULT Slot5() = 0;
  virtual HRESULT Slot6() = 0;
  virtual HRESULT Slot7() = 0;
  virtual HRESULT Slot8() = 0;
  virtual HRESULT Slot9() = 0;
  virtual HRESULT Slot10() = 0;
  virtual HRESULT Slot11() = 0;
  virtual HRESULT get_Transparency(BYTE* value) = 0;  // 12
};
// Declares the table just as far as the one method called here. The clone comes back with a
// reference the caller must release.
struct HostClone : IUnknown {  // IClone
  virtual HRESULT Clone(IUnknown** clone) = 0;  // 3
};
// Returns the requested interface with one reference owned by the caller, or null on failure.
// Callers pass the result to Attach, which takes that reference over without adding another.
IUnknown* CreateAs(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  if (FAILED(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

// Accepts a null object and returns null for it, as for an unsupported interface. A non-null
// result carries a reference that the caller must release.
IUnknown* QueryAs(IUnknown* from, REFIID iid) {
  void* p = nullptr;
  if (!from || FAILED(from->QueryInterface(iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

// Calls slot n (taking one pointer argument) of an object of the host's
// object model.
HRESULT CallSlotWithPointer(IUnknown* object, int slot, void* argument) {
  using Fn = HRESULT (*)(IUnknown*, void*);
  // The object's first word points to its method table. The slot counts from 0 with the IUnknown
  // methods included, so slot 14 is the twelfth method after them; the compiler cannot check that
  // the signature fits.
  Fn fn = (*reinterpret_cast<Fn**>(object))[slot];
  return fn(object, argument);
}

// Registry value names.
constexpr char16_t kSuspendWhenNavigating[] = u"Suspend Tile Fetching when Navigating";
constexpr char16_t kViewDistanceFactor[] = u"ViewDistanceFactor";
// Held as text in the registry and as a plain distance, while the member keeps its square.
constexpr char16_t kSurfaceHugging[] = u"Skyvane: Min. surface-hugging distance threshold";
constexpr char16_t kPickBufferSize[] = u"OpenGL Pick Buffer Size";
constexpr char16_t kHelperLoaderThreads[] = u"Tile Fetching: Max. Number of Helper Loader Threads";
constexpr char16_t kRequestsInQueue[] = u"Tile Fetching: Max. Number of requests in queue";
constexpr char16_t kParallel3D[] = u"Tile Fetching: Enable parallel fetching of 3D Features";
constexpr char16_t kTextureLoaders3D[] = u"Tile Fetching: Max. Number of 3D Texture Loader Threads";
constexpr char16_t kOffscreenKml[] = u"Use off-screen rendering for KML rasterization";
constexpr char16_t kUpdateExtent[] = u"Skyvane: Update Feature Class Extent on Refresh";

// The limits count DWORD entries, not bytes: 16384 entries take 64 KiB and 16777216 take 64 MiB.
constexpr DWORD kMinPickBuffer = 16384;
constexpr DWORD kMaxPickBuffer = 16777216;

// A DWORD setting: the value read, else the default written back.
DWORD ReadDwordWritingBack(HKEY key, const char16_t* name, DWORD fallback) {
  DWORD value = 0;
  // A stored 0 counts as a value and is returned; the fallback is used and written when the read
  // fails. The result of the write is ignored, so a read-only key still yields the fallback.
  if (velmar::ReadRegistryDword(key, name, &value)) return value;
  velmar::WriteRegistryDword(key, name, fallback);
  return fallback;
}

// A short text setting (64 bytes at most); false when missing, empty, too
// long or unterminated.
bool ReadShortText(HKEY key, const char16_t* name, String* text) {
  return velmar::ReadRegistryText(key, name, text, 64) && !text->IsEmpty();
}

}  // namespace

// ---- statics ----

LONG& Skyvane::DisplayCount() {
  // Raised near the end of the constructor and lowered early in the destructor, where a result
  // below 1 marks the last display.
  static LONG count = 0;
  return count;
}
LoaderSettings& Skyvane::Loader() {
  // One set of settings serves the whole process, so the display that reads the registry last
  // decides the values.
  static LoaderSettings settings;
  return settings;
}
double& Skyvane::ViewDistanceFactor() {
  // Stays 0.0 until a text value is found in the registry; ReadSettings writes no default for it.
  static double factor = 0.0;
  return factor;
}
DWORD& Skyvane::PickBufferSize() {
  // Zero means that no pick buffer has been allocated yet. The first display sets the size, and
  // later ones find it non-zero and reuse the buffer.
  static DWORD size = 0;
  return size;
}
DWORD*& Skyvane::PickBuffer() {
  static DWORD* buffer = nullptr;
  return buffer;
}
SimpleSkyvane*& Skyvane::HeartbeatDisplay() {
  // Points to a display without owning it, so the destructor clears it when it is the one pointed
  // to.
  static SimpleSkyvane* display = nullptr;
  return display;
}
VARIANT_BOOL*& Skyvane::StatisticsNavigatingFlag() { return rate_meters::NavigatingFlag(); }
double Skyvane::StatisticsCacheUsage() { return GetTrackedCacheUsage(); }
uint32_t& Skyvane::PlaceholderTexture(int index) {
  static uint32_t textures[2] = {0, 0};
  // The mask keeps the index within the two entries: 2 gives entry 0 and 3 gives entry 1. A value
  // of 0 means no texture.
  return textures[index & 1];
}

// ---- construction ----

void InstallDataSourceHostServices();  // display/DataSourceServices.cpp

Skyvane::Skyvane(IUnknown* outer) : SimpleSkyvane(outer) {
  InstallDataSourceHostServices();
  // Layer records hand sources owned by another thread to the GL thread.
  LayerInfo::SetForeignSourceDestroyer([](vozDataSource* source) { RunOnGLThread(source, kGLJobDestroy, nullptr); });
  visible = 0;
  ownerDisplay = this;
  // Creation can fail and leave these pointers null, which is why later code tests options,
  // globeConnection and the like before using them.
  viewEventObject.Attach(CreateAs(CLSID_ViewEventCompanion, __uuidof(IViewEventCompanion)));
  globeConnection.CreateInstance(kConnectionHelperClass);
  options.CreateInstance(CLSID_GlobeAdvancedOptions);
  glContextHelper.Attach(CreateAs(kGlContextHelperClass, kGlContextHelperIid));
  screenDisplay.Attach(CreateAs(kScreenDisplayClass, __uuidof(IScreenDisplay)));
  CreateGrids();
  CreateReferenceDisplay();
  AddConnectionPoint(kSkyvaneEventsIid);
  AddConnectionPoint(__uuidof(IActiveViewEvents));
  if (!factoryObject) factoryObject.Attach(CreateAs(kFactoryObjectClass, kFactoryObjectIid));

  WSADATA wsa;
  // Winsock has to be started before the process makes socket calls. Windows counts the start-ups,
  // so a second display may call this again.
  WSAStartup(MAKEWORD(2, 2), &wsa);

  if (options) {
    BSTR path = nullptr;
    if (SUCCEEDED(options->GetCachePath(&path)) && path) {
      // ReadCacheControl takes ownership of the path, so freeing it here as well would free it
      // twice. The other branch still owns the string, and SysFreeString accepts null.
      SetTrackedCacheUsage(ReadCacheControl(cacheAccounting, path, false));  // takes the string
    } else {
      SysFreeString(path);
    }
  }
  // The newest display takes over the shared flag pointer, which is why the destructor compares it
  // with its own flag before clearing it.
  StatisticsNavigatingFlag() = &isNavigating;
  tileLoadingContext.viewRecords = &viewRecords;
  tileLoadingContext.options = options.GetInterfacePtr();
  // The context holds a raw pointer, so its reference is counted by hand; the destructor has the
  // matching Release.
  if (tileLoadingContext.options) tileLoadingContext.options->AddRef();
  tileLoadingContext.navigating = &isNavigating;

  workBufferSize = 1048576;
  for (auto& buffer : workBuffers) {
    buffer = static_cast<uint8_t*>(std::malloc(size_t(workBufferSize)));
    if (!buffer) throw std::bad_alloc();
  }

  // Must run before the engine is told about suspension, since it sets suspendFetchWhenNavigating.
  ReadSettings();

  if (engineManager) engineManager->SetIsFetchingSuspendedWhenNavigating(suspendFetchWhenNavigating == -1);
  ResetViewState();
  // Counted after the steps above: if one of them throws, the destructor does not run and the
  // count would otherwise stay one too high.
  ++DisplayCount();

  internalDataSetRecord = new VectorContainerList();
  // Key 0 is the display's own record. It is also the current vector list until something else is
  // selected.
  recordHash.SetAt(0, internalDataSetRecord);
  internalGraphicsSet = new gmxiDataSet(static_cast<SimpleSkyvane*>(this));
  internalDataSetRecord->internalDataSet = internalGraphicsSet;
  currentVectorList = internalDataSetRecord;
  GvContainer* root = new GvContainer(nullptr);
  IUnknown* rootItf = nullptr;
  // The query takes a second reference, the release drops the one from creation, and Attach takes
  // over the remaining one. If the query fails, the release ends the container and the root stays
  // null.
  root->InternalQueryInterface(kGvContainerIid, reinterpret_cast<void**>(&rootItf));
  root->InternalRelease();
  sceneGraphRoot.Attach(rootItf);
}

// Loads the registry settings, and for many of them writes the default back when the value is
// missing. If the key cannot be opened, the members keep their present values, but a pick buffer
// of the minimum size is still made.
void Skyvane::ReadSettings() {
  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) != ERROR_SUCCESS) {
    if (PickBufferSize() == 0) AllocatePickBuffer(kMinPickBuffer);
    return;
  }
  LoaderSettings& loader = Loader();
  // Stored in the VARIANT_BOOL manner, -1 for true and 0 for false; the constructor compares with
  // -1.
  suspendFetchWhenNavigating = ReadDwordWritingBack(key, kSuspendWhenNavigating, 0) != 0 ? -1 : 0;

  String text;
  // _wtof returns 0 for text that does not begin with a number, so such text sets the factor to 0.
  if (ReadShortText(key, kViewDistanceFactor, &text)) ViewDistanceFactor() = _wtof(text.c_str());

  if (ReadShortText(key, kSurfaceHugging, &text)) {
    const double threshold = _wtof(text.c_str());
    // Kept squared, so a setting of 0.01 is held as 0.0001.
    surfaceHuggingThreshold = threshold * threshold;
  } else {
    char formatted[32];
    // Takes the root before writing, so that the next start reads a distance and squares it again:
    // 0.0001 is written as 1.0e-02. One decimal is kept, which rounds the stored value to two
    // significant digits.
    std::snprintf(formatted, sizeof formatted, "%7.1e", std::sqrt(surfaceHuggingThreshold));
    // Widening byte by byte works because the formatted number is plain ASCII.
    std::u16string wide(formatted, formatted + std::strlen(formatted));
    velmar::WriteRegistryText(key, kSurfaceHugging, wide.c_str());
  }

  // The buffer is shared, so a later display skips the setting altogether.
  if (PickBufferSize() == 0) {
    DWORD size = kMinPickBuffer;
    if (velmar::ReadRegistryDword(key, kPickBufferSize, &size)) {
      // Clamps what is used without correcting the registry: a stored 1000 gives 16384 entries.
      if (size < kMinPickBuffer) size = kMinPickBuffer;
      if (size > kMaxPickBuffer) size = kMaxPickBuffer;
    } else {
      size = kMinPickBuffer;
    }
    AllocatePickBuffer(size);
  }

  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  // Lowers the default on a single processor. It has to come before the next read, where the value
  // is the fallback; a number already in the registry replaces it, even one above 6.
  if (info.dwNumberOfProcessors == 1 && loader.helperLoaderThreads > 6) loader.helperLoaderThreads = 6;
  loader.helperLoaderThreads = ReadDwordWritingBack(key, kHelperLoaderThreads, loader.helperLoaderThreads);
  loader.requestQueueLimit = ReadDwordWritingBack(key, kRequestsInQueue, loader.requestQueueLimit);
  loader.parallel3DFeatureFetching = ReadDwordWritingBack(key, kParallel3D, 0) != 0;
  // Read even when parallel fetching is off, so that the entry gets its default of 1 in the
  // registry.
  const DWORD textureLoaders = ReadDwordWritingBack(key, kTextureLoaders3D, 1);
  if (loader.parallel3DFeatureFetching) {
    // Limited to 1 through 48: 0 becomes 1 and 100 becomes 48. Without parallel fetching the count
    // is 1 whatever the registry holds.
    loader.textureLoaderThreads3D = textureLoaders < 1 ? 1 : (textureLoaders > 48 ? 48 : textureLoaders);
  } else {
    loader.textureLoaderThreads3D = 1;
  }
  ReadDwordWritingBack(key, kOffscreenKml, 0);
  updateFeatureClassExtentOnRefresh = ReadDwordWritingBack(key, kUpdateExtent, 0) != 0 ? -1 : 0;
  RegCloseKey(key);
}

// Makes a zeroed buffer of the given number of entries and throws std::bad_alloc when memory runs
// out. It does not free an earlier buffer, so callers first check that PickBufferSize is 0.
void Skyvane::AllocatePickBuffer(DWORD entries) {
  PickBufferSize() = entries;
  PickBuffer() = static_cast<DWORD*>(std::calloc(entries, sizeof(DWORD)));
  if (!PickBuffer()) throw std::bad_alloc();
}

// ---- teardown ----

// Order: the GL thread and the tile loader are stopped (or this display is
// taken out of them) before anything they use is deleted; OpenGL objects
// are deleted with a context current; process-wide objects (placeholder
// textures, the loader, the thread) go with the last display only.
Skyvane::~Skyvane() {
  // From here on InternalAddRef and InternalRelease return at once. Without this, a reference
  // taken and dropped during teardown could bring the count to zero and delete the object a second
  // time.
  alive = 0;
  ClearHitNodes();
  if (multiLODHits != nullptr) multiLODHits->Release();
  // Lowered before the shared objects are looked at, so that remaining counts the other displays
  // alone.
  const LONG remaining = --DisplayCount();
  // The heartbeat and the tile loader pass to a display that stays.
  HandOverProcessWideEngineWork(this);
  MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();

  if (remaining < 1 && GLThreadExists()) {
    HGLRC threadContext = nullptr;
    // The thread hands its context back, and it is deleted here after the stop, when the thread no
    // longer uses it.
    StopGLThread(&threadContext);
    if (threadContext) wglDeleteContext(threadContext);
  } else if (IsGLThreadClient(this)) {
    UnregisterGLThreadClient(this);
  }
  if (loader) {
    // The last display shuts the loader down now but deletes it further below, after the records
    // and the data source manager are gone.
    if (remaining < 1) {
      loader->Shutdown();
    } else if (engineManager && loader->GetRenderLock() == engineManager->GetRenderLock()) {
      // The loader was bound to this display's lock and flag.
      loader->Rebind(nullptr, nullptr);
    }
  }

  // Empties the fetch queue, the hit nodes, the cloaked features and the level-of-detail tree
  // while the engine and the viewers are still there.
  put_FetchEnabled(0);

  for (int i = 0; i < viewers.GetCount(); ++i) {
    ISceneViewer* viewer = viewers[i];
    if (!viewer) continue;
    HGLRC context = nullptr;
    if (SUCCEEDED(viewer->get_hGLRC(&context)) && context) {
      wglDeleteContext(context);
      // Clears the viewer's handle as well, since another holder may keep the viewer alive after
      // this array drops its reference.
      viewer->put_hGLRC(nullptr);
    }
    viewer->Release();
  }
  while (viewers.GetCount() > 0) viewers.RemoveAt(-1);
  for (int i = 0; i < viewerSectionArray.GetCount(); ++i)
    if (viewerSectionArray[i]) viewerSectionArray[i]->Release();
  while (viewerSectionArray.GetCount() > 0) viewerSectionArray.RemoveAt(-1);

  if (globe) {
    // Disconnects before the globe is let go; otherwise its view events could still be sent to a
    // display that no longer exists.
    if (globeConnection) globeConnection->Disconnect(globe);
    globe = nullptr;
  }

  // Layer records before the views: their data views draw in the views' globes,
  // and their display lists and textures need a context.
  if (layerRecords.GetCount() > 0) serverGLContext.EnsureCurrent();
  for (int i = 0; i < layerRecords.GetCount(); ++i) delete layerRecords[i];
  while (layerRecords.GetCount() > 0) layerRecords.RemoveAt(-1);
  for (int i = 0; i < viewRecords.GetCount(); ++i) DeleteViewRecord(viewRecords[i]);
  while (viewRecords.GetCount() > 0) viewRecords.RemoveAt(-1);
  for (auto& array : perViewArrays) {
    for (int i = 0; i < array.GetCount(); ++i)
      if (array[i]) array[i]->Release();
    while (array.GetCount() > 0) array.RemoveAt(-1);
  }
  if (cachedInterface) {
    cachedInterface->Release();
    cachedInterface = nullptr;
  }
  SetSelectionShape(nullptr, nullptr, 0.0f);
  // This raw pointer is a different member from selectionColor, which put_SelectionColor sets, and
  // needs a Release of its own.
  if (selectionColour) {
    selectionColour->Release();
    selectionColour = nullptr;
  }

  // From here on OpenGL objects are deleted: have a context.
  const bool hasGLObjects = textureRecords.GetCount() > 0 || displayLists[0] || displayLists[1] ||
                            displayLists[2] || ownTextures[0] || ownTextures[1] || depthClampProgramId ||
                            frame.starList || frame.haloList || frame.haloTexture || markerList || markerTexture ||
                            (remaining < 1 && (PlaceholderTexture(0) || PlaceholderTexture(1))) || HasGridLists();
  // A context is made current just when something needs it. If that fails, the OpenGL calls below
  // are skipped, while the memory of the records is still freed.
  const bool haveContext = hasGLObjects && serverGLContext.EnsureCurrent();
  for (int i = 0; i < textureRecords.GetCount(); ++i) {
    // The texture is released before its record is deleted, because the record is what identifies
    // it.
    if (haveContext) GCTexture::Release(textureRecords[i]);
    delete textureRecords[i];
  }
  while (textureRecords.GetCount() > 0) textureRecords.RemoveAt(-1);
  textureIdHash.RemoveAll();

  delete scene;
  scene = nullptr;
  delete dataSourceManager;
  dataSourceManager = nullptr;
  delete fontManager;  // made by the engine start-up
  fontManager = nullptr;
  for (auto& buffer : workBuffers) {
    std::free(buffer);
    buffer = nullptr;
  }
  std::free(imageBuffer);
  imageBuffer = nullptr;
  std::free(extraBuffer);
  extraBuffer = nullptr;
  delete bitmapFont;
  bitmapFont = nullptr;
  DestroyGrids(haveContext);

  if (haveContext) {
    // Zero stands for no list or texture in these members, so each name is tested before deletion
    // and set to 0 afterwards.
    for (uint32_t& list : displayLists) {
      if (list) glDeleteLists(list, 1);
      list = 0;
    }
    for (uint32_t& texture : ownTextures) {
      if (texture) glDeleteTextures(1, &texture);
      texture = 0;
    }
    // The star, halo and marker lists and their textures.
    for (uint32_t* list : {&frame.starList, &frame.haloList, &markerList}) {
      if (*list) glDeleteLists(*list, 1);
      *list = 0;
    }
    for (uint32_t* texture : {&frame.haloTexture, &markerTexture}) {
      if (*texture) glDeleteTextures(1, texture);
      *texture = 0;
    }
    // The placeholder textures are shared, so they must survive while another display remains. The
    // test for OpenGL objects above counts them under the same condition.
    if (remaining < 1) {
      for (int i = 0; i < 2; ++i) {
        uint32_t& texture = PlaceholderTexture(i);
        if (texture) glDeleteTextures(1, &texture);
        texture = 0;
      }
    }
  }

  if (remaining < 1 && loader) {
    delete loader;
    SetGlobeTileLoader(nullptr);
  }
  if (heartbeatTimerId) {
    // The timer belongs to no window, so its id alone identifies it.
    KillTimer(nullptr, heartbeatTimerId);
    heartbeatTimerId = 0;
  }
  // Another display may have taken over these shared pointers, so they are cleared only when they
  // still refer to this one.
  if (HeartbeatDisplay() == this) HeartbeatDisplay() = nullptr;
  if (StatisticsNavigatingFlag() == &isNavigating) StatisticsNavigatingFlag() = nullptr;

  if (depthClampProgramId && haveContext) {
    // wglGetProcAddress needs a current context, hence the test of haveContext, and returns null
    // when the driver lacks the extension.
    auto deletePrograms = reinterpret_cast<PFNGLDELETEPROGRAMSARBPROC>(wglGetProcAddress("glDeleteProgramsARB"));
    if (deletePrograms) deletePrograms(1, &depthClampProgramId);
  }
  depthClampProgramId = 0;

  for (IUnknown*& p : listenerPointers) {
    if (p) p->Release();
    p = nullptr;
  }
  if (listener) {
    listener->Release();
    listener = nullptr;
  }
  // Released here by hand instead of being left to the member destructors, which would run after
  // DestroyBase.
  sceneGraphRoot = nullptr;
  screenDisplay = nullptr;
  DestroyOverlays();
  glContextHelper = nullptr;
  if (tileLoadingContext.options) {
    // Balances the AddRef made in the constructor.
    tileLoadingContext.options->Release();
    tileLoadingContext.options = nullptr;
  }
  options = nullptr;
  globeConnection = nullptr;
  factoryObject = nullptr;
  viewEventObject = nullptr;
  for (IUnknown*& p : viewerSectionPointers) {
    if (p) p->Release();
    p = nullptr;
  }
  for (IUnknown** p : {reinterpret_cast<IUnknown**>(&mainViewer), reinterpret_cast<IUnknown**>(&cameraViewer),
                       &statusBar, &progressBar}) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }

  // Comes last, when the derived part has let go of its viewers, records and helpers.
  DestroyBase();
}

void Skyvane::ClearOwnerCloakedFeatures() { ClearCloakedFeatures(0); }

// ---- COM identity ----

const WCHAR* Skyvane::GetClassName() { return u"Skyvane"; }

HRESULT Skyvane::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_Skyvane;
  return S_OK;
}

ULONG Skyvane::InternalAddRef() {
  // A display being torn down can gain no new references.
  if (alive == 0) return 0;
  return ++referenceCount;
}

ULONG Skyvane::InternalRelease() {
  if (alive == 0) return 0;
  const ULONG count = --referenceCount;
  if (count == 0) {
    // FinalRelease runs while the object is still whole. After the delete no member may be
    // touched, so the result is the literal 0.
    FinalRelease();
    delete this;
    return 0;
  }
  return count;
}

HRESULT MakeLayerTileProduction(Skyvane* display, void** out);  // tilecache/members/SkyvaneLayerTile.cpp

// Clears the output first, so a failed query leaves null. Older versions of an interface are
// answered with the pointer of the newest one, and ids not listed here go on to SimpleSkyvane.
HRESULT Skyvane::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The class has several interface bases, each possibly at its own address, so every id needs the
  // cast to its own base before the pointer becomes an IUnknown.
  IUnknown* hit = nullptr;
  if (riid == __uuidof(ISkyvane3) || riid == __uuidof(ISkyvane2) || riid == __uuidof(ISkyvane))
    hit = static_cast<ISkyvane3*>(this);
  else if (riid == __uuidof(ISkyvane3Dep) || riid == __uuidof(ISkyvane2Dep) || riid == __uuidof(ISkyvaneDep))
    hit = static_cast<ISkyvane3Dep*>(this);
  else if (riid == __uuidof(ISkyvaneLayers2) || riid == __uuidof(ISkyvaneLayers))
    hit = static_cast<ISkyvaneLayers2*>(this);
  else if (riid == __uuidof(ISkyvaneRendering3) || riid == __uuidof(ISkyvaneRendering2) ||
           riid == __uuidof(ISkyvaneRendering))
    hit = static_cast<ISkyvaneRendering3*>(this);
  else if (riid == __uuidof(IDisplay3DPriv3) || riid == __uuidof(IDisplay3DPriv2) || riid == __uuidof(IDisplay3DPriv))
    hit = static_cast<IDisplay3DPriv3*>(this);
  else if (riid == __uuidof(IDraw)) hit = static_cast<IDraw*>(this);
  else if (riid == __uuidof(IViewers3D)) hit = static_cast<ISkyvane3*>(this);
  else if (riid == __uuidof(IGlobeStatInfo)) hit = static_cast<IGlobeStatInfo*>(this);
  else if (riid == __uuidof(IActiveViewEvents)) hit = static_cast<IActiveViewEvents*>(this);
  else if (riid == __uuidof(IDisplay3D)) hit = static_cast<IDisplay3D*>(this);
  else if (riid == __uuidof(ISceneGraphInternal)) hit = static_cast<ISceneGraphInternal*>(this);
  else if (riid == __uuidof(ISkyvanePriv)) hit = static_cast<ISkyvanePriv*>(this);
  else if (riid == __uuidof(IPickClassHitNodeContainer)) hit = static_cast<IPickClassHitNodeContainer*>(this);
  else if (riid == __uuidof(ISkyvaneUtil)) hit = static_cast<ISkyvaneUtil*>(this);
  else if (riid == __uuidof(ISkyvaneVectors)) hit = static_cast<ISkyvaneVectors*>(this);
  else if (riid == __uuidof(IScreenSelectionDisplay)) hit = static_cast<IScreenSelectionDisplay*>(this);
  else if (riid == __uuidof(ICursorUpdatingDisplay)) hit = static_cast<ICursorUpdatingDisplay*>(this);
  else if (riid == __uuidof(IScreenDisplayOverlaysCallback)) hit = static_cast<IScreenDisplayOverlaysCallback*>(this);
  else if (riid == __uuidof(IGlobeOverlay)) hit = static_cast<IGlobeOverlay*>(this);
  else if (riid == __uuidof(IActiveViewAdmin)) hit = static_cast<IActiveViewAdmin*>(this);
  else if (riid == __uuidof(ILayerTileProduction)) return MakeLayerTileProduction(this, ppv);
  if (hit) return GiveInterface(hit, ppv);
  return SimpleSkyvane::InternalQueryInterface(riid, ppv);
}

// ---- ISkyvane3 operations of the class ----

HRESULT Skyvane::get_Globe(IUnknown** out) {
  // Without a globe the result is null and still S_OK, so callers must test the pointer. A
  // non-null globe carries a reference for the caller.
  if (!out) return E_POINTER;
  *out = globe;
  if (globe) globe->AddRef();
  return S_OK;
}

HRESULT Skyvane::putref_Globe(IUnknown* newGlobe) {
  // The old globe is disconnected before it is replaced, while the pointer still refers to it.
  // Passing null ends here: the display is unbound and the steps below are skipped.
  if (globe && globeConnection) globeConnection->Disconnect(globe);
  globe = newGlobe;
  if (!globe) return S_OK;
  if (globeConnection) {
    // Prefers the object's kGlobeIid interface as the event source and falls back to the object as
    // given when it has none.
    IUnknown* asGlobe = QueryAs(globe, kGlobeIid);
    globeConnection->Connect(static_cast<IActiveViewEvents*>(this), __uuidof(IActiveViewEvents),
                             asGlobe ? asGlobe : globe);
    if (asGlobe) asGlobe->Release();
  }
  BindSceneReference(globe);
  if (document) CallSlotWithPointer(document.GetInterfacePtr(), 14, globe);
  return S_OK;
}

// Asks the current globe for its scene interface. A missing globe or interface gives null with
// S_OK.
HRESULT Skyvane::get_Scene(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IUnknown* g = nullptr;
  get_Globe(&g);
  if (g) {
    *out = QueryAs(g, kSceneIid);
    g->Release();
  }
  return S_OK;
}

HRESULT Skyvane::putref_Scene(IUnknown* sceneObject) {
  // An object without the globe interface gives null here, and putref_Globe then unbinds the
  // present globe and reports S_OK.
  IUnknown* g = QueryAs(sceneObject, kGlobeFromSceneIid);
  HRESULT hr = putref_Globe(g);
  if (g) g->Release();
  return hr;
}

HRESULT Skyvane::put_SceneColorFactors(float r, float g, float b) {
  sceneColorFactors[0] = r;
  sceneColorFactors[1] = g;
  sceneColorFactors[2] = b;
  return S_OK;
}

HRESULT Skyvane::get_SceneColorFactors(float* r, float* g, float* b) {
  // Tests the three pointers before writing, so a failed call changes none of the caller's values.
  if (!r || !g || !b) return E_POINTER;
  *r = sceneColorFactors[0];
  *g = sceneColorFactors[1];
  *b = sceneColorFactors[2];
  return S_OK;
}

// Keeps a clone, so that later changes to the caller's colour object do not reach the display, and
// passes the colour to the engine as factors from 0 to 1.
HRESULT Skyvane::put_SelectionColor(IColor* color) {
  if (!color) return E_INVALIDARG;
  IUnknown* clone = nullptr;
  if (IUnknown* cloneable = QueryAs(reinterpret_cast<IUnknown*>(color), kCloneIid)) {
    static_cast<HostClone*>(cloneable)->Clone(&clone);
    cloneable->Release();
  }
  // If cloning fails, the member becomes null and the defaults below go to the engine.
  selectionColor.Attach(clone ? QueryAs(clone, kColorIid) : nullptr);
  if (clone) clone->Release();
  // Red sits in the lowest byte, so 0xFFFF00 is cyan: red 0, green 255, blue 255. With
  // transparency 255 the engine receives 0, 1, 1, 1.
  LONG rgb = 0xFFFF00;
  BYTE transparency = 255;
  if (HostColor* c = static_cast<HostColor*>(selectionColor.GetInterfacePtr())) {
    LONG value = 0;
    if (SUCCEEDED(c->get_RGB(&value))) rgb = value;
    BYTE t = 0;
    if (SUCCEEDED(c->get_Transparency(&t))) transparency = t;
  }
  if (engineManager) {
    engineManager->SetSelectionColor(float(rgb & 0xFF) / 255.0f, float((rgb >> 8) & 0xFF) / 255.0f,
                                     float((rgb >> 16) & 0xFF) / 255.0f, float(transparency) / 255.0f);
  }
  return S_OK;
}

// Hands out a clone, so the caller cannot alter the stored colour through it. The result is null
// with S_OK when no colour is set or cloning fails.
HRESULT Skyvane::get_SelectionColor(IColor** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!selectionColor) return S_OK;
  IUnknown* clone = nullptr;
  if (IUnknown* cloneable = QueryAs(selectionColor.GetInterfacePtr(), kCloneIid)) {
    static_cast<HostClone*>(cloneable)->Clone(&clone);
    cloneable->Release();
  }
  if (clone) {
    *out = reinterpret_cast<IColor*>(QueryAs(clone, kColorIid));
    clone->Release();
  }
  return S_OK;
}

// Discards pending and remembered work. No on/off state is stored: the argument decides just
// whether the level-of-detail tree is cleared too, which happens for 0.
HRESULT Skyvane::put_FetchEnabled(VARIANT_BOOL enabled) {
  if (engineManager) {
    VARIANT_BOOL wasVisible = 0;
    VARIANT_BOOL wasSuspended = 0;
    get_Visible(&wasVisible);
    get_FetchPauseState(&wasSuspended);
    // The display is hidden and fetching paused while the queue is emptied. The states saved above
    // are then restored in reverse order, so a fetch that was already paused stays paused.
    put_Visible(0);
    put_FetchPauseState(-1);
    engineManager->ClearFetchQueue();
    put_FetchPauseState(wasSuspended);
    put_Visible(wasVisible);
  }
  ClearHitNodes();
  cloakedExtentFlag = 0;
  ClearCloakedFeatures(0);
  if (enabled == 0) static_cast<IMultiLODTree*>(this)->Clear(0);
  return S_OK;
}

// Stops the producers first, tile loading and then the texture threads, before the loader is
// marked as stopping. The engine loses its pointer to this display last.
HRESULT Skyvane::StopEngineWork() {
  SuspendTileLoading();
  StopTextureThreads(this, true, true);
  if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) {
    // Detached from the engine: no more cache writes; pauses only resume.
    loader->SetStopping();
  }
  if (engineManager) engineManager->SetSkyvane(nullptr);
  return S_OK;
}

HRESULT Skyvane::ResetCounter(LONG clearCloakedExtent) {
  // An argument of 0 leaves the flag as it is.
  if (clearCloakedExtent != 0) cloakedExtentFlag = 0;
  return S_OK;
}

// ---- IActiveViewEvents: the globe's view events ----

HRESULT Skyvane::ViewEvents3() {
  RefreshViewers();
  return S_OK;
}
HRESULT Skyvane::ViewEvents4() {
  for (int i = 0; i < viewers.GetCount(); ++i)
    if (viewers[i]) viewers[i]->Redraw(-1);
  return S_OK;
}
HRESULT Skyvane::ViewEvents5() { return ViewEvents3(); }
HRESULT Skyvane::ViewEvents6() { return ViewEvents3(); }
HRESULT Skyvane::ViewEvents8() { return ViewEvents3(); }
// Events 12 and 13 are not handled, and the sender is told so by the error.
HRESULT Skyvane::ViewEvents12() { return E_UNEXPECTED; }
HRESULT Skyvane::ViewEvents13() { return E_UNEXPECTED; }

// ---- ISkyvaneRendering3 properties ----

HRESULT Skyvane::get_RenderOption(ULONG* option) {
  if (!option) return E_POINTER;
  *option = renderOption;
  return S_OK;
}
HRESULT Skyvane::put_RenderOption(ULONG option) {
  // Stored without a redraw, so the caller has to ask for one if the change should show at once.
  renderOption = option;
  return S_OK;
}
HRESULT Skyvane::put_AmbientColor(float r, float g, float b) {
  ambientColor[0] = r;
  ambientColor[1] = g;
  ambientColor[2] = b;
  return S_OK;
}
HRESULT Skyvane::get_AmbientColor(float* r, float* g, float* b) {
  if (!r || !g || !b) return E_POINTER;
  *r = ambientColor[0];
  *g = ambientColor[1];
  *b = ambientColor[2];
  return S_OK;
}
HRESULT Skyvane::put_LightRange(float nearRange, float farRange) {
  lightRange[0] = nearRange;
  lightRange[1] = farRange;
  return S_OK;
}
HRESULT Skyvane::get_LightRange(float* nearRange, float* farRange) {
  if (!nearRange || !farRange) return E_POINTER;
  *nearRange = lightRange[0];
  *farRange = lightRange[1];
  return S_OK;
}
HRESULT Skyvane::put_SunPosition(double latitude, double longitude) {
  // Without a scene the position is dropped and the call still succeeds; get_SunPosition then
  // reports 0, 0.
  if (scene) scene->SetSunPosition(latitude, longitude);
  return S_OK;
}
HRESULT Skyvane::get_SunPosition(double* latitude, double* longitude) {
  if (!latitude || !longitude) return E_POINTER;
  *latitude = 0.0;
  *longitude = 0.0;
  if (scene) scene->GetSunPosition(latitude, longitude);
  return S_OK;
}
HRESULT Skyvane::put_LightColor(float r, float g, float b) {
  lightColor[0] = r;
  lightColor[1] = g;
  lightColor[2] = b;
  // Comes after the three components are stored, so the lights are not set up from a half-changed
  // colour.
  SetupLights();
  return S_OK;
}
HRESULT Skyvane::get_LightColor(float* r, float* g, float* b) {
  if (!r || !g || !b) return E_POINTER;
  *r = lightColor[0];
  *g = lightColor[1];
  *b = lightColor[2];
  return S_OK;
}
HRESULT Skyvane::put_LightMode(ULONG mode) {
  lightMode = mode;
  SetupLights();
  return S_OK;
}
HRESULT Skyvane::get_LightMode(ULONG* mode) {
  if (!mode) return E_POINTER;
  *mode = lightMode;
  return S_OK;
}
HRESULT Skyvane::put_LightIntensity(float intensity) {
  lightIntensity = intensity;
  SetupLights();
  return S_OK;
}
HRESULT Skyvane::get_LightIntensity(float* intensity) {
  if (!intensity) return E_POINTER;
  *intensity = lightIntensity;
  return S_OK;
}
HRESULT Skyvane::put_ShowStars(VARIANT_BOOL on) {
  frame.showStars = on;
  // Asks for a refresh so the change becomes visible at once, as put_GridMode does.
  RefreshViewers();
  return S_OK;
}
HRESULT Skyvane::get_ShowStars(VARIANT_BOOL* on) {
  if (!on) return E_POINTER;
  *on = frame.showStars;
  return S_OK;
}
HRESULT Skyvane::put_ShowHalo(VARIANT_BOOL on) {
  // Just stores the flag; no refresh is requested here.
  frame.showHalo = on;
  return S_OK;
}
HRESULT Skyvane::get_ShowHalo(VARIANT_BOOL* on) {
  if (!on) return E_POINTER;
  *on = frame.showHalo;
  return S_OK;
}
HRESULT Skyvane::put_GridMode(ULONG mode) {
  frame.gridMode = mode;
  RefreshViewers();
  return S_OK;
}
HRESULT Skyvane::get_GridMode(ULONG* mode) {
  if (!mode) return E_POINTER;
  *mode = frame.gridMode;
  return S_OK;
}
