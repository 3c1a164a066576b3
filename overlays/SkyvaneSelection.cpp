// The display's selection inside a screen rectangle: the features of the
// globe's feature layers that lie under the rectangle (found through a
// polygon made from surface samples of the rectangle, in a projection
// matched to the view and cut at the 180-degree meridian), and the display's
// own items drawn inside it, with the other drawers' records as hit nodes.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "overlays/SelectionRecords.h"
#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GeometryOperators.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/PickObjects.h"
#include "platform/objectmodel/SelectionShape.h"
#include "platform/objectmodel/Set.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ConversionErrors.h"
#include "render/VectorContainers.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Turns a screen rectangle into one hit list in two phases: a spatial search of the globe's
// layers, then a render into the pick buffer. SelectByScreenShape makes the list and runs both; an
// error in either ends the call without a result, while S_FALSE from a phase only means it added
// nothing. In the first phase, recursive sampling fills a map from pixels to surface points, the
// map's hull becomes a projected polygon, and the pieces of that polygon filter the searches. The
// two projected systems are kept in members and recentred for each use, so a system handed out
// earlier changes with the next call.
constexpr LONG kCreateContext = 0x17;
constexpr HRESULT kObjectIdTooLarge = static_cast<HRESULT>(0x80040959);
// Corners closer than this on the unit globe need no finer sampling.
constexpr double kAcceptedChordSquared = 0.2 * 0.2;
// Shortest side, in pixels, of a quarter that is still sampled. It bounds the recursion along
// edges where the corners never all meet the surface.
constexpr LONG kSmallestQuarter = 4;
// From this observer height (km) the view is matched by a perspective.
constexpr double kPerspectiveFromKm = 10.0;

// The creation result is dropped, so a failure shows only as a null Ref; callers test the Ref
// before using it.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> out;
  PlinCreateInstance(clsid, nullptr, kCreateContext, I::kIID, out.put_void());
  return out;
}

// The layer a display record's data set shows (not counted), or null.
IUnknown* LayerShownBy(gmxiDataSet* record) {
  // Each step may yield null, and null is passed on. The pointer returned is borrowed from the
  // LayerInfo, so the caller must not release it.
  vozDataSet* engineSet = record != nullptr ? record->GetDataSet() : nullptr;
  const auto* info = engineSet != nullptr ? static_cast<const LayerInfo*>(engineSet->GetInternalGlobeLayer()) : nullptr;
  return info != nullptr ? info->layer : nullptr;
}

double SquaredDistance(const WKSPointZ& a, const WKSPointZ& b) {
  const double dx = a.X - b.X, dy = a.Y - b.Y, dz = a.Z - b.Z;
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

// Milliseconds from an arbitrary start, so only differences between two readings mean anything.
// The steady clock does not jump when the system time is set, and a selectionClock function, when
// present, replaces it.
int64_t Skyvane::SelectionClockNow() const {
  if (selectionClock != nullptr) return selectionClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- sampling

HRESULT Skyvane::SampleScreenRectangle(ISceneViewer* viewer, IUnknown* conversion, int64_t startClock, LONG xMin,
                                       LONG yMin, LONG xMax, LONG yMax, ScreenSampleMap* samples) {
  // Works by recursion: a rectangle whose four corners lie on the surface and close together is
  // recorded, otherwise its quarters are tried. Only accepted rectangles add samples, so the map
  // may stay empty although S_OK is returned.
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(conversion);
  if (!pick) return E_FAIL;
  // The corners run around the rectangle, so neighbours in the array share a side. The distance
  // test below relies on this order.
  const LONG corners[4][2] = {{xMin, yMin}, {xMin, yMax}, {xMax, yMax}, {xMax, yMin}};
  WKSPointZ points[4];
  bool allOnSurface = true;
  for (int i = 0; i < 4 && allOnSurface; ++i) {
    const HRESULT hr = pick->GetSurfacePoint(static_cast<ISkyvane3*>(this), viewer, corners[i][0], corners[i][1],
                                             VARIANT_TRUE, &points[i].X, &points[i].Y, &points[i].Z);
    if (FAILED(hr)) return hr;
    // A success code other than S_OK marks a corner that misses the surface. The remaining corners
    // are not asked for, since the rectangle has to be split anyway.
    if (hr != S_OK) allOnSurface = false;
  }
  if (allOnSurface) {
    bool close = true;
    // Compares each corner with the one before it; (i + 3) % 4 pairs corner 0 with corner 3. Only
    // the four sides are measured, not the diagonals.
    for (int i = 0; i < 4; ++i)
      if (SquaredDistance(points[i], points[(i + 3) % 4]) > kAcceptedChordSquared) close = false;
    if (close) {
      for (int i = 0; i < 4; ++i) samples->emplace(ScreenSampleKey(corners[i][0], corners[i][1]), points[i]);
      return S_OK;
    }
  }
  // Out of time is not an error: this rectangle is left out and the samples gathered so far are
  // used. The check follows the corner test, so a rectangle that needs no split is still recorded
  // after the budget has run out.
  if (SelectionClockNow() - startClock > kSamplingBudgetMs) return S_OK;
  // Midpoints in 64 bits: corners near the 32-bit limits do not overflow.
  const LONG xMid = static_cast<LONG>((int64_t(xMin) + xMax) / 2);
  const LONG yMid = static_cast<LONG>((int64_t(yMin) + yMax) / 2);
  // Tells whether a half is long enough to go on with. A width of 8 from 0 splits at 4 into two
  // halves of 4, and both are sampled; a width of 7 splits at 3, and only the right half, 3 to 7,
  // is. The subtraction is in 64 bits so that distant corners do not overflow.
  const auto wide = [](LONG a, LONG b) { return int64_t(b) - a >= kSmallestQuarter; };
  HRESULT hr = S_OK;
  if (wide(xMin, xMid)) {
    if (wide(yMin, yMid) &&
        FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMin, yMin, xMid, yMid, samples)))
      return hr;
    if (wide(yMid, yMax) &&
        FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMin, yMid, xMid, yMax, samples)))
      return hr;
  }
  // Both right-hand quarters need this half, so a narrow one ends the work here. The same holds
  // for the last quarter and the lower y half below.
  if (!wide(xMid, xMax)) return S_OK;
  if (wide(yMid, yMax) &&
      FAILED(hr = SampleScreenRectangle(viewer, conversion, startClock, xMid, yMid, xMax, yMax, samples)))
    return hr;
  if (!wide(yMin, yMid)) return S_OK;
  return SampleScreenRectangle(viewer, conversion, startClock, xMid, yMin, xMax, yMid, samples);
}

