// The display's private and auxiliary slots: the records and thresholds of
// a layer's views, the cooking mode, the listener, the scene graph object,
// the cursor and active-view flags, the video layer state and the image
// buffer that screen copies go through.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "display/HostSlots.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "layers/members/LayerQuery.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/OriginRelative.h"
#include "render/VectorContainers.h"

using layer_query::Held;

namespace {

// Carries out the smaller requests a host makes of the display. Calls about a layer first look up
// its LayerInfo record, then hand the value to that record's data views or data set, and answer
// S_FALSE when the layer has no record. The pointer handlers share activeState, which moves
// between 0, 1 and 2 and asks for a repaint on a change. A video state stored with
// put_VideoLayerState takes precedence over the layer's own when ApplyVideoLayerState runs later.
// ScreenToGlobePoint depends on the current camera and draws a frame to obtain one if there is
// none yet.
constexpr IID kViewEventQueryIid = MakeGuid("F6EB2F65-1710-4B41-8146-6FE284EDB2EF");
constexpr IID kGvContainerIid = MakeGuid("39C3EE54-00E2-4BAB-A02A-91B358B0E0F5");
// A 3D layer's drawing state: slot 26 tells it the surface under it changed.
constexpr IID kLayerDrawingStateIid = MakeGuid("7765609C-564F-475D-A6D6-FE9CC4EBDBAF");
constexpr int kSurfaceChangedSlot = 26;
// The key under which the state is both stored and fetched; put_VideoLayerState and
// ApplyVideoLayerState must use the same one.
constexpr char16_t kVideoLayerState[] = u"VideoLayerState";

// The display's image buffer holds one screen copy of at most this many bytes.
constexpr int64_t kImageBufferBytes = 1 << 20;

// The view of one interface of object into out (out null first); S_OK with
// null when there is no object or it does not answer.
HRESULT QueryInto(IUnknown* object, REFIID iid, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (object == nullptr) return S_OK;
  const HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(out));
  // A missing interface counts as success, so callers must test the pointer and not just the
  // result. Other failures pass through unchanged. A non-null pointer carries a reference the
  // caller releases.
  return hr == E_NOINTERFACE ? S_OK : hr;
}

}  // namespace

// The result alone carries the answer too, S_OK or S_FALSE, so a caller may pass null for has.
HRESULT Skyvane::get_HasLayerRecords(IUnknown* layer, VARIANT_BOOL* has) {
  const bool found = FindLayerInfo(layer) != nullptr;
  if (has != nullptr) *has = found ? VARIANT_TRUE : VARIANT_FALSE;
  return found ? S_OK : S_FALSE;
}

// The flag is written through the reference a global function returns, not into a member, so it is
// not tied to this display object.
HRESULT Skyvane::put_GlobalFlag(VARIANT_BOOL on) {
  ::DrawOverlayMatrixFlag() = on;
  return S_OK;
}

HRESULT Skyvane::put_LayerAlphaThreshold(IUnknown* layer, double threshold) {
  // The threshold is not stored here: it goes straight to the views that exist now, and a view
  // added later does not get it from this call.
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  for (int i = 0; i < record->dataViews.GetCount(); ++i)
    if (DataViewEntry* entry = record->dataViews[i]; entry && entry->view) entry->view->SetAlphaThreshold(threshold);
  RefreshViewers();
  return S_OK;
}

HRESULT Skyvane::put_LayerDistanceThresholds(IUnknown* layer, double nearDistance, double farDistance) {
  // Supplies fixed values for the five further settings, so both entry points share one path.
  return put_LayerDistanceThresholdsEx(layer, nearDistance, farDistance, 0, 60.0, 2, 250.0, 4);
}

HRESULT Skyvane::put_LayerDistanceThresholdsEx(IUnknown* layer, double nearDistance, double farDistance, LONG a,
                                               double b, LONG c, double d, LONG e) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  for (int i = 0; i < record->dataViews.GetCount(); ++i) {
    DataViewEntry* entry = record->dataViews[i];
    if (entry == nullptr || entry->view == nullptr) continue;
    entry->view->SetDistanceThresholds(nearDistance, farDistance, static_cast<double>(a), b, c, d, e);
    // A far distance of zero or less still sets the thresholds but leaves the view's shrink factor
    // as it was.
    if (farDistance > 0) entry->view->SetNavigationShrinkFactor(navigationShrinkFactor);
  }
  return S_OK;
}

HRESULT Skyvane::ForwardQuery(IUnknown** out) { return QueryInto(viewEventObject.GetInterfacePtr(), kViewEventQueryIid, out); }

