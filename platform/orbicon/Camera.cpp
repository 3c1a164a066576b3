/*
 * Turns view parameters into a view matrix, and sets up a scene for one frame. ApplySimpleView
 * gives the parameters to the scene and then reads the scene's matrix back, so the eye, the scale
 * and the clipping planes follow from what the scene computed. Lengths here are in globe radii,
 * with kilometres divided by the radius on the way in.
 */
#include "platform/orbicon/Camera.h"

#include <algorithm>

#include "platform/orbicon/Scene.h"

namespace orbicon {

// The eye is the translation column of the inverse view matrix. A matrix that cannot be inverted
// gives a default Vec3.
Vec3 EyeOfViewMatrix(const double view[16]) {
  double inv[16];
  if (!vozMath::Invert(view, inv)) return {};
  return {inv[12], inv[13], inv[14]};
}

void ViewMatrixFromParameters(const double p[6], double distanceKm, double radiusKm, double m[16], Vec3* eyeOut) {
  const double radius = radiusKm > 0 ? radiusKm : 6378.137;
  const double lat = p[0], lon = p[1];
  const double heading = p[3] * kDeg, roll = p[5] * kDeg;
  const Vec3 up = GeoToUnit(lon, lat);
  // East and north at the point (north falls back to +x at the poles).
  Vec3 east = Cross(Vec3{0, 0, 1}, up);
  if (Length(east) < 1e-12) east = Cross(Vec3{1, 0, 0}, up);
  east = Normalized(east);
  const Vec3 north = Cross(up, east);
  const Vec3 ahead = north * std::cos(heading) + east * std::sin(heading);
  const double d = distanceKm / radius;
  Vec3 eye, forward, camUp;
  if (p[4] >= 0) {
    const double b = p[4] * kDeg;
    const Vec3 target = up * (1.0 + p[2] / radius);
    forward = ahead * std::cos(b) - up * std::sin(b);
    camUp = ahead * std::sin(b) + up * std::cos(b);
    // At inclination 90 forward is -up, so with target height 0 and a distance of one radius the
    // eye lies at 2 * up.
    eye = target - forward * d;
  } else {
    // The target height p[2] plays no part in this case.
    const double b = -p[4] * kDeg;
    eye = up * (1.0 + d);
    forward = ahead * std::cos(b) - up * std::sin(b);
    camUp = ahead * std::sin(b) + up * std::cos(b);
  }
  forward = Normalized(forward);
  Vec3 side = Normalized(Cross(forward, camUp));
  camUp = Cross(side, forward);
  // Roll turns the picture about the line of sight.
  const Vec3 s2 = side * std::cos(roll) + camUp * std::sin(roll);
  const Vec3 u2 = camUp * std::cos(roll) - side * std::sin(roll);
  const double rows[3][3] = {{s2.x, s2.y, s2.z}, {u2.x, u2.y, u2.z}, {-forward.x, -forward.y, -forward.z}};
  for (int r = 0; r < 3; ++r) {
    m[0 * 4 + r] = rows[r][0];
    m[1 * 4 + r] = rows[r][1];
    m[2 * 4 + r] = rows[r][2];
    // Minus the row times the eye, so that the eye itself maps to the origin.
    m[3 * 4 + r] = -(rows[r][0] * eye.x + rows[r][1] * eye.y + rows[r][2] * eye.z);
  }
  m[3] = m[7] = m[11] = 0;
  m[15] = 1;
  if (eyeOut) *eyeOut = eye;
}

void ApplySimpleView(vozScene* scene, const SimpleView& v) {
  if (!scene) return;
  // For 800 x 600 the half diagonal is 500, so 45 degrees gives about 1207 pixels.
  const double focal = std::sqrt(double(v.width) * v.width + double(v.height) * v.height) * 0.5 /
                       std::tan(v.fovDegrees * kDeg * 0.5);
  scene->SetSizeDims(v.width, v.height, focal);
  const double p[6] = {v.latitude, v.longitude, v.targetHeightKm, v.heading, v.inclination, v.roll};
  scene->SetControlMode(1);
  scene->SetSurfaceInclination(v.inclination * kDeg);
  scene->SetViewParameters(p, v.distanceKm);
  double m[16];
  scene->GetMatrix(m);
  const Vec3 eye = EyeOfViewMatrix(m);
  const double d = Length(eye);
  const double r = 1.0;
  const double D = v.distanceKm / scene->GetRadius();
  // The inverse of the eye's height: 0.5 radii up gives 2. Below 0.0025 radii the scale stays at
  // 400 and k shrinks the near plane instead.
  double s = 1.0 / std::max(1e-9, std::fabs(d - r));
  scene->SetSymbolScale(s);
  double k = 1.0;
  if (s > 400.0) {
    s = 400.0;
    k = D * 400.0;
  }
  scene->SetMatrixScale(s);
  // Distance from the eye to the horizon of a unit sphere, about 1.732 for d = 2; the floor keeps
  // the far plane from collapsing near the ground.
  double h = std::sqrt(std::fabs(d * d - r));
  if (h < 0.007) h = 0.007;
  double farV = 1.0, nearV = 0.1;
  if (k < 1.0) nearV *= k;
  farV = farV * 1.05 * s * h;
  scene->SetFarFactor(farV);
  if (farV * 2e-05 > nearV && h > 0.05) nearV = farV * 2e-05;
  if (nearV > 0.0006 && h < 0.01) nearV = 0.0006;
  const double fx = v.width * nearV / focal, fy = v.height * nearV / focal;
  scene->SetFullFrustum(-fx, fx, -fy, fy, nearV, farV);
  scene->SetNarrowFrustum(-fx, fx, -fy, fy, nearV, farV);
  scene->SetFrustumParameters(-fx, fx, -fy, fy, nearV, farV);
}

}  // namespace orbicon
