#include "platform/objectmodel/Identify.h"

#include <cstdio>

#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Set.h"

namespace nimbrel::om {
namespace {

class IdentifyResult final : public IIdentifyResult, public IIdentifyRow {
 public:
  NIMBREL_OM_UNKNOWN
  IdentifyResult(IUnknown* layer, IUnknown* row) : layer_(layer), row_(row) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IIdentifyResult::kIID) return static_cast<IIdentifyResult*>(this);
    if (riid == IIdentifyRow::kIID && row_) return static_cast<IIdentifyRow*>(this);
    return nullptr;
  }
  HRESULT get_Layer(IUnknown** layer) override {
    if (layer == nullptr) return E_POINTER;
    layer_.CopyTo(layer);
    return S_OK;
  }
  HRESULT get_Row(IUnknown** row) override {
    if (row == nullptr) return E_POINTER;
    row_.CopyTo(row);
    return S_OK;
  }

 private:
  Ref<IUnknown> layer_, row_;
};

}  // namespace

HRESULT MakeIdentifyResult(IUnknown* layer, IUnknown* row, IUnknown** element) {
  if (element == nullptr) return E_POINTER;
  return HandOut(new (std::nothrow) IdentifyResult(layer, row), IID_IUnknown, reinterpret_cast<void**>(element));
}

HRESULT IdentifyFeatures(IFeatureLayer* layer, IGeometry* envelope, ICancelTracker* tracker, IArray** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (layer == nullptr || envelope == nullptr) return E_INVALIDARG;
  Ref<ISpatialFilter> filter;
  if (FAILED(PlinCreateInstance(CLSID_SpatialFilter, nullptr, CLSCTX_ALL, ISpatialFilter::kIID, filter.put_void())) ||
      !filter)
    return E_OUTOFMEMORY;
  filter->putref_Geometry(envelope);
  filter->put_SpatialRel(1);
  Ref<IFeatureCursor> cursor;
  HRESULT hr = layer->Search(filter.get(), VARIANT_FALSE, cursor.put());
  if (FAILED(hr)) return hr;
  if (!cursor) return E_FAIL;
  // The search meets the envelope's bounds; the shape itself must meet the
  // envelope's area too (a coast's bounds cover much open sea).
  Ref<IGeometry> area;
  if (Ref<IEnvelope> box = QueryAs<IEnvelope>(envelope)) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    box->QueryCoords(&x0, &y0, &x1, &y1);
    if (SUCCEEDED(PlinCreateInstance(CLSID_Polygon, nullptr, CLSCTX_ALL, IGeometry::kIID, area.put_void())) && area) {
      // A degenerate envelope (no tolerance) is still a place: grow it to a sliver.
      if (!(x1 > x0)) x0 -= 1e-9, x1 += 1e-9;
      if (!(y1 > y0)) y0 -= 1e-9, y1 += 1e-9;
      Ref<IEnvelope> grown;
      PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, grown.put_void());
      Ref<ISegmentCollection> ring = QueryAs<ISegmentCollection>(area.get());
      if (grown && ring) {
        grown->PutCoords(x0, y0, x1, y1);
        ring->SetRectangle(grown.get());
      } else {
        area = Ref<IGeometry>();
      }
    }
  }
  Ref<IArray> list;
  for (;;) {
    if (tracker != nullptr) {
      VARIANT_BOOL goOn = VARIANT_TRUE;
      if (tracker->Continue(&goOn) == S_OK && goOn == VARIANT_FALSE) return E_ABORT;
    }
    Ref<IFeature> feature;
    hr = cursor->NextFeature(feature.put());
    if (FAILED(hr)) return hr;
    if (hr != S_OK || !feature) break;
    if (area) {
      Ref<IGeometry> shape;
      feature->get_Shape(shape.put());
      Ref<IRelationalOperator> relation = QueryAs<IRelationalOperator>(shape.get());
      VARIANT_BOOL disjoint = VARIANT_TRUE;
      if (!relation || FAILED(relation->Disjoint(area.get(), &disjoint))) {
        LONGLONG id = -1;
        feature->get_OID(&id);
        std::fprintf(stderr, "identify: feature %lld has a shape that cannot be tested; passed over\n",
                     static_cast<long long>(id));
        continue;
      }
      if (disjoint != VARIANT_FALSE) continue;
    }
    if (!list && (FAILED(PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, IArray::kIID, list.put_void())) || !list))
      return E_OUTOFMEMORY;
    Ref<IUnknown> element;
    if (FAILED(MakeIdentifyResult(layer, feature.get(), element.put())) || !element) return E_OUTOFMEMORY;
    list->Add(element.get());
  }
  if (!list) return S_FALSE;
  *result = list.detach();
  return S_OK;
}

}  // namespace nimbrel::om
