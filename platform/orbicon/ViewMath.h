#pragma once
// Small vector and matrix helpers of the engine's drawing and queries.
// Globe coordinates: the globe centre at the origin, one unit = one globe
// radius, x towards longitude 0 on the equator, y towards 90 E, z north.
// Matrices are 4 x 4 doubles, column-major as OpenGL takes them.
#include <cmath>

#include "platform/orbicon/CubeFaces.h"

namespace orbicon {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDeg = kPi / 180.0;

struct Vec3 {
  double x = 0, y = 0, z = 0;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
inline Vec3 Normalized(Vec3 a) {
  const double l = Length(a);
  return l > 0 ? a * (1.0 / l) : a;
}

// The unit vector of a geographic position (degrees).
inline Vec3 GeoToUnit(double lon, double lat) {
  const double cl = std::cos(lat * kDeg);
  return {cl * std::cos(lon * kDeg), cl * std::sin(lon * kDeg), std::sin(lat * kDeg)};
}
inline void UnitToGeo(Vec3 p, double& lon, double& lat) {
  lon = std::atan2(p.y, p.x) / kDeg;
  lat = std::atan2(p.z, std::sqrt(p.x * p.x + p.y * p.y)) / kDeg;
}
// The unit vector of a cube-frame point seen through a face's mapping.
inline Vec3 FrameToUnit(int face, double x, double y) {
  double lon = 0, lat = 0;
  FrameToGeographic(face, x, y, lon, lat);
  return GeoToUnit(lon, lat);
}

// out = a * b (column-major).
inline void MatMul(const double a[16], const double b[16], double out[16]) {
  double r[16];
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  for (int i = 0; i < 16; ++i) out[i] = r[i];
}
inline Vec3 TransformPoint(const double m[16], Vec3 p) {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}
inline Vec3 TransformDirection(const double m[16], Vec3 p) {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z, m[1] * p.x + m[5] * p.y + m[9] * p.z,
          m[2] * p.x + m[6] * p.y + m[10] * p.z};
}
// The eye position of a view matrix (a rigid motion, possibly scaled).
Vec3 EyeOfViewMatrix(const double view[16]);

// The first positive distance along a ray (unit direction) to the sphere of
// radius r about the origin; negative when the ray misses it.
inline double RaySphere(Vec3 origin, Vec3 dir, double r) {
  const double b = Dot(origin, dir);
  const double c = Dot(origin, origin) - r * r;
  const double disc = b * b - c;
  if (disc < 0) return -1;
  const double s = std::sqrt(disc);
  const double t0 = -b - s, t1 = -b + s;
  if (t0 > 0) return t0;
  if (t1 > 0) return t1;
  return -1;
}

}  // namespace orbicon
