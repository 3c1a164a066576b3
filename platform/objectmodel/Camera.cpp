/*
 * Keeps a view as latitude, longitude, altitude, field angle and globe radius, and derives points
 * and pixel rays from it in globe radii, where the surface lies at distance 1. ViewPoint yields
 * the eye and ViewRayDirection the direction through a pixel; RayAt joins the two for ray and
 * sphere queries, which fail until a viewport with a size has been put. Points stored by a host
 * are kept apart: they feed the stored distance and the saved stream, not the view. Setters act at
 * once, and Apply only adds to the log. Viewport and camera window are shared between threads
 * under one mutex.
 */
#include "platform/objectmodel/Camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/ScenePoint.h"
#include "platform/objectmodel/CameraPick.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/Wgl.h"
#include "platform/windows/Window.h"

namespace nimbrel::om {
namespace {

// Recognises cameras made here (for the log accessor) without RTTI on COM pointers.
inline constexpr IID IID_CameraImpl = MakeGuid("3E0C1A55-91A4-4B2B-8E3A-6C1F0D7B2E44");

// Ten significant digits without trailing zeros, so log entries read as "6371000" or "-1" and
// callers can compare them as text.
std::string Num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// A view ray: origin and direction, and the reference its points get.
class Ray final : public IRay {
 public:
  NIMBREL_OM_UNKNOWN
  Ray(const double (&origin)[3], const double (&direction)[3]) {
    // The direction is taken at whatever length it has; methods that need a unit vector divide by
    // its length themselves.
    for (int i = 0; i < 3; ++i) o_[i] = origin[i], d_[i] = direction[i];
  }
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IRay::kIID) return static_cast<IRay*>(this);
    return nullptr;
  }
  HRESULT get_Origin(IPoint** origin) override {
    if (origin == nullptr) return E_POINTER;
    *origin = nullptr;
    Ref<IPoint> p;
    // A failed creation of any kind is reported as E_OUTOFMEMORY, and the output stays null.
    if (FAILED(PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, p.put_void())) || !p)
      return E_OUTOFMEMORY;
    Write(o_, p.get());
    *origin = p.detach();
    return S_OK;
  }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override {
    sr_ = Ref<ISpatialReference>(sr);
    return S_OK;
  }
  // Puts o + t d into normal . p = offset and solves for t. From o = (2,0,0) along d = (-1,0,0),
  // the plane with normal (1,0,0) and offset 1 gives along = -1 and t = (1 - 2) / -1 = 1, hence
  // (1,0,0). A negative t is accepted, so a plane behind the origin is met too.
  HRESULT Intersect(double nx, double ny, double nz, double offset, IPoint* into) override {
    if (into == nullptr) return E_POINTER;
    const double along = nx * d_[0] + ny * d_[1] + nz * d_[2];
    // Close to zero the ray runs parallel to the plane and the division would blow up. The point
    // is written only after both checks, so S_FALSE leaves it as it was.
    if (!std::isfinite(along) || std::fabs(along) < 1e-15) return S_FALSE;
    const double t = (offset - (nx * o_[0] + ny * o_[1] + nz * o_[2])) / along;
    if (!std::isfinite(t)) return S_FALSE;
    const double p[3] = {o_[0] + d_[0] * t, o_[1] + d_[1] * t, o_[2] + d_[2] * t};
    Write(p, into);
    return S_OK;
  }
  HRESULT QueryPointAtDistance(double distance, IPoint* into) override {
    if (into == nullptr) return E_POINTER;
    // The stored direction is not of unit length, so it is divided by n to make the distance count
    // in globe radii.
    const double n = std::sqrt(d_[0] * d_[0] + d_[1] * d_[1] + d_[2] * d_[2]);
    // Written as a negation so that a NaN length is refused together with a zero one.
    if (!(n > 0) || !std::isfinite(distance)) return E_INVALIDARG;
    const double p[3] = {o_[0] + d_[0] / n * distance, o_[1] + d_[1] / n * distance, o_[2] + d_[2] / n * distance};
    Write(p, into);
    return S_OK;
  }
  HRESULT get_Vector(IVector3D** direction) override {
    if (direction == nullptr) return E_POINTER;
    *direction = nullptr;
    Ref<IVector3D> v;
    if (FAILED(PlinCreateInstance(CLSID_Vector3D, nullptr, CLSCTX_ALL, IVector3D::kIID, v.put_void())) || !v)
      return E_OUTOFMEMORY;
    v->PutComponents(d_[0], d_[1], d_[2]);
    *direction = v.detach();
    return S_OK;
  }

 private:
  // Shared by the methods that write a point. Without a reference on the ray, the point keeps the
  // one it already has.
  void Write(const double (&p)[3], IPoint* into) const {
    into->PutCoords(p[0], p[1]);
    into->put_Z(p[2]);
    if (sr_) into->putref_SpatialReference(sr_.get());
  }
  // Origin in globe radii, and the direction as it was passed in.
  double o_[3], d_[3];
  Ref<ISpatialReference> sr_;
};

