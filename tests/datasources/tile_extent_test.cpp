/*
 * Pins down tile arithmetic with worked cases: sample counts become level shifts, a face, level,
 * row and column become an extent, and edges snap to grid lines. Elevation extents grow by one
 * sample interval to the right and up unless that edge is open, while texture extents lose a
 * narrow margin at two seams.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "datasources/TileExtent.h"
#include "datasources/TileKey.h"

namespace {

struct Extent {
  double xMin, xMax, yMin, yMax;
};

Extent Compute(int face, int L, int row, int column, int samples, int mode) {
  Extent e{};
  // The function returns its y bounds before its x bounds, whereas Extent lists x first; swapping
  // them here would compile silently.
  ComputeTileExtent(face, L, row, column, samples, mode, e.yMin, e.yMax, e.xMin, e.xMax);
  return e;
}

// For 256 samples the half is 128, which takes 8 bits. 257 halves to 128 as well, so the extra
// elevation sample leaves the shift alone, while 255 halves to 127 and gives 7.
TEST(TileKeyTest, LevelShiftIsTheBitLengthOfHalfTheSamples) {
  struct Case {
    int tileSize;
    bool elevation;
    int shift;
  } cases[] = {{256, false, 8}, {256, true, 8}, {512, false, 9}, {512, true, 9}, {4, false, 2}, {4, true, 2},
               {1, false, 0}, {0, false, 0}, {255, false, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(TileLevelShift(TileSamplesPerSide(c.tileSize, c.elevation)), c.shift)
        << c.tileSize << (c.elevation ? " elevation" : " texture");
  }
  // The shift is taken off the level: 10 - 8 = 2, and 3 - 8 = -5 is raised to 0.
  EXPECT_EQ(TileGridLevel(10, 256), 2);
  EXPECT_EQ(TileGridLevel(3, 257), 0);  // below 0 counts as 0
}

TEST(TileExtentTest, TableOfCases) {
  // 257 samples span 256 intervals, so this is one interval of a whole face. At L 1 a tile is 45
  // wide and the interval halves to 45 / 256.
  const double cell = 90.0 / 256;
  struct Case {
    const char* what;
    int face, L, row, column, samples, mode;
    // A tile side is 90 / 2^L, with columns counted to the right and rows upward. Face 2 at L 3
    // has side 11.25, so column 2 starts at 22.5 and row 5 at -45 + 56.25. The seam margin is 0.51
    // * 90 / 256, about 0.179, and applies only to a tile that touches the seam. A single sample
    // has no interval, so nothing is added.
    Extent expected;
  } cases[] = {
      {"face 2 whole, no samples", 2, 0, 0, 0, 0, kTileExtentTexture, {0, 90, -45, 45}},
      {"face 4 L1 upper right, texture", 4, 1, 1, 1, 256, kTileExtentTexture, {-135, -90, 90, 135}},
      {"face 4 L1 upper right, open edges stay", 4, 1, 1, 1, 257, kTileExtentElevation, {-135, -90, 90, 135}},
      {"face 0 continues right and up", 0, 0, 0, 0, 257, kTileExtentElevation, {-180, -90 + cell, -45, 45 + cell}},
      {"face 1 upper edge is open", 1, 0, 0, 0, 257, kTileExtentElevation, {-90, 0 + cell, -45, 45}},
      {"face 3 last column keeps 180", 3, 1, 0, 1, 257, kTileExtentElevation, {135, 180, -45, 0 + 45.0 / 256}},
      {"face 5 right edge is open", 5, 0, 0, 0, 257, kTileExtentElevation, {-90, 0, -135, -45 + cell}},
      {"face 5 inner column widens", 5, 1, 0, 0, 257, kTileExtentElevation,
       {-90, -45 + 45.0 / 256, -135, -90 + 45.0 / 256}},
      {"face 4 inner tile widens", 4, 1, 0, 0, 257, kTileExtentElevation,
       {-180, -135 + 45.0 / 256, 45, 90 + 45.0 / 256}},
      {"face 5 seam margin", 5, 0, 0, 0, 256, kTileExtentTexture, {-90, -0.51 * 90 / 256, -135, -45}},
      {"face 4 seam margin", 4, 0, 0, 0, 256, kTileExtentTexture, {-180 + 0.51 * 90 / 256, -90, 45, 135}},
      {"face 4 inner column has no margin", 4, 1, 0, 1, 256, kTileExtentTexture, {-135, -90, 45, 90}},
      {"face 1 texture has no margin", 1, 0, 0, 0, 256, kTileExtentTexture, {-90, 0, -45, 45}},
      {"negative L is L 0", 1, -3, 0, 0, 0, kTileExtentTexture, {-90, 0, -45, 45}},
      {"mode 7 is texture", 0, 0, 0, 0, 257, 7, {-180, -90, -45, 45}},
      {"one sample adds nothing", 0, 0, 0, 0, 1, kTileExtentElevation, {-180, -90, -45, 45}},
      {"face 2 level 3", 2, 3, 5, 2, 0, kTileExtentTexture, {22.5, 33.75, -45 + 56.25, -45 + 67.5}},
  };
  for (const Case& c : cases) {
    const Extent e = Compute(c.face, c.L, c.row, c.column, c.samples, c.mode);
    // Allows a few units in the last place, as the expected sums may round differently from the
    // computed ones.
    EXPECT_DOUBLE_EQ(e.xMin, c.expected.xMin) << c.what;
    EXPECT_DOUBLE_EQ(e.xMax, c.expected.xMax) << c.what;
    EXPECT_DOUBLE_EQ(e.yMin, c.expected.yMin) << c.what;
    EXPECT_DOUBLE_EQ(e.yMax, c.expected.yMax) << c.what;
  }
}

TEST(TileExtentTest, WidenedElevationTileHoldsTheSamplesOfItsNeighbours) {
  // Tile size 4 (5 samples): the widened extent of column 0 ends where the
  // second sample of column 1 starts.
  const Extent left = Compute(2, 2, 1, 0, 5, kTileExtentElevation);
  const Extent right = Compute(2, 2, 1, 1, 5, kTileExtentElevation);
  // Taken from the two starts, because left's own width already includes the extra interval. Here
  // 22.5 / 4 = 5.625, and left must end at 28.125.
  const double dx = (right.xMin - left.xMin) / 4;
  EXPECT_DOUBLE_EQ(left.xMax, right.xMin + dx);
}

TEST(GridSnapTest, EdgeRules) {
  // The step is 1.1% of the line spacing: 0.99 for 90 and 0.495 for 45. Going up, a value exactly
  // on a line still moves.
  EXPECT_DOUBLE_EQ(SnapUpToGrid(90, 180), 90.99);
  EXPECT_DOUBLE_EQ(SnapUpToGrid(45, 90), 45.495);
  EXPECT_DOUBLE_EQ(SnapUpToGrid(89.5, 180), 89.5 + 0.99);  // within 1% below the line 90
  EXPECT_DOUBLE_EQ(SnapDownToGrid(0, -180), 0);             // exactly on a line: stays
  EXPECT_DOUBLE_EQ(SnapDownToGrid(0.5, -180), -0.49);
  // The step alone would give -180.49.
  EXPECT_DOUBLE_EQ(SnapDownToGrid(-179.5, -180), -180);  // clamped at the limit
  // 10.3 is more than 1% of every spacing away from the grid lines on both sides.
  EXPECT_EQ(SnapUpToGrid(10.3, 180), 10.3);
  EXPECT_EQ(SnapDownToGrid(10.3, -180), 10.3);
}

TEST(GridSnapTest, GeographicExtent) {
  double xmin = -180, ymin = -90, xmax = 180, ymax = 90;
  // The upper edges lie on lines, but a step would pass their limits, so the full range comes back
  // unchanged.
  EXPECT_TRUE(SnapGeographicExtent(xmin, ymin, xmax, ymax));
  EXPECT_EQ(xmin, -180);
  EXPECT_EQ(ymin, -90);
  EXPECT_EQ(xmax, 180);
  EXPECT_EQ(ymax, 90);

  double a = 10, b = 5, c = 10, d = 20;  // xmin == xmax: empty
  EXPECT_FALSE(SnapGeographicExtent(a, b, c, d));
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(c, 10);
  EXPECT_EQ(d, 20);

  double e = 0.5, f = -10, g = 45, h = -20;  // ymin > ymax: empty
  EXPECT_FALSE(SnapGeographicExtent(e, f, g, h));
  EXPECT_EQ(e, 0.5);
}

}  // namespace
