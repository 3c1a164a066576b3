#pragma once
// A scene point (globe radii, centre at the origin, z toward the north pole)
// as longitude and latitude in degrees and a height in kilometres above the
// sphere of the reference radius, on a globe of radius R metres. The centre
// itself (r = 0) is latitude 0, longitude 0, not NaN.
#include <cmath>

inline void ScenePointToGeographic(double globeRadiusMetres, double referenceRadius, double x, double y, double z,
                                   double* longitude, double* latitude, double* height) {
  constexpr double kDegrees = 57.29577951308232;
  const double r = std::sqrt(x * x + y * y + z * z);
  const double ratio = r > 0 ? std::sqrt(x * x + y * y) / r : 1.0;
  double lat = std::acos(ratio > 1.0 ? 1.0 : ratio) * kDegrees;
  if (z < 0) lat = -lat;
  if (height != nullptr) *height = (r - referenceRadius) * (globeRadiusMetres / 1000.0);
  if (latitude != nullptr) *latitude = lat;
  if (longitude != nullptr) *longitude = std::atan2(y, x) * kDegrees;
}
