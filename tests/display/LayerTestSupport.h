#pragma once
// Test layers for the display's layer work: a real layer of the object model
// wrapped so that it answers (or hides) chosen interfaces, with globe
// properties attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Registration.h"

namespace layer_test {

// The wrapper: extra interfaces answer by presence (this object), hidden ones
// not at all, a drawing kind when asked for; the rest goes to the inner layer.
class TestLayer final : public ILayerDrawingKind {
 public:
  TestLayer(IUnknown* inner) : inner_(inner) { inner_->AddRef(); }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    for (const IID& iid : hidden)
      if (iid == riid) return E_NOINTERFACE;
    bool self = riid == IID_IUnknown || (riid == ILayerDrawingKind::kIID && drawingKind);
    for (const IID& iid : extra) self = self || iid == riid;
    if (self) {
      *ppv = static_cast<ILayerDrawingKind*>(this);
      AddRef();
      return S_OK;
    }
    return inner_->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_DrawingFlags(LONG* flags) override { return flags ? (*flags = drawingFlags, S_OK) : E_POINTER; }
  HRESULT put_DrawingFlags(LONG flags) override {
    drawingFlags = flags;
    return S_OK;
  }
  HRESULT get_Resolution(double* r) override { return r ? (*r = resolution, S_OK) : E_POINTER; }

  std::vector<IID> extra, hidden;
  bool drawingKind = false;
  LONG drawingFlags = 0;
  double resolution = 0.0;

 private:
  ~TestLayer() { inner_->Release(); }
  IUnknown* inner_;
  std::atomic<ULONG> refs_{1};
};

// The layer interface I (ILayer or one derived from it) answered for a
// wrapped layer, every ILayer operation going to the wrapped one.
template <class I>
class LayerForwarder : public I {
 public:
  HRESULT get_Name(BSTR* n) override { return inner_->get_Name(n); }
  HRESULT put_Name(BSTR n) override { return inner_->put_Name(n); }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return inner_->get_Valid(v); }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return inner_->get_AreaOfInterest(e); }
  HRESULT get_MinimumScale(double* s) override { return inner_->get_MinimumScale(s); }
  HRESULT put_MinimumScale(double s) override { return inner_->put_MinimumScale(s); }
  HRESULT get_MaximumScale(double* s) override { return inner_->get_MaximumScale(s); }
  HRESULT put_MaximumScale(double s) override { return inner_->put_MaximumScale(s); }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return inner_->get_Visible(v); }
  HRESULT put_Visible(VARIANT_BOOL v) override { return inner_->put_Visible(v); }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return inner_->get_Cached(v); }
  HRESULT put_Cached(VARIANT_BOOL v) override { return inner_->put_Cached(v); }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return inner_->putref_SpatialReference(sr); }
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* tracker) override {
    return inner_->Draw(phase, display, tracker);
  }

 protected:
  explicit LayerForwarder(IUnknown* inner) {
    if (inner) inner->QueryInterface(ILayer::kIID, reinterpret_cast<void**>(&inner_));
  }
  virtual ~LayerForwarder() {
    if (inner_) inner_->Release();
  }
  ILayer* inner_ = nullptr;
};

template <class I>
inline I* Query(IUnknown* p) {
  I* out = nullptr;
  if (p) p->QueryInterface(I::kIID, reinterpret_cast<void**>(&out));
  return out;
}

inline IEnvelope* MakeEnvelope(double xmin, double ymin, double xmax, double ymax) {
  IEnvelope* e = nullptr;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID, reinterpret_cast<void**>(&e));
  if (e) e->PutCoords(xmin, ymin, xmax, ymax);
  return e;
}

// Attaches new globe properties of the given kind to a layer (one reference
// returned).
// The ids a layer's selection holds, in ascending order.
inline std::vector<LONGLONG> SelectedIds(IUnknown* layer) {
  std::vector<LONGLONG> ids;
  ILayerSelection* selection = nullptr;
  if (layer == nullptr || FAILED(layer->QueryInterface(ILayerSelection::kIID, reinterpret_cast<void**>(&selection))))
    return ids;
  ISelectionSet* set = nullptr;
  selection->get_SelectionSet(&set);
  selection->Release();
  IEnumIDs* e = nullptr;
  if (set != nullptr && SUCCEEDED(set->get_IDs(&e)) && e != nullptr) {
    for (LONGLONG id = 0; e->Next(&id) == S_OK;) ids.push_back(id);
    e->Release();
  }
  if (set != nullptr) set->Release();
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline ILayerOverlaySource* AttachGlobeProperties(IUnknown* layer, LONG kind) {
  ILayerOverlaySource* props = nullptr;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerOverlaySource::kIID,
                     reinterpret_cast<void**>(&props));
  if (props == nullptr) return nullptr;
  props->put_DataType(kind);
  if (ILayerExtensions* extensions = Query<ILayerExtensions>(layer)) {
    extensions->AddExtension(props);
    extensions->Release();
  }
  return props;
}

// A wrapped layer of the class with a name and globe properties of the kind.
inline TestLayer* MakeTestLayer(REFCLSID clsid, const char16_t* name, LONG kind, ILayerOverlaySource** props) {
  nimbrel::om::RegisterObjectModelClasses();
  IUnknown* inner = nullptr;
  PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner));
  if (inner == nullptr) return nullptr;
  if (ILayer* l = Query<ILayer>(inner)) {
    BSTR text = SysAllocString(name);
    l->put_Name(text);
    SysFreeString(text);
    l->Release();
  }
  auto* layer = new TestLayer(inner);
  inner->Release();
  ILayerOverlaySource* p = AttachGlobeProperties(layer, kind);
  if (props) *props = p;
  else if (p) p->Release();
  return layer;
}

}  // namespace layer_test
