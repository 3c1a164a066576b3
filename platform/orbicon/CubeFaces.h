#pragma once
// The globe's cube faces and the cube frame, defined once for the engine and
// for the cube projections ("World_Cube" with options 1, 901 and 902).
//
// The cube frame is a plane in which each face is a square of 90 x 90 units:
//
//   face  lower-left (x0, y0)  covers x       covers y
//   0     (-180, -45)          -180 .. -90    -45 .. 45
//   1     ( -90, -45)           -90 ..   0    -45 .. 45
//   2     (   0, -45)             0 ..  90    -45 .. 45
//   3     (  90, -45)            90 .. 180    -45 .. 45
//   4     (-180,  45)          -180 .. -90     45 .. 135   (north polar face)
//   5     ( -90, -135)          -90 ..   0   -135 .. -45   (south polar face)
//
// Faces 0 to 3 are plate carree: x is the longitude and y the latitude, in
// degrees. One frame unit is 111319.49079327357 m in the projected planes.
//
// The polar faces use a "square ring" mapping centred on the pole. With (u, v)
// the offset from the face centre ((-135, 90) for face 4, (-45, -90) for face
// 5) and r = max(|u|, |v|) the ring the point lies on:
//   - latitude is linear in r: 90 - r on face 4, -90 + r on face 5, so the
//     face border (r = 45) is the parallel at 45 degrees and the frame scale
//     across the border matches the plate carree faces;
//   - longitude is linear along the ring's perimeter (8r units = 360 degrees).
//     On face 4 the ring starts at its lower-left corner at -180 and runs
//     anticlockwise (lower edge left to right, right edge upwards, upper edge
//     right to left, left edge downwards), which is eastwards seen from above
//     the north pole. The lower edge of face 4 is therefore the upper edge of
//     face 0 point for point (longitude = x), as the frame layout has it.
//     On face 5 the ring starts at its upper-left corner at -90 and runs
//     clockwise (upper edge left to right, right edge downwards, lower edge
//     right to left, left edge upwards), eastwards seen from below the south
//     pole, so the upper edge of face 5 is the lower edge of face 1
//     (longitude = x).
//   - the date line (longitude +-180) is the diagonal from the face centre to
//     the lower-left corner on both polar faces; the pole is the face centre.
// The mapping is continuous, exactly invertible away from the pole and the
// date-line diagonal, and extends beyond the face (rings with r > 45 give
// latitudes below 45 degrees), so points just outside a polar face can still
// be projected through it.
#include <cmath>

