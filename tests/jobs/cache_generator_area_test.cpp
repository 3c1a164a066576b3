// The cube tiling, the area walk with its resume position and budget, and
// the deletion of an area's tiles.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "jobs/CacheGenerator.h"
#include "jobs/CubeTiling.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CatalogSetting.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/SpatialReference.h"
#include "tests/layers/StubLayer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Registration.h"

namespace fs = std::filesystem;
using nimbrel::jobs::CubeRect;
using nimbrel::om::Ref;

namespace {

const CubeRect kWorld{-180, 180, -135, 135};

TEST(CubeTiling, RangesCountsAndPaths) {
  EXPECT_EQ(nimbrel::jobs::CountAreaTiles(kWorld, 0, 0), 6);
  EXPECT_EQ(nimbrel::jobs::CountAreaTiles(kWorld, 0, 2), 126);
  EXPECT_EQ(nimbrel::jobs::CountAreaTiles(kWorld, 0, 3), 510);
  struct Case {
    int face, level;
    CubeRect rect;
    int64_t firstRow, lastRow, firstColumn, lastColumn;
  };
  const Case cases[] = {
      {2, 2, {10, 20, -40, -30}, 0, 1, 0, 1},          // floor and ceil on both edges
      {2, 2, {22.5, 45, -22.5, 0}, 1, 2, 1, 2},        // edges on tile borders
      {0, 1, {-500, 500, -500, 500}, 0, 1, 0, 1},      // clamped to the face
      {3, 0, {90, 90, -45, -45}, 0, 0, 0, 0},          // a corner point
  };
  for (const Case& c : cases) {
    const auto r = nimbrel::jobs::FaceTileRange(c.face, c.level, c.rect);
    EXPECT_EQ(std::make_tuple(r.firstRow, r.lastRow, r.firstColumn, r.lastColumn),
              std::make_tuple(c.firstRow, c.lastRow, c.firstColumn, c.lastColumn))
        << c.face << "/" << c.level;
  }
  // Touching counts as overlapping; faces outside 0-5 never overlap.
  const CubeRect edge{0, 0, 0, 10};  // the border of faces 1 and 2
  std::vector<int> faces;
  for (int f = -1; f <= 6; ++f)
    if (nimbrel::jobs::FaceOverlaps(f, edge)) faces.push_back(f);
  EXPECT_EQ(faces, (std::vector<int>{1, 2}));
  EXPECT_EQ(nimbrel::jobs::TilePath("/c/", 3, 10, 0x1f, 2), "/c/T3/L10/R0000001f/C00000002");
  EXPECT_TRUE(nimbrel::jobs::FaceTileRange(0, 32, kWorld).Empty());
}

// A generator whose tile writer records the tiles and writes a file; tiles
// may be made to answer E_PENDING or a code.
class WalkGenerator : public CacheGenerator {
 public:
  std::vector<std::tuple<int, int, int, int>> written;
  std::set<std::tuple<int, int, int>> pending;  // face, row, column
  HRESULT answer = S_OK;
  std::vector<bool> levelLockSeen;  // whether "lock_<tile level>" existed at each write
  HRESULT WriteTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY**) override {
    if (pending.count({face, row, column}) != 0) return E_PENDING;
    if (FAILED(answer) || answer == S_FALSE) return answer;
    written.emplace_back(face, level, row, column);
    levelLockSeen.push_back(fs::exists(Layout().path + "/lock_" + std::to_string(level - Layout().tileLogSize)));
    const std::string path = nimbrel::jobs::TilePath(Layout().path, face, level, row, column);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << face << level << row << column;
    return S_OK;
  }
};

struct Walk {
  WalkGenerator* g = new WalkGenerator();
  ~Walk() { g->GetNonDelegatingUnknown()->Release(); }
};

class AreaWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "jobs_area" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .string();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void Prepare(WalkGenerator* g, const std::string& sub) {
    g->Layout().path = folder_ + "/" + sub;
    g->Layout().dataType = 0;
    g->Layout().tileLogSize = 9;
  }
  std::string folder_;
};

