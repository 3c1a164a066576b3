/*
 * Decides tile by tile whether a tile is worth drawing. Start, SetTileSize and ApplyVisibility set
 * the cut level and the tile size; Decide compares each tile with them and raises the cut itself
 * when it refuses a tile for its coverage, so later answers depend on earlier calls. SetTileSize
 * has to come before Decide, which subtracts the size's logarithm from the level.
 */
#include "datasources/rasterized/RasterizedTileLevels.h"

#include <algorithm>

#include "datasources/TileExtent.h"

void RasterizedTileLevels::Start(int cutLevel, int maxLevel, bool fullRange, double drawingArea) {
  cutLevel_ = cutLevel;
  maxLevel_ = maxLevel;
  if (!fullRange) cutLevel_ = std::max(cutLevel_, maxLevel_ - 14);
  // An empty drawing extent leaves the inverse area 0: every tile covers it.
  inverseArea_ = drawingArea > 0 ? 1.0 / drawingArea : 0.0;
}

void RasterizedTileLevels::SetTileSize(int tileSize) {
  if (tileSize == tileSize_) return;
  tileSize_ = tileSize;
  int halvings = 0;
  // 512 reaches 0 after ten halvings, so its logarithm is 9.
  for (int t = tileSize; t > 0; t /= 2) ++halvings;
  log2TileSize_ = std::max(halvings - 1, 0);
}

void RasterizedTileLevels::ApplyVisibility(double v, const std::function<double(int)>& viewingValue) {
  if (v > 0 && v != lastVisibility_ && viewingValue) {
    for (int level = 31; level > cutLevel_; --level) {
      if (viewingValue(level) >= v) {
        cutLevel_ = level;
        break;
      }
    }
  }
  lastVisibility_ = v;
}

RasterizedTileLevels::Tile RasterizedTileLevels::Decide(int32_t face, int32_t level, int32_t row, int32_t col) {
  Tile tile;
  if (level < cutLevel_) return tile;
  tile.deep = level > log2TileSize_ && level >= maxLevel_ - 8;
  ComputeTileExtent(face, level - log2TileSize_, row, col, tileSize_, kTileExtentTexture, tile.yMin, tile.yMax,
                    tile.xMin, tile.xMax);
  tile.ratio = (tile.yMax - tile.yMin) * (tile.xMax - tile.xMin) * inverseArea_;
  const double threshold = 0.1 * static_cast<double>(tileSize_) * static_cast<double>(tileSize_);
  if (tile.ratio > threshold && !keepAll_) {
    // With 512-pixel tiles the threshold is 26214.4: a ratio of 500000 at level 5 falls to 125000,
    // 31250 and 7812.5, so first ends at 7 and the cut becomes 8.
    int first = level;
    if (coverageWalk_)
      for (double r = tile.ratio * 0.25; r > threshold && first < 64; r *= 0.25) ++first;
    if (cutLevel_ <= first) cutLevel_ = first + 1;
    return tile;
  }
  tile.draw = true;
  return tile;
}
