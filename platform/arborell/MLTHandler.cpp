/*
 * Keeps a display's layers in a list keyed by COM identity and holds the hidden window and OpenGL
 * context that cooking uses. A layer enters the list once with one counted reference; the setters
 * look its entry up and do nothing for an unknown layer. Adding and removing take the draw lock,
 * and removal puts the layer's tree aside instead of dropping it. The cooking context is made in
 * two stages: the window with the handler, the GL context on first use. Teardown ends the cook
 * first, then lets go of what it used.
 */
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/LeafRecorder.h"

#include <algorithm>
#include <atomic>
#include <cfloat>

#include <unistd.h>

#include "platform/opengl/Wgl.h"
#include "platform/windows/Utf.h"
#include "platform/windows/Window.h"

namespace MLT {
namespace {

std::atomic<int> g_cleanups{0};

// Identity of a COM object (its IUnknown), without keeping a reference.
IUnknown* Identity(IUnknown* p) {
  if (p == nullptr) return nullptr;
  IUnknown* id = nullptr;
  // An object that refuses the query is identified by the pointer it came with.
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id))) || id == nullptr) return p;
  // The pointer serves for comparison; whoever stores it must add a reference while the caller's
  // object is still alive.
  id->Release();
  return id;
}

ATOM CookerWindowClass() {
  // Registered once per process, on first use. A failed registration stays 0 and is not tried
  // again, so later contexts get no window either.
  static const ATOM atom = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"ArborellCookerContext";
    return RegisterClassW(&wc);
  }();
  return atom;
}

struct LoadingLockInit {
  LoadingLockInit() { InitializeCriticalSectionAndSpinCount(&MLT_Handler::m_MLT_LoadingCriticalSection, 4000); }
};

}  // namespace

CRITICAL_SECTION MLT_Handler::m_MLT_LoadingCriticalSection;
static LoadingLockInit g_loadingLockInit;

MLT_CookerContext::MLT_CookerContext() {
  if (CookerWindowClass() != 0) {
    window_ = CreateWindowExW(0, u"ArborellCookerContext", u"cooker", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  }
  // A window an OpenGL context can be made on.
  HDC dc = window_ != nullptr ? GetDC(window_) : nullptr;
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof(pfd);
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 24;
  const int format = dc != nullptr ? ChoosePixelFormat(dc, &pfd) : 0;
  // wglCreateContext needs a pixel format on the window, so a window without one is given up here.
  // A null window_ is how the constructor reports failure.
  if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
    if (window_ != nullptr) DestroyWindow(window_);
    window_ = nullptr;
  }
}

MLT_CookerContext::~MLT_CookerContext() {
  if (glrc_ != nullptr) {
    if (wglGetCurrentContext() == glrc_) wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(glrc_);
  }
  if (window_ != nullptr) DestroyWindow(window_);
}

bool MLT_CookerContext::MakeCurrent() {
  if (window_ == nullptr) return false;
  // The device context and GL context are kept once made, and a step that failed is tried again on
  // the next call. A GL context can be current on one thread at a time, so this fails while
  // another thread has it.
  if (dc_ == nullptr) dc_ = GetDC(window_);
  if (glrc_ == nullptr && dc_ != nullptr) glrc_ = wglCreateContext(dc_);
  return glrc_ != nullptr && wglMakeCurrent(dc_, glrc_) != FALSE;
}

void MLT_CookerContext::InitCTX() {
  // Inverted bounds let the first value replace both ends: folding in 3 and then 7 gives 3 to 7.
  // The low start is -DBL_MAX because DBL_MIN is a small positive number.
  for (int i = 0; i < 3; ++i) {
    boundsMin[i] = DBL_MAX;
    boundsMax[i] = -DBL_MAX;
  }
  leafCount = 0;
  featureCount = 0;
  runningSum = 0.0;
  sampleCount = 0;
  probeFlag = 0;
  multiThreadFlag = 1;
  trimRequestFlag = 0;
  weldIndicesFlag = 0;
  weldPositionsFlag = 0;
  forceFlags[0] = forceFlags[1] = 0;
  mergeOnlyFlag = 0;
  quarterBudgetFlag = 0;
  absorbedFlag = 0;
  levelThreshold = 0.0;
  keyCounter = 0;
  permutation.clear();
}

// Only counts the call; the window and GL context go with the destructor.
void MLT_CookerContext::Cleanup() { ++g_cleanups; }
int MLT_CookerContext::GetCleanupCount() { return g_cleanups.load(); }

MLT_Handler::MLT_Handler(IMultiLODTree* tree) : tree_(tree) {
  ClearNodes();
  cooker_ = new MLT_CookerContext();
  if (cooker_->GetWindow() == nullptr) {
    delete cooker_;
    cooker_ = nullptr;
  }
}