// ---------------------------------------------------------------- the shape

namespace {

// The definition parts of a view-matched system, through the factory.
HRESULT DefineViewSystem(IUnknown* systemObject, IGeographicCoordinateSystem* gcs, const char16_t* name,
                         const char16_t* alias, const char16_t* abbreviation, LONG projectionCode,
                         const std::vector<std::pair<LONG, double>>& values) {
  Ref<ISpatialReferenceFactory> factory = Create<ISpatialReferenceFactory>(CLSID_SpatialReferenceEnvironment);
  Ref<IProjectedCoordinateSystemEdit> edit = QueryAs<IProjectedCoordinateSystemEdit>(systemObject);
  if (!factory || !edit) return E_OUTOFMEMORY;
  Ref<ILinearUnit> unit;
  Ref<IProjection> projection;
  HRESULT hr = factory->CreateUnit(9001, unit.put());
  if (SUCCEEDED(hr)) hr = factory->CreateProjection(projectionCode, projection.put());
  if (FAILED(hr)) return hr;
  // Two lists run in parallel: this one owns the parameters, while the other holds the bare
  // pointers that Define takes. The owners must live until Define has returned; moving a Ref into
  // the vector leaves the bare pointer valid.
  std::vector<Ref<IParameter>> parameters;
  std::vector<IParameter*> list;
  for (const auto& [code, value] : values) {
    Ref<IParameter> parameter;
    if (FAILED(hr = factory->CreateParameter(code, parameter.put()))) return hr;
    parameter->put_Value(value);
    list.push_back(parameter.get());
    parameters.push_back(std::move(parameter));
  }
  BSTR n = SysAllocString(name), a = SysAllocString(alias), b = SysAllocString(abbreviation);
  BSTR r = SysAllocString(u"Pr_Rem"), u = SysAllocString(u"");
  // The remark text is the only part that depends on the projection code; the first string is
  // freed before it is replaced.
  if (projectionCode == 43032) {
    SysFreeString(r);
    r = SysAllocString(u"Az_Rem");
  }
  hr = edit->Define(n, a, b, r, u, gcs, unit.get(), projection.get(), static_cast<LONG>(list.size()), list.data());
  // The strings stay the caller's after Define, so they are freed whether or not it succeeded.
  for (BSTR text : {n, a, b, r, u}) SysFreeString(text);
  return hr;
}

// Announces the new parameter values before anyone uses the system, then adds the reference that
// the caller must release. On failure the output is not written; both callers have already set it
// to null.
HRESULT HandOutSystem(IUnknown* systemObject, IUnknown** system) {
  Ref<ISpatialReferenceChanged> changed = QueryAs<ISpatialReferenceChanged>(systemObject);
  if (!changed) return E_FAIL;
  const HRESULT hr = changed->Changed();
  if (FAILED(hr)) return hr;
  systemObject->AddRef();
  *system = systemObject;
  return S_OK;
}

// The 180-degree meridian from pole to pole in the projected system:
// S_FALSE when none of it lies in the projection's view.
HRESULT ProjectAntimeridian(ISpatialReference* projected, IPolyline** polyline) {
  *polyline = nullptr;
  // The line is built in the geographic system of the target projection and then projected in
  // place. The caller receives a counted polyline only with S_OK.
  Ref<IPolyline> line = Create<IPolyline>(CLSID_Polyline);
  if (!line) return E_OUTOFMEMORY;
  Ref<IProjectedCoordinateSystem> system = QueryAs<IProjectedCoordinateSystem>(projected);
  Ref<IGeographicCoordinateSystem> gcs;
  if (!system || FAILED(system->get_GeographicCoordinateSystem(gcs.put())) || !gcs) return E_FAIL;
  line->putref_SpatialReference(gcs.get());
  Ref<IPointCollection> points = QueryAs<IPointCollection>(line.get());
  // The point on the equator gives the line a vertex between the poles, whose two ends share one
  // longitude.
  const WKSPoint meridian[3] = {{180.0, 90.0}, {180.0, 0.0}, {180.0, -90.0}};
  if (!points || FAILED(points->AddWKSPoints(3, meridian))) return E_FAIL;
  Ref<IGeometryProjection> projection = QueryAs<IGeometryProjection>(line.get());
  // A failed projection counts as a meridian out of view and not as an error, so the selection
  // goes on with an uncut polygon.
  if (!projection || FAILED(projection->ProjectEx(projected, 0, nullptr, VARIANT_FALSE, 2.0, 0.0)))
    return S_FALSE;
  VARIANT_BOOL empty = VARIANT_TRUE;
  line->get_IsEmpty(&empty);
  LONG count = 0;
  points->get_PointCount(&count);
  // Fewer than two points left after projecting make no line to cut with.
  if (empty || count < 2) return S_FALSE;
  *polyline = line.detach();
  return S_OK;
}

}  // namespace