// One object stands behind all these interfaces, so a value put through one shows through the
// others: SetObserverLatLonAlt on the globe view moves what get_Observer returns on ICamera.
class Camera final : public ICamera, public IGlobeCamera, public ISceneCamera, public IPersistStream,
                     public ICameraPick {
 public:
  NIMBREL_OM_UNKNOWN

  void* Find(REFIID riid) {
    // Each base has its own address inside the object, so the cast must name the interface asked
    // for. IUnknown has to give the same pointer on every request, because COM compares object
    // identity by it; here that is the ICamera base.
    if (riid == IID_IUnknown || riid == __uuidof(ICamera)) return static_cast<ICamera*>(this);
    if (riid == __uuidof(IGlobeCamera)) return static_cast<IGlobeCamera*>(this);
    if (riid == __uuidof(ISceneCamera)) return static_cast<ISceneCamera*>(this);
    if (riid == IID_DocumentCamera) return static_cast<ICamera*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    if (riid == ICameraPick::kIID) return static_cast<ICameraPick*>(this);
    // Hands out the Camera address itself and not that of a base; CameraLog relies on this when it
    // casts the void pointer back.
    if (riid == IID_CameraImpl) return this;
    return nullptr;
  }

  std::vector<std::string> log;

  // The frame places the observer by latitude, longitude and altitude and
  // looks straight down: both points follow that view (globe radii), whatever
  // points a host stored, so that the target never lies at the centre.
  HRESULT get_Observer(IPoint** point) override {
    double xyz[3];
    // Altitude is held in kilometres while ViewPoint takes metres.
    ViewPoint(alt_ * 1000.0, xyz);
    return MakePoint(xyz, point);
  }
  HRESULT put_Observer(IPoint* point) override { return Take(point, observer_, "Observer"); }
  HRESULT get_Target(IPoint** point) override {
    double xyz[3];
    ViewPoint(0.0, xyz);
    return MakePoint(xyz, point);
  }
  HRESULT put_Target(IPoint* point) override { return Take(point, target_, "Target"); }
  HRESULT put_ViewFieldAngle(double degrees) override {
    // The negated test also refuses NaN. Both ends are excluded because the focal length divides
    // by the tangent of half this angle.
    if (!(degrees > 0 && degrees < 180)) return E_INVALIDARG;
    fov_ = degrees;
    log.push_back("ViewFieldAngle(" + Num(degrees) + ")");
    return S_OK;
  }
  HRESULT get_ViewFieldAngle(double* degrees) override { return Get(fov_, degrees); }
  HRESULT put_ViewValueA(double value) override {
    a_ = value;
    log.push_back("ViewValueA(" + Num(value) + ")");
    return S_OK;
  }
  HRESULT get_ViewValueA(double* value) override { return Get(a_, value); }
  HRESULT put_ViewValueB(double value) override {
    b_ = value;
    log.push_back("ViewValueB(" + Num(value) + ")");
    return S_OK;
  }
  HRESULT get_ViewValueB(double* value) override { return Get(b_, value); }
  HRESULT get_ScreenCorrection(VARIANT_BOOL* on) override {
    if (on == nullptr) return E_POINTER;
    *on = screenCorrection_;
    // Reading is logged as well, with a question mark to tell it from the put.
    log.push_back("ScreenCorrection?");
    return S_OK;
  }
  HRESULT put_ScreenCorrection(VARIANT_BOOL on) override {
    // Any nonzero input is stored as VARIANT_TRUE, which is -1, so a caller passing 1 reads back
    // -1.
    screenCorrection_ = on != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    log.push_back(std::string("ScreenCorrection(") + (on != 0 ? "true" : "false") + ")");
    return S_OK;
  }
  HRESULT QueryPendingOffset(double* dx, double* dy, double* dz) override {
    // Each output may be null by itself, and a call with none of them still succeeds and is
    // logged.
    for (double* out : {dx, dy, dz})
      if (out != nullptr) *out = 0;
    log.push_back("PendingOffset");
    return S_OK;
  }
  HRESULT Apply() override {
    log.push_back("Apply");
    return S_OK;
  }
  HRESULT get_ViewingDistance(double* distance) override {
    // Height over the ground divided by the radius: 6378.137 km over a radius of 6378137 m gives
    // 1. Without a positive radius the answer is 0 and not an error.
    return Get(radius_ > 0 ? alt_ * 1000.0 / radius_ : 0.0, distance);
  }
  HRESULT put_Viewport(LONG x, LONG y, LONG width, LONG height) override {
    // A size of zero is accepted here, but pixel rays then fail as they do with no viewport.
    if (width < 0 || height < 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(viewMutex_);
    viewport_[0] = x, viewport_[1] = y, viewport_[2] = width, viewport_[3] = height;
    hasViewport_ = true;
    return S_OK;
  }
  HRESULT get_Viewport(LONG* x, LONG* y, LONG* width, LONG* height) override {
    if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(viewMutex_);
    // The flag, not the size, decides this: a viewport put with zero size is still returned.
    if (!hasViewport_) return E_FAIL;
    *x = viewport_[0], *y = viewport_[1], *width = viewport_[2], *height = viewport_[3];
    return S_OK;
  }
  HRESULT GetViewDistances(LONG kind, double scale, double* nearest, double* farthest, double* extra1,
                           double* extra2) override {
    if (nearest == nullptr || farthest == nullptr || extra1 == nullptr || extra2 == nullptr) return E_POINTER;
    if (kind != 0) return E_INVALIDARG;
    if (!(radius_ > 0)) return E_FAIL;  // no globe radius: no distances
    // d is the distance from the centre. At an altitude of one radius d = 2: the nearest point is
    // 2 - 1 = 1 away and the horizon, along the tangent, sqrt(4 - 1) = 1.732, both before scaling.
    // The clamps keep a negative altitude from giving a negative distance or the root of a
    // negative number.
    const double d = 1.0 + alt_ * 1000.0 / radius_;
    *nearest = std::max(d - 1.0, 0.0) * scale;
    *farthest = std::sqrt(std::max(d * d - 1.0, 0.0)) * scale;
    *extra1 = *extra2 = 0;
    return S_OK;
  }

  // ISceneCamera
  HRESULT put_Fog(VARIANT_BOOL on) override {
    fog_ = on;
    return S_OK;
  }
  HRESULT get_Fog(VARIANT_BOOL* on) override {
    if (on == nullptr) return E_POINTER;
    *on = fog_;
    return S_OK;
  }

  HRESULT SetObserverLatLonAlt(double latitude, double longitude, double altitudeKm) override {
    // Values are stored without a range check; ViewPoint has a fallback for those that are not
    // finite.
    lat_ = latitude;
    lon_ = longitude;
    alt_ = altitudeKm;
    log.push_back("ObserverLatLonAlt(" + Num(latitude) + "," + Num(longitude) + "," + Num(altitudeKm) + ")");
    return S_OK;
  }
  HRESULT GetObserverLatLonAlt(double* latitude, double* longitude, double* altitudeKm) override {
    if (latitude == nullptr || longitude == nullptr || altitudeKm == nullptr) return E_POINTER;
    *latitude = lat_;
    *longitude = lon_;
    *altitudeKm = alt_;
    return S_OK;
  }
  HRESULT put_OrientationMode(LONG mode) override {
    mode2_ = mode;
    return S_OK;
  }
  HRESULT get_OrientationMode(LONG* mode) override {
    if (mode == nullptr) return E_POINTER;
    *mode = mode2_;
    return S_OK;
  }
  HRESULT GetTargetLatLonAlt(double* latitude, double* longitude, double* altitudeKm) override {
    if (latitude == nullptr || longitude == nullptr || altitudeKm == nullptr) return E_POINTER;
    *latitude = lat_;
    *longitude = lon_;
    *altitudeKm = 0;
    return S_OK;
  }
  HRESULT SetOrientation(double heading, double tilt, double roll) override {
    // Stored for the getter only. View rays keep looking straight down whatever is set here, and
    // Save does not write these angles.
    orientation_[0] = heading, orientation_[1] = tilt, orientation_[2] = roll;
    return S_OK;
  }
  HRESULT GetOrientation(double* heading, double* tilt, double* roll) override {
    if (heading == nullptr || tilt == nullptr || roll == nullptr) return E_POINTER;
    *heading = orientation_[0], *tilt = orientation_[1], *roll = orientation_[2];
    return S_OK;
  }
  HRESULT GetCameraWindow(double* left, double* right, double* bottom, double* top) override {
    if (left == nullptr || right == nullptr || bottom == nullptr || top == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(viewMutex_);
    *left = window_[0], *right = window_[1], *bottom = window_[2], *top = window_[3];
    return S_OK;
  }
  HRESULT SetCameraWindow(double left, double right, double bottom, double top) override {
    if (!std::isfinite(left) || !std::isfinite(right) || !std::isfinite(bottom) || !std::isfinite(top))
      return E_INVALIDARG;
    // The four edges change under one lock, so a reader on another thread gets them from a single
    // call.
    std::lock_guard<std::mutex> lock(viewMutex_);
    window_[0] = left, window_[1] = right, window_[2] = bottom, window_[3] = top;
    return S_OK;
  }
  HRESULT put_GlobeRadius(double metres) override {
    // Zero or a negative radius is stored as given; code that divides by radius_ tests for a
    // positive value first.
    radius_ = metres;
    log.push_back("GlobeRadius(" + Num(metres) + ")");
    return S_OK;
  }
  HRESULT get_GlobeRadius(double* metres) override { return Get(radius_, metres); }

  // ---- IPersistStream: u16 version 1, then 15 doubles: observer x y z,
  // target x y z, field angle, view values A and B, observer latitude,
  // longitude and altitude (km), globe radius, and two reserved 0s.
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_DocumentCamera, S_OK) : E_POINTER; }
  // S_OK means "changed" in IPersistStream. No change flag is kept, so a container is told to save
  // each time, and Save ignores its second argument.
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    // The order is the stream format and must match the indices Load uses, for instance the radius
    // at 12. Orientation, fog, screen correction, viewport and camera window are not stored.
    const double values[kPersisted] = {observer_[0], observer_[1], observer_[2], target_[0], target_[1],
                                       target_[2],   fov_,         a_,           b_,         lat_,
                                       lon_,         alt_,         radius_,      0,          0};
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, values, sizeof values);
    return hr;
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    // Values go into a local array first and reach the members only after every check, so a failed
    // Load leaves the camera unchanged, though the stream has moved on.
    double v[kPersisted];
    HRESULT hr = PlinStreamRead(s, &version);
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, v, sizeof v);
    if (FAILED(hr)) return hr;
    // The two reserved values are checked here as well, but not used afterwards.
    for (double x : v)
      if (!std::isfinite(x)) return E_FAIL;
    if (!(v[6] > 0 && v[6] < 180)) return E_FAIL;
    observer_[0] = v[0], observer_[1] = v[1], observer_[2] = v[2];
    target_[0] = v[3], target_[1] = v[4], target_[2] = v[5];
    fov_ = v[6], a_ = v[7], b_ = v[8], lat_ = v[9], lon_ = v[10], alt_ = v[11], radius_ = v[12];
    log.push_back("Load");
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    // Exactly what Save writes: 2 + 15 * 8 = 122 bytes.
    size->QuadPart = sizeof(uint16_t) + kPersisted * sizeof(double);
    return S_OK;
  }
  HRESULT get_Distance(double* distance) override {
    // Measured between the points a host stored, so it can differ from get_ViewingDistance, which
    // follows the altitude. A new camera gives 4 here.
    const double dx = observer_[0] - target_[0], dy = observer_[1] - target_[1], dz = observer_[2] - target_[2];
    return Get(std::sqrt(dx * dx + dy * dy + dz * dz), distance);
  }
  // Longitude comes before latitude, and distance counts from the centre, in the unit the result
  // will have. Longitude 90, latitude 0 and distance 1 give (0,1,0), up to rounding.
  HRESULT GeographicToGlobe(double longitude, double latitude, double distance, double* x, double* y,
                            double* z) override {
    if (x == nullptr || y == nullptr || z == nullptr) return E_POINTER;
    constexpr double kDegToRad = 3.141592653589793 / 180.0;
    const double la = latitude * kDegToRad, lo = longitude * kDegToRad;
    *x = std::cos(la) * std::cos(lo) * distance;
    *y = std::cos(la) * std::sin(lo) * distance;
    *z = std::sin(la) * distance;
    return S_OK;
  }
  HRESULT GetSurfacePoint(IUnknown* display, ISceneViewer* viewer, LONG x, LONG y, VARIANT_BOOL, double* outX,
                          double* outY, double* outZ) override {
    if (outX == nullptr || outY == nullptr || outZ == nullptr) return E_POINTER;
    *outX = *outY = *outZ = 0;
    if (display == nullptr || viewer == nullptr) return E_INVALIDARG;
    double width = 0, height = 0;
    {
      // The lock covers only this copy. It is released before the calls to the viewer and the
      // display, which could otherwise deadlock if they came back for the viewport, as std::mutex
      // is not recursive.
      std::lock_guard<std::mutex> lock(viewMutex_);
      if (hasViewport_) width = viewport_[2], height = viewport_[3];
    }
    // With no usable viewport the size comes from the client area of the window behind the
    // viewer's device context.
    if (!(width > 0 && height > 0)) {
      HDC dc = nullptr;
      viewer->get_hDC(&dc);
      RECT rect{};
      if (dc == nullptr || !GetClientRect(WindowFromDC(dc), &rect)) return S_FALSE;
      width = rect.right, height = rect.bottom;
    }
    if (!(width > 0 && height > 0)) return S_FALSE;
    using ScreenToGlobeFn = HRESULT (*)(IUnknown*, double, double, LONG, IPoint**);
    auto screenToGlobe = (*reinterpret_cast<ScreenToGlobeFn**>(display))[25];
    IPoint* point = nullptr;
    // The display takes fractions of the window with y running upwards. In an 800 x 600 window,
    // pixel (200, 150) becomes (0.25, 0.75).
    const HRESULT hr = screenToGlobe(display, double(x) / width, (height - double(y)) / height, 0, &point);
    // Anything but S_OK with a point counts as no hit. A point returned with another result still
    // has to be released, and the outputs stay 0.
    if (hr != S_OK || point == nullptr) {
      if (point) point->Release();
      return S_FALSE;
    }
    point->QueryCoords(outX, outY);
    point->get_Z(outZ);
    point->Release();
    return S_OK;
  }

  HRESULT GetRay(LONG x, LONG y, IRay** ray) override {
    if (ray == nullptr) return E_POINTER;
    *ray = nullptr;
    double origin[3], direction[3];
    if (!RayAt(x, y, origin, direction)) return E_FAIL;
    return HandOut(new (std::nothrow) Ray(origin, direction), IRay::kIID, reinterpret_cast<void**>(ray));
  }
  HRESULT GetSpherePoint(LONG x, LONG y, double squaredRadius, double* outX, double* outY, double* outZ) override {
    if (outX == nullptr || outY == nullptr || outZ == nullptr) return E_POINTER;
    *outX = *outY = *outZ = 0;
    double o[3], d[3];
    // A missing viewport is reported before a bad radius.
    if (!RayAt(x, y, o, d)) return E_FAIL;
    if (!(squaredRadius >= 0) || !std::isfinite(squaredRadius)) return E_INVALIDARG;
    // |o + t d|^2 = r^2 with |d| = 1: t^2 + 2 b t + c = 0.
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The equation above takes the factor of t squared as 1, which holds only once the direction
    // has unit length.
    for (double& c : d) c /= n;
    const double b = o[0] * d[0] + o[1] * d[1] + o[2] * d[2];
    const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - squaredRadius;
    const double disc = b * b - c;
    if (disc < 0) return S_FALSE;
    // The smaller root is where the ray enters. From (2,0,0) along (-1,0,0) with squared radius 1:
    // b = -2, c = 3, disc = 1 and t = 2 - 1 = 1, the near side at (1,0,0).
    double t = -b - std::sqrt(disc);
    if (t < 0) t = -b + std::sqrt(disc);  // inside the sphere: where the ray leaves it
    // Both roots are negative, so the whole sphere lies behind the observer.
    if (t < 0) return S_FALSE;
    *outX = o[0] + d[0] * t, *outY = o[1] + d[1] * t, *outZ = o[2] + d[2] * t;
    return S_OK;
  }

  HRESULT GlobeToGeographic(double x, double y, double z, double* longitude, double* latitude,
                            double* heightKm) override {
    if (longitude == nullptr || latitude == nullptr || heightKm == nullptr) return E_POINTER;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return E_INVALIDARG;
    // A radius that is not positive is replaced by 6378137 m, the same default that ViewPoint
    // uses.
    ScenePointToGeographic(radius_ > 0 ? radius_ : 6378137.0, 1.0, x, y, z, longitude, latitude, heightKm);
    return S_OK;
  }

 private:
  // The observer and the view ray direction at a pixel; false without a viewport.
  bool RayAt(LONG x, LONG y, double (&origin)[3], double (&direction)[3]) {
    double width = 0, height = 0;
    {
      // Width and height are copied together, so they belong to the same put_Viewport call.
      std::lock_guard<std::mutex> lock(viewMutex_);
      if (!hasViewport_) return false;
      width = viewport_[2], height = viewport_[3];
    }
    if (!(width > 0 && height > 0)) return false;
    // The same latitude and longitude go into both calls, so that origin and direction describe
    // one view.
    ViewPoint(alt_ * 1000.0, origin);
    ViewRayDirection(lat_, lon_, fov_, width, height, double(x), double(y), direction);
    return true;
  }
  static constexpr size_t kPersisted = 15;
  static HRESULT Get(double v, double* out) {
    if (out == nullptr) return E_POINTER;
    *out = v;
    return S_OK;
  }
  // The point above the view's latitude and longitude at a height in metres.
  void ViewPoint(double heightMetres, double (&xyz)[3]) const {
    constexpr double kDegToRad = 3.141592653589793 / 180.0;
    const double r = radius_ > 0 ? radius_ : 6378137.0;
    // The scale makes the surface 1 whatever the radius: height 0 gives s = 1, and a height equal
    // to the radius gives s = 2.
    double la = lat_ * kDegToRad, lo = lon_ * kDegToRad, s = (r + heightMetres) / r;
    // If any one value is not finite, all are replaced: the result is the surface point at
    // latitude 0, longitude 0, which is (1,0,0).
    if (!std::isfinite(la) || !std::isfinite(lo) || !std::isfinite(s)) la = lo = 0, s = 1;
    xyz[0] = std::cos(la) * std::cos(lo) * s;
    xyz[1] = std::cos(la) * std::sin(lo) * s;
    xyz[2] = std::sin(la) * s;
  }
  static HRESULT MakePoint(const double (&xyz)[3], IPoint** point) {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    HRESULT hr = PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, __uuidof(IPoint), reinterpret_cast<void**>(point));
    // A creation that reports success but yields no object becomes E_FAIL, so S_OK from here comes
    // with a point.
    if (FAILED(hr) || *point == nullptr) return FAILED(hr) ? hr : E_FAIL;
    (*point)->PutCoords(xyz[0], xyz[1]);
    (*point)->put_Z(xyz[2]);
    return S_OK;
  }
  // Copies the coordinates and keeps no pointer to the point. If x and y can't be read, the stored
  // values and the log stay as they were; a z that can't be read counts as 0.
  HRESULT Take(IPoint* point, double (&xyz)[3], const char* what) {
    if (point == nullptr) return E_POINTER;
    double x = 0, y = 0, z = 0;
    HRESULT hr = point->QueryCoords(&x, &y);
    if (FAILED(hr)) return hr;
    if (FAILED(point->get_Z(&z))) z = 0;
    xyz[0] = x;
    xyz[1] = y;
    xyz[2] = z;
    log.push_back(std::string(what) + "(" + Num(x) + "," + Num(y) + "," + Num(z) + ")");
    return S_OK;
  }

  // The points a host stored, in x, y, z order; the getters of ICamera don't return them.
  double observer_[3] = {0, 0, 4};
  double target_[3] = {0, 0, 0};
  double fov_ = 30.0;
  double a_ = 0, b_ = 0;
  // Degrees, degrees and kilometres. These three, with the radius and field angle, define the
  // view.
  double lat_ = 0, lon_ = 0, alt_ = 0;
  double radius_ = 6378137.0;
  LONG mode2_ = 0;
  double orientation_[3] = {0, 0, 0};
  VARIANT_BOOL fog_ = 0;
  VARIANT_BOOL screenCorrection_ = VARIANT_FALSE;
  // The viewer sets the viewport from the host's thread while a frame reads it.
  std::mutex viewMutex_;
  LONG viewport_[4] = {0, 0, 0, 0};
  // Separates "no viewport yet" from one that was put with zero size.
  bool hasViewport_ = false;
  double window_[4] = {0, 1, 0, 1};
};

}  // namespace

