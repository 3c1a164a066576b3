#include "display/SimpleSkyvane.h"

#include <cmath>
#include <cstring>
#include <new>

#include "display/SkyvaneGlobeView.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "framework/GlExtensions.h"
#include "framework/SettingsKey.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/opengl/GL.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/plinthos/Numbers.h"
#include "platform/windows/Messages.h"
#include "render/OcclusionQueries.h"
#include "render/SkyvaneTess.h"
#include "render/cachetree/GCacheTree.h"
#include "layers/LayerInfo.h"
#include "textures/GCTexture.h"
#include "render/VectorContainers.h"
#include "tilecache/TextureThreads.h"

namespace {

constexpr CLSID kEnvelopeClass = MakeGuid("30707212-52D5-11D0-A8F2-00608C85EDE5");
constexpr CLSID kDisplayTransformationClass = MakeGuid("EB16E596-B4F7-11D0-865F-0000F8751720");
constexpr IID kDisplayTransformationIid = MakeGuid("E6BDB000-4D35-11D0-98BE-00805F7CED21");
constexpr CLSID kTableClass = MakeGuid("11735DAE-816C-11D0-82F5-0000F8034032");
constexpr IID kTableIid = MakeGuid("7767A6F1-69D1-11D4-9F66-00C04F6BDF0D");
constexpr CLSID kGlobeDocumentClass = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");
constexpr IID kGlobeDocumentIid = MakeGuid("D2BCAF32-541C-4965-9980-AAE56AB3A964");
constexpr CLSID kColorClass = MakeGuid("7EE9C496-D123-11D0-8383-080009B996CC");
constexpr IID kColorIid = MakeGuid("20CD40B0-8F3D-11D0-8590-0800091A2A72");
constexpr IID kIAppDisplay = MakeGuid("534E08D6-E65A-11D0-8681-0000F8751720");

constexpr wchar_t kUnused = 0;
constexpr char16_t kDxtValue[] = u"Skyvane: Use GPU-level DXT compression";

// A colour's first own slot sets its RGB value.
struct ColorSetter : IUnknown {
  virtual HRESULT put_RGB(LONG rgb) = 0;  // 3
};

// Creates an object of the host's object model by class id as iid; null on
// any failure.
IUnknown* CreateAs(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  if (FAILED(PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

void Adopt(velmar::ComPtr<IUnknown>& field, IUnknown* p) { field.Attach(p); }

}  // namespace

std::atomic<LONG>& SimpleSkyvane::ObjectCount() {
  static std::atomic<LONG> count{0};
  return count;
}

void DeleteViewRecord(ViewRecord* record) {
  if (!record) return;
  delete record->view;  // before its globe and scene
  delete record->globe;
  delete record->layers;
  delete record;
}

void ReleaseWithNotify(IUnknown** holder) {
  if (!holder || !*holder) return;
  struct Notified : IUnknown {
    virtual HRESULT Notify(LONG value) = 0;  // 3
  };
  IUnknown* p = *holder;
  *holder = nullptr;
  static_cast<Notified*>(p)->Notify(0);
  p->Release();
}

SimpleSkyvane::SimpleSkyvane(IUnknown* outer) : velmar::ConnectionPointContainer(outer) {
  (void)kUnused;
  // Fields of the table that are not plain initialisers.
  textureExtension = String(u".ddt");
  RegisterTreeDisplayOps();
  blankText = String(std::u16string(74, u' '));
  envelope.CreateInstance(kEnvelopeClass);
  Adopt(displayTransformation, CreateAs(kDisplayTransformationClass, kDisplayTransformationIid));
  Adopt(tableObject, CreateAs(kTableClass, kTableIid));
  Adopt(propertyEncoder, CreateAs(CLSID_PropertyEncoder3D, IPropertyEncoder3D::kIID));
  Adopt(document, CreateAs(kGlobeDocumentClass, kGlobeDocumentIid));
  Adopt(selectionColor, CreateAs(kColorClass, kColorIid));
  if (selectionColor) static_cast<ColorSetter*>(selectionColor.GetInterfacePtr())->put_RGB(0xFFFF00);

  AddConnectionPoint(IID_ITimeDisplayEvents);
  ++ObjectCount();

  CRITICAL_SECTION* locks[] = {&drawLock, &cacheDeletionLock, &textureDefinerLock,
                               &textureTableLock, &textureRequestQueueLock, &cookerLock};
  for (CRITICAL_SECTION* lock : locks) InitializeCriticalSectionAndSpinCount(lock, 4000);

  dataLibrary = new DataLibrary();
  tessellator = new SkyvaneTess();

  HKEY key = nullptr;
  if (velmar::OpenSettingsKey(&key) == ERROR_SUCCESS) {
    DWORD value = 0;
    if (velmar::ReadRegistryDword(key, kDxtValue, &value)) {
      helperLinks[0].gpuCompression = value != 0 ? 1 : 0;
    } else {
      velmar::WriteRegistryDword(key, kDxtValue, helperLinks[0].gpuCompression);
    }
    RegCloseKey(key);
  }

  multiLODHandler = new SkyvaneMultiLODHandler(static_cast<IMultiLODTree*>(this));
  if (!multiLODHandler->HasCookerContext()) MessageBeep(0);
}

SimpleSkyvane::~SimpleSkyvane() {
  // A started engine leaves a helper child on the first link (and a layer
  // analysis or tile cook may leave one on the others): end and reap them.
  for (HelperProcessLink& link : helperLinks) HelperProcessLink::Close(&link);
  ReleaseTileCookSource();
  DestroyBase();
  for (IUnknown* symbol : drawableSymbols)
    if (symbol) symbol->Release();
  for (IUnknown* symbol : givenSymbols)
    if (symbol) symbol->Release();
  delete recordingTree;
  delete spareLayerRecord;
  // The texture table's records (a Skyvane has freed its own already).
  for (int i = 0; i < textureRecords.GetCount(); ++i) {
    GCTexture::Release(textureRecords[i]);
    delete textureRecords[i];
  }
  while (textureRecords.GetCount() > 0) textureRecords.RemoveAt(-1);
  if (tablesLayer != nullptr) tablesLayer->Release();
}

bool SimpleSkyvane::StopTextureThreads(SimpleSkyvane* display, bool stop, bool flush) {
  return ::StopTextureThreads(display ? &display->textureDefinerLock : nullptr, stop, flush);
}

// Teardown order: everything that still uses the engine manager, the tile
// codec or an OpenGL context runs before those are deleted or released; the
// hidden context goes last.
void SimpleSkyvane::DestroyBase() {
  if (baseDestroyed_) return;
  baseDestroyed_ = true;

  // A cook running on the handler's thread ends before anything goes.
  if (multiLODHandler) multiLODHandler->CleanupThreads();
  ReleaseCookState();
  ClearNameList();
  for (IUnknown** held : {&timeObjectA, &timeObjectB}) {
    if (*held) (*held)->Release();
    *held = nullptr;
  }

  if (multiLODHandler && multiLODHandler->HasCookerContext()) multiLODHandler->CleanupCookerContext();

  if (engineDataPresent) {
    if (ownerDisplay) ownerDisplay->ClearOwnerCloakedFeatures();
    VectorContainerList* record = nullptr;
    if (VectorContainerList** found = recordHash.Lookup(0)) record = *found;
    recordHash.RemoveKey(0);
    recordHash.RemoveAll();
    if (record) {
      delete record->internalDataSet;
      record->internalDataSet = nullptr;
      delete record;
    }
    internalDataSetRecord = nullptr;
    internalGraphicsSet = nullptr;
    const LONG remaining = --ObjectCount();
    // The texture threads use the texture display's locks and buffers: when
    // it goes they stop, and the next display that queues starts them again.
    StopTextureThreads(this, remaining < 1 || TextureDefiner().display == this, true);
    // The query pool is shared by every display: only the last one deletes
    // it, and only with a context current.
    if (remaining < 1 && GetOcclusionQueryPool().count > 0 && serverGLContext.EnsureCurrent()) {
      DeleteOcclusionQueryPool();
    }
    // Queries the drawing trees handed back to this display.
    if (!freeQueries.empty() && serverGLContext.EnsureCurrent() && glDeleteQueriesARB)
      glDeleteQueriesARB(GLsizei(freeQueries.size()), freeQueries.data());
    freeQueries.clear();
    delete dataLibrary;
    dataLibrary = nullptr;
    delete engineManager;
    engineManager = nullptr;
    // A polygon left open still holds the handler's process-wide loading lock.
    EndOpenTessPolygon();
    delete tessellator;
    tessellator = nullptr;
    std::free(drawingBuffer);
    drawingBuffer = nullptr;
    for (void*& scratch : scratchBuffers) {
      std::free(scratch);
      scratch = nullptr;
    }
    scratchSize = 0;
  }
  engineDataPresent = 0;
  document = nullptr;
  delete multiLODHandler;
  multiLODHandler = nullptr;
  // The remaining COM members, in reverse order of creation.
  selectionColor = nullptr;
  tableObject = nullptr;
  propertyEncoder = nullptr;
  displayTransformation = nullptr;
  envelope = nullptr;
  if (spatialReference) {
    spatialReference->Release();
    spatialReference = nullptr;
  }
  for (auto& array : perViewArrays) {
    for (int i = 0; i < array.GetCount(); ++i)
      if (array[i]) array[i]->Release();
    while (array.GetCount() > 0) array.RemoveAt(-1);
  }
  CRITICAL_SECTION* locks[] = {&cookerLock, &textureRequestQueueLock, &textureTableLock,
                               &textureDefinerLock, &cacheDeletionLock, &drawLock};
  for (CRITICAL_SECTION* lock : locks) DeleteCriticalSection(lock);
  // Last: the hidden server context (the GL deletions above needed it).
  ReleaseGLContext(&serverGLContext.window, &serverGLContext.dc, &serverGLContext.rc, serverGLContext.ownsWindow);
}

const WCHAR* SimpleSkyvane::GetClassName() { return u"SimpleSkyvane"; }

HRESULT SimpleSkyvane::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_SimpleSkyvane;
  return S_OK;
}

HRESULT SimpleSkyvane::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* hit = nullptr;
  if (riid == __uuidof(ISimpleSkyvaneImpl)) hit = static_cast<ISimpleSkyvaneImpl*>(this);
  else if (riid == __uuidof(ISimpleSkyvanePriv)) hit = static_cast<ISimpleSkyvanePriv*>(this);
  else if (riid == __uuidof(IDraw)) hit = static_cast<IDraw*>(this);
  else if (riid == __uuidof(IDisplay) || riid == __uuidof(IScreenDisplay) || riid == kIAppDisplay)
    hit = static_cast<IAppDisplay*>(this);
  else if (riid == __uuidof(IScreenDisplay2)) hit = static_cast<IScreenDisplay2*>(this);
  else if (riid == __uuidof(IDisplay3DPriv3) || riid == __uuidof(IDisplay3DPriv2) || riid == __uuidof(IDisplay3DPriv))
    hit = static_cast<IDisplay3DPriv3*>(this);
  else if (riid == __uuidof(IMultiLODTree)) hit = static_cast<IMultiLODTree*>(this);
  else if (riid == __uuidof(IMarker3DRotationAngles)) hit = static_cast<IMarker3DRotationAngles*>(this);
  else if (riid == __uuidof(ITimeDisplay2) || riid == __uuidof(ITimeDisplay)) hit = static_cast<ITimeDisplay2*>(this);
  else if (riid == IID_IConnectionPointContainer) hit = static_cast<IConnectionPointContainer*>(this);
  if (hit) return GiveInterface(hit, ppv);
  // IScreenDisplayOverlays has a sub-object but deliberately no entry.
  return velmar::Unknown::InternalQueryInterface(riid, ppv);
}

// ---- OpenGL state setters ----

HRESULT SimpleSkyvane::SetGLColor(double r, double g, double b, double a) {
  currentGLColor[0] = r;
  currentGLColor[1] = g;
  currentGLColor[2] = b;
  currentGLColor[3] = a;
  if (!IsRecording()) glColor4d(r, g, b, a);
  return S_OK;
}

HRESULT SimpleSkyvane::SetGLLineWidth(float width) {
  currentLineWidth = width;
  if (!IsRecording()) glLineWidth(width);
  return S_OK;
}

HRESULT SimpleSkyvane::SetGLPointSize(float size) {
  glPointSize(size);
  return S_OK;
}

// The frame work converts geometries; until then the display does not.
void SimpleSkyvane::GeometryToVectorContainers(IUnknown*) {}

// ---- small helpers ----

double ParseLocaleDouble(const char16_t* text) {
  if (!text) return 0.0;
  const char16_t* lastDot = nullptr;
  const char16_t* lastComma = nullptr;
  for (const char16_t* p = text; *p; ++p) {
    if (*p == u'.') lastDot = p;
    else if (*p == u',') lastComma = p;
  }
  char16_t separator = 0;
  if (lastDot && (!lastComma || lastDot > lastComma)) separator = u'.';
  else if (lastComma) separator = u',';
  return StringToValue(text, separator ? separator : u'.');
}

void DataSetParams::Init(DataSetParams* params) {
  if (!params) return;
  std::memset(params, 0, sizeof(*params));
  params->xmin = -180.0;
  params->xmax = 180.0;
  params->ymin = -90.0;
  params->ymax = 90.0;
  params->wkid = 4326;
  params->tileWidth = 256;
  params->tileHeight = 256;
  params->counter = -1;
}
