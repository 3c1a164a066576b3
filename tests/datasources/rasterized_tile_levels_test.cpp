#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "datasources/rasterized/RasterizedTileLevels.h"

namespace {

constexpr int kT = 256;  // log2 8: a tile of level 8 + L is grid level L

RasterizedTileLevels Started(int cut, int max, bool fullRange, double area = 90.0 * 90.0) {
  RasterizedTileLevels levels;
  levels.SetTileSize(kT);
  levels.Start(cut, max, fullRange, area);
  return levels;
}

TEST(RasterizedTileLevels, Log2OfTheTileSize) {
  struct Case {
    int t, log2;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{256, 8}, Case{512, 9}}) {
    RasterizedTileLevels levels;
    levels.SetTileSize(c.t);
    EXPECT_EQ(levels.Log2TileSize(), c.log2) << c.t;
  }
}

TEST(RasterizedTileLevels, CutRaisedToMaxMinus14UnlessFullRange) {
  struct Case {
    int cut, max;
    bool fullRange;
    int want;
  };
  for (const Case& c : {Case{0, 31, false, 17}, Case{20, 31, false, 20}, Case{0, 31, true, 0},
                        Case{3, 10, false, 3}}) {
    EXPECT_EQ(Started(c.cut, c.max, c.fullRange).CutLevel(), c.want) << c.cut << " " << c.max;
  }
  // One level below the cut is blank without an extent; the cut level itself draws.
  RasterizedTileLevels levels = Started(0, 31, false);
  EXPECT_FALSE(levels.Decide(2, 16, 0, 0).draw);
  EXPECT_TRUE(levels.Decide(2, 17, 0, 0).draw);
}

TEST(RasterizedTileLevels, VisibilitySearchFromLevel31Down) {
  RasterizedTileLevels levels = Started(5, 18, false);  // cut 5
  // Viewing values grow towards coarse levels; the finest level reaching v wins.
  auto viewing = [](int level) { return 1000.0 / level; };
  levels.ApplyVisibility(100.0, viewing);  // 1000 / 10 = 100 first reached at level 10
  EXPECT_EQ(levels.CutLevel(), 10);
  // The same value again searches nothing.
  levels.ApplyVisibility(100.0, [](int) { return 1e9; });
  EXPECT_EQ(levels.CutLevel(), 10);
  // A larger value would name a coarser level: the search stops above the cut.
  levels.ApplyVisibility(200.0, viewing);
  EXPECT_EQ(levels.CutLevel(), 10);
  // A smaller value names a finer level.
  levels.ApplyVisibility(50.0, viewing);
  EXPECT_EQ(levels.CutLevel(), 20);
  // Nothing reaches v: the cut stays; 0 never searches.
  levels.ApplyVisibility(1e12, viewing);
  EXPECT_EQ(levels.CutLevel(), 20);
  levels.ApplyVisibility(0.0, [](int) { return 1e9; });
  EXPECT_EQ(levels.CutLevel(), 20);
}

TEST(RasterizedTileLevels, SmallLayerRaisesTheCutAndCoarserTilesStayBlank) {
  // A layer of 0.01 x 0.01 degrees: at grid level 0 a tile is 90 x 90, a
  // ratio of 81e6, above 0.1 x 256^2 = 6553.6.
  RasterizedTileLevels levels = Started(0, 20, true, 0.01 * 0.01);
  RasterizedTileLevels::Tile tile = levels.Decide(2, 10, 0, 0);  // grid level 2: 22.5 degrees
  EXPECT_FALSE(tile.draw);
  EXPECT_EQ(levels.CutLevel(), 11);
  EXPECT_FALSE(levels.Decide(2, 9, 0, 0).draw);
  EXPECT_EQ(levels.CutLevel(), 11);
  // Grid level 8: 90 / 256 degrees a side, ratio 1.24 (about 53000 pixels of layer): drawn.
  tile = levels.Decide(2, 16, 0, 0);
  EXPECT_TRUE(tile.draw);
  EXPECT_NEAR(tile.ratio, std::pow(90.0 / 256, 2) / 1e-4, 1e-6);
}

TEST(RasterizedTileLevels, DeepLevelsAndPolarSeams) {
  RasterizedTileLevels levels = Started(0, 20, true);
  EXPECT_FALSE(levels.Decide(2, 11, 0, 0).deep);  // below max - 8
  EXPECT_TRUE(levels.Decide(2, 12, 0, 0).deep);
  EXPECT_FALSE(Started(0, 4, true).Decide(2, 8, 0, 0).deep);  // not above log2 T

  const double span = 90.0 / 4;  // level 10 = grid level 2
  RasterizedTileLevels::Tile north = levels.Decide(4, 10, 0, 0);
  EXPECT_DOUBLE_EQ(north.xMin, -180.0 + 0.51 * span / kT);
  EXPECT_DOUBLE_EQ(north.yMin, 45.0);
  RasterizedTileLevels::Tile south = levels.Decide(5, 10, 0, 3);
  EXPECT_DOUBLE_EQ(south.xMax, -0.51 * span / kT);
  RasterizedTileLevels::Tile equator = levels.Decide(2, 10, 3, 0);
  EXPECT_DOUBLE_EQ(equator.xMin, 0.0);
  EXPECT_DOUBLE_EQ(equator.yMax, 45.0);
}

}  // namespace
