#include "datasources/TileExtent.h"

#include <algorithm>
#include <cmath>

#include "platform/orbicon/CubeFaces.h"

void ComputeTileExtent(int32_t face, int32_t L, int32_t row, int32_t column, int32_t samples, int32_t mode,
                       double& yMin, double& yMax, double& xMin, double& xMax) {
  const int level = L < 0 ? 0 : L;
  const double span = orbicon::kFaceSpan / std::ldexp(1.0, level);
  // Faces above 5 take face 5's origin (and its edge rules below).
  const orbicon::FaceOrigin origin = orbicon::FaceOriginOf(face);
  yMin = origin.y0 + row * span;
  yMax = yMin + span;
  xMin = origin.x0 + column * span;
  xMax = xMin + span;
  if (samples < 1) return;

  if (mode == kTileExtentElevation) {
    // One sample spacing; a single sample per side has no spacing to add.
    const double d = samples > 1 ? span / (samples - 1) : 0.0;
    if (face >= 0 && face <= 3) {
      if (xMax + d < 180.0) xMax += d;  // only face 3's last column keeps its edge
      if (face == 0 || yMax + d < 45.0) yMax += d;  // face 0 continues into face 4
    } else if (face == 4) {
      if (xMax + d < -90.0) xMax += d;
      if (yMax + d < 135.0) yMax += d;
    } else {  // face 5 (and beyond): its upper edge continues into face 1
      if (xMax + d < 0.0) xMax += d;
      yMax += d;
    }
    return;
  }

  const double d = 0.51 * (xMax - xMin) / samples;
  if (face == 4) {
    if (xMin <= -180.0) xMin = -180.0 + d;
  } else if (face == 5) {
    if (xMax > -d) xMax = -d;
  }
}

namespace {

// The fraction of v within the grid cell of spacing g, in (0, 1].
double CellFraction(double v, double g) {
  double f = std::fmod(v / g, 1.0);
  if (f <= 0.0) f += 1.0;
  return f;
}

}  // namespace

double SnapUpToGrid(double value, double limit) {
  for (int k = 0; k <= 30; ++k) {
    const double g = 90.0 / std::ldexp(1.0, k);
    if (CellFraction(value, g) >= 0.99) return std::min(limit, value + 0.011 * g);
  }
  return value;
}

double SnapDownToGrid(double value, double limit) {
  for (int k = 0; k <= 30; ++k) {
    const double g = 90.0 / std::ldexp(1.0, k);
    if (CellFraction(value, g) <= 0.01) return std::max(limit, value - 0.011 * g);
  }
  return value;
}

bool SnapGeographicExtent(double& xmin, double& ymin, double& xmax, double& ymax) {
  if (!(xmin < xmax) || !(ymin < ymax)) return false;
  xmin = SnapDownToGrid(xmin, -180.0);
  ymin = SnapDownToGrid(ymin, -90.0);
  xmax = SnapUpToGrid(xmax, 180.0);
  ymax = SnapUpToGrid(ymax, 90.0);
  return true;
}
