// The layer analysis's own arithmetic and files: cube faces of feature
// centres, the symbol cache file's reader, its name, the tile level search
// and the tile list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cooker/LayerAnalysisFiles.h"

namespace {

using namespace cooker;
namespace fs = std::filesystem;

TEST(CubeFaces, CentresMapToTheirFaceAndFaceCoordinates) {
  struct Case {
    double x, y;
    int32_t face;
    double s, t;
  } cases[] = {
      {0, 0, 2, 0, 0.5},            // the meridian starts face 2
      {-180, 0, 0, 0, 0.5},         // the antimeridian's west side
      {180, 0, 3, 1, 0.5},          // longitude 180 stays on face 3
      {-135, 30, 0, 0.5, 5.0 / 6},  // equatorial, north of the middle
      {0, 90, 4, 0.5, 0.5},         // the north pole is the cap's centre
      {0, -90, 5, 0.5, 0.5},        // the south pole too
      {0, 60, 4, 5.0 / 6, 5.0 / 6},
      {0, -60, 5, 5.0 / 6, 5.0 / 6},
      {-90, 60, 4, 5.0 / 6, 1.0 / 6},
      {90, -60, 5, 5.0 / 6, 1.0 / 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    int32_t face = -2;
    double s = -1, t = -1;
    CubeFaceOf(c.x, c.y, &face, &s, &t);
    EXPECT_EQ(face, c.face);
    EXPECT_NEAR(s, c.s, 1e-12);
    EXPECT_NEAR(t, c.t, 1e-12);
  }
  int32_t face = 0;
  double s = 0, t = 0;
  CubeFaceOf(std::nan(""), 0, &face, &s, &t);
  EXPECT_EQ(face, -1);
  CubeFaceOf(0, std::numeric_limits<double>::infinity(), &face, &s, &t);
  EXPECT_EQ(face, -1);
}

SymbolCacheRecord Record(int32_t id, int32_t face, double x, double y, int32_t points = 10, int32_t kilopixels = 0) {
  SymbolCacheRecord r;
  r.featureId = id;
  r.pointCount = points;
  r.textureKilopixels = kilopixels;
  r.face = face;
  r.faceX = x;
  r.faceY = y;
  r.centerX = 1.5;
  r.centerY = -2.5;
  r.centerZ = 7;
  r.radius = 0.25f;
  return r;
}

std::vector<uint8_t> CacheBytes(std::u16string_view text, const std::vector<SymbolCacheRecord>& records,
                                int32_t count) {
  std::vector<uint8_t> bytes = SymbolCacheHeader(text);
  std::memcpy(bytes.data(), &count, 4);
  for (const auto& r : records) {
    uint8_t b[kSymbolCacheRecordBytes];
    EncodeSymbolCacheRecord(r, b);
    bytes.insert(bytes.end(), b, b + sizeof b);
  }
  return bytes;
}

std::vector<SymbolCacheRecord> Records(int n) {
  std::vector<SymbolCacheRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(Record(i, i % 6, (i % 10) / 10.0, 0.5));
  return out;
}

TEST(SymbolCacheFile, RecordsRoundTripInSixtyFourBytes) {
  const SymbolCacheRecord r = Record(-7, 4, 0.125, 1.0, 666667, 12);
  uint8_t bytes[kSymbolCacheRecordBytes];
  EncodeSymbolCacheRecord(r, bytes);
  int32_t id = 0;
  double faceY = 0;
  float radius = 0;
  std::memcpy(&id, bytes, 4);
  std::memcpy(&faceY, bytes + 24, 8);
  std::memcpy(&radius, bytes + 56, 4);
  EXPECT_EQ(id, -7);
  EXPECT_EQ(faceY, 1.0);
  EXPECT_EQ(radius, 0.25f);
  const SymbolCacheRecord back = DecodeSymbolCacheRecord(bytes);
  EXPECT_EQ(back.pointCount, 666667);
  EXPECT_EQ(back.textureKilopixels, 12);
  EXPECT_EQ(back.face, 4);
  EXPECT_EQ(back.centerZ, 7);
  const std::vector<uint8_t> header = SymbolCacheHeader(u"ab");
  EXPECT_EQ(header, (std::vector<uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}));
}

TEST(SymbolCacheFile, IsReusedOnlyWhenWholeLargeEnoughAndOfTheSameFilter) {
  const auto r313 = Records(313);
  auto offFace = r313;
  offFace[200].face = 6;
  auto outside = r313;
  outside[5].faceX = 1.5;
  auto notANumber = r313;
  notANumber[6].faceY = std::nan("");
  std::vector<uint8_t> tooLongText = CacheBytes(u"", r313, 313);
  const int32_t length = 1024;
  std::memcpy(tooLongText.data() + 4, &length, 4);
  std::vector<uint8_t> cut = CacheBytes(u"FID < 9", r313, 313);
  cut.resize(cut.size() - 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::u16string filter;
    bool reused;
  } cases[] = {
      {"313 records", CacheBytes(u"FID < 9", r313, 313), u"FID < 9", true},
      {"the filter in other letter case", CacheBytes(u"FID < 9", r313, 313), u"fid < 9", true},
      {"another filter", CacheBytes(u"FID < 9", r313, 313), u"FID < 8", false},
      {"a filter of another length", CacheBytes(u"FID < 9", r313, 313), u"FID < 90", false},
      {"312 records", CacheBytes(u"", Records(312), 312), u"", false},
      {"count 0 (a scan that never ended)", CacheBytes(u"", r313, 0), u"", false},
      {"a negative count", CacheBytes(u"", r313, -313), u"", false},
      {"a count the file does not hold", CacheBytes(u"", r313, 314), u"", false},
      {"a cut record", cut, u"FID < 9", false},
      {"a record off the faces", CacheBytes(u"", offFace, 313), u"", false},
      {"a face coordinate outside 0..1", CacheBytes(u"", outside, 313), u"", false},
      {"a face coordinate that is no number", CacheBytes(u"", notANumber, 313), u"", false},
      {"a text length above the header's", tooLongText, u"", false},
      {"no header", std::vector<uint8_t>{1, 2, 3}, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SymbolCacheRecord> records;
    EXPECT_EQ(ReadReusableSymbolCache(c.bytes.data(), c.bytes.size(), c.filter, &records), c.reused);
    EXPECT_EQ(records.size(), c.reused ? 313u : 0u);
  }
  // The read-back after a scan takes any count the file holds, and no damage.
  std::vector<SymbolCacheRecord> records;
  const auto few = CacheBytes(u"x", Records(3), 3);
  EXPECT_TRUE(ReadSymbolCacheRecords(few.data(), few.size(), &records));
  EXPECT_EQ(records.size(), 3u);
  const auto bad = CacheBytes(u"x", offFace, 313);
  EXPECT_FALSE(ReadSymbolCacheRecords(bad.data(), bad.size(), &records));
}

TEST(SymbolCacheFile, NamesKeepOrdinaryNamesAndCannotLeaveTheirFolder) {
  EXPECT_EQ(SymbolCacheFileName(u"l", u"GSHHS_l_L2", 4385, 0), u"l_FC_GSHHS_l_L2_4385_0_2.dat");
  EXPECT_EQ(SymbolCacheFileName(u"lakes.v1.gpkg", u"lakes", 12345678901LL, 9), u"lakes_v1_gpkg_FC_lakes_12345678901_9_2.dat");
  EXPECT_EQ(SymbolCacheFileName(u"", u"roads", 1, 0), u"FC_roads_1_0_2.dat");
  const std::u16string hostile = SymbolCacheFileName(u"a\\b", u"../../x:y*?\"<>|\n", 1, 0);
  EXPECT_EQ(hostile, u"a_b_FC_.._.._x_y________1_0_2.dat");
  EXPECT_TRUE(StaysInsideFolder(hostile));
  struct Case {
    std::u16string name;
    bool inside;
  } cases[] = {{u"a.dat", true},   {u"d1/a.dat", true},   {u"d1\\a.dat", true}, {u"../a.dat", false},
               {u"d/../../a", false}, {u"/etc/a", false}, {u"\\a", false},      {u"c:a", false},
               {u"a//b", false},   {u"./a", false},       {u"", false}};
  for (const Case& c : cases) EXPECT_EQ(StaysInsideFolder(c.name), c.inside) << std::string(c.name.begin(), c.name.end());
}

// The level search over the records' own extents.
bool Totals(const std::vector<SymbolCacheRecord>& records, int reported, size_t cellLimit, TileTotals* totals) {
  FaceExtents extents;
  std::vector<int32_t> big;
  ExtentsOfRecords(records, &extents, &big);
  return ComputeTileTotals(records, extents, reported, cellLimit, totals);
}

TEST(TileLevels, BigFeaturesStayOutOfTheExtents) {
  const std::vector<SymbolCacheRecord> records = {Record(1, 0, 0.25, 0.5, 666666), Record(2, 0, 0.75, 0.75, 666667),
                                                  Record(3, 4, 0.5, 0.5, 3)};
  FaceExtents extents;
  std::vector<int32_t> big;
  ExtentsOfRecords(records, &extents, &big);
  EXPECT_EQ(big, std::vector<int32_t>{2});
  EXPECT_EQ(extents.minX[0], 0.25);
  EXPECT_EQ(extents.maxX[0], 0.25);
  EXPECT_TRUE(extents.Has(4));
  EXPECT_FALSE(extents.Has(1));
  EXPECT_LT(extents.maxX[1], 0);
}

TEST(TileLevels, TheSearchPicksItsLevelAndTheTotals) {
  struct Case {
    const char* what;
    std::vector<SymbolCacheRecord> records;
    int reported;
    size_t cellLimit;
    int level, upper;
    int64_t empty, within, other;
  } cases[] = {
      // One feature: one tile at every level, so the deepest level is the upper one.
      {"one feature", {Record(1, 2, 0.5, 0.5)}, -1, kTileGridCellLimit, 19, 19, 0, 1, 0},
      {"the layer's own level", {Record(1, 2, 0.5, 0.5)}, 4, kTileGridCellLimit, 4, 19, 0, 1, 0},
      // Corners of a face: 4^L tiles; level 11 has 4194304, level 12 too many.
      {"a whole face", {Record(1, 1, 0, 0), Record(2, 1, 1, 1)}, 2, kTileGridCellLimit, 2, 13, 14, 2, 14},
      // Two features in one tile above the limit: deeper until the upper
      // level (19: the range stays small enough there).
      {"a full tile", {Record(1, 3, 0.1, 0.1, 400000), Record(2, 3, 0.1, 0.1, 400000), Record(3, 3, 0.1001, 0.1001)},
       2, kTileGridCellLimit, 19, 19, 2914, 1, 2915},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileTotals totals;
    ASSERT_TRUE(Totals(c.records, c.reported, c.cellLimit, &totals));
    EXPECT_EQ(totals.level, c.level);
    EXPECT_EQ(totals.upperLevel, c.upper);
    EXPECT_EQ(totals.emptyTiles, c.empty);
    EXPECT_EQ(totals.withinTiles, c.within);
    EXPECT_EQ(totals.otherTiles, c.other);
    EXPECT_EQ(totals.NeedsTileList(), c.empty + c.other > 0);
  }
}

TEST(TileLevels, AGridThatCannotBeMadeIsNeverTriedAgain) {
  // A tile above the limit at every level asks for deeper levels; grids of
  // more than 4^6 cells fail. The search settles at 6 instead of going back
  // and forth between 6 and 7.
  const std::vector<SymbolCacheRecord> records = {Record(1, 0, 0, 0, 400000), Record(2, 0, 0, 0, 400000),
                                                  Record(3, 0, 1, 1)};
  TileTotals totals;
  ASSERT_TRUE(Totals(records, 3, 4096, &totals));
  EXPECT_EQ(totals.level, 6);
  EXPECT_EQ(totals.faces[0].points[0], 800000);
  // Starting too deep goes up until a grid can be made.
  ASSERT_TRUE(Totals(records, -1, 4096, &totals));
  EXPECT_EQ(totals.level, 6);
  // Not even level 0.
  EXPECT_FALSE(Totals(records, -1, 0, &totals));
}

TEST(TileLevels, TheTileListHoldsEveryTileOfTheRangesInOrder) {
  // Level 1 (level 2's grids may not be made): face 2 spans 2 x 2 tiles,
  // one of them above the limit, face 5 one tile.
  const std::vector<SymbolCacheRecord> records = {Record(1, 2, 0.1, 0.1, 5, 7), Record(2, 2, 0.9, 0.6, 400000),
                                                  Record(3, 2, 0.9, 0.6, 400000), Record(4, 5, 0.5, 0.5, 9)};
  TileTotals totals;
  ASSERT_TRUE(Totals(records, 1, 5, &totals));
  ASSERT_EQ(totals.level, 1);
  EXPECT_EQ(totals.emptyTiles, 2);
  EXPECT_EQ(totals.withinTiles, 2);
  EXPECT_EQ(totals.otherTiles, 3);
  const fs::path path = fs::temp_directory_path() / ("nimbrel-tiles-" + std::to_string(::getpid()) + ".tls");
  ASSERT_TRUE(WriteTileList(path.string(), totals));
  std::ifstream in(path, std::ios::binary);
  std::vector<int32_t> v;
  int32_t x;
  while (in.read(reinterpret_cast<char*>(&x), 4)) v.push_back(x);
  fs::remove(path);
  // count, then face (+6 for none or too many points), level, column, row,
  // points, kilopixels.
  const std::vector<int32_t> expected = {5,                     //
                                         2, 1, 0, 0, 5,      7,  //
                                         8, 1, 1, 0, 0,      0,  //
                                         8, 1, 0, 1, 0,      0,  //
                                         8, 1, 1, 1, 800000, 0,  //
                                         5, 1, 1, 1, 9,      0};
  EXPECT_EQ(v, expected);
  // A file that cannot be written is reported.
  EXPECT_FALSE(WriteTileList((fs::temp_directory_path() / "no-such-folder-here" / "x.tls").string(), totals));
}

}  // namespace
