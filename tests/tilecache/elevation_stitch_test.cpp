/*
 * Checks the stitching of elevation tiles, which copies a tile's border samples into the cached
 * files of its neighbours. StitchTest writes small tiles with Put, calls StitchElevationTile on
 * samples in memory, reads files back with Get and compares whole tiles, so a stray write in them
 * shows up too. kTable states where each cube face edge leads; the first test checks it against
 * the engine's face mapping, and the test of all face edges builds its expected tiles from it.
 * With tile size 4, level 2 holds one tile per face side, level 3 two and level 4 four.
 */
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "datasources/TileValues.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "tests/tilecache/TempFolder.h"
#include "tilecache/ElevationStitch.h"
#include "tilecache/TileFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kT = 4;  // tile size: 5 x 5 samples
// Neighbouring tiles repeat the samples on their common border, hence one more than the tile size.
constexpr int kW = kT + 1;
using Samples = std::vector<int32_t>;

// The crossing table of the cube layout, face by face for the edges 1, 2,
// 4 and 8: neighbouring face, receiving edge, reversed.
struct Crossing {
  int face, edge;
  bool reversed;
};
// The first index is the face left, the second the place of the edge in kEdges. kTable[2][0] says
// that edge 1 of face 2 meets edge 4 of face 5 in reversed order, and kTable[5][2] says the same
// from the other side; an entry changed here needs its partner changed too.
const Crossing kTable[6][4] = {
    {{5, 8, false}, {4, 1, false}, {1, 8, false}, {3, 4, false}},
    {{5, 2, false}, {4, 4, false}, {2, 8, false}, {0, 4, false}},
    {{5, 4, true}, {4, 2, true}, {3, 8, false}, {1, 4, false}},
    {{5, 1, true}, {4, 8, true}, {0, 8, false}, {2, 4, false}},
    {{0, 2, false}, {2, 2, true}, {1, 2, false}, {3, 2, true}},
    {{3, 1, true}, {1, 1, false}, {2, 1, true}, {0, 1, false}},
};
const int kEdges[4] = {1, 2, 4, 8};

// The cell at index i (0..t) along an edge, in increasing row or column order.
std::pair<int, int> Cell(int edge, int i) {
  // Edges 1 and 2 are the first and last row, 4 and 8 the last and first column; i = 0 and i = kT
  // give the corner samples.
  switch (edge) {
    case 1: return {0, i};
    case 2: return {kT, i};
    case 4: return {i, kT};
    default: return {i, 0};
  }
}

// Every tile of the table crosses into a face where the stated edge and
// order hold geometrically: points along the source edge, taken through the
// engine's face mapping, land on the receiving edge in that order.
TEST(FaceCrossingTest, TableMatchesTheCubeFaceMapping) {
  for (int face = 0; face < 6; ++face) {
    for (int e = 0; e < 4; ++e) {
      const int edge = kEdges[e];
      const Crossing expected = kTable[face][e];
      const FaceCrossing got = CrossFaceEdge(face, edge);
      EXPECT_EQ(got.face, expected.face);
      EXPECT_EQ(got.edge, expected.edge);
      EXPECT_EQ(got.reversed, expected.reversed);

      const orbicon::FaceOrigin o = orbicon::FaceOriginOf(face);
      const orbicon::FaceOrigin to = orbicon::FaceOriginOf(expected.face);
      double along[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        // Two points, 22.5 and 67.5 degrees along the edge, suffice to show the direction, and
        // both keep clear of the corners, where three faces meet.
        const double a = k == 0 ? 0.25 : 0.75;
        double x = o.x0, y = o.y0;
        switch (edge) {
          case 1: x += a * 90; break;
          case 2: x += a * 90; y += 90; break;
          case 4: x += 90; y += a * 90; break;
          default: y += a * 90; break;
        }
        double lon = 0, lat = 0, tx = 0, ty = 0;
        orbicon::FrameToGeographic(face, x, y, lon, lat);
        orbicon::GeographicToFrame(expected.face, lon, lat, tx, ty);
        if (tx < to.x0 - 1e-9) tx += 360;  // the equatorial faces wrap at the date line
        if (tx > to.x0 + 90 + 1e-9) tx -= 360;
        const double u = tx - to.x0, v = ty - to.y0;  // 0..90 inside the face
        SCOPED_TRACE(testing::Message() << "face " << face << " edge " << edge << " point " << a);
        switch (expected.edge) {
          case 1: EXPECT_NEAR(v, 0, 1e-9); along[k] = u; break;
          case 2: EXPECT_NEAR(v, 90, 1e-9); along[k] = u; break;
          case 4: EXPECT_NEAR(u, 90, 1e-9); along[k] = v; break;
          default: EXPECT_NEAR(u, 0, 1e-9); along[k] = v; break;
        }
      }
      // The second point landing before the first means that the two faces run their common edge
      // in opposite directions.
      EXPECT_EQ(along[1] < along[0], expected.reversed) << "face " << face << " edge " << edge;
    }
  }
}

class StitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    fs::create_directories(temp / "Elevation");
    data = U16(temp / "Elevation");
    set = std::make_unique<vozDataSet>(&manager, data.c_str());
    set->SetDataType(1);
    set->SetTileSize(kT);
    set->SetCompressionType(9);
    set->SetVersion(5);
    set->SetMaxLevel(8);
    context.manager = &manager;
    context.codec = &codec;
    manager.GetCallLog()->Enable(true);
  }

  void Put(int face, int level, int row, int column, Samples samples) {
    ASSERT_TRUE(MakeTileFolders(data.c_str(), face, level, row, true));
    const std::u16string path = FormatTilePath(data.c_str(), face, level, row, column);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), samples.data(), int(samples.size() * 4), false), 0);
  }
  // The cached tile, or an empty vector.
  Samples Get(int face, int level, int row, int column) {
    Samples s(kW * kW);
    const std::u16string path = FormatTilePath(data.c_str(), face, level, row, column);
    const TileFileRead read =
        ReadTileFile(codec, *set, path.c_str(), face, level, row, column, s.data(), int(s.size() * 4));
    // Anything but a regular tile read without failure gives an empty vector, which equals no
    // expected tile, so a missing file cannot pass for one of zeros.
    if (read.kind != TileFileKind::kRegular || read.failed) return {};
    std::memcpy(s.data(), read.data, s.size() * 4);
    return s;
  }
  static Samples Filled(int32_t value) { return Samples(kW * kW, value); }
  // Distinct odd (valid) samples.
  static Samples Numbered(int32_t base) {
    Samples s(kW * kW);
    // Numbered(1000) runs 2001, 2003 and so on up to 2049, so a sample that lands in the wrong
    // place is told from the right one.
    for (size_t i = 0; i < s.size(); ++i) s[i] = 2 * (base + int32_t(i)) + 1;
    return s;
  }
  static int32_t At(const Samples& s, int row, int column) { return s[size_t(row) * kW + column]; }
  int Reloads() {
    int n = 0;
    // rfind with position 0 tests only for the prefix. The log keeps growing, so some tests
    // compare the counts before and after a call.
    for (const std::string& entry : manager.GetCallLog()->Entries()) n += entry.rfind("ReloadTile", 0) == 0;
    return n;
  }

  TempFolder temp;
  std::u16string data;
  // Declared before set and context, which are given its address, so that it is destroyed after
  // them.
  vozManager manager;
  DataLibrary codec;
  std::unique_ptr<vozDataSet> set;
  StitchContext context;
};

// Rows and columns stay below 10 here, so no two tiles share a value; face 2, row 1, column 1
// gives 2 * 211 + 1 = 423.
int32_t TileValue(int face, int row, int column) { return 2 * (100 * face + 10 * row + column) + 1; }