TEST_F(AreaWalkTest, BudgetResumeAndOneCallGiveTheSameTiles) {
  // One call over face 2 at level 2 (16 tiles).
  Walk whole;
  Prepare(whole.g, "whole");
  ASSERT_EQ(whole.g->GenerateLevel(2, 2, kWorld, nullptr), S_OK);
  ASSERT_EQ(whole.g->written.size(), 16u);
  EXPECT_EQ(std::get<1>(whole.g->written[0]), 11);  // file level = 2 + 9

  // A budget of 5 writes 6 tiles and stops on the sixth.
  Walk sliced;
  Prepare(sliced.g, "sliced");
  ASSERT_EQ(sliced.g->put_TilesPerCall(5), S_OK);
  EXPECT_EQ(sliced.g->GenerateLevel(2, 2, kWorld, nullptr), S_FALSE);
  LONG done = 0, face = 0, level = 0, row = 0, column = 0;
  sliced.g->get_TilesDone(&done);
  EXPECT_EQ(done, 6);
  sliced.g->get_ResumePosition(&face, &level, &row, &column);
  EXPECT_EQ(row * 4 + column, 5);  // on the sixth tile

  // A fresh object handed the position goes on; the sixth is passed over.
  Walk next;
  Prepare(next.g, "sliced");
  next.g->put_ResumePosition(face, level, row, column);
  int calls = 0;
  HRESULT hr = S_FALSE;
  next.g->put_TilesPerCall(5);
  while (hr == S_FALSE && calls < 10) {
    // Each call counts from 0 again, as the area generation resets it.
    next.g->put_ResumePosition(face, level, row, column);
    hr = next.g->GenerateLevel(2, 2, kWorld, nullptr);
    next.g->get_ResumePosition(&face, &level, &row, &column);
    ++calls;
  }
  EXPECT_EQ(hr, S_OK);
  std::vector<std::tuple<int, int, int, int>> all = sliced.g->written;
  all.insert(all.end(), next.g->written.begin(), next.g->written.end());
  EXPECT_EQ(all, whole.g->written);  // each tile once, in the same order
  EXPECT_EQ(row, 0);
  EXPECT_EQ(column, 0);
}

TEST_F(AreaWalkTest, PendingExistingFailuresAndCancellation) {
  {
    // Another generator's tile is passed over uncounted, as is an existing file.
    Walk w;
    Prepare(w.g, "a");
    w.g->pending.insert({2, 0, 1});
    const std::string existing = nimbrel::jobs::TilePath(w.g->Layout().path, 2, 10, 1, 1);
    fs::create_directories(fs::path(existing).parent_path());
    std::ofstream(existing) << "x";
    EXPECT_EQ(w.g->GenerateLevel(2, 1, kWorld, nullptr), S_OK);
    EXPECT_EQ(w.g->written, (std::vector<std::tuple<int, int, int, int>>{{2, 10, 0, 0}, {2, 10, 1, 0}}));
    LONG done = 0;
    w.g->get_TilesDone(&done);
    EXPECT_EQ(done, 2);
  }
  struct Case {
    HRESULT answer;
    HRESULT expected;
  };
  for (const Case& c : {Case{E_ACCESSDENIED, E_ACCESSDENIED}, Case{S_FALSE, S_FALSE}}) {
    Walk w;
    Prepare(w.g, "b");
    w.g->answer = c.answer;
    EXPECT_EQ(w.g->GenerateLevel(2, 1, kWorld, nullptr), c.expected);
    LONG face, level, row = -1, column = -1;
    w.g->get_ResumePosition(&face, &level, &row, &column);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 0);  // stays on the tile
  }
  {
    // Cancellation stops after the tile; a negative row starts at the first.
    Walk w;
    Prepare(w.g, "c");
    Ref<ITrackCancel> cancel;
    nimbrel::om::CreateCancelTracker(cancel.put());
    cancel->put_StopAfter(2);
    w.g->put_ResumePosition(0, 32, -3, -1);
    EXPECT_EQ(w.g->GenerateLevel(2, 1, kWorld, cancel.get()), S_FALSE);
    EXPECT_EQ(w.g->written, (std::vector<std::tuple<int, int, int, int>>{{2, 10, 0, 0}, {2, 10, 0, 1}}));
  }
}