// The system is built on the first call and kept; later calls only move its centre and height. The
// gcs argument is therefore read only while the system is being made. Height is the altitude times
// 1000, so 250 km is set as 250000.
HRESULT Skyvane::CreatePerspectiveSpatialReference(double latitude, double longitude, double altitudeKm,
                                                   IUnknown* gcs, IUnknown** system) {
  *system = nullptr;
  if (perspectiveSystem) {
    Ref<IProjectedCoordinateSystemCentre> centre = QueryAs<IProjectedCoordinateSystemCentre>(perspectiveSystem.GetInterfacePtr());
    if (!centre) return E_FAIL;
    centre->put_LongitudeOfCenter(longitude);
    centre->put_LatitudeOfCenter(latitude);
    centre->put_Height(altitudeKm * 1000.0);
  } else {
    Ref<IUnknown> made = Create<IUnknown>(CLSID_ProjectedCoordinateSystem);
    if (!made) return E_OUTOFMEMORY;
    Ref<IGeographicCoordinateSystem> geographic = QueryAs<IGeographicCoordinateSystem>(gcs);
    if (!geographic) return E_FAIL;
    const HRESULT hr = DefineViewSystem(made.get(), geographic.get(), u"Perspective", u"Persp", u"Pr", 43049,
                                        {{100001, 0.0},
                                         {100002, 0.0},
                                         {100012, longitude},
                                         {100022, latitude},
                                         {100005, altitudeKm * 1000.0}});
    if (FAILED(hr)) return hr;
    // Kept only once fully defined, so after a failed definition the next call starts afresh.
    perspectiveSystem = made.get();
  }
  return HandOutSystem(perspectiveSystem.GetInterfacePtr(), system);
}