TEST_F(StitchTest, EveryFaceEdgeReachesItsNeighbour) {
  // Level 3 with tile size 4: two tiles per face side, so every border tile
  // of every face crosses to another face on its outer edges.
  constexpr int kLevel = 3;
  for (int f = 0; f < 6; ++f)
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) Put(f, kLevel, r, c, Filled(TileValue(f, r, c)));
  for (int face = 0; face < 6; ++face) {
    for (int e = 0; e < 4; ++e) {
      for (int p = 0; p < 2; ++p) {
        const int edge = kEdges[e];
        const Crossing crossing = kTable[face][e];
        SCOPED_TRACE(testing::Message() << "face " << face << " edge " << edge << " position " << p);
        const int row = edge == 1 ? 0 : edge == 2 ? 1 : p;
        const int column = edge == 8 ? 0 : edge == 4 ? 1 : p;
        // The crossing table's new row and column, with m = 1.
        const int position = crossing.reversed ? 1 - p : p;
        int targetRow = 0, targetColumn = 0;
        if (crossing.edge == 1 || crossing.edge == 2) {
          targetRow = crossing.edge == 1 ? 0 : 1;
          targetColumn = position;
        } else {
          targetRow = position;
          targetColumn = crossing.edge == 8 ? 0 : 1;
        }
        Samples source = Numbered(1000);
        const int before = Reloads();
        // Only the one edge is requested; the last two arguments, refining from the children and
        // tagging, stay off.
        StitchElevationTile(context, *set, source.data(), face, kLevel, row, column, edge, 0, 0, false, false);
        EXPECT_EQ(Reloads() - before, 1);

        for (int f = 0; f < 6; ++f) {
          for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
              const Samples got = Get(f, kLevel, r, c);
              ASSERT_EQ(got.size(), size_t(kW * kW));
              Samples expected = Filled(TileValue(f, r, c));
              if (f == crossing.face && r == targetRow && c == targetColumn) {
                for (int i = 0; i <= kT; ++i) {
                  const auto [sr, sc] = Cell(edge, i);
                  // The order turns within the tile as well as among the tiles: when reversed,
                  // source sample 0 lands at place 4.
                  const auto [tr, tc] = Cell(crossing.edge, crossing.reversed ? kT - i : i);
                  expected[size_t(tr) * kW + tc] = At(source, sr, sc);
                }
              }
              EXPECT_EQ(got, expected) << "tile " << f << "/" << r << "/" << c;
            }
          }
        }
        // Puts the changed tile back, so the next round again starts from uniform tiles.
        Put(crossing.face, kLevel, targetRow, targetColumn, Filled(TileValue(crossing.face, targetRow, targetColumn)));
      }
    }
  }
}

TEST_F(StitchTest, NeighboursInsideTheFaceReceiveOnTheOppositeEdge) {
  constexpr int kLevel = 4;  // four tiles per side
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) Put(2, kLevel, r, c, Filled(TileValue(2, r, c)));
  Samples source = Numbered(500);
  source[size_t(0) * kW + 2] = 0;                            // a hole on the row-0 edge
  source[size_t(kT) * kW + 1] = int32_t(kElevationNoData32);  // no data on the last row
  source[size_t(3) * kW + kT] = 8;                            // even: not a tagged sample
  StitchElevationTile(context, *set, source.data(), 2, kLevel, 1, 1, kStitchAllEdges, 0, 0, false, false);
  const struct {
    int row, column, edge, receiving;
  } neighbours[] = {{0, 1, 1, 2}, {2, 1, 2, 1}, {1, 2, 4, 8}, {1, 0, 8, 4}};
  for (const auto& n : neighbours) {
    const Samples got = Get(2, kLevel, n.row, n.column);
    Samples expected = Filled(TileValue(2, n.row, n.column));
    for (int i = 0; i <= kT; ++i) {
      const auto [sr, sc] = Cell(n.edge, i);
      const int32_t v = At(source, sr, sc);
      if (v == 0 || v == int32_t(kElevationNoData32) || (v & 1) == 0) continue;  // only valid samples travel
      const auto [tr, tc] = Cell(n.receiving, i);
      expected[size_t(tr) * kW + tc] = v;
    }
    EXPECT_EQ(got, expected) << "edge " << n.edge;
  }
  EXPECT_EQ(Get(2, kLevel, 0, 1)[2], TileValue(2, 0, 1)) << "the hole left the neighbour's sample";
}

TEST_F(StitchTest, CornersStayOnTheFace) {
  constexpr int kLevel = 4;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) Put(0, kLevel, r, c, Filled(TileValue(0, r, c)));
  Put(5, kLevel, 3, 3, Filled(7));  // across face 0's lower-left corner
  Samples source = Numbered(300);
  StitchElevationTile(context, *set, source.data(), 0, kLevel, 1, 1, 0, kStitchAllCorners, 0, false, false);
  const struct {
    int row, column;
    int sourceRow, sourceColumn, targetRow, targetColumn;
  } corners[] = {
      {0, 2, 0, kT, kT, 0},  // corner 1
      {0, 0, 0, 0, kT, kT},  // corner 2
      {2, 2, kT, kT, 0, 0},  // corner 4
      {2, 0, kT, 0, 0, kT},  // corner 8
  };
  // With the edge mask 0 a diagonal neighbour gets a single sample: corner 1 takes the source's
  // (0, 4) to (4, 0) of tile (0, 2).
  for (const auto& c : corners) {
    Samples expected = Filled(TileValue(0, c.row, c.column));
    expected[size_t(c.targetRow) * kW + c.targetColumn] = At(source, c.sourceRow, c.sourceColumn);
    EXPECT_EQ(Get(0, kLevel, c.row, c.column), expected) << c.row << "/" << c.column;
  }

  // Tile (0, 0): its corners 1, 2 and 8 lie off the face and are never written.
  const int before = Reloads();
  // Corner 4 is left out of the mask because its tile (1, 1) lies on the face and would be
  // written.
  StitchElevationTile(context, *set, source.data(), 0, kLevel, 0, 0, 0, 2 | 1 | 8, 0, false, false);
  EXPECT_EQ(Reloads(), before);
  EXPECT_EQ(Get(5, kLevel, 3, 3), Filled(7));
}

