/*
 * Sorts a globe's enabled data views into role lists and finds, for a point in a cube face's
 * frame, which loaded tile covers it and what height it gives. A height query passes through the
 * other look-ups: the view's grid range caps the depth, the point becomes a row and column, the
 * search climbs to a loaded tile, and that tile's posts are blended. Levels are grid levels
 * throughout; the tile log size is added only to ask the manager for a tile or to report a level.
 * Nothing is kept between calls.
 */
#include "platform/orbicon/Terrain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"

namespace orbicon {

GlobeLayers CollectLayers(const vozGlobe* globe) {
  GlobeLayers out;
  if (!globe) return out;
  std::vector<vozDataView*> views;
  for (vozDataView* v : globe->GetDataViews())
    if (v && v->GetEnable() && v->GetDataSet() && v->GetDataSet()->GetEnable()) views.push_back(v);
  std::stable_sort(views.begin(), views.end(), [](const vozDataView* a, const vozDataView* b) {
    return a->GetTextureDrawingPriority() < b->GetTextureDrawingPriority();
  });
  for (vozDataView* v : views) {
    vozDataSet* ds = v->GetDataSet();
    if (v->GetKind() == 6) {
      out.custom.push_back(v);
      continue;
    }
    const int type = ds->GetDataType();
    if (type == 0) out.images.push_back(v);
    else if (type == 1) out.elevations.push_back(v);
    else if (type == 6) out.custom.push_back(v);
    else if (type >= 2 && type <= 5) out.features.push_back(v);
    // These two tests do not depend on the type, so one view can stand in images and in objects or
    // containers as well. Kind 6 views never get here.
    if (ds->GetHas3DObjects()) out.objects.push_back(v);
    if (ds->GetInternalDataSet() && ds->GetInternalDataSet()->GetKind() == 7) out.containers.push_back(v);
  }
  return out;
}

void GridLevelRange(vozDataSet* ds, int* minGrid, int* maxGrid) {
  int16_t lo = 0, hi = 31;
  ds->GetLevelLimits(&lo, &hi);
  const int s = ds->GetTileLogSize();
  int top = std::min(int(hi), 31);
  // A negative maximum level sets no cap. With limits 0 to 20, a maximum level of 18 and a log
  // size of 8, the grid range is 0 to 10.
  if (ds->GetMaxLevel() >= 0) top = std::min(top, ds->GetMaxLevel());
  *minGrid = std::max(0, int(lo) - s);
  *maxGrid = std::min(24, std::max(0, top - s));
}

void TileOfFramePoint(int face, int gridLevel, double x, double y, int* row, int* col) {
  const FaceOrigin o = FaceOriginOf(face);
  const double n = std::ldexp(1.0, gridLevel);
  // A point on the far edge of the face computes to n, one past the end; at level 2 that is 4,
  // which the clamp holds to tile 3.
  const int last = int(n) - 1;
  *col = std::clamp(int(std::floor((x - o.x0) / kFaceSpan * n)), 0, last);
  *row = std::clamp(int(std::floor((y - o.y0) / kFaceSpan * n)), 0, last);
}

Tile* FindLoadedTile(vozManager* manager, vozDataSet* ds, int face, int gridLevel, int row, int col,
                     int* gridFound) {
  const int s = ds->GetTileLogSize();
  for (int g = gridLevel; g >= 0; --g) {
    // Each step up halves row and column: from level 5, row 13, the ancestor at level 3 (k = 2) is
    // row 3.
    const int k = gridLevel - g;
    Tile* t = manager->FindTile(ds, face, g + s, row >> k, col >> k);
    if (t && t->IsLoaded()) {
      if (gridFound) *gridFound = g;
      return t;
    }
  }
  return nullptr;
}

namespace {
inline bool Sample(const uint8_t* data, bool sixteen, int index, double* v) {
  if (sixteen) {
    int16_t w;
    std::memcpy(&w, data + 2 * size_t(index), 2);
    if (uint16_t(w) == 0x8080) return false;
    *v = w;
  } else {
    // The wide form is fixed point with 16 fraction bits: a stored 98304 gives 1.5.
    int32_t w;
    std::memcpy(&w, data + 4 * size_t(index), 4);
    if (uint32_t(w) == 0x80808080u) return false;
    *v = w / 65536.0;
  }
  return true;
}
}  // namespace

bool ElevationFromTile(const Tile* tile, vozDataSet* ds, int gridLevel, double x, double y, double* metres) {
  if (!tile || !tile->HasData()) return false;
  const std::vector<uint8_t>& d = tile->GetData();
  const bool sixteen = ds->GetDataFormat() == 6;
  const int width = sixteen ? 2 : 4;
  if (d.size() == size_t(width)) return Sample(d.data(), sixteen, 0, metres);  // a uniform tile
  // Posts lie on the cell corners, both edges included, so a tile size of 256 has 257 posts a
  // side.
  const int n = ds->GetTileSize() + 1;
  if (d.size() < size_t(n) * size_t(n) * size_t(width)) return false;
  const FrameExtent e = TileFrameExtent(tile->GetFace(), gridLevel, tile->GetRow(), tile->GetCol());
  const double span = e.xMax - e.xMin;
  const double u = std::clamp((x - e.xMin) / span, 0.0, 1.0) * (n - 1);
  const double v = std::clamp((y - e.yMin) / span, 0.0, 1.0) * (n - 1);
  // Stopping at n - 2 keeps the right and upper neighbours inside the tile: on the far edge the
  // last cell is used with a fraction of 1.
  const int i0 = std::min(int(u), n - 2), j0 = std::min(int(v), n - 2);
  const double fu = u - i0, fv = v - j0;
  // Only valid posts add to the weight, and the sum is divided by it. With four weights of 0.25
  // and one post missing the divisor is 0.75, so the gap does not pull the height towards zero.
  double sum = 0, weight = 0;
  const double w[4] = {(1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv};
  const int idx[4] = {j0 * n + i0, j0 * n + i0 + 1, (j0 + 1) * n + i0, (j0 + 1) * n + i0 + 1};
  for (int k = 0; k < 4; ++k) {
    double s;
    if (w[k] > 0 && Sample(d.data(), sixteen, idx[k], &s)) {
      sum += w[k] * s;
      weight += w[k];
    }
  }
  if (weight <= 1e-9) {
    // On a post whose neighbours carry the weight: take any valid corner.
    for (int k = 0; k < 4; ++k) {
      double s;
      if (Sample(d.data(), sixteen, idx[k], &s)) {
        *metres = s;
        return true;
      }
    }
    return false;
  }
  *metres = sum / weight;
  return true;
}

double SampleTerrain(vozManager* manager, const std::vector<vozDataView*>& elevations, int face, double x, double y,
                     int maxGrid, int* engineLevel) {
  if (engineLevel) *engineLevel = -1;
  for (vozDataView* v : elevations) {
    vozDataSet* ds = v->GetDataSet();
    if (!ds) continue;
    int lo = 0, hi = 0;
    GridLevelRange(ds, &lo, &hi);
    const int g = std::min(maxGrid, hi);
    if (g < 0) continue;
    int row = 0, col = 0, found = -1;
    TileOfFramePoint(face, g, x, y, &row, &col);
    Tile* t = FindLoadedTile(manager, ds, face, g, row, col, &found);
    double m = 0;
    // The tile may be an ancestor, so its extent must come from found, not g. When it gives no
    // height here, the next elevation view is tried.
    if (t && ElevationFromTile(t, ds, found, x, y, &m)) {
      if (engineLevel) *engineLevel = found + ds->GetTileLogSize();
      return m;
    }
  }
  return 0.0;
}

}  // namespace orbicon