// Follows the same keep-and-recentre scheme as the perspective system, with its own member and
// without a height.
HRESULT Skyvane::CreateAzimuthalSpatialReference(double latitude, double longitude, IUnknown* gcs,
                                                 IUnknown** system) {
  *system = nullptr;
  if (azimuthalSystem) {
    Ref<IProjectedCoordinateSystemCentre> centre = QueryAs<IProjectedCoordinateSystemCentre>(azimuthalSystem.GetInterfacePtr());
    if (!centre) return E_FAIL;
    centre->put_CentralMeridian(VARIANT_TRUE, longitude);
    centre->put_LatitudeOfOrigin(latitude);
  } else {
    Ref<IUnknown> made = Create<IUnknown>(CLSID_ProjectedCoordinateSystem);
    if (!made) return E_OUTOFMEMORY;
    Ref<IGeographicCoordinateSystem> geographic = QueryAs<IGeographicCoordinateSystem>(gcs);
    if (!geographic) return E_FAIL;
    const HRESULT hr = DefineViewSystem(made.get(), geographic.get(), u"Azimuthal", u"Azi", u"Az", 43032,
                                        {{100001, 0.0}, {100002, 0.0}, {100010, longitude}, {100020, latitude}});
    if (FAILED(hr)) return hr;
    azimuthalSystem = made.get();
  }
  return HandOutSystem(azimuthalSystem.GetInterfacePtr(), system);
}