TEST_F(StitchTest, ParentChainEndsAtTheFirstLevelOfOneTile) {
  // Face 1, tile size 4: level 2 holds one tile per side, level 1 is below
  // the grid.
  Put(1, 1, 0, 0, Filled(3));
  Put(1, 2, 0, 0, Filled(5));
  Put(1, 3, 1, 1, Filled(9));
  Samples source = Numbered(700);
  // Tile (3, 2) at level 4: row odd, column even, so quadrant 8 of the
  // parent (1, 1) at level 3, which is quadrant 4 of (0, 0) at level 2.
  StitchElevationTile(context, *set, source.data(), 1, 4, 3, 2, 0, 0, 0, false, false);
  Samples level3 = Filled(9);
  // A 5 x 5 tile fills a 3 x 3 quarter of its parent with every second sample, here rows 2 to 4
  // and columns 0 to 2.
  for (int r = 0; r <= 2; ++r)
    for (int c = 0; c <= 2; ++c) level3[size_t(2 + r) * kW + c] = At(source, 2 * r, 2 * c);
  EXPECT_EQ(Get(1, 3, 1, 1), level3);
  Samples level2 = Filled(5);
  // Level 2 is built from the level 3 tile just changed, so the parents must be updated from the
  // deeper level up. Source sample (0, 4), which is 1409, goes to (2, 2) at level 3 and on to (3,
  // 3) at level 2.
  for (int r = 0; r <= 2; ++r)
    for (int c = 0; c <= 2; ++c) level2[size_t(2 + r) * kW + 2 + c] = At(level3, 2 * r, 2 * c);
  EXPECT_EQ(Get(1, 2, 0, 0), level2);
  EXPECT_EQ(Get(1, 1, 0, 0), Filled(3)) << "no parent above the level of one tile";
}

TEST_F(StitchTest, LevelOfOneTileStitchesAcrossFacesOnly) {
  for (int f = 0; f < 6; ++f) Put(f, 2, 0, 0, Filled(TileValue(f, 0, 0)));
  Put(1, 1, 0, 0, Filled(3));
  Samples source = Numbered(40);
  StitchElevationTile(context, *set, source.data(), 1, 2, 0, 0, kStitchAllEdges, kStitchAllCorners, 0, false, false);
  EXPECT_EQ(Reloads(), 4) << "one per edge; every corner lies off the face";
  EXPECT_EQ(Get(1, 1, 0, 0), Filled(3));
  EXPECT_EQ(Get(3, 2, 0, 0), Filled(TileValue(3, 0, 0))) << "face 3 does not touch face 1";
}

TEST_F(StitchTest, BelowTheGridNothingIsStitched) {
  Put(1, 1, 0, 0, Filled(3));
  Put(1, 0, 0, 0, Filled(3));
  const Samples source = Numbered(40);
  Samples tile = source;
  // Edges, corners and refining are all requested, but at level 1 none of them takes effect.
  StitchElevationTile(context, *set, tile.data(), 1, 1, 0, 0, kStitchAllEdges, kStitchAllCorners, 0, true, false);
  EXPECT_EQ(tile, source);
  EXPECT_EQ(Reloads(), 0);
}

TEST_F(StitchTest, RefinesFromTheChildrenThatExist) {
  Put(0, 4, 0, 0, Numbered(100));  // k = 0
  Put(0, 4, 0, 1, Numbered(200));  // k = 1
  Put(0, 4, 1, 1, Numbered(400));  // k = 3; k = 2 is missing
  WriteBytes(fs::path(nimbrel::win::Utf16ToUtf8(FormatTilePath(data.c_str(), 0, 4, 1, 0))), "x");  // too short
  Samples tile = Filled(1);
  StitchElevationTile(context, *set, tile.data(), 0, 3, 0, 0, 0, 0, 0, true, false);
  Samples expected = Filled(1);
  // Bit 0 of k picks the later columns and bit 1 the later rows. The quarters overlap in row 2 and
  // column 2, where the larger k, written last, wins: (2, 2) ends as 801 from child 3, not 249
  // from child 0. The missing child 2 leaves 1 in rows 3 and 4 of columns 0 and 1.
  const std::map<int, Samples> children = {{0, Numbered(100)}, {1, Numbered(200)}, {3, Numbered(400)}};
  for (const auto& [k, child] : children)
    for (int r = 0; r <= 2; ++r)
      for (int c = 0; c <= 2; ++c)
        expected[size_t(r + (k >= 2 ? 2 : 0)) * kW + c + (k & 1 ? 2 : 0)] = At(child, 2 * r, 2 * c);
  EXPECT_EQ(tile, expected);

  set->SetMaxLevel(3);  // at the deepest level there are no children to ask
  Samples deepest = Filled(1);
  StitchElevationTile(context, *set, deepest.data(), 0, 3, 0, 0, 0, 0, 0, true, false);
  EXPECT_EQ(deepest, Filled(1));
}

