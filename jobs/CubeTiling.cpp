/*
 * Computes which tiles of the six faces a rectangle in cube degrees meets, counts them and names
 * their files. FaceOverlaps screens a face, FaceTileRange turns the rectangle into index ranges,
 * and the two counters sum these over levels and faces, with CountVisitedTiles merging overlapping
 * pieces as it goes.
 */
#include "jobs/CubeTiling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/orbicon/CubeFaces.h"

namespace nimbrel::jobs {

bool FaceOverlaps(int face, const CubeRect& rect) {
  if (face < 0 || face >= orbicon::kFaceCount) return false;
  const orbicon::FaceOrigin o = orbicon::kFaceOrigins[face];
  return rect.xmin <= o.x0 + orbicon::kFaceSpan && o.x0 <= rect.xmax && rect.ymin <= o.y0 + orbicon::kFaceSpan &&
         o.y0 <= rect.ymax;
}

TileRange FaceTileRange(int face, int level, const CubeRect& rect) {
  TileRange r;
  // The default range is empty, so a bad face or level counts as no tiles.
  if (face < 0 || face >= orbicon::kFaceCount || level < 0 || level > 31) return r;
  const orbicon::FaceOrigin o = orbicon::kFaceOrigins[face];
  const int64_t n = int64_t{1} << level;
  const double size = orbicon::kFaceSpan / static_cast<double>(n);
  // Each bound is clamped on one side only, so a rectangle well past the face yields first above
  // last, which TileRange treats as empty.
  auto clampLow = [](double v) { return v < 0 ? int64_t{0} : static_cast<int64_t>(v); };
  auto clampHigh = [n](double v) { return v >= static_cast<double>(n) ? n - 1 : static_cast<int64_t>(v); };
  r.firstRow = clampLow(std::floor((rect.ymin - o.y0) / size));
  // The ceil is used as the index itself: with 45-degree tiles, offsets 10 to 30 give rows 0 to 1.
  r.lastRow = clampHigh(std::ceil((rect.ymax - o.y0) / size));
  r.firstColumn = clampLow(std::floor((rect.xmin - o.x0) / size));
  r.lastColumn = clampHigh(std::ceil((rect.xmax - o.x0) / size));
  return r;
}

int64_t CountAreaTiles(const CubeRect& rect, int fromLevel, int toLevel) {
  int64_t total = 0;
  // The overlap test is needed: a rectangle ending 10 degrees below a face has ceil(-10 / 90) = 0
  // at level 0 and would otherwise count row 0.
  for (int level = fromLevel; level <= toLevel; ++level)
    for (int face : kFaceWalkOrder)
      if (FaceOverlaps(face, rect)) total += FaceTileRange(face, level, rect).Count();
  return total;
}

int64_t CountVisitedTiles(const std::vector<CubeRect>& pieces, int fromLevel, int toLevel) {
  int64_t total = 0;
  for (int level = fromLevel; level <= toLevel; ++level) {
    for (int face = 0; face < 6; ++face) {
      std::vector<TileRange> ranges;
      for (const CubeRect& rect : pieces)
        if (FaceOverlaps(face, rect)) {
          const TileRange r = FaceTileRange(face, level, rect);
          if (!r.Empty()) ranges.push_back(r);
        }
      if (ranges.empty()) continue;
      int64_t rowLow = ranges[0].firstRow, rowHigh = ranges[0].lastRow;
      for (const TileRange& r : ranges) rowLow = std::min(rowLow, r.firstRow), rowHigh = std::max(rowHigh, r.lastRow);
      // Row by row: the union of the column spans of the ranges on that row.
      for (int64_t row = rowLow; row <= rowHigh; ++row) {
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const TileRange& r : ranges)
          if (row >= r.firstRow && row <= r.lastRow) spans.push_back({r.firstColumn, r.lastColumn});
        std::sort(spans.begin(), spans.end());
        // Columns start at 0, so -1 means nothing counted yet. Sorted spans 0 to 3 and 2 to 5 add
        // 4 and then 2, the second starting at column 4.
        int64_t end = -1;
        for (const auto& [a, b] : spans) {
          const int64_t from = std::max(a, end + 1);
          if (b >= from) total += b - from + 1;
          end = std::max(end, b);
        }
      }
    }
  }
  return total;
}

std::string TilePath(const std::string& cachePath, int face, int fileLevel, int64_t row, int64_t column) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "/T%d/L%02d/R%08x/C%08x", face, fileLevel, static_cast<unsigned>(row),
                static_cast<unsigned>(column));
  // Trailing slashes go because the tail brings its own; face 0, level 3, row 26, column 10 ends
  // in /T0/L03/R0000001a/C0000000a.
  std::string path = cachePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + tail;
}

}  // namespace nimbrel::jobs
