#pragma once
// Which tiles a rasterizing source draws at all. The cut level only grows:
// on the first tile it is raised to the maximum level - 14 (unless the layer
// asks for its full range or is exempt from the coarse-level cut), then to
// the level a visibility limit names, and to level + 1 when a tile's share
// of the layer would be fewer than ten pixels. Tiles below it are blank.
#include <cstdint>
#include <functional>

class RasterizedTileLevels {
 public:
  struct Tile {
    bool draw = false;  // false: a blank tile
    bool deep = false;  // one of the deepest levels (drawn with the drawing switch on)
    double yMin = 0, yMax = 0, xMin = 0, xMax = 0;  // the texture tile's extent
    double ratio = 0;  // tile area / drawing extent area
  };

  // The first tile's settings: the data set's cut and maximum levels, the
  // exemption from the coarse-level cut, the drawing extent's area.
  void Start(int cutLevel, int maxLevel, bool fullRange, double drawingArea);
  bool Started() const { return maxLevel_ != 0; }
  // Follows the block's tile size (log2 T: halvings before 0, minus 1).
  void SetTileSize(int tileSize);
  // A visibility limit v > 0 that changed since the last call: the cut level
  // becomes the finest level L (31 down to cut + 1) whose viewing value is
  // at least v.
  void ApplyVisibility(double v, const std::function<double(int level)>& viewingValue);
  Tile Decide(int32_t face, int32_t level, int32_t row, int32_t col);
  // A tile refused for its coverage raises the cut to the first level whose
  // tiles would cover enough (each level a quarter of the share), not just
  // to the next level; with keepAll no tile is refused for its coverage
  // (sources drawing a selection only).
  void SetCoverageRules(bool walk, bool keepAll) {
    coverageWalk_ = walk;
    keepAll_ = keepAll;
  }

  int CutLevel() const { return cutLevel_; }
  int MaxLevel() const { return maxLevel_; }
  int TileSize() const { return tileSize_; }
  int Log2TileSize() const { return log2TileSize_; }

 private:
  int cutLevel_ = 0;
  int maxLevel_ = 0;
  int tileSize_ = 0;
  int log2TileSize_ = 0;
  double inverseArea_ = 0;
  double lastVisibility_ = 0;
  bool coverageWalk_ = false;
  bool keepAll_ = false;
};