namespace orbicon {

inline constexpr double kMetresPerFrameUnit = 111319.49079327357;
inline constexpr int kFaceCount = 6;
inline constexpr double kFaceSpan = 90.0;

struct FaceOrigin {
  double x0;
  double y0;
};

inline constexpr FaceOrigin kFaceOrigins[kFaceCount] = {
    {-180.0, -45.0}, {-90.0, -45.0}, {0.0, -45.0}, {90.0, -45.0}, {-180.0, 45.0}, {-90.0, -135.0}};

// Face origin; faces above 5 use face 5's origin, negative faces face 0's.
inline constexpr FaceOrigin FaceOriginOf(int face) {
  return kFaceOrigins[face < 0 ? 0 : (face > 5 ? 5 : face)];
}

inline constexpr bool IsPolarFace(int face) { return face == 4 || face == 5; }

// The face whose square holds the frame point (edges go to the lower face
// number of the two that share them); -1 outside the layout.
inline int FaceOfFramePoint(double x, double y) {
  for (int f = 0; f < kFaceCount; ++f) {
    const FaceOrigin o = kFaceOrigins[f];
    if (x >= o.x0 && x <= o.x0 + kFaceSpan && y >= o.y0 && y <= o.y0 + kFaceSpan) return f;
  }
  return -1;
}

// The face that holds a geographic point: |lat| <= 45 an equatorial face by
// longitude (the same quadrant rule as the feature region codes), above 45
// face 4, below -45 face 5.
inline int FaceOfGeographic(double lon, double lat) {
  if (lat > 45.0) return 4;
  if (lat < -45.0) return 5;
  if (lon <= -90.0) return 0;
  if (lon <= 0.0) return 1;
  if (lon <= 90.0) return 2;
  return 3;
}

namespace detail {
// Ring position t in [0, 8r) to the offset (u, v) for face 4's orientation.
inline void NorthRingToOffset(double r, double t, double& u, double& v) {
  if (t < 2 * r) {  // lower edge, left to right
    u = -r + t;
    v = -r;
  } else if (t < 4 * r) {  // right edge, upwards
    u = r;
    v = -r + (t - 2 * r);
  } else if (t < 6 * r) {  // upper edge, right to left
    u = r - (t - 4 * r);
    v = r;
  } else {  // left edge, downwards
    u = -r;
    v = r - (t - 6 * r);
  }
}
inline double NorthOffsetToRing(double u, double v, double r) {
  if (v <= -r + 1e-12 * r && u < r) return u + r;  // lower edge
  if (u >= r - 1e-12 * r && v < r) return 2 * r + (v + r);
  if (v >= r - 1e-12 * r && u > -r) return 4 * r + (r - u);
  return 6 * r + (r - v);  // left edge
}
}  // namespace detail

// Cube frame to geographic degrees, through the given face's mapping (faces
// 0 to 3 need not hold the point: they are plate carree everywhere).
inline void FrameToGeographic(int face, double x, double y, double& lon, double& lat) {
  if (!IsPolarFace(face)) {
    lon = x;
    lat = y;
    return;
  }
  const bool north = face == 4;
  const double u = x - (north ? -135.0 : -45.0);
  // Face 5 is face 4 mirrored top to bottom: its clockwise ring becomes
  // anticlockwise, and its start corner (upper left) the lower left.
  const double v = north ? y - 90.0 : -(y + 90.0);
  const double r = std::fmax(std::fabs(u), std::fabs(v));
  if (r <= 0.0) {
    lon = 0.0;
    lat = north ? 90.0 : -90.0;
    return;
  }
  const double t = detail::NorthOffsetToRing(u, v, r);
  double l = (north ? -180.0 : -90.0) + t * 45.0 / r;
  while (l > 180.0) l -= 360.0;
  while (l < -180.0) l += 360.0;
  lon = l;
  lat = north ? 90.0 - r : -90.0 + r;
}

// Geographic degrees to the cube frame, through the given face's mapping.
// A polar face maps every latitude above -90 (face 4) or below 90 (face 5).
inline void GeographicToFrame(int face, double lon, double lat, double& x, double& y) {
  if (!IsPolarFace(face)) {
    x = lon;
    y = lat;
    return;
  }
  const bool north = face == 4;
  const double r = north ? 90.0 - lat : lat + 90.0;
  if (r <= 0.0) {
    x = north ? -135.0 : -45.0;
    y = north ? 90.0 : -90.0;
    return;
  }
  double rel = lon - (north ? -180.0 : -90.0);  // degrees along the ring
  rel = std::fmod(rel, 360.0);
  if (rel < 0) rel += 360.0;
  double u = 0, v = 0;
  detail::NorthRingToOffset(r, rel * r / 45.0, u, v);
  x = u + (north ? -135.0 : -45.0);
  y = north ? v + 90.0 : -v - 90.0;
}

// Whole-layout form ("World_Cube" option 1): the face is chosen from the
// point itself.
inline bool LayoutToGeographic(double x, double y, double& lon, double& lat) {
  const int f = FaceOfFramePoint(x, y);
  if (f < 0) return false;
  FrameToGeographic(f, x, y, lon, lat);
  return true;
}
inline void GeographicToLayout(double lon, double lat, double& x, double& y) {
  GeographicToFrame(FaceOfGeographic(lon, lat), lon, lat, x, y);
}

// The frame extent of a tile at grid level L (negative counts as 0).
struct FrameExtent {
  double xMin, yMin, xMax, yMax;
};
inline FrameExtent TileFrameExtent(int face, int gridLevel, int row, int col) {
  const int L = gridLevel < 0 ? 0 : gridLevel;
  const double span = kFaceSpan / std::ldexp(1.0, L);
  const FaceOrigin o = FaceOriginOf(face);
  return {o.x0 + col * span, o.y0 + row * span, o.x0 + (col + 1) * span, o.y0 + (row + 1) * span};
}

}  // namespace orbicon
