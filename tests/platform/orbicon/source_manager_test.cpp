#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "orbicon_test_util.h"
#include "platform/orbicon/Orbicon.h"

namespace {

struct Generated {
  std::vector<std::array<int, 4>> tiles;
  std::vector<std::pair<ULONG, ULONG>> progress;
  ULONG cancelAt = 0;  // 0: never
  size_t failEvery = 0;  // 0: no tile fails
  void* context = nullptr;
};
Generated* g_gen = nullptr;

bool TestGenerate(void* context, vozDataSet*, int face, int level, int row, int col, bool* hasData, bool* uniform) {
  g_gen->context = context;
  g_gen->tiles.push_back({face, level, row, col});
  *hasData = true;
  *uniform = false;
  return g_gen->failEvery == 0 || g_gen->tiles.size() % g_gen->failEvery != 0;
}
bool TestProgress(void*, vozDataSet*, ULONG done, ULONG total, StepProgressorMsg) {
  g_gen->progress.emplace_back(done, total);
  return g_gen->cancelAt == 0 || done < g_gen->cancelAt;
}

class SourceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    g_gen = &gen;
    ds.SetTileSize(256);
    ds.SetExtent(10, 50, -100, -80, 0, 0);  // crosses faces 0 and 1 and reaches face 4
    mgr.SetTargetDataSet(&ds);
    mgr.SetGenerateTileCallback(TestGenerate);
    mgr.SetProgressCancelFunc(TestProgress);
    mgr.SetSkyvane(&display);
  }
  void TearDown() override { g_gen = nullptr; }
  TempFolder folder;
  vozManager engine;
  vozDataSet ds{&engine, folder.Utf16().c_str()};
  DataSourceManager mgr;
  Generated gen;
  int display = 0;
};

TEST_F(SourceManager, CountsAndGeneratesTheTilesOfTheExtent) {
  // Level 8 is grid level 0 (one tile per face): faces 0, 1 and 4.
  EXPECT_EQ(mgr.CountTilesByLevel(8, 8), 3.0);
  // Level 9: face 0 cols 1 (x -100..-90), face 1 col 0; rows 1 (y 10..45); face 4 bottom row.
  const double count = mgr.CountTilesByLevel(8, 9);
  ASSERT_TRUE(mgr.GenerateTilesByLevel(false, 8, 9, true));
  EXPECT_EQ(double(gen.tiles.size()), count);
  EXPECT_EQ(gen.context, &display);
  ASSERT_FALSE(gen.progress.empty());
  EXPECT_EQ(gen.progress.front(), (std::pair<ULONG, ULONG>(0, ULONG(count))));
  EXPECT_EQ(gen.progress.back(), (std::pair<ULONG, ULONG>(ULONG(count), ULONG(count))));
  for (const auto& t : gen.tiles) EXPECT_TRUE(t[0] == 0 || t[0] == 1 || t[0] == 4) << t[0];
  int l, r, c;
  EXPECT_TRUE(ds.FindMQTNode(gen.tiles.back()[0], 9, gen.tiles.back()[2], gen.tiles.back()[3], &l, &r, &c, true));
}

TEST_F(SourceManager, CancelStopsGeneration) {
  gen.cancelAt = 2;
  EXPECT_FALSE(mgr.GenerateTilesByLevel(false, 8, 10, true));
  EXPECT_TRUE(mgr.WasCancelled());
  EXPECT_EQ(gen.tiles.size(), 2u);
  EXPECT_EQ(gen.progress.back().first, 2u);
}

TEST_F(SourceManager, FailedTilesAreCountedAndTheRunGoesOn) {
  gen.failEvery = 2;
  EXPECT_TRUE(mgr.GenerateTilesByLevel(false, 8, 9, true));
  EXPECT_FALSE(mgr.WasCancelled());
  EXPECT_EQ(mgr.GetFailedTileCount(), int(gen.tiles.size() / 2));
}

TEST_F(SourceManager, NoCallbackOrTargetGeneratesNothing) {
  mgr.SetGenerateTileCallback(nullptr);
  EXPECT_FALSE(mgr.GenerateTilesByLevel(false, 8, 8, true));
  mgr.SetTargetDataSet(nullptr);
  EXPECT_EQ(mgr.CountTilesByLevel(0, 5), 0.0);
}

