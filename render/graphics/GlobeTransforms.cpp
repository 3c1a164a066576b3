// Editing tools rotate, scale and move features on the globe: ordinary
// geometries through their own 2D transformation; a multipatch is turned
// about the local vertical at the anchor by converting its shape buffer to
// globe coordinates in place, rotating, and converting back.
#include "render/graphics/GlobeTransforms.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Vector3D.h"
#include "render/cachetree/GCacheTree.h"

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr double kRadian = 57.29577951308232;
const double kYAxis[3] = {0, 1, 0};
const double kZAxis[3] = {0, 0, 1};

double RadiusOf(const SimpleSkyvane* display) {
  return display && display->globeRadius > 0 ? display->globeRadius : 6378137.0;
}

bool IsZero(const float* n) { return n[0] == 0.0f && n[1] == 0.0f && n[2] == 0.0f; }

}  // namespace

int GeographicToGlobe(const SimpleSkyvane* display, int n, double* xy, double* heights, float* normals) {
  const double R = RadiusOf(display);
  for (int i = 0; i < n; ++i) {
    const double r = heights[i] / R + 1.0;
    const double lon = xy[2 * i] * kDegree, lat = xy[2 * i + 1] * kDegree;
    xy[2 * i] = std::cos(lat) * r * std::cos(lon);
    xy[2 * i + 1] = std::cos(lat) * r * std::sin(lon);
    heights[i] = std::sin(lat) * r;
    if (normals && !IsZero(normals + 3 * i)) {
      double v[3] = {normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]};
      RotateAboutAxis(v, M_PI / 2 - lat, kYAxis);
      RotateAboutAxis(v, lon, kZAxis);
      for (int k = 0; k < 3; ++k) normals[3 * i + k] = static_cast<float>(v[k]);
    }
  }
  return 0;
}

int GlobeToGeographic(const SimpleSkyvane* display, int n, double* xy, double* heights, float* normals) {
  const double R = RadiusOf(display);
  for (int i = 0; i < n; ++i) {
    const double x = xy[2 * i], y = xy[2 * i + 1], z = heights[i];
    const double d = std::sqrt(x * x + y * y + z * z);
    if (d == 0.0) continue;
    const double lon = std::atan2(y, x), lat = std::atan2(z, std::sqrt(x * x + y * y));
    xy[2 * i] = lon * kRadian;
    xy[2 * i + 1] = lat * kRadian;
    heights[i] = (d - 1.0) * R;
    if (normals && !IsZero(normals + 3 * i)) {
      double v[3] = {normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]};
      RotateAboutAxis(v, -lon, kZAxis);
      RotateAboutAxis(v, lat - M_PI / 2, kYAxis);
      for (int k = 0; k < 3; ++k) normals[3 * i + k] = static_cast<float>(v[k]);
    }
  }
  return 0;
}

HRESULT Skyvane::TransformMultiPatch(IUnknown* geometry, const double* anchor, double angle) {
  velmar::ComPtr<IMultiPatchBuffer> buffer(geometry);
  velmar::ComPtr<ITransform3D> transform(geometry);
  if (!buffer || !transform) return E_FAIL;
  LONG flags = 0, parts = 0, points = 0, bytes = 0;
  BYTE* data = nullptr;
  if (FAILED(buffer->QueryShapeBuffer(&flags, &parts, &points, &data, &bytes)) || parts < 1 || points < 1 ||
      data == nullptr || bytes < 0)
    return E_FAIL;
  MultiPatchLayout layout;
  if (!WalkMultiPatchBuffer(data, size_t(bytes), parts, points, &layout)) return E_FAIL;
  const bool withNormals = (flags & 1) != 0 && layout.normalCount != 0;
  const size_t n = size_t(points);
  // The buffer need not be aligned for doubles: the arrays are converted
  // in aligned copies and written back.
  std::vector<double> xy(2 * n), z(n);
  std::vector<float> normals(withNormals ? 3 * n : 0);
  auto load = [&] {
    std::memcpy(xy.data(), data + layout.points, 16 * n);
    std::memcpy(z.data(), data + layout.z, 8 * n);
    if (withNormals) std::memcpy(normals.data(), data + layout.normals, 12 * n);
  };
  auto store = [&] {
    std::memcpy(data + layout.points, xy.data(), 16 * n);
    std::memcpy(data + layout.z, z.data(), 8 * n);
    if (withNormals) std::memcpy(data + layout.normals, normals.data(), 12 * n);
  };
  float* normalsOrNull = withNormals ? normals.data() : nullptr;
  load();
  GeographicToGlobe(this, int(n), xy.data(), z.data(), normalsOrNull);
  store();
  HRESULT result = S_OK;
  if (anchor) {
    // The unit radial vector at the anchor: the local vertical.
    const double lon = anchor[0] * kDegree, lat = anchor[1] * kDegree;
    velmar::ComPtr<IVector3D> axis(CLSID_Vector3D);
    if (!axis || FAILED(axis->PutComponents(std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat))) ||
        FAILED(transform->RotateVector3D(axis, angle)))
      result = E_FAIL;
  }
  // Back to degrees on every path, so that a failure leaves the geometry
  // as it was.
  load();
  GlobeToGeographic(this, int(n), xy.data(), z.data(), normalsOrNull);
  store();
  transform->Move3D(0, 0, 0);
  return result;
}

namespace {

// The geometry's type.
HRESULT TypeOf(IUnknown* geometry, LONG* type) {
  velmar::ComPtr<IGeometry> g(geometry);
  if (!g) return E_FAIL;
  return g->get_GeometryType(type);
}

}  // namespace

// Rotating (rotate true) or scaling about the anchor: other geometries
// through their 2D transformation, a multipatch on the globe.
HRESULT Skyvane::TransformAboutAnchor(IUnknown* geometry, IUnknown* anchor, double value, bool rotate) {
  if (geometry == nullptr) return E_INVALIDARG;
  LONG type = 0;
  if (FAILED(TypeOf(geometry, &type))) return E_FAIL;
  velmar::ComPtr<IPoint> point(anchor);
  if (type != 9) {
    velmar::ComPtr<ITransform2D> t(geometry);
    if (!t) return E_FAIL;
    if (!point) return E_INVALIDARG;
    return rotate ? t->Rotate(point, value) : t->Scale(point, value, value);
  }
  if (!point) return E_INVALIDARG;
  if (!rotate) return TransformMultiPatch(geometry, nullptr, 0.0);  // no scaling is applied to a multipatch
  double xy[2] = {0, 0};
  point->QueryCoords(&xy[0], &xy[1]);
  return TransformMultiPatch(geometry, xy, value);
}

HRESULT Skyvane::RotateGeometry(IUnknown* geometry, IUnknown* anchor, double angle) {
  return TransformAboutAnchor(geometry, anchor, angle, true);
}

HRESULT Skyvane::ScaleGeometry(IUnknown* geometry, IUnknown* anchor, double factor) {
  return TransformAboutAnchor(geometry, anchor, factor, false);
}

HRESULT Skyvane::MoveGeometry(IUnknown* geometry, double dx, double dy) {
  if (geometry == nullptr) return E_INVALIDARG;
  LONG type = 0;
  if (FAILED(TypeOf(geometry, &type))) return E_FAIL;
  if (type != 9) {
    velmar::ComPtr<ITransform2D> t(geometry);
    if (!t) return E_FAIL;
    return t->Move(dx, dy);
  }
  // A multipatch is taken to the globe and back; no move is applied to it.
  return TransformMultiPatch(geometry, nullptr, 0.0);
}