// Returns S_OK with a bag of polygons in geographic coordinates, or S_FALSE when there is nothing
// to search with. The hull is taken in pixels, where the rectangle is flat, and each of its
// vertices is then moved to the surface through the sample stored for that pixel.
HRESULT Skyvane::BuildSelectionShape(ISceneViewer* viewer, IUnknown* conversion, const ScreenSampleMap& samples,
                                     IUnknown** collection) {
  *collection = nullptr;
  if (samples.empty()) return S_FALSE;
  // 1. The hull of the sampled pixels.
  Ref<IPointCollection> multipoint = Create<IPointCollection>(CLSID_MultipointClassic);
  if (!multipoint) return E_OUTOFMEMORY;
  Ref<ITopologicalOperator> topology = QueryAs<ITopologicalOperator>(multipoint.get());
  if (!topology) return E_FAIL;
  std::vector<WKSPoint> pixels;
  pixels.reserve(samples.size());
  // Unpacks the map key: x is in the upper 32 bits and y in the lower 32. The casts to int32_t
  // bring back the sign, so a pixel at x = -5 comes out as -5 and not as a large positive number.
  for (const auto& [key, point] : samples)
    pixels.push_back({double(static_cast<int32_t>(uint64_t(key) >> 32)), double(static_cast<int32_t>(key))});
  multipoint->AddWKSPoints(static_cast<LONG>(pixels.size()), pixels.data());
  Ref<IGeometry> hullGeometry;
  HRESULT hr = topology->ConvexHull(hullGeometry.put());
  if (FAILED(hr)) return hr;
  // Points that span no area give a hull that is not a polygon; such a hull is treated as nothing
  // selected.
  Ref<IGeometryCollection> hull = QueryAs<IPolygon>(hullGeometry.get()) ? QueryAs<IGeometryCollection>(hullGeometry.get())
                                                                        : Ref<IGeometryCollection>();
  if (!hull) return S_FALSE;

  // 2. The view-matched system.
  Ref<IGlobeScene> scene = QueryAs<IGlobeScene>(globe);
  Ref<ISpatialReference> gcs;
  if (!scene || FAILED(scene->get_SpatialReference(gcs.put())) || !gcs) return E_FAIL;
  Ref<ICamera> camera;
  viewer->get_Camera(camera.put());
  Ref<IGlobeCamera> globeCamera = QueryAs<IGlobeCamera>(camera.get());
  Ref<ICameraPick> pick = QueryAs<ICameraPick>(conversion);
  if (!globeCamera || !pick) return E_FAIL;
  double latitude = 0, longitude = 0, altitudeKm = 0;
  if (FAILED(hr = globeCamera->GetObserverLatLonAlt(&latitude, &longitude, &altitudeKm))) return hr;
  IUnknown* systemObject = nullptr;
  // An observer at 9.9 km gets the azimuthal system and one at exactly 10 km the perspective. Only
  // the perspective needs the altitude.
  hr = altitudeKm < kPerspectiveFromKm
           ? CreateAzimuthalSpatialReference(latitude, longitude, gcs.get(), &systemObject)
           : CreatePerspectiveSpatialReference(latitude, longitude, altitudeKm, gcs.get(), &systemObject);
  if (FAILED(hr)) return hr;
  Ref<ISpatialReference> projected(QueryAs<ISpatialReference>(systemObject));
  // The create call handed out a counted reference and the Ref above holds its own, so the first
  // is released here, before the null test, to cover both outcomes.
  systemObject->Release();
  if (!projected) return E_FAIL;

  // 3. The hull rebuilt on the surface: every vertex at its pixel's sample,
  // in the projected system.
  Ref<IGeometry> polygon = Create<IGeometry>(CLSID_Polygon);
  Ref<IPoint> point = Create<IPoint>(CLSID_Point);
  if (!polygon || !point) return E_OUTOFMEMORY;
  polygon->putref_SpatialReference(projected.get());
  if (Ref<IZAware> z = QueryAs<IZAware>(point.get())) z->put_ZAware(VARIANT_TRUE);
  Ref<IGeometryCollection> rings = QueryAs<IGeometryCollection>(polygon.get());
  LONG ringCount = 0;
  hull->get_GeometryCount(&ringCount);
  for (LONG r = 0; r < ringCount; ++r) {
    Ref<IGeometry> hullRing;
    hull->get_Geometry(r, hullRing.put());
    Ref<IPointCollection> vertices = QueryAs<IPointCollection>(hullRing.get());
    Ref<IRing> ring = Create<IRing>(CLSID_Ring);
    Ref<IPointCollection> ringPoints = QueryAs<IPointCollection>(ring.get());
    if (!vertices || !ring || !ringPoints) return E_OUTOFMEMORY;
    ring->putref_SpatialReference(projected.get());
    LONG vertexCount = 0;
    vertices->get_PointCount(&vertexCount);
    std::vector<WKSPoint> corners(static_cast<size_t>(vertexCount));
    if (vertexCount > 0) vertices->QueryWKSPoints(0, vertexCount, corners.data());
    for (const WKSPoint& vertex : corners) {
      // Hull vertices are a subset of the sampled pixels but come back as doubles, so they are
      // rounded to whole pixels to match the map key.
      const auto found = samples.find(ScreenSampleKey(static_cast<LONG>(std::lround(vertex.X)),
                                                      static_cast<LONG>(std::lround(vertex.Y))));
      if (found == samples.end()) continue;  // not sampled: cannot be placed
      double lon = 0, lat = 0, height = 0;
      if (FAILED(pick->GlobeToGeographic(found->second.X, found->second.Y, found->second.Z, &lon, &lat, &height)))
        continue;
      // Set again for every vertex because the point is reused, and Project below leaves it in the
      // projected system. Without this, the next longitude and latitude would be read as projected
      // coordinates.
      point->putref_SpatialReference(gcs.get());
      point->PutCoords(lon, lat);
      point->put_Z(height);
      double x = 0, y = 0;
      // A vertex that the projection cannot place, by error or by a coordinate that is not finite,
      // is skipped; the ring closes over the remaining ones.
      if (FAILED(point->Project(projected.get())) || FAILED(point->QueryCoords(&x, &y)) || !std::isfinite(x) ||
          !std::isfinite(y))
        continue;
      ringPoints->AddPoint(point.get(), nullptr, nullptr);
    }
    ring->Close();
    rings->AddGeometry(ring.get(), nullptr, nullptr);
  }
  Ref<ITopologicalOperator> polygonTopology = QueryAs<ITopologicalOperator>(polygon.get());
  if (!polygonTopology) return E_FAIL;
  // Moving the vertices from pixels to the projection, and skipping some, can change the outline,
  // so it is simplified before the cut works on it.
  if (FAILED(hr = polygonTopology->Simplify())) return hr;

  // 4. Cut at the 180-degree meridian where it is in view.
  Ref<IPolyline> meridian;
  // S_FALSE passes this test and means no cut is needed; only a real error ends the build.
  if (FAILED(hr = ProjectAntimeridian(projected.get(), meridian.put()))) return hr;
  Ref<IGeometryCollection> pieces;
  if (hr == S_OK) {
    Ref<IGeometryCut> cut = QueryAs<IGeometryCut>(polygon.get());
    if (!cut) return E_FAIL;
    hr = cut->Cut(meridian.get(), pieces.put());
    // A failure whose low 16 bits are 0x7F31 is let through. It leaves no pieces, so the whole
    // polygon is used below; other failures are returned.
    if (FAILED(hr) && (hr & 0xFFFF) != 0x7F31) return hr;
    LONG cutCount = 0;
    if (pieces) pieces->get_GeometryCount(&cutCount);
    if (cutCount == 0) pieces = Ref<IGeometryCollection>();  // no face came out: the polygon is searched whole
  }
  if (!pieces) {
    pieces = Create<IGeometryCollection>(CLSID_GeometryBagClassic);
    if (!pieces) return E_OUTOFMEMORY;
    pieces->AddGeometry(polygon.get(), nullptr, nullptr);
  }

  // 5. Every piece back in geographic coordinates; empty pieces dropped.
  Ref<IGeometryCollection> shape = Create<IGeometryCollection>(CLSID_GeometryBagClassic);
  if (!shape) return E_OUTOFMEMORY;
  if (Ref<IGeometry> g = QueryAs<IGeometry>(shape.get())) g->putref_SpatialReference(gcs.get());
  LONG count = 0;
  pieces->get_GeometryCount(&count);
  std::vector<Ref<IGeometry>> kept;
  // Runs from the last piece to the first. The list of kept pieces is therefore reversed, and the
  // loop that fills the bag reverses it again, which restores the order of the cut.
  for (LONG i = count - 1; i >= 0; --i) {
    Ref<IGeometry> piece;
    pieces->get_Geometry(i, piece.put());
    Ref<ITopologicalOperator> pieceTopology = QueryAs<ITopologicalOperator>(piece.get());
    Ref<IGeometryProjection> projection = QueryAs<IGeometryProjection>(piece.get());
    if (!pieceTopology || !projection || !QueryAs<IPolygon>(piece.get())) continue;
    pieceTopology->Simplify();
    // A piece that cannot be brought back to geographic coordinates is left out, and the others
    // are still searched.
    if (FAILED(projection->ProjectEx(gcs.get(), 0, nullptr, VARIANT_FALSE, 200000.0, 0.0))) continue;
    VARIANT_BOOL empty = VARIANT_TRUE;
    piece->get_IsEmpty(&empty);
    if (!empty) kept.push_back(std::move(piece));
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) shape->AddGeometry(it->get(), nullptr, nullptr);
  *collection = QueryAs<IGeometry>(shape.get()).detach();
  // The bag is handed out even when it is empty, so the caller has to release it with S_FALSE as
  // well as with S_OK.
  return kept.empty() ? S_FALSE : S_OK;
}