TEST_F(SourceManager, ProcessDataSetSetsFaceDepths) {
  ds.SetCutLevel(8);
  ASSERT_TRUE(mgr.ProcessDataSet(false, false, 10));
  EXPECT_EQ(ds.GetFaceDepth(0), 3);
  EXPECT_EQ(ds.GetFaceDepth(2), 0);
  EXPECT_TRUE(ds.GetInternalDataSet()->GetFaceHasData(4));
  EXPECT_EQ(ds.GetMaxLevel(), 10);
}

TEST_F(SourceManager, FullProcessingMakesEachTileOnceFromTheFirstLevelWithTiles) {
  // Tile size 256: engine levels below 8 hold no tiles of their own. The
  // source's samples are as fine as grid level 1's, so level 9 is the last.
  ds.SetDataType(0);
  vozDataSource source(true);
  source.RegisterWith(&mgr);
  source.SetPixelSize(90.0 / 2 / 256, 90.0 / 2 / 256);
  const double expected = mgr.CountTilesByLevel(8, 9);
  ASSERT_TRUE(mgr.ProcessDataSet(true, false, -1));
  EXPECT_EQ(ds.GetMaxLevel(), 9);
  ASSERT_EQ(double(gen.tiles.size()), expected);
  std::set<std::array<int, 4>> distinct(gen.tiles.begin(), gen.tiles.end());
  EXPECT_EQ(distinct.size(), gen.tiles.size());
  for (const auto& t : gen.tiles) EXPECT_TRUE(t[1] == 8 || t[1] == 9) << t[1];

  // A cancel from the progress function answers false.
  gen.tiles.clear();
  gen.cancelAt = 1;
  EXPECT_FALSE(mgr.ProcessDataSet(true, false, -1));
  EXPECT_EQ(gen.tiles.size(), 1u);
}

TEST_F(SourceManager, OnDemandRunWritesTheRequestedTileFiles) {
  ds.SetDataType(3);
  ds.SetTileSize(0);
  ds.SetMaxLevel(6);
  mgr.SetTargetTile(13, 9);  // level 4, three below the processing tile (face 0, level 1, row 1, col 1)
  mgr.ProcessFeaturesInit(true, true, 1, 0, 0, false);
  const double line[] = {7, -106, 0, 10, -102, 5};  // latitude first
  std::vector<uint8_t> label(2048, 0);
  std::memcpy(label.data(), u"Road", 10);
  void* blocks[] = {label.data()};
  mgr.ProcessFeaturesAdd(2, line, nullptr, blocks, 4, 77, 1, 2, 3, 4);
  EXPECT_EQ(mgr.GetRunRecordCount(), 1);
  ASSERT_TRUE(mgr.ProcessFeaturesOnDemandEnd(0, 1, 1, 1, true));
  EXPECT_FALSE(mgr.GetTileOverflow());
  const std::u16string path = orbicon::TilePath(ds.GetDataPath(), 0, 4, 9, 13);
  DataLibrary codec;
  codec.SetDataSet(&ds);  // a feature data set: the codec looks for the feature magic
  void* data = nullptr;
  int size = 0;
  ASSERT_TRUE(codec.ReadTileFile(path.c_str(), &data, &size, 0, true));
  ASSERT_GT(size, 8);
  EXPECT_EQ(std::memcmp(data, "OVT1", 4), 0);
  uint32_t count;
  std::memcpy(&count, static_cast<uint8_t*>(data) + 4, 4);
  EXPECT_EQ(count, 1u);
  // The processing tile itself (face 0, level 1) was written too.
  EXPECT_TRUE(std::filesystem::exists(nimbrel::win::Utf16ToUtf8(orbicon::TilePath(ds.GetDataPath(), 0, 1, 1, 1))));
}

TEST_F(SourceManager, WholeLayerRunWritesTouchedTilesOnly) {
  ds.SetDataType(2);
  ds.SetTileSize(0);
  mgr.ProcessFeaturesInit(true, true, 2, 2, 1, true);
  const double point[] = {10, 20, 0};  // face 2, level 2: col 0 (x 20 of 0..90), row 2 (y 10 of -45..45)
  mgr.ProcessFeaturesAdd(1, point, nullptr, nullptr, 1, 1, 0, 0, 0, 1);
  ASSERT_TRUE(mgr.ProcessFeaturesEnd(1, 0));
  EXPECT_TRUE(std::filesystem::exists(folder.Path() / "T2/L02/R00000002/C00000000"));
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder.Path()))
    if (e.is_regular_file() && e.path().filename().string()[0] == 'C') ++files;
  EXPECT_EQ(files, 1);
}