HRESULT Skyvane::put_CookingMode(VARIANT_BOOL on) {
  // The old mode is kept for two uses: the clearing below runs only on the change from off to on,
  // and the result reports what the mode was before, S_FALSE for off. Both results are success
  // codes.
  const VARIANT_BOOL was = cookingMode;
  cookingMode = on;
  if (was == 0 && on != 0) {
    ClearVectorContainers();
    deferredDrawContainer.clear();
    // Each custom mode is asked twice when the first answer is false.
    for (LONG mode : {0, 1})
      if (ToggleCustomMode(mode) != S_OK) ToggleCustomMode(mode);
  }
  return was == 0 ? S_FALSE : S_OK;
}

HRESULT Skyvane::ToggleCustomMode(LONG mode) {
  // Mode 2 never reaches the engine: hiding and showing the display again stands for the toggle.
  // Other modes are passed on.
  if (mode == 2) {
    put_Visible(VARIANT_FALSE);
    put_Visible(VARIANT_TRUE);
    return S_OK;
  }
  // The engine's answer: true (S_OK) or false (S_FALSE).
  if (engineManager == nullptr) return S_FALSE;
  return engineManager->ToggleCustomMode(static_cast<int>(mode)) ? S_OK : S_FALSE;
}

HRESULT Skyvane::putref_Listener(IUnknown* object) {
  // The new object is referenced before the old one is released; when both are the same object,
  // the reverse order could destroy it in between.
  if (object) object->AddRef();
  if (listener) listener->Release();
  listener = object;
  return S_OK;
}

HRESULT Skyvane::ReleaseListener() {
  if (listener) listener->Release();
  // Cleared after the release, so a second call, or a later putref_Listener, does not release the
  // same reference twice.
  listener = nullptr;
  return S_OK;
}

HRESULT Skyvane::putref_SceneGraph(IUnknown* root) {
  sceneGraphObject = root;
  return S_OK;
}

HRESULT Skyvane::get_SceneGraph(IUnknown** root) {
  if (root == nullptr) return E_POINTER;
  *root = sceneGraphObject.GetInterfacePtr();
  // The caller gets a reference of its own and must release it.
  if (*root) (*root)->AddRef();
  return S_OK;
}

HRESULT Skyvane::get_IsInternal(VARIANT_BOOL* internal) {
  if (internal == nullptr) return E_POINTER;
  *internal = VARIANT_FALSE;
  return S_OK;
}

HRESULT Skyvane::put_CursorUpdating(VARIANT_BOOL on) {
  cursorUpdating = on;
  return S_OK;
}

HRESULT Skyvane::get_CursorUpdating(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = cursorUpdating;
  return S_OK;
}

HRESULT Skyvane::put_CursorUpdateEnabled(VARIANT_BOOL on) {
  cursorUpdateEnabled = on;
  return S_OK;
}

HRESULT Skyvane::get_CursorUpdateEnabled(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = cursorUpdateEnabled;
  return S_OK;
}

HRESULT Skyvane::get_AdminFlags(LONG* flags) {
  if (flags == nullptr) return E_POINTER;
  *flags = 0;
  return S_OK;
}

namespace {
void TellSurfaceChanged(IUnknown* layer) {
  // A layer without this interface is passed over silently; the reference gained by the query is
  // given back after the call.
  if (IUnknown* state = QueryHostInterface(layer, kLayerDrawingStateIid)) {
    CallHostSlot(state, kSurfaceChangedSlot);
    state->Release();
  }
}
}  // namespace

void Skyvane::RefreshLayersOfType() {
  IUnknown* own = nullptr;
  get_Globe(&own);
  auto* layers = static_cast<IGlobeLayers*>(QueryHostInterface(own, IGlobeLayers::kIID));
  // The layers pointer holds its own reference, so the globe's can go before the null check and no
  // return path leaks it.
  if (own != nullptr) own->Release();
  if (layers == nullptr) return;
  IUnknown* first = nullptr;
  layers->get_GlobeLayer(&first);
  if (first != nullptr) {
    TellSurfaceChanged(first);
    first->Release();
  }
  IEnumLayer* walk = nullptr;
  if (SUCCEEDED(layers->get_Layers(&IID_ExtentOptionalLayer, VARIANT_TRUE, &walk)) && walk != nullptr) {
    walk->Reset();
    ILayer* layer = nullptr;
    while (walk->Next(&layer) == S_OK && layer != nullptr) {
      TellSurfaceChanged(layer);
      layer->Release();
      // Reset so that a Next which leaves the pointer unwritten ends the loop instead of releasing
      // the previous layer again.
      layer = nullptr;
    }
    walk->Release();
  }
  layers->Release();
}