// ---------------------------------------------------------------- phases

HRESULT Skyvane::SelectionShapePhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items) {
  // 1. The layers to search: draped feature kinds.
  Ref<IGlobeLayers> globeLayers = QueryAs<IGlobeLayers>(globe);
  Ref<IEnumLayer> all;
  if (globeLayers) globeLayers->get_Layers(nullptr, VARIANT_TRUE, all.put());
  std::vector<Ref<ILayer>> layers;
  if (all) {
    all->Reset();
    for (ILayer* layer = nullptr; all->Next(&layer) == S_OK && layer != nullptr; layer = nullptr) {
      // Takes over the reference that Next returned, without adding another. A layer that is not
      // chosen is thus released at the end of its pass.
      Ref<ILayer> held(layer, false);
      // A layer without globe properties is not searched, and the layers
      // after it still are.
      Ref<ILayerGlobeProperties> properties(LayerGlobeProperties(layer), false);
      if (!properties) continue;
      LONG kind = -1;
      VARIANT_BOOL draped = VARIANT_FALSE;
      properties->get_DataType(&kind);
      properties->get_Draped(&draped);
      if ((kind == 2 || kind == 5) && draped) layers.push_back(held);
    }
  }
  // Leaves before any sampling when there is nothing to search. S_OK lets the pick phase still
  // run.
  if (layers.empty()) return S_OK;

  Ref<ICamera> camera;
  viewer->get_Camera(camera.put());
  Ref<ICameraPick> conversion = QueryAs<ICameraPick>(camera.get());
  if (!conversion) return E_FAIL;
  // A rectangle without width or height encloses no area for a polygon, so this phase adds nothing
  // and the pick phase alone answers.
  if (x1 == x0 || y1 == y0) return S_OK;

  ScreenSampleMap samples;
  // The clock is read once here, so the time budget covers the whole recursion. The corners are
  // put in order because the sampler tests the halves by signed length, and a reversed rectangle
  // would never be split.
  HRESULT hr = SampleScreenRectangle(viewer, conversion.get(), SelectionClockNow(), std::min(x0, x1),
                                     std::min(y0, y1), std::max(x0, x1), std::max(y0, y1), &samples);
  if (FAILED(hr)) return hr;
  IUnknown* shapeObject = nullptr;
  hr = BuildSelectionShape(viewer, conversion.get(), samples, &shapeObject);
  Ref<IGeometryCollection> shape(QueryAs<IGeometryCollection>(shapeObject));
  if (shapeObject) shapeObject->Release();
  // S_FALSE, for an empty shape, is also returned here; the caller stops only on failures.
  if (hr != S_OK) return hr;

  Ref<ISpatialFilter> filter = Create<ISpatialFilter>(CLSID_SpatialFilterClassic);
  if (!filter) return E_OUTOFMEMORY;
  filter->put_SpatialRelation(1);
  Ref<IArray> list = QueryAs<IArray>(items);
  LONG pieceCount = 0;
  shape->get_GeometryCount(&pieceCount);
  for (const Ref<ILayer>& layer : layers) {
    Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer.get());
    Ref<ILayerSymbolRenderer> search = QueryAs<ILayerSymbolRenderer>(layer.get());
    Ref<IFeatureClass> featureClass;
    if (featureLayer) featureLayer->get_FeatureClass(featureClass.put());
    if (!featureClass || !search) continue;
    BSTR shapeField = nullptr, idField = nullptr;
    featureClass->get_ShapeFieldName(&shapeField);
    featureClass->get_OIDFieldName(&idField);
    // The field names differ between feature classes, so the shared filter is set anew for each
    // layer. The id is the only field requested, since nothing else is read from the features.
    filter->put_GeometryField(shapeField);
    filter->put_SubFields(idField);
    SysFreeString(shapeField);
    SysFreeString(idField);
    // Searches once per piece, replacing the geometry in the same filter. A feature that meets
    // both sides of a cut polygon gets a record from each search.
    for (LONG i = 0; i < pieceCount; ++i) {
      Ref<IGeometry> piece;
      shape->get_Geometry(i, piece.put());
      filter->putref_Geometry(piece.get());
      Ref<IFeatureCursor> cursor;
      if (FAILED(hr = search->SearchFeatures(filter.get(), VARIANT_TRUE, cursor.put()))) return hr;
      for (IFeature* feature = nullptr; cursor && cursor->NextFeatureAgain(&feature) == S_OK && feature != nullptr;
           feature = nullptr) {
        Ref<IFeature> held(feature, false);
        LONGLONG id = 0;
        if (FAILED(hr = feature->get_OID(&id))) return hr;
        // The hit record holds a 32-bit id. 2147483647 still fits; 2147483648 is logged and ends
        // the whole selection with an error, so that a truncated id never names another feature.
        if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
          LogOIDConversionError(id);
          return kObjectIdTooLarge;
        }
        Ref<IHitRecord> item = Create<IHitRecord>(CLSID_HitRecord);
        Ref<IHitRecordId> itemId = QueryAs<IHitRecordId>(item.get());
        if (!item || !itemId) return E_OUTOFMEMORY;
        item->putref_Owner(layer.get());
        itemId->put_ObjectId(static_cast<LONG>(id));
        list->Add(item.get());
      }
    }
  }
  return S_OK;
}