struct MemoryWriter : DataWriter {
  std::vector<std::u16string> names;
  std::vector<uint8_t> last;
  bool Write(const char16_t* name, const void* buffer, int size) override {
    names.push_back(name);
    last.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    return true;
  }
};

TEST_F(SourceManager, TilesGoThroughTheDataWriterWhenOneIsSet) {
  // The deeper levels of the target go down to the maximum level, or to the
  // high level limit while there is none (a display's feature data set).
  struct Case {
    int maxLevel;
    int16_t highLimit;
    size_t writes;
  } cases[] = {{1, 31, 1}, {-1, 3, 3}, {-1, 31, 17} /* 16 grid levels deeper at most */};
  for (const Case& c : cases) {
    ds.SetDataType(3);
    ds.SetTileSize(0);
    ds.SetMaxLevel(c.maxLevel);
    ds.SetLevelLimits(0, c.highLimit);
    DataLibrary codec;
    MemoryWriter writer;
    codec.SetDataWriter(&writer);
    mgr.SetDataLibrary(&codec);
    mgr.SetTargetTile(0, 0);
    mgr.ProcessFeaturesInit(true, true, 1, 0, 0, false);
    mgr.ProcessFeaturesOnDemandEnd(1, 1, 0, 0, false);
    EXPECT_EQ(writer.names.size(), c.writes) << c.maxLevel << " " << c.highLimit;
    EXPECT_TRUE(writer.last.empty());  // an empty tile
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "T1"));
    mgr.SetDataLibrary(nullptr);
  }
}

TEST_F(SourceManager, TheRequestedTileCountsAtItsLevelsGrid) {
  // Tile size 256: engine levels 0 to 8 are all grid level 0 (one tile a
  // face). A run at level 0 for the tile at grid level 6 (row 31, column 23
  // of 64, engine level 14) writes that tile's file at level 14 and at no
  // level where its row and column do not exist.
  ds.SetDataType(2);
  mgr.SetTargetTile(23, 31);
  mgr.ProcessFeaturesInit(true, false, 0, 0, 0, false);
  const double point[] = {-1.0, 33.0, 0};  // latitude first: face 2, grid-6 row 31, column 23
  mgr.ProcessFeaturesAdd(1, point, nullptr, nullptr, 1, 5, 0, 0, 0, 1);
  ASSERT_TRUE(mgr.ProcessFeaturesOnDemandEnd(2, 0, 0, 0, true));
  EXPECT_TRUE(std::filesystem::exists(folder.Path() / "T2/L14/R0000001f/C00000017"));
  std::set<std::string> levels;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder.Path()))
    if (e.is_regular_file() && e.path().filename().string()[0] == 'C')
      levels.insert(e.path().parent_path().parent_path().filename().string());
  EXPECT_EQ(levels.count("L00"), 1u);  // the processing tile
  // Below level 13 (grid level 5, 32 rows) row 31 does not exist.
  for (int level = 1; level < 13; ++level) {
    char name[8];
    std::snprintf(name, sizeof name, "L%02d", level);
    EXPECT_EQ(levels.count(name), 0u) << name;
  }
}

TEST(DataSource, OwnerSizesAndRegistry) {
  vozDataSource* before = vozDataSource::First();
  {
    vozDataSource src(true);
    EXPECT_EQ(src.GetThreadId(), std::this_thread::get_id());
    src.SetSourceSize(100, 50, 3);
    int w, h, t;
    src.GetSourceSize(&w, &h, &t);
    EXPECT_EQ(w * 1000 + h * 10 + t, 100503);
    src.SetOrigin(1.5, 2.5);
    double y, x;
    src.GetOrigin(&y, &x);
    EXPECT_EQ(y, 1.5);
    EXPECT_EQ(x, 2.5);
    src.SetError(1, "failed");
    EXPECT_EQ(src.GetErrorCode(), 1);
    src.ClearError();
    EXPECT_EQ(src.GetErrorCode(), 0);
    if (!before) {
      EXPECT_EQ(vozDataSource::First(), &src);
    }
    // A manager walks only the sources registered with it.
    DataSourceManager mine, other;
    EXPECT_EQ(mine.FirstSource(), nullptr);
    src.RegisterWith(&mine);
    EXPECT_EQ(mine.FirstSource(), &src);
    EXPECT_EQ(other.FirstSource(), nullptr);
  }
  EXPECT_EQ(vozDataSource::First(), before);
}

}  // namespace
