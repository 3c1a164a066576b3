/*
 * Relays the events of a connection point to one client. Connect looks up the point on the source,
 * stores the client's sink and advises this object; after that each event method passes its call
 * to target_ and returns the client's result. Disconnect needs the same source again and ends the
 * advise, while ClearTarget only stops the forwarding and leaves the advise in place.
 */
#include "framework/SkyvaneEventsHelper.h"

#include "framework/ComPtr.h"
#include "platform/com/ConnectionPoints.h"

SkyvaneEventsHelper::SkyvaneEventsHelper(IUnknown* outer) : velmar::Unknown(outer) {}

// The display's point holds the helper while it is advised, so the helper
// goes only after Unadvise (or with the display): nothing to undo here.
SkyvaneEventsHelper::~SkyvaneEventsHelper() = default;

const WCHAR* SkyvaneEventsHelper::GetClassName() { return u"SkyvaneEventsHelper"; }

HRESULT SkyvaneEventsHelper::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_SkyvaneEventsHelper;
  return S_OK;
}

HRESULT SkyvaneEventsHelper::GetEventSink(void** sink) {
  // Several bases derive from IUnknown, so the cast selects the sub-object whose slots are the
  // events.
  return GiveInterface(static_cast<ISkyvaneEvents*>(this), sink);
}

HRESULT SkyvaneEventsHelper::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IConnectionHelper) return GiveInterface(static_cast<IConnectionHelper*>(this), ppv);
  // The events interface is answered only under the id given to Connect. The IID_NULL test keeps a
  // query for the null id from matching before a connection has been made.
  if (connectionIid_ != IID_NULL && riid == connectionIid_) return GetEventSink(ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT SkyvaneEventsHelper::Connect(IUnknown* target, REFIID iid, IUnknown* source) {
  if (!target || !source) return E_POINTER;
  // One helper serves one target at a time; a second Connect is refused while the first target is
  // held.
  if (target_) return E_UNEXPECTED;
  velmar::ComPtr<IConnectionPointContainer> container(source);
  if (!container) return E_UNEXPECTED;
  velmar::ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(iid, &point);
  if (FAILED(hr)) return hr;
  if (!point) return E_UNEXPECTED;

  void* sink = nullptr;
  // The result is used as an ISkyvaneEvents, so iid has to name that interface or one with the
  // same slots.
  if (FAILED(target->QueryInterface(iid, &sink)) || !sink) return E_NOINTERFACE;
  connectionIid_ = iid;  // the point asks the forwarder for it while advising
  target_ = static_cast<ISkyvaneEvents*>(sink);
  target_->Release();  // kept without a reference

  DWORD cookie = 0;
  hr = point->Advise(static_cast<ISkyvaneEvents*>(this), &cookie);
  if (FAILED(hr)) {
    // Undoes the two assignments made before Advise; a target left here would make the next
    // Connect fail with E_UNEXPECTED.
    target_ = nullptr;
    connectionIid_ = IID_NULL;
    return hr;
  }
  cookie_ = cookie;
  // Kept only to compare with the source given to Disconnect. It is not counted, so the source
  // must still be alive at that call.
  source_ = source;
  return S_OK;
}

HRESULT SkyvaneEventsHelper::Disconnect(IUnknown* source) {
  if (!source) return E_POINTER;
  if (!target_ || !cookie_ || !source_) return E_UNEXPECTED;
  if (!velmar::ComPtr<IUnknown>(source_).IsEqualObject(source)) return E_POINTER;
  velmar::ComPtr<IConnectionPointContainer> container(source);
  if (!container) return E_NOINTERFACE;
  velmar::ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(connectionIid_, &point);
  if (FAILED(hr)) return hr;
  if (!point) return E_UNEXPECTED;
  // The cookie is copied because the fields are cleared before Unadvise. An event raised during
  // that call then finds no target and is dropped.
  const DWORD cookie = cookie_;
  cookie_ = 0;
  target_ = nullptr;
  source_ = nullptr;
  // The point may hold the last reference to this helper: nothing of it is
  // touched after Unadvise.
  point->Unadvise(cookie);
  return S_OK;
}

HRESULT SkyvaneEventsHelper::GetTarget(IUnknown** target) {
  if (!target) return E_POINTER;
  *target = nullptr;
  // The caller receives a counted reference. Without a target the answer is still S_OK, with a
  // null pointer.
  if (target_) target_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(target));
  return S_OK;
}

HRESULT SkyvaneEventsHelper::ClearTarget() {
  target_ = nullptr;
  return S_OK;
}

HRESULT SkyvaneEventsHelper::OnActiveViewerChanged(ISceneViewer* viewer) {
  return target_ ? target_->OnActiveViewerChanged(viewer) : S_OK;
}
HRESULT SkyvaneEventsHelper::OnViewerAdded(ISceneViewer* viewer) {
  return target_ ? target_->OnViewerAdded(viewer) : S_OK;
}
HRESULT SkyvaneEventsHelper::OnViewerRemoved(ISceneViewer* viewer) {
  return target_ ? target_->OnViewerRemoved(viewer) : S_OK;
}
HRESULT SkyvaneEventsHelper::OnNavigationStopped() { return target_ ? target_->OnNavigationStopped() : S_OK; }
// The string is passed on as it came, neither copied nor freed here.
HRESULT SkyvaneEventsHelper::OnLayerCachingStarted(BSTR layerName) {
  return target_ ? target_->OnLayerCachingStarted(layerName) : S_OK;
}
HRESULT SkyvaneEventsHelper::OnLayerCachingFinished() { return target_ ? target_->OnLayerCachingFinished() : S_OK; }
// Without a target, *handled stays as the caller set it.
HRESULT SkyvaneEventsHelper::Event9(ISceneViewer* viewer, VARIANT_BOOL* handled) {
  return target_ ? target_->Event9(viewer, handled) : S_OK;
}
HRESULT SkyvaneEventsHelper::Event10(ISceneViewer* viewer) { return target_ ? target_->Event10(viewer) : S_OK; }
HRESULT SkyvaneEventsHelper::Event11(ILayer* layer) { return target_ ? target_->Event11(layer) : S_OK; }
HRESULT SkyvaneEventsHelper::Event12(ILayer* layer) { return target_ ? target_->Event12(layer) : S_OK; }
