// The small locates a host calls most: the nearest hit at a pixel (its
// point, owner and object), the layer of the nearest hit, every hit with the
// default tolerance, and a point on or near the globe surface under a pixel
// by one of five modes.
#include <cmath>
#include <vector>

#include "overlays/SkyvaneLocatePass.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Viewer.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Answers single questions about a pixel on top of the fuller locates. LocateEx and LocateLayer
// run Locate and hand out parts of the hit that NearestOf picks, and LocateMultipleDefault
// forwards with a fixed tolerance factor. LocateSurface fills a point supplied by the caller, by
// hit, surface, viewing distance or sphere depending on the mode. Its modes share
// lastLocatedSquaredRadius: modes 3 to 5 can store the squared distance of their point from the
// globe's centre, and mode 7 reads it, so the result of mode 7 depends on earlier calls.
constexpr double kDegrees = 57.29577951308232;

// The nearest hit of a hit set by the nearest-hit rule; null when none wins.
Ref<IHitRecord> NearestOf(IHitSet* set) {
  Ref<IUnknown> listObject;
  if (set != nullptr) set->get_HitList(listObject.put());
  Ref<IArray> list = QueryAs<IArray>(listObject.get());
  if (!list) return Ref<IHitRecord>();
  LONG n = 0;
  list->get_Count(&n);
  std::vector<Ref<IHitRecord>> hits;
  std::vector<double> distances;
  for (LONG i = 0; i < n; ++i) {
    Ref<IUnknown> element;
    list->get_Element(i, element.put());
    Ref<IHitRecord> hit = QueryAs<IHitRecord>(element.get());
    // An element that is no hit record enters as NaN, which keeps the two lists aligned so that
    // the index found fits both.
    double distance = std::nan("");
    if (hit) hit->get_Distance(&distance);
    hits.push_back(hit);
    distances.push_back(distance);
  }
  const int64_t at = NearestDistanceIndex(distances);
  return at < 0 ? Ref<IHitRecord>() : hits[size_t(at)];
}

}  // namespace

HRESULT Skyvane::LocateEx(ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL globeCoordinates,
                          VARIANT_BOOL addGlobeHit, IPoint** point, IUnknown** owner, IUnknown** object) {
  if (point == nullptr || owner == nullptr || object == nullptr) return E_POINTER;
  *point = nullptr;
  *owner = nullptr;
  *object = nullptr;
  Ref<IHitSet> set;
  const HRESULT hr = Locate(viewer, x, y, VARIANT_TRUE, globeCoordinates, addGlobeHit, VARIANT_FALSE, set.put());
  // S_FALSE is passed on with the outputs still null, so a caller has to test for S_OK and not
  // just for success.
  if (hr != S_OK) return hr;
  Ref<IHitRecord> nearest = NearestOf(set.get());
  if (!nearest) return S_FALSE;
  nearest->get_Point(point);
  nearest->get_Owner(owner);
  nearest->get_Object(object);
  return hr;
}

HRESULT Skyvane::LocateLayer(ISceneViewer* viewer, LONG x, LONG y, IUnknown** owner, IUnknown** object) {
  if (owner == nullptr || object == nullptr) return E_POINTER;
  *owner = nullptr;
  *object = nullptr;
  Ref<IHitSet> set;
  const HRESULT hr = Locate(viewer, x, y, VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE, VARIANT_FALSE, set.put());
  if (hr != S_OK) return hr;
  Ref<IHitRecord> nearest = NearestOf(set.get());
  if (!nearest) return S_FALSE;
  nearest->get_Owner(owner);
  nearest->get_Object(object);
  // A hit without an object gives its point here, if it has one, so a caller cannot take the
  // object for a feature. The reference from get_Point passes to the caller and is therefore not
  // released.
  if (*object == nullptr) {
    IPoint* hitPoint = nullptr;
    nearest->get_Point(&hitPoint);
    *object = hitPoint;
  }
  return hr;
}

HRESULT Skyvane::LocateMultipleDefault(ISceneViewer* viewer, LONG x, LONG y, IEnumLayer* layers,
                                       VARIANT_BOOL computePoints, VARIANT_BOOL globeCoordinates,
                                       VARIANT_BOOL addGlobeHits, VARIANT_BOOL featuresOnly,
                                       VARIANT_BOOL nearestOnly, IHitSet** hits, ICancelTracker* tracker) {
  // Factor 3 cancels the division by 3 in LocateMultiple and leaves a half-width of 0.1 times the
  // distance, such as 0.05 at a distance of 0.5.
  return LocateMultiple(viewer, x, y, 3, layers, computePoints, globeCoordinates, addGlobeHits, featuresOnly,
                        nearestOnly, hits, tracker);
}

