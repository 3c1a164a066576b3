/*
 * Answers whether a layer has something at a place, by two searches that share one result element.
 * The feature search runs a spatial filter over the layer, tests the found shapes against a
 * rectangle made from the envelope and lists the matches. The raster search turns the envelope
 * into a window of grid cells, reads it in blocks and stops at the first block with a valid cell,
 * so its list holds one element at most. Both clear the output first and make the list only once
 * there is something to put in it.
 */
#include "platform/objectmodel/Identify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/Set.h"

namespace nimbrel::om {
namespace {

// Holds a counted layer and an optional counted row behind two interfaces. It has no setters, so a
// result stays as made for as long as someone holds it.
class IdentifyResult final : public IIdentifyResult, public IIdentifyRow {
 public:
  NIMBREL_OM_UNKNOWN
  IdentifyResult(IUnknown* layer, IUnknown* row) : layer_(layer), row_(row) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IIdentifyResult::kIID) return static_cast<IIdentifyResult*>(this);
    // Without a row the row interface is refused, so a caller can tell a raster result from a
    // feature result by asking for it.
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

// Hands the element out as its plain identity interface; callers query it for the layer or the
// row. A null row is allowed and is what the raster search passes.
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
  // Only an envelope gets the exact test. For another kind of geometry area stays null, and the
  // loop below takes whatever the search returned.
  if (Ref<IEnvelope> box = QueryAs<IEnvelope>(envelope)) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    box->QueryCoords(&x0, &y0, &x1, &y1);
    if (SUCCEEDED(PlinCreateInstance(CLSID_Polygon, nullptr, CLSCTX_ALL, IGeometry::kIID, area.put_void())) && area) {
      // A degenerate envelope (no tolerance) is still a place: grow it to a sliver.
      if (!(x1 > x0)) x0 -= 1e-9, x1 += 1e-9;
      // A height of zero at y = 5 becomes 5 - 1e-9 to 5 + 1e-9, since a rectangle without height
      // would make a degenerate ring.
      if (!(y1 > y0)) y0 -= 1e-9, y1 += 1e-9;
      Ref<IEnvelope> grown;
      PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, grown.put_void());
      Ref<ISegmentCollection> ring = QueryAs<ISegmentCollection>(area.get());
      if (grown && ring) {
        grown->PutCoords(x0, y0, x1, y1);
        ring->SetRectangle(grown.get());
      } else {
        // A polygon that never got its ring is no use as a test area, so it is dropped and the
        // search's own bounds test decides alone.
        area = Ref<IGeometry>();
      }
    }
  }
  Ref<IArray> list;
  for (;;) {
    if (tracker != nullptr) {
      VARIANT_BOOL goOn = VARIANT_TRUE;
      // Only a successful answer of false stops the search; a tracker that fails to answer lets it
      // go on. Results collected so far are released with the list.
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
    // Made at the first match, so that a null list after the loop means nothing was found.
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

namespace {

// Whether any cell of the block holds data in any of its planes.
bool AnyValidCell(IPixelBlock* block) {
  LONG w = 0, h = 0, planes = 0;
  block->get_Width(&w);
  block->get_Height(&h);
  block->get_PlaneCount(&planes);
  const size_t cells = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (LONG p = 0; p < planes; ++p) {
    void* samples = nullptr;
    BYTE* mask = nullptr;
    if (FAILED(block->get_PixelData(p, &samples, &mask)) || mask == nullptr) continue;
    // Mask bits run from the most significant: cell 10 is bit 0x80 >> 2 = 0x20 of byte 1. One set
    // bit is enough to answer.
    for (size_t k = 0; k < cells; ++k)
      if (mask[k / 8] & (0x80 >> (k % 8))) return true;
  }
  return false;
}

// The first grid cell index at or below a grid coordinate, kept within
// [-1, n] so that far-off envelopes neither overflow nor wrap.
LONG CellAt(double coordinate, LONG n) {
  // Written as a negated comparison so that NaN also ends here instead of reaching the cast, which
  // would be undefined for it.
  if (!(coordinate > -1.0)) return -1;
  if (!(coordinate < static_cast<double>(n))) return n;
  return static_cast<LONG>(std::floor(coordinate));
}

}  // namespace

HRESULT IdentifyRaster(IUnknown* layer, IRaster* raster, IGeometry* envelope, ICancelTracker* tracker,
                       IArray** result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (layer == nullptr || raster == nullptr || envelope == nullptr) return E_INVALIDARG;
  Ref<IRasterProps> props = QueryAs<IRasterProps>(raster);
  Ref<IEnvelope> box = QueryAs<IEnvelope>(envelope);
  if (!props || !box) return E_INVALIDARG;
  LONG width = 0, height = 0;
  props->get_Width(&width);
  props->get_Height(&height);
  Ref<IEnvelope> extent;
  if (FAILED(props->get_Extent(extent.put())) || !extent || width <= 0 || height <= 0) return S_FALSE;
  // The envelope in the raster's reference (a copy: the caller's stays as given).
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  box->QueryCoords(&x0, &y0, &x1, &y1);
  Ref<ISpatialReference> from, to;
  box->get_SpatialReference(from.put());
  props->get_SpatialReference(to.put());
  if (from && to && from.get() != to.get()) {
    Ref<IEnvelope> copy;
    if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, copy.put_void())) || !copy)
      return E_OUTOFMEMORY;
    copy->PutCoords(x0, y0, x1, y1);
    copy->putref_SpatialReference(from.get());
    if (FAILED(copy->Project(to.get()))) return S_FALSE;
    VARIANT_BOOL empty = VARIANT_FALSE;
    copy->get_IsEmpty(&empty);
    if (empty != VARIANT_FALSE) return S_FALSE;
    copy->QueryCoords(&x0, &y0, &x1, &y1);
  }
  double ex0 = 0, ey0 = 0, ex1 = 0, ey1 = 0;
  extent->QueryCoords(&ex0, &ey0, &ex1, &ey1);
  if (!(ex1 > ex0) || !(ey1 > ey0)) return S_FALSE;
  const double cw = (ex1 - ex0) / width, ch = (ey1 - ey0) / height;
  // Columns from the left, rows from the top; an envelope outside the grid has no cell.
  const LONG c0 = std::max<LONG>(0, CellAt((x0 - ex0) / cw, width));
  // With an extent from 0 to 100 in 10 columns, x from 25 to 47 gives columns 2 to 4. An envelope
  // wholly to the left gives c1 = -1 and one wholly to the right gives c0 = width; either way c0 >
  // c1 and the check below ends the search.
  const LONG c1 = std::min<LONG>(width - 1, CellAt((x1 - ex0) / cw, width));
  // Rows count down from the top edge, so the envelope's upper y gives the first row and its lower
  // y the last.
  const LONG r0 = std::max<LONG>(0, CellAt((ey1 - y1) / ch, height));
  const LONG r1 = std::min<LONG>(height - 1, CellAt((ey1 - y0) / ch, height));
  if (c0 > c1 || r0 > r1) return S_FALSE;
  // The cells of the window, a block at a time, until one holds data.
  constexpr LONG kBlock = 256;
  Ref<IPoint> origin;
  if (FAILED(PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, origin.put_void())) || !origin)
    return E_OUTOFMEMORY;
  bool found = false;
  for (LONG r = r0; r <= r1 && !found; r += kBlock) {
    for (LONG c = c0; c <= c1 && !found; c += kBlock) {
      if (tracker != nullptr) {
        VARIANT_BOOL goOn = VARIANT_TRUE;
        if (tracker->Continue(&goOn) == S_OK && goOn == VARIANT_FALSE) return E_ABORT;
      }
      // The last block in either direction is cut to the window: 300 columns are read as 256 and
      // then 44.
      const LONG bw = std::min(kBlock, c1 - c + 1), bh = std::min(kBlock, r1 - r + 1);
      Ref<IPixelBlock> block;
      if (FAILED(raster->CreatePixelBlock(bw, bh, block.put())) || !block) return E_OUTOFMEMORY;
      origin->PutCoords(c, r);
      const HRESULT hr = raster->Read(origin.get(), block.get());
      if (FAILED(hr)) return hr;
      found = AnyValidCell(block.get());
    }
  }
  if (!found) return S_FALSE;
  Ref<IArray> list;
  if (FAILED(PlinCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, IArray::kIID, list.put_void())) || !list)
    return E_OUTOFMEMORY;
  Ref<IUnknown> element;
  if (FAILED(MakeIdentifyResult(layer, nullptr, element.put())) || !element) return E_OUTOFMEMORY;
  list->Add(element.get());
  *result = list.detach();
  return S_OK;
}

}  // namespace nimbrel::om