TEST_F(StitchTest, TaggingAndIsolatedSamples) {
  // Below the grid (level 1) only tagging runs.
  Samples odd = Filled(7);
  odd[3] = 0;
  const Samples oddCopy = odd;
  StitchElevationTile(context, *set, odd.data(), 0, 1, 0, 0, 0, 0, 0, false, true);
  EXPECT_EQ(odd, oddCopy) << "all odd or zero: already tagged";

  Samples holes = Filled(int32_t(kElevationNoData32));
  holes[0] = 4;           // (0, 0) and (0, 1) touch each other
  holes[1] = -3;
  holes[2 * kW + 3] = 10;  // alone
  holes[kW * kW - 1] = 0;  // sea level in a corner, alone
  // Valid samples without a valid neighbour become 0, as do the no-data ones; 4 has its neighbour
  // -3 and becomes 2 * 4 + 1 = 9.
  StitchElevationTile(context, *set, holes.data(), 0, 1, 0, 0, 0, 0, 0, false, true);
  Samples expected = Filled(0);
  expected[0] = 9;
  expected[1] = -3;  // trunc(-2.5) = -2, doubled and tagged
  EXPECT_EQ(holes, expected);

  // 16-bit samples are doubled and tagged in 16 bits.
  set->SetDataFormat(6);
  std::vector<int16_t> small(kW * kW, 2);
  // The tile is judged as a whole: the odd 7 that stayed 7 among odd samples above becomes 15
  // here, where the even 2s show that it is not tagged yet. A positive sample x becomes 2x + 1, so
  // 16383 gives 32767, the largest 16-bit value.
  small[0] = 7;
  small[1] = -3;
  small[2] = 16383;
  StitchElevationTile(context, *set, small.data(), 0, 1, 0, 0, 0, 0, 6, false, true);
  EXPECT_EQ(small[0], 15);
  EXPECT_EQ(small[1], -3);
  EXPECT_EQ(small[2], 32767);
  EXPECT_EQ(small[3], 5);
}

TEST_F(StitchTest, SixteenBitTilesStitchToo) {
  // Format 6 goes with 16-bit samples here, and it is given both to the data set and to the stitch
  // call.
  set->SetDataFormat(6);
  std::vector<int16_t> left(kW * kW, 11), right(kW * kW, 13);
  const auto put16 = [&](int column, std::vector<int16_t>& s) {
    ASSERT_TRUE(MakeTileFolders(data.c_str(), 2, 3, 0, true));
    const std::u16string path = FormatTilePath(data.c_str(), 2, 3, 0, column);
    ASSERT_GT(WriteTileFile(codec, *set, path.c_str(), s.data(), int(s.size() * 2), false), 0);
  };
  put16(1, right);
  for (int r = 0; r <= kT; ++r) left[size_t(r) * kW + kT] = int16_t(2 * r + 21);
  left[size_t(2) * kW + kT] = int16_t(kElevationNoData16);
  StitchElevationTile(context, *set, left.data(), 2, 3, 0, 0, kStitchEdgeLastColumn, 0, 6, false, false);
  std::vector<int16_t> got(kW * kW);
  const std::u16string path = FormatTilePath(data.c_str(), 2, 3, 0, 1);
  const TileFileRead read = ReadTileFile(codec, *set, path.c_str(), 2, 3, 0, 1, got.data(), int(got.size() * 2));
  ASSERT_FALSE(read.failed);
  std::memcpy(got.data(), read.data, got.size() * 2);
  // Row 2 keeps its 13 because no data does not travel; the other rows hold the left tile's last
  // column.
  for (int r = 0; r <= kT; ++r) EXPECT_EQ(got[size_t(r) * kW], r == 2 ? 13 : 2 * r + 21) << r;
}

}  // namespace
