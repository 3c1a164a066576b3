/*
 * Turns a job's area into rectangles in cube degrees that a tile walk can use. JobAreaPieces
 * settles the working envelope, then hands it to CubeAreaPieces, which splits it into projected
 * parts, or, for an area given in another reference, to CubeRectOf, which makes a single
 * rectangle. Both routes end in RectOf, which scales metres to degrees and rejects empty or
 * non-finite results. Envelopes are reprojected and clipped in place, so the order of the steps
 * matters.
 */
#include "jobs/CubeAreaPieces.h"

#include <cmath>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace nimbrel::jobs {

namespace {

bool RectOf(IEnvelope* envelope, CubeRect* rect) {
  // Starts as true so that a failed query counts as empty.
  VARIANT_BOOL empty = VARIANT_TRUE;
  envelope->get_IsEmpty(&empty);
  if (empty) return false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  envelope->QueryCoords(&x0, &y0, &x1, &y1);
  // QueryCoords gives x, y, x, y but CubeRect holds both x values first, hence the reordering
  // below.
  const double k = nimbrel::om::kCubeMetresPerDegree;
  *rect = CubeRect{x0 / k, x1 / k, y0 / k, y1 / k};
  // The rectangle is already written at this point, so callers may use it only when the result is
  // true.
  return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
}

// The extent and reference a layer (or feature layer) gives.
HRESULT ExtentOf(IUnknown* layer, Ref<IEnvelope>* extent) {
  Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer);
  if (!source) return E_NOINTERFACE;
  const HRESULT hr = source->get_Extent(extent->put());
  if (FAILED(hr)) return hr;
  return *extent ? S_OK : E_FAIL;
}

}  // namespace

bool InReference(IEnvelope* envelope, ISpatialReference* sr) {
  Ref<ISpatialReference> own;
  envelope->get_SpatialReference(own.put());
  if (!own) {
    envelope->putref_SpatialReference(sr);
    return true;
  }
  if (nimbrel::om::SameSpatialReference(own.get(), sr)) return true;
  envelope->Project(sr);
  return false;
}

HRESULT JobAreaPieces(IUnknown* layer, IEnvelope* area, IUnknown* featureLayer, ISpatialReference* geographic,
                      ISpatialReference* cube, std::vector<CubeRect>* pieces) {
  Ref<IEnvelope> extent;
  HRESULT hr = ExtentOf(layer, &extent);
  if (FAILED(hr)) return hr;
  InReference(extent.get(), geographic);
  Ref<IEnvelope> working;
  if (area != nullptr) {
    if (FAILED(area->get_Envelope(working.put())) || !working) return E_FAIL;
  } else if (featureLayer != nullptr) {
    hr = ExtentOf(featureLayer, &working);
    if (FAILED(hr)) return hr;
  }
  bool givenInGeographic = true;
  if (working) {
    // Has to be remembered here, since InReference reprojects the envelope and its first reference
    // cannot be asked for afterwards.
    givenInGeographic = InReference(working.get(), geographic);
    // The working area is the layer extent cut to the area (the extent
    // alone when they miss each other).
    Ref<IEnvelope> cut;
    extent->get_Envelope(cut.put());
    VARIANT_BOOL empty = VARIANT_TRUE;
    if (cut && SUCCEEDED(cut->Intersect(working.get())) && SUCCEEDED(cut->get_IsEmpty(&empty)) && !empty)
      working = cut;
    else
      extent->get_Envelope(working.put());
  } else {
    extent->get_Envelope(working.put());
  }
  if (!working) return E_FAIL;
  if (!givenInGeographic) {
    CubeRect rect;
    if (!CubeRectOf(working.get(), cube, &rect)) return E_FAIL;
    pieces->push_back(rect);
    return S_OK;
  }
  return CubeAreaPieces(working.get(), cube, pieces) ? S_OK : E_FAIL;
}

bool CubeRectOf(IEnvelope* area, ISpatialReference* cube, CubeRect* rect) {
  Ref<IEnvelope> copy;
  if (FAILED(area->get_Envelope(copy.put())) || !copy) return false;
  if (FAILED(copy->Project(cube))) return false;
  return RectOf(copy.get(), rect);
}

bool CubeAreaPieces(IEnvelope* area, ISpatialReference* cube, std::vector<CubeRect>* pieces) {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  area->QueryCoords(&xmin, &ymin, &xmax, &ymax);
  while (xmin >= 180) xmin -= 360, xmax -= 360;
  while (xmax <= -180) xmin += 360, xmax += 360;
  // The shifts above turn 190 to 200 into -170 to -160. What still sticks out is clipped, so 170
  // to 190 becomes 170 to 180.
  if (xmin < -180) xmin = -180;
  if (xmax > 180) xmax = 180;
  area->PutCoords(xmin, ymin, xmax, ymax);

  Ref<IGeometryProjection> projection = QueryAs<IGeometryProjection>(area);
  Ref<IGeometry> result;
  if (projection) projection->ProjectToCollection(cube, 0, nullptr, VARIANT_FALSE, 0, 0, result.put());
  Ref<IGeometryCollection> parts = QueryAs<IGeometryCollection>(result.get());
  LONG count = 0;
  if (parts) parts->get_GeometryCount(&count);
  // Fewer than two parts, or no projection result, means the whole area is tried as one rectangle,
  // added once without a face test.
  if (count < 2) {
    CubeRect rect;
    if (!CubeRectOf(area, cube, &rect)) return false;
    pieces->push_back(rect);
    return true;
  }
  for (LONG i = 0; i < count; ++i) {
    Ref<IGeometry> part;
    if (FAILED(parts->get_Geometry(i, part.put())) || !part) continue;
    Ref<IEnvelope> envelope;
    if (FAILED(part->get_Envelope(envelope.put())) || !envelope) continue;
    CubeRect rect;
    if (!RectOf(envelope.get(), &rect)) continue;
    // Touching counts as overlap, so a part ending on a face border is added for both faces;
    // CountVisitedTiles counts the union, so these repeats do not raise its total.
    for (int face = 0; face < 6; ++face)
      if (FaceOverlaps(face, rect)) pieces->push_back(rect);
  }
  return !pieces->empty();
}

}  // namespace nimbrel::jobs