// Maps an id picked in a merged container back to the record and feature it was drawn for. Each
// list owns the ids from idBase up to idBase + PartCount - 1: with idBase 1000 and 20 parts, id
// 1005 is part 5 and id 1020 belongs elsewhere. The outputs count only when true is returned.
bool Skyvane::RedirectVectorContainerPick(gmxiDataSet*, int32_t id, gmxiDataSet** record, int32_t* featureId) {
  bool found = false;
  recordHash.ForEach([&](const int64_t&, VectorContainerList* const& list) {
    // ForEach visits every list, so the flag turns the visits after a match into no-ops and the
    // first match stands.
    if (found || list == nullptr || list->primary == nullptr) return;
    // Subtracted in 64 bits, so an id far below idBase gives a negative offset instead of wrapping
    // into the valid range.
    const int64_t offset = int64_t(id) - list->idBase;
    if (offset < 0 || offset >= list->primary->PartCount()) return;
    const GCPart* part = list->primary->Part(static_cast<int>(offset));
    if (part == nullptr) return;
    *record = FindOwnDataSetRecord(static_cast<uint32_t>(part->pickOwner & 0xFFFFFFFFu),
                                   static_cast<uint32_t>(part->pickOwner >> 32));
    *featureId = part->featureId;
    // An owner whose record is not found leaves the flag unset, and the search goes on with the
    // next list.
    found = *record != nullptr;
  });
  return found;
}