TEST_F(AreaWalkTest, DeleteTilesByModeUnderTheLock) {
  Walk w;
  Prepare(w.g, "d");
  const std::string cache = w.g->Layout().path;
  auto make = [&](int face, int row, int column, const char* text) {
    const std::string path = nimbrel::jobs::TilePath(cache, face, 10, row, column);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  };
  const std::string full = make(2, 0, 0, "data");
  const std::string empty = make(2, 0, 1, "");
  const std::string elsewhere = make(0, 0, 0, "");  // outside the rectangle
  const CubeRect face2{0, 90, -45, 45};
  EXPECT_EQ(w.g->DeleteTiles(cache, 1, 1, face2, 0, nullptr), S_OK);
  EXPECT_TRUE(fs::exists(full));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(cache + "/lock"));
  EXPECT_EQ(w.g->DeleteTiles(cache, 1, 1, face2, 1, nullptr), S_OK);
  EXPECT_FALSE(fs::exists(full));
  EXPECT_TRUE(fs::exists(elsewhere));

  // Cancelled: 1, and the lock is gone.
  make(2, 1, 1, "data");
  Ref<ITrackCancel> cancel;
  nimbrel::om::CreateCancelTracker(cancel.put());
  cancel->put_StopAfter(1);
  EXPECT_EQ(w.g->DeleteTiles(cache, 1, 1, face2, 1, cancel.get()), S_FALSE);
  EXPECT_FALSE(fs::exists(cache + "/lock"));

  // A lock that cannot be opened: nothing is deleted.
  fs::create_directories(cache + "/lock");
  const std::string kept = make(2, 1, 0, "data");
  EXPECT_EQ(w.g->DeleteTiles(cache, 1, 1, face2, 1, nullptr), E_FAIL);
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(AreaWalkTest, WholeAreaInSlicesAndAtOnce) {
  Walk once;
  Prepare(once.g, "once");
  once.g->AddAreaPiece(kWorld);
  once.g->AddAreaPiece(kWorld);  // held once
  EXPECT_EQ(once.g->AreaPieces().size(), 1u);
  ASSERT_EQ(once.g->WalkArea(0, 2, 0, nullptr), S_OK);
  ASSERT_EQ(once.g->written.size(), 126u);
  std::vector<int> faces;
  for (size_t i = 0; i < 6; ++i) faces.push_back(std::get<0>(once.g->written[i]));
  EXPECT_EQ(faces, (std::vector<int>{4, 5, 1, 2, 0, 3}));
  LONG face, level, row, column;
  once.g->get_ResumePosition(&face, &level, &row, &column);
  EXPECT_EQ(std::vector<LONG>({face, level, row, column}), std::vector<LONG>({6, 32, 0, 0}));

  // Calls of 7 tiles until face 6, level 32: the same tiles in the same order.
  Walk sliced;
  Prepare(sliced.g, "sliced");
  sliced.g->AddAreaPiece(kWorld);
  sliced.g->put_TilesPerCall(7);
  HRESULT hr = S_FALSE;
  int calls = 0;
  while (hr == S_FALSE && calls < 100) {
    hr = sliced.g->WalkArea(0, 2, 0, nullptr);
    ++calls;
  }
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(calls, 16);  // 126 tiles, 8 a call, the eighth passed over next time
  EXPECT_EQ(sliced.g->written, once.g->written);
  sliced.g->get_ResumePosition(&face, &level, &row, &column);
  EXPECT_EQ(std::vector<LONG>({face, level}), std::vector<LONG>({6, 32}));

  // A finished position starts afresh: empty files are deleted and rewritten,
  // whole ones kept.
  const std::string empty = nimbrel::jobs::TilePath(sliced.g->Layout().path, 2, 9, 0, 0);
  std::ofstream(empty, std::ios::trunc).flush();
  sliced.g->written.clear();
  EXPECT_EQ(sliced.g->WalkArea(0, 2, 0, nullptr), S_OK);
  EXPECT_EQ(sliced.g->written, (std::vector<std::tuple<int, int, int, int>>{{2, 9, 0, 0}}));
}

TEST_F(AreaWalkTest, LevelsClampedToTheDataSet) {
  // Cut level 10 and maximum level 11 with tiles of 2^9: only tile levels
  // 1 and 2 hold tiles, whatever the job asks for.
  Walk w;
  Prepare(w.g, "clamped");
  w.g->Layout().cutLevel = 10;
  w.g->Layout().maxLevel = 11;
  w.g->AddAreaPiece(kWorld);
  ASSERT_EQ(w.g->WalkArea(0, 5, 0, nullptr), S_OK);
  std::set<int> levels;
  for (const auto& t : w.g->written) levels.insert(std::get<1>(t));
  EXPECT_EQ(levels, (std::set<int>{10, 11}));
  EXPECT_EQ(w.g->written.size(), 24u + 96u);
}

// A layer that is a raster catalog and nothing else.
class CatalogLayer final : public layers_test::StubLayer {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != ILayer::kIID && riid != IID_RasterCatalogLayer) return E_NOINTERFACE;
    *ppv = static_cast<ILayer*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Name(BSTR) override { return E_NOTIMPL; }

 private:
  ~CatalogLayer() = default;
  std::atomic<ULONG> refs_{1};
};