MLT_Handler::~MLT_Handler() {
  JoinCook();
  ScriptPickForTesting(nullptr, 0, WKSPointZ{});
  SetCancelTracker(nullptr);
  ReleaseSharedObject();
  ResetNodeCount(0, nullptr, nullptr, 1.0);
  for (SceneDocument& d : documents_) {
    if (d.json != nullptr) d.json->Release();
  }
  ClearNodes();
  data_.CloseFile();
  // rmdir removes only an empty folder, so any file left inside keeps it on disk.
  if (!tempPath_.IsEmpty()) rmdir(nimbrel::win::Utf16ToUtf8(tempPath_.View()).c_str());
  CleanupCookerContext();
  for (IUnknown* v : viewers_) {
    if (v != nullptr) v->Release();
  }
  for (LayerEntry& e : layers_) e.identity->Release();
}

void MLT_Handler::CleanupCookerContext() {
  if (cooker_ == nullptr) return;
  MLT_CookerContext::Cleanup();
  delete cooker_;
  cooker_ = nullptr;
}

void MLT_Handler::Init(bool cooking) {
  initialised_ = true;
  cooking_ = cooking;
}

void MLT_Handler::InitFutures(IUnknown* viewer) {
  if (viewer != nullptr) viewer->AddRef();
  viewers_.push_back(viewer);
}

// The result points into layers_, so adding or removing a layer can invalidate it. Null matches no
// entry, because AddLayer refuses null.
MLT_Handler::LayerEntry* MLT_Handler::FindLayer(IUnknown* layer) {
  IUnknown* id = Identity(layer);
  for (LayerEntry& e : layers_) {
    if (e.identity == id) return &e;
  }
  return nullptr;
}

const MLT_Handler::LayerEntry* MLT_Handler::FindLayer(IUnknown* layer) const {
  return const_cast<MLT_Handler*>(this)->FindLayer(layer);
}

bool MLT_Handler::AddLayer(IUnknown* layer, IUnknown* properties3D, IUnknown*) {
  if (layer == nullptr) return false;
  // Not while a frame draws the layers.
  std::lock_guard<std::mutex> hold(drawLock_);
  if (LayerEntry* known = FindLayer(layer)) {
    // Handed again: its tree may have been named since.
    if (!known->scene) AttachSceneLayer(known, properties3D);
    return false;
  }
  IUnknown* id = Identity(layer);
  id->AddRef();
  layers_.push_back(LayerEntry{id, nullptr, true, 0, 0});
  AttachSceneLayer(&layers_.back(), properties3D);
  return true;
}

void MLT_Handler::SetPtrTag(IUnknown* layer, void* tag) {
  if (LayerEntry* e = FindLayer(layer)) e->tag = tag;
}

void* MLT_Handler::GetPtrTag(IUnknown* layer) const {
  const LayerEntry* e = FindLayer(layer);
  return e != nullptr ? e->tag : nullptr;
}

bool MLT_Handler::Remove(IUnknown* layer) {
  // Not while a frame draws the layers.
  std::lock_guard<std::mutex> hold(drawLock_);
  IUnknown* id = Identity(layer);
  auto it = std::find_if(layers_.begin(), layers_.end(), [&](const LayerEntry& e) { return e.identity == id; });
  if (it == layers_.end()) return false;
  // selecting_ holds no reference of its own and must be cleared before the entry's reference
  // goes.
  if (selecting_ == id) selecting_ = nullptr;
  // Copied out first, since erase invalidates the iterator.
  IUnknown* gone = it->identity;
  if (it->scene) retiredScenes_.push_back(it->scene);
  layers_.erase(it);
  gone->Release();
  return true;
}

bool MLT_Handler::HasLayer(IUnknown* layer) const { return FindLayer(layer) != nullptr; }

void MLT_Handler::SetVisibility(IUnknown* layer, bool visible) {
  if (LayerEntry* e = FindLayer(layer)) e->visible = visible;
}

void MLT_Handler::SetLightingOption(IUnknown* layer, int option) {
  if (LayerEntry* e = FindLayer(layer)) e->lighting = option;
}

void MLT_Handler::SetCullingOption(IUnknown* layer, int option) {
  if (LayerEntry* e = FindLayer(layer)) e->culling = option;
}

void MLT_Handler::BeginSelection(IUnknown* layer) {
  LayerEntry* e = FindLayer(layer);
  // An unknown layer ends the current selection.
  selecting_ = e != nullptr ? e->identity : nullptr;
}

void MLT_Handler::EndSelection() { selecting_ = nullptr; }

bool MLT_Handler::RefreshSelection(IUnknown*, const LONG*, int) { return false; }

int MLT_Handler::SetVertexCount(int count, bool, bool) {
  lastVertexCount = count;
  return vertexCountAnswer;
}

bool MLT_Handler::AddVertexTN(const double* position, const float* texCoord, const float* normal, uint32_t rgba) {
  if (!IsRecording() || !acceptVertices || position == nullptr) return false;
  TNVertex v;
  for (int i = 0; i < 3; ++i) v.position[i] = position[i];
  // Null attributes keep the TNVertex defaults: texture coordinate 0, 0 and normal 0, 0, 1.
  if (texCoord != nullptr) v.texCoord[0] = texCoord[0], v.texCoord[1] = texCoord[1];
  if (normal != nullptr)
    for (int i = 0; i < 3; ++i) v.normal[i] = normal[i];
  v.rgba = rgba;
  receivedVertices.push_back(v);
  return true;
}



}  // namespace MLT