void Skyvane::SetActiveState(LONG state) {
  // An unchanged state causes no repaint, so the pointer handlers can call this repeatedly at
  // little cost.
  if (viewers.GetCount() == 0 || activeState == state) return;
  activeState = state;
  // The viewer draws the new state with its next paint.
  HWND window = nullptr;
  // This may succeed without writing the window, which is why it starts as null and is tested
  // below.
  get_MainViewerWindow(&window);
  RECT client{};
  if (window != nullptr && ::GetClientRect(window, &client)) ::InvalidateRect(window, &client, FALSE);
}

// The plain display has no viewers of its own: the window and the image
// buffer are the globe display's, so the base answers these two slots
// E_NOTIMPL and the globe display overrides them below.
HRESULT SimpleSkyvane::get_MainViewerWindow(HWND*) { return E_NOTIMPL; }
HRESULT SimpleSkyvane::CopyImageToBuffer(const void*, LONG, LONG, LONG, void**) { return E_NOTIMPL; }

// Back-face culling is a recording switch of the plain display's tree
// cooks; the globe display draws both faces and refuses the switch.
HRESULT Skyvane::EnableBackFaceCulling() { return E_NOTIMPL; }

HRESULT Skyvane::get_MainViewerWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  ISceneViewer* main = nullptr;
  get_MainViewer(&main);
  if (main == nullptr) return S_OK;  // no main viewer: the window stays as given
  HWND found = nullptr;
  if (SUCCEEDED(main->get_hWnd(&found))) *window = found;
  main->Release();
  return S_OK;
}

HRESULT Skyvane::OnActivateRequest(LONG kind, LONG, LONG x, LONG y, VARIANT_BOOL* handled) {
  VARIANT_BOOL hit = VARIANT_FALSE;
  if (kind == 1) {
    HitTestOverlay(0, x, y, &hit);
    // State 2 is entered only on a hit with kind 1; a miss leaves the state alone.
    if (hit != 0) SetActiveState(2);
  }
  if (handled != nullptr) *handled = hit;
  return S_OK;
}

HRESULT Skyvane::OnActiveStateQuery(LONG, LONG, LONG x, LONG y) {
  // While the state is 2 the pointer position no longer changes it; OnDeactivate with kind 1
  // brings it back to 0.
  if (viewers.GetCount() > 0 && activeState != 2) {
    VARIANT_BOOL hit = VARIANT_FALSE;
    HitTestOverlay(0, x, y, &hit);
    SetActiveState(hit != 0 ? 1 : 0);
  }
  return S_OK;
}

HRESULT Skyvane::OnDeactivate(LONG kind, LONG, LONG, LONG, VARIANT_BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = VARIANT_FALSE;
  if (kind == 1) SetActiveState(0);
  return S_OK;
}

HRESULT Skyvane::get_ActiveState(LONG* state) {
  if (state == nullptr) return E_POINTER;
  *state = activeState;
  return S_OK;
}

HRESULT Skyvane::get_VectorContainer(IUnknown** container) {
  return QueryInto(sceneGraphRoot.GetInterfacePtr(), kGvContainerIid, container);
}

HRESULT Skyvane::FindVectorIndex(IUnknown* layer, LONG* index) {
  if (layer == nullptr || index == nullptr) return E_POINTER;
  for (int i = 0; i < layerRecords.GetCount(); ++i) {
    LayerInfo* record = layerRecords[i];
    // COM objects may hand out different pointers for different interfaces, so the layers are
    // matched with IsEqualObject and not by raw address.
    if (record != nullptr && velmar::ComPtr<IUnknown>(record->layer).IsEqualObject(layer)) {
      *index = i;
      return S_OK;
    }
  }
  *index = -1;
  return E_INVALIDARG;
}