// The catalog setting's value at each tile written.
class SettingWalkGenerator : public WalkGenerator {
 public:
  std::vector<LONG> seen;
  HRESULT WriteTile(LONG face, LONG level, LONG row, LONG column, SAFEARRAY** data) override {
    Ref<ICatalogSetting> setting;
    PlinCreateInstance(CLSID_CatalogSetting, nullptr, CLSCTX_INPROC_SERVER, ICatalogSetting::kIID,
                       setting.put_void());
    LONG value = -1;
    if (setting) setting->get_Value(&value);
    seen.push_back(value);
    return answer == S_OK ? WalkGenerator::WriteTile(face, level, row, column, data) : answer;
  }
};

TEST_F(AreaWalkTest, ARasterCatalogIsWalkedWithTheCatalogSettingAtOne) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<ICatalogSetting> setting;
  ASSERT_EQ(PlinCreateInstance(CLSID_CatalogSetting, nullptr, CLSCTX_INPROC_SERVER, ICatalogSetting::kIID,
                               setting.put_void()),
            S_OK);
  struct Case {
    bool catalog;
    HRESULT answer;  // of every tile write
    LONG during;
  } cases[] = {{true, S_OK, 1}, {true, E_FAIL, 1}, {false, S_OK, 7}};
  int i = 0;
  for (const Case& c : cases) {
    setting->put_Value(7);
    auto* g = new SettingWalkGenerator();
    Ref<IUnknown> hold(g->GetNonDelegatingUnknown(), false);
    if (c.catalog) {
      Ref<ILayer> layer(new CatalogLayer(), false);
      g->putref_Layer(layer.get());
    }
    Prepare(g, "catalog" + std::to_string(i++));
    g->answer = c.answer;
    g->AddAreaPiece(CubeRect{0, 10, 0, 10});
    EXPECT_EQ(g->WalkArea(0, 0, 0, nullptr), c.answer);
    ASSERT_FALSE(g->seen.empty());
    for (LONG v : g->seen) EXPECT_EQ(v, c.during);
    LONG after = 0;
    setting->get_Value(&after);
    EXPECT_EQ(after, 7);  // put back, also after a failure
  }
}

TEST_F(AreaWalkTest, ElevationLevelsFromTheTopDownUnderLevelLocks) {
  Walk w;
  Prepare(w.g, "elevation");
  w.g->Layout().dataType = 1;
  w.g->Layout().tileLogSize = 8;
  w.g->AddAreaPiece(CubeRect{0, 90, -45, 45});  // face 2 (and the edges of 1 and 3)
  // A folder in the place of one level's lock does not stop or hang the job.
  fs::create_directories(w.g->Layout().path + "/lock_4");
  ASSERT_EQ(w.g->WalkArea(3, 5, 0, nullptr), S_OK);
  std::vector<int> levels;
  for (const auto& t : w.g->written)
    if (levels.empty() || levels.back() != std::get<1>(t)) levels.push_back(std::get<1>(t));
  EXPECT_EQ(levels, (std::vector<int>{13, 12, 11}));
  for (bool seen : w.g->levelLockSeen) EXPECT_TRUE(seen);
  EXPECT_FALSE(fs::exists(w.g->Layout().path + "/lock_5"));
  EXPECT_FALSE(fs::exists(w.g->Layout().path + "/lock_3"));
  EXPECT_EQ(w.g->TopElevationLevel(), 13);
}

}  // namespace

namespace {

TEST_F(AreaWalkTest, DeleteCacheFolderOnlyACacheFolder) {
  const std::string cache = folder_ + "/cache";
  fs::create_directories(cache + "/T0/L09");
  std::ofstream(cache + "/voz.xml") << "<x/>";
  const std::string plain = folder_ + "/plain";
  fs::create_directories(plain);
  std::ofstream(plain + "/keep") << "k";
  fs::create_directory_symlink(cache, folder_ + "/link");
  // A link inside the cache is removed, what it names is kept.
  fs::create_directory_symlink(plain, cache + "/inner");

  struct Case {
    std::string path;
    HRESULT expected;
  };
  const Case refused[] = {
      {"", E_INVALIDARG},
      {plain, E_INVALIDARG},                            // no voz.xml
      {folder_ + "/link", E_INVALIDARG},                // through a link
      {folder_ + "/link/", E_INVALIDARG},
      {plain + "/../cache", E_INVALIDARG},              // a ".." component
      {folder_ + "/missing", E_INVALIDARG},
      {cache + "/voz.xml", E_INVALIDARG},               // not a folder
  };
  for (const Case& c : refused) EXPECT_EQ(CacheGenerator::DeleteCacheFolder(c.path), c.expected) << c.path;
  EXPECT_TRUE(fs::exists(cache + "/voz.xml"));
  EXPECT_EQ(CacheGenerator::DeleteCacheFolder(cache + "/"), S_OK);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(plain + "/keep"));
}

}  // namespace