void ViewRayDirection(double latitude, double longitude, double fovDegrees, double width, double height, double x,
                      double y, double direction[3]) {
  constexpr double kDegToRad = 3.141592653589793 / 180.0;
  const double la = latitude * kDegToRad, lo = longitude * kDegToRad;
  const double up[3] = {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  // East and north at the point (north falls back to +x at the poles), as the engine's view matrix.
  double east[3] = {-up[1], up[0], 0.0};
  // At a pole the horizontal part of up vanishes and east could not be normalised. The substitute
  // is at right angles to up, and the cross product below then gives north = +x at both poles.
  if (std::hypot(east[0], east[1]) < 1e-12) east[0] = 0, east[1] = -up[2], east[2] = up[1];
  const double el = std::sqrt(east[0] * east[0] + east[1] * east[1] + east[2] * east[2]);
  for (double& c : east) c /= el;
  const double north[3] = {up[1] * east[2] - up[2] * east[1], up[2] * east[0] - up[0] * east[2],
                           up[0] * east[1] - up[1] * east[0]};
  // The frame's focal length in whole pixels, the field of view across the diagonal.
  const double fov = fovDegrees > 0 && fovDegrees < 180 ? fovDegrees : 30.0;
  // Half the diagonal over the tangent of half the angle, cut to a whole number: 800 x 600 at 60
  // degrees gives 500 / 0.57735 = 866.03, so 866.
  double focal = std::trunc(std::sqrt(width * width + height * height) * 0.5 / std::tan(fov * kDegToRad * 0.5));
  // Also catches NaN, and keeps a tiny viewport from dividing by zero.
  if (!(focal >= 1)) focal = 1;
  // Both are 0 at the centre, where the ray is exactly -up. The height term is reversed because y
  // counts from the top, so upper pixels lean north.
  const double ex = (2.0 * x - width) / focal, ey = (height - 2.0 * y) / focal;
  // The part along -up stays 1, so the result is longer than a unit vector everywhere but at the
  // centre.
  for (int i = 0; i < 3; ++i) direction[i] = east[i] * ex + north[i] * ey - up[i];
}

std::vector<std::string> CameraLog(ICamera* camera) {
  if (camera == nullptr) return {};
  void* impl = nullptr;
  // Only a Camera answers this id, so the cast below can't hit another implementation of ICamera.
  if (FAILED(camera->QueryInterface(IID_CameraImpl, &impl)) || impl == nullptr) return {};
  auto* c = static_cast<Camera*>(impl);
  // Copied before the Release, which may be the last one. The cast there picks one IUnknown base,
  // since several are inherited.
  std::vector<std::string> log = c->log;
  static_cast<ICamera*>(c)->Release();
  return log;
}

void RegisterCameraClasses() {
  static std::once_flag once;
  // Both class ids create the same type. Later calls do nothing.
  std::call_once(once, [] {
    RegisterCreatable<Camera>(CLSID_Camera);
    RegisterCreatable<Camera>(CLSID_DocumentCamera);
  });
}

}  // namespace nimbrel::om