// Renders the rectangle into the selection buffer and reads the hits back. The lock is held until
// the end because the buffer is shared: it is bound, filled and walked as one unit.
HRESULT Skyvane::SelectionPickPhase(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, IUnknown* items) {
  std::lock_guard<std::mutex> buffer(SelectionBufferMutex());
  if (!BindSelectionBuffer()) return E_OUTOFMEMORY;
  LONG count = 0;
  multiLODHitInPick = 0;
  // The pick pass takes a centre and a size: x from 100 to 300 becomes centre 200 and width 200.
  // Sums and differences are in 64 bits, and the absolute value accepts corners in either order.
  const HRESULT hr = RenderPickPass(viewer, double(int64_t(x0) + x1) * 0.5, double(int64_t(y0) + y1) * 0.5,
                                    std::fabs(double(int64_t(x1) - x0)), std::fabs(double(int64_t(y1) - y0)), &count);
  multiLODHitInPick = 0;
  // S_FALSE also ends the phase here, before the buffer is read; the caller does not take it as an
  // error.
  if (hr != S_OK) return hr;
  const PickPhaseRecords records = WalkPickPhaseRecords(
      PickBuffer(), PickBufferSize(), count,
      [this](uint32_t low, uint32_t high) { return FindOwnDataSetRecord(low, high); },
      [this](gmxiDataSet* container, int32_t id, gmxiDataSet** record, int32_t* featureId) {
        return RedirectVectorContainerPick(container, id, record, featureId);
      });
  Ref<IArray> list = QueryAs<IArray>(items);
  const double n = frame.narrow[4], f = frame.narrow[5];
  // A scale of zero is replaced by 1, as the distance below is divided by it.
  const double m = frame.matrixScale != 0 ? frame.matrixScale : 1.0;
  for (const PickedItem& picked : records.items) {
    IUnknown* layer = LayerShownBy(picked.dataSet);
    // While isSelecting is set, items without a feature layer or with an unselectable one are
    // dropped. Otherwise every item is kept, even one with no layer, whose owner is then null.
    if (isSelecting) {
      Ref<IFeatureLayer> featureLayer = QueryAs<IFeatureLayer>(layer);
      VARIANT_BOOL selectable = VARIANT_FALSE;
      if (!featureLayer || FAILED(featureLayer->get_Selectable(&selectable)) || !selectable) continue;
    }
    Ref<IHitRecord> item = Create<IHitRecord>(CLSID_HitRecord);
    Ref<IHitRecordId> itemId = QueryAs<IHitRecordId>(item.get());
    if (!item || !itemId) return E_OUTOFMEMORY;
    item->putref_Owner(layer);
    itemId->put_ObjectId(picked.id);
    // Undoes the perspective depth: 0 gives n and 1 gives f. With n = 1, f = 100 and a depth of
    // 0.5 the result is 100 / 50.5, about 1.98, before the scale is divided out. Records from the
    // shape phase are given no distance or depths.
    item->put_Distance(n * f / (f - (f - n) * picked.zmin) / m);
    item->put_Depths(picked.zmin, picked.zmax);
    list->Add(item.get());
  }
  for (const PickClassRecord& record : records.nodes) {
    Ref<IPickClassHitNode> node = Create<IPickClassHitNode>(CLSID_PickClassHitNode);
    if (!node) return E_OUTOFMEMORY;
    node->put_MinDepth(record.zmin);
    node->put_MaxDepth(record.zmax);
    node->put_PickClass(record.pickClass);
    for (int32_t name : record.names) node->AddName(name);
    // Nodes go to the hitNodes member and not to the item list, so they do not affect whether the
    // selection counts as empty. Detaching passes the node's reference on with the pointer.
    hitNodes.Add(node.detach());
  }
  return S_OK;
}

// The last two coordinates are ignored. The caller owns the hit set returned with S_OK; with any
// other code the result, if given, is null.
HRESULT Skyvane::SelectByScreenShape(ISceneViewer* viewer, LONG x0, LONG y0, LONG x1, LONG y1, LONG, LONG,
                                     IUnknown** result) {
  if (viewer == nullptr || result == nullptr) return E_POINTER;
  *result = nullptr;
  viewer->MakeContextCurrent();
  // Nodes of the previous selection are removed first, since the pick phase only adds to them.
  ClearHitNodes();
  Ref<IHitSet> hitSet = Create<IHitSet>(CLSID_HitSet);
  Ref<IArray> items = Create<IArray>(CLSID_Array);
  if (!hitSet || !items) return E_OUTOFMEMORY;
  // The set is given the list while it is still empty; both phases then fill that same list, shape
  // hits before picked items.
  hitSet->putref_HitList(items.get());

  if (globe != nullptr) {
    const HRESULT shape = SelectionShapePhase(viewer, x0, y0, x1, y1, items.get());
    if (FAILED(shape)) return shape;
  }
  const HRESULT picked = SelectionPickPhase(viewer, x0, y0, x1, y1, items.get());
  if (FAILED(picked)) return picked;

  LONG count = 0;
  items->get_Count(&count);
  // Nothing found is S_FALSE with a null result, although hit nodes may have been collected on the
  // way.
  if (count == 0) return S_FALSE;
  *result = hitSet.detach();
  return S_OK;
}