HRESULT Skyvane::LocateSurface(ISceneViewer* viewer, LONG x, LONG y, LONG mode, VARIANT_BOOL globeCoordinates,
                               IPoint* point) {
  // Runs before the argument checks, so a mode outside 3 to 7 returns S_OK with the point
  // untouched, even when the point is null.
  if (mode < 3 || mode > 7) return S_OK;
  if (point == nullptr) return E_POINTER;
  if (viewer == nullptr) return E_INVALIDARG;
  Ref<ISpatialReference> reference;
  {
    IUnknown* scene = nullptr;
    get_Scene(&scene);
    if (Ref<IGlobeScene> globeScene = QueryAs<IGlobeScene>(scene)) globeScene->get_SpatialReference(reference.put());
    if (scene) scene->Release();
  }
  auto writeGeographic = [&](double lon, double lat, double heightKm) {
    point->PutCoords(lon, lat);
    point->put_Z(heightKm);
    if (Ref<IZAware> aware = QueryAs<IZAware>(point)) aware->put_ZAware(VARIANT_TRUE);
    point->putref_SpatialReference(reference.get());
  };
  const double R = locate::GlobeRadiusMetres(this);
  Ref<ICamera> camera;
  // Serves mode 5, and modes 3 and 4 after a feature hit. It writes into the caller's point and
  // fetches the camera on first use.
  auto surfacePoint = [&]() -> HRESULT {
    if (!camera) viewer->get_Camera(camera.put());
    if (!camera) return E_FAIL;
    // X starts as NaN so that a call which reports success without writing a point is noticed and
    // falls through to the ray.
    double X = std::nan(""), Y = 0, Z = 0;
    HRESULT hr = E_FAIL;
    if (Ref<ICameraPick> pick = QueryAs<ICameraPick>(camera.get()))
      hr = pick->GetSurfacePoint(static_cast<ISkyvane3*>(this), viewer, x, y, VARIANT_TRUE, &X, &Y, &Z);
    if (FAILED(hr) || hr == S_FALSE || std::isnan(X)) {
      // Over the sky: where the view ray meets the equator's plane.
      Ref<IRay> ray;
      hr = camera->GetRay(x, y, ray.put());
      if (FAILED(hr) || !ray) return FAILED(hr) ? hr : E_FAIL;
      ray->putref_SpatialReference(reference.get());
      // The plane has the normal (0, 0, 1) and offset 0. The result lands in the caller's point
      // and is read back, so the code after this treats both sources alike.
      hr = ray->Intersect(0.0, 0.0, 1.0, 0.0, point);
      point->QueryCoords(&X, &Y);
      point->get_Z(&Z);
    }
    if (globeCoordinates != VARIANT_FALSE) {
      // The cartesian point, as the locates give globe coordinates.
      point->PutCoords(X, Y);
      point->put_Z(Z);
      if (Ref<IZAware> aware = QueryAs<IZAware>(point)) aware->put_ZAware(VARIANT_TRUE);
      return hr;
    }
    // Taken from the globe-frame values, not from the degrees and kilometres made next: (0.6, 0.8,
    // 0) gives 0.36 + 0.64 = 1, a point on the unit sphere.
    lastLocatedSquaredRadius = X * X + Y * Y + Z * Z;
    double lon = 0, lat = 0, height = 0;
    locate::ToGeographic(this, X, Y, Z, &lon, &lat, &height);
    writeGeographic(lon, lat, height);
    return hr;
  };
  switch (mode) {
    case 3:
    case 4: {
      Ref<IPoint> hitPoint;
      Ref<IUnknown> owner, object;
      const HRESULT hr = LocateEx(viewer, x, y, globeCoordinates, VARIANT_TRUE, hitPoint.put(), owner.put(),
                                  object.put());
      // Without a hit, or with one that has no point, the caller's point stays as it was.
      if (hr != S_OK || !hitPoint) return hr;
      // A feature was hit: the surface under the pixel, not the point on the feature.
      if (owner && object) return surfacePoint();
      double px = 0, py = 0, pz = 0;
      hitPoint->QueryCoords(&px, &py);
      hitPoint->get_Z(&pz);
      point->PutCoords(px, py);
      point->put_Z(pz);
      // Both branches store the squared distance from the centre in globe radii. Globe coordinates
      // give it directly; otherwise the height in kilometres is scaled by the radius. With R =
      // 6378137 and pz = 6.378137, r is 1.001 and its square 1.002001.
      if (globeCoordinates != VARIANT_FALSE) {
        lastLocatedSquaredRadius = px * px + py * py + pz * pz;
      } else {
        const double r = 1.0 + pz * 1000.0 / R;
        lastLocatedSquaredRadius = r * r;
      }
      return hr;
    }
    case 5:
      return surfacePoint();
    case 6: {
      viewer->get_Camera(camera.put());
      if (!camera) return E_FAIL;
      double d = 0;
      camera->get_ViewingDistance(&d);
      Ref<IRay> ray;
      HRESULT hr = camera->GetRay(x, y, ray.put());
      // Success without a ray becomes E_FAIL, so the null ray is not used.
      if (FAILED(hr) || !ray) return FAILED(hr) ? hr : E_FAIL;
      ray->putref_SpatialReference(reference.get());
      // Goes along the pixel's ray by the camera's viewing distance, whether or not a surface lies
      // there, and leaves the stored radius alone.
      return ray->QueryPointAtDistance(d, point);
    }
    default: {  // 7
      viewer->get_Camera(camera.put());
      Ref<ICameraPick> pick = QueryAs<ICameraPick>(camera.get());
      if (!pick) return E_FAIL;
      double X = 0, Y = 0, Z = 0;
      // Finds the pixel's point on the sphere of the last stored radius. This case does not assign
      // that radius, so repeated calls stay on one sphere as the pixel moves. The point is written
      // only on S_OK, and as longitude, latitude and height whatever globeCoordinates says.
      const HRESULT hr = pick->GetSpherePoint(x, y, lastLocatedSquaredRadius, &X, &Y, &Z);
      if (hr == S_OK) {
        double lon = 0, lat = 0, height = 0;
        locate::ToGeographic(this, X, Y, Z, &lon, &lat, &height);
        writeGeographic(lon, lat, height);
      }
      return hr;
    }
  }
}