HRESULT Skyvane::put_VideoLayerState(VARIANT state) {
  // Created on first use and kept, so later calls replace the value in the same set.
  if (!videoStateProperties) {
    const HRESULT hr = PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_INPROC_SERVER, IPropertySet::kIID,
                                          reinterpret_cast<void**>(&videoStateProperties));
    if (FAILED(hr)) return hr;
  }
  // The property set keeps a copy: the caller may free its array afterwards.
  BSTR name = SysAllocString(kVideoLayerState);
  const HRESULT hr = videoStateProperties->SetProperty(name, state);
  SysFreeString(name);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT Skyvane::ApplyVideoLayerState(IUnknown* layer) {
  Held<ILayerVideoOverlay> video(layer, ILayerVideoOverlay::kIID);
  if (!video) return S_OK;
  VARIANT value;
  // Starts out empty, so if the fetch below yields nothing, the type check rejects it with
  // E_INVALIDARG.
  VariantInit(&value);
  if (videoStateProperties) {
    BSTR name = SysAllocString(kVideoLayerState);
    videoStateProperties->GetProperty(name, &value);
    SysFreeString(name);
  } else {
    video->get_VideoState(&value);
  }
  uint8_t state[vozDataSet::kVideoStateSize];
  HRESULT hr = S_OK;
  SAFEARRAY* array = value.vt == (VT_ARRAY | VT_UI1) ? value.parray : nullptr;
  // These bounds describe an empty array. The length is upper - lower + 1, so 0 and -1 give 0
  // bytes; the sum is done in 64 bits to avoid overflow.
  LONG lower = 0, upper = -1;
  void* data = nullptr;
  if (array == nullptr || SafeArrayGetDim(array) != 1) {
    hr = E_INVALIDARG;
  } else if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)) ||
             int64_t(upper) - lower + 1 < vozDataSet::kVideoStateSize) {
    hr = E_INVALIDARG;  // fewer bytes than one state
  } else if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) {
    hr = E_FAIL;
  } else {
    // Only one state's worth is copied; further bytes are ignored. The local copy is needed
    // because VariantClear frees the array before the state is used.
    std::memcpy(state, data, sizeof state);
    SafeArrayUnaccessData(array);
  }
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  // A record without a data set is not an error: nothing is applied and the result is still S_OK.
  if (record->dataSet != nullptr) record->dataSet->SetVideoOverlayState(state);
  return S_OK;
}

// At 4 bytes a pixel, 512 by 512 comes to 1,048,576 bytes and just fits; 513 by 512 is refused.
HRESULT Skyvane::CopyImageToBuffer(const void* pixels, LONG width, LONG height, LONG, void** out) {
  // Outside sizes: nothing beyond the buffer is written.
  if (width <= 0 || height <= 0 || int64_t(width) * int64_t(height) * 4 > kImageBufferBytes) return E_INVALIDARG;
  // Allocated once at full size, so later copies of any accepted size reuse it and the address
  // from get_ImageBuffer stays the same.
  if (imageBuffer == nullptr && (imageBuffer = std::malloc(kImageBufferBytes)) == nullptr) return E_OUTOFMEMORY;
  if (pixels != nullptr) std::memcpy(imageBuffer, pixels, size_t(width) * size_t(height) * 4);
  if (out != nullptr) *out = nullptr;
  return E_FAIL;
}

HRESULT Skyvane::get_ImageBuffer(void** buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = imageBuffer;
  return S_OK;
}

HRESULT Skyvane::ScreenToGlobePoint(LONG x, LONG y, WKSPointZ* out) {
  if (out == nullptr) return E_POINTER;
  if (currentCamera == nullptr) {
    // The scene graph's camera (its slot 7) makes the display's camera by a frame.
    if (!sceneGraphObject) return E_FAIL;
    IUnknown* camera = nullptr;
    using CameraFn = HRESULT (*)(IUnknown*, IUnknown**);
    // A COM object begins with the pointer to its function table, so the entry is read from there
    // and called with the object as its first argument.
    IUnknown* graph = sceneGraphObject.GetInterfacePtr();
    (*reinterpret_cast<CameraFn**>(graph))[7](graph, &camera);
    if (camera == nullptr) return E_FAIL;
    Redraw(camera);
    camera->Release();
    // The redraw is what should set the display's camera, so it is checked again before use.
    if (currentCamera == nullptr) return E_FAIL;
  }
  ICamera* camera = nullptr;
  if (FAILED(currentCamera->QueryInterface(__uuidof(ICamera), reinterpret_cast<void**>(&camera))) || !camera)
    return E_FAIL;
  LONG left = 0, top = 0, width = 0, height = 0;
  const HRESULT viewport = camera->get_Viewport(&left, &top, &width, &height);
  camera->Release();
  if (FAILED(viewport) || width <= 0 || height <= 0) return E_FAIL;
  IPoint* point = nullptr;
  // Pixels become fractions of the viewport, with y turned to count from the bottom. In an 800 by
  // 600 viewport, (200, 150) gives 200/800 = 0.25 and (600 - 150)/600 = 0.75.
  const HRESULT hr = ScreenToGlobe(double(x) / width, double(height - y) / height, 0, &point);
  // Success without a point becomes E_FAIL, so a caller never takes an unwritten result for a
  // position.
  if (point == nullptr) return SUCCEEDED(hr) ? E_FAIL : hr;
  point->QueryCoords(&out->X, &out->Y);
  point->get_Z(&out->Z);
  point->Release();
  return hr;
}
