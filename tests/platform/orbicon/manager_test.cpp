/*
 * Drives the tile manager and checks what it queues, loads, evicts and reports. In the fixture
 * tests RequestTile queues a tile, and LoadNextTile takes the most wanted one and calls
 * TestTileLoading, which notes its arguments in the probe behind g_probe and hands back the
 * probe's bytes. The fixture therefore sets the probe, the callback and a context before a test
 * asks for tiles. The other tests build their own objects and cover callbacks, locks, the call
 * log, cloaking, selection, scenes, views and the font's conflict grid.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "orbicon_test_util.h"
#include "platform/orbicon/Orbicon.h"

namespace {

// What the tile-loading callback saw, and what it answers.
struct LoaderProbe {
  vozManager* manager = nullptr;
  int calls = 0;
  void* context = nullptr;
  bool background = false;
  Tile* node = nullptr;
  int face = -1, level = -1, row = -1, col = -1;
  bool dataLockHeldByCaller = false;
  bool answer = true;
  // Usage is counted in megabytes, so each loaded tile of this size adds exactly 1.0. The callback
  // hands out a pointer to this buffer, and a test may replace the bytes between loads.
  std::vector<uint8_t> tile = std::vector<uint8_t>(1024 * 1024, 0x55);  // 1 MB tiles
  std::vector<int> order;
};
// The callback is a plain function whose context is the manager's display pointer, so it reaches
// the probe through this global. Tiles may be loaded through it only while a probe is set.
LoaderProbe* g_probe = nullptr;

bool TestTileLoading(bool background, void* context, vozDataSet*, Tile* node, void** data, int* size, int face,
                     int level, int row, int col, bool* refreshable, bool* hasData, bool* uniform, bool) {
  LoaderProbe& p = *g_probe;
  ++p.calls;
  p.context = context;
  p.background = background;
  p.node = node;
  p.face = face, p.level = level, p.row = row, p.col = col;
  p.order.push_back(row);
  // The data lock is held for this call: another thread cannot take it.
  p.dataLockHeldByCaller =
      !std::async(std::launch::async, [m = p.manager] {
         // A critical section lets its owner enter again, so a try from the calling thread would
         // succeed even with the lock held. The new thread gives the lock back if it does get it,
         // and get() waits for the answer.
         const bool got = TryEnterCriticalSection(m->GetDataLock());
         if (got) LeaveCriticalSection(m->GetDataLock());
         return got;
       }).get();
  *data = p.tile.data();
  *size = int(p.tile.size());
  *refreshable = true;
  *hasData = true;
  *uniform = false;
  return p.answer;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe;
    probe.manager = &manager;
    manager.SetTileLoadingCallback(TestTileLoading);
    // The manager loads nothing without a context, so the address of an int serves as one; the
    // tests only compare it.
    manager.SetSkyvane(&display);
  }
  void TearDown() override { g_probe = nullptr; }
  TempFolder folder;
  vozManager manager;
  vozDataSet set{&manager, folder.Utf16().c_str()};
  LoaderProbe probe;
  int display = 0;
};

TEST_F(Fetch, CallsTheTileLoadingCallbackWithTheTileUnderTheDataLock) {
  Tile* requested = manager.RequestTile(&set, 3, 11, 5, 6, 1.0);
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(manager.CountTiles(0), 1);
  Tile* got = manager.LoadNextTile(WKSPointZ{0, 0, 0});
  ASSERT_EQ(got, requested);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.context, &display);
  EXPECT_TRUE(probe.background);
  EXPECT_EQ(probe.node, requested);
  EXPECT_EQ(probe.face, 3);
  EXPECT_EQ(probe.level, 11);
  EXPECT_EQ(probe.row, 5);
  EXPECT_EQ(probe.col, 6);
  EXPECT_TRUE(probe.dataLockHeldByCaller);
  EXPECT_EQ(got->GetData().size(), probe.tile.size());
  EXPECT_TRUE(got->IsLoaded());
  EXPECT_TRUE(got->IsCurrent());
  EXPECT_EQ(manager.CountTiles(0), 0);
  EXPECT_EQ(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);  // nothing queued
  int l, r, c;
  EXPECT_TRUE(set.FindMQTNode(3, 11, 5, 6, &l, &r, &c, true));
  EXPECT_NEAR(manager.GetMemory()->GetMemoryUsage(0), 1.0, 1e-9);
}

TEST_F(Fetch, MostWantedFirst) {
  manager.RequestTile(&set, 0, 8, 1, 0, 1.0);
  manager.RequestTile(&set, 0, 8, 2, 0, 5.0);
  manager.RequestTile(&set, 0, 8, 3, 0, 3.0);
  // The second request for row 1 raises its priority from 1.0 to 9.0 and adds no second entry, so
  // the loads come out as row 1 at 9.0, row 2 at 5.0 and row 3 at 3.0.
  manager.RequestTile(&set, 0, 8, 1, 0, 9.0);  // asked again, more wanted
  while (manager.LoadNextTile(WKSPointZ{0, 0, 0})) {
  }
  EXPECT_EQ(probe.order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Fetch, NothingIsFetchedWithoutContextWhilePausedOrAfterClearing) {
  // This request stays queued while each condition is switched on and off in turn, so a null
  // answer comes from that condition and not from an empty queue.
  manager.RequestTile(&set, 0, 8, 1, 0, 1.0);
  manager.SetSkyvane(nullptr);
  EXPECT_EQ(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  manager.SetSkyvane(&display);
  manager.SetFetchPause(true);
  EXPECT_EQ(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  manager.SetFetchPause(false);
  manager.SetIsFetchingSuspendedWhenNavigating(true);
  manager.SetIsNavigating(true);
  EXPECT_EQ(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  manager.SetIsNavigating(false);
  manager.ClearFetchQueue();
  EXPECT_EQ(manager.CountTiles(-1), 0);
  EXPECT_EQ(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(Fetch, PurgeKeepsTheBudgetLeastRecentlyUsedFirst) {
  manager.GetMemory()->SetMemory(0, 3.5f);  // room for three 1 MB tiles
  for (int row = 0; row < 3; ++row) {
    manager.RequestTile(&set, 0, 8, row, 0, 1.0);
    ASSERT_NE(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  }
  // Asking for a loaded tile counts as using it. The order of use becomes 1, 2, 0, so when row 3
  // would bring usage to 4.0, above 3.5, row 1 goes and usage stays at 3.0.
  manager.RequestTile(&set, 0, 8, 0, 0, 1.0);  // row 0 is used again
  manager.RequestTile(&set, 0, 8, 3, 0, 1.0);
  ASSERT_NE(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  EXPECT_EQ(manager.CountLoadedTiles(), 3);
  EXPECT_LE(manager.GetMemory()->GetMemoryUsage(0), 3.5);
  EXPECT_NE(manager.FindTile(&set, 0, 8, 0, 0), nullptr);
  EXPECT_EQ(manager.FindTile(&set, 0, 8, 1, 0), nullptr);  // least recently used
  EXPECT_NE(manager.FindTile(&set, 0, 8, 2, 0), nullptr);
  EXPECT_NE(manager.FindTile(&set, 0, 8, 3, 0), nullptr);
  manager.RetireDataSet(&set, false);
  EXPECT_EQ(manager.CountLoadedTiles(), 0);
  EXPECT_EQ(manager.GetMemory()->GetMemoryUsage(0), 0.0);
}

TEST_F(Fetch, ARefreshMakesLoadedTilesOutOfDate) {
  manager.RequestTile(&set, 0, 8, 0, 0, 1.0);
  Tile* t = manager.LoadNextTile(WKSPointZ{0, 0, 0});
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->IsCurrent());
  manager.RefreshDataSet(&set, true);
  EXPECT_FALSE(t->IsCurrent());
  EXPECT_EQ(manager.RequestTile(&set, 0, 8, 0, 0, 1.0), t);
  EXPECT_EQ(manager.CountTiles(0), 1);  // queued again
}

TEST(Manager, CallbacksAreKeptAsRegistered) {
  vozManager m;
  auto cb = m.GetCallbacks();
  EXPECT_EQ(cb.tileLoading, nullptr);
  m.SetTileLoadingCallback(TestTileLoading);
  m.SetOutOfMemoryCallback([](int) {});
  // Despite the Get in its name this call registers the callback, as the check of helperTextures
  // below shows.
  m.GetHelperTexturesCallback([](uint32_t* a, uint32_t* b) { *a = *b = 1; });
  int ctx = 0;
  m.SetSkyvane(&ctx);
  cb = m.GetCallbacks();
  EXPECT_EQ(cb.tileLoading, &TestTileLoading);
  EXPECT_NE(cb.outOfMemory, nullptr);
  EXPECT_NE(cb.helperTextures, nullptr);
  EXPECT_EQ(m.GetSkyvane(), &ctx);
  m.SetSkyvane(nullptr);
  EXPECT_EQ(m.GetSkyvane(), nullptr);
}

TEST(Manager, MemoryCallsAreLoggedInOrder) {
  vozManager m;
  m.GetCallLog()->Enable(true);
  vozMemory* mem = m.GetMemory();
  mem->SetMaxTextureUsage(100, 50);
  mem->SetMemory(0, 100);
  mem->SetMemory(1, 20);
  // The flag picks the counter: false adds to raster, 2.5 - 1.0 = 1.5, and true adds to vector,
  // 4.0.
  mem->UpdateTextureUsage(2.5, false);
  mem->UpdateTextureUsage(-1.0, false);
  mem->UpdateTextureUsage(4.0, true);
  double raster = 0, vector = 0;
  mem->GetCurrentTextureUsage(&raster, &vector);
  EXPECT_DOUBLE_EQ(raster, 1.5);
  EXPECT_DOUBLE_EQ(vector, 4.0);
  EXPECT_EQ(mem->GetMemory(1), 20.0f);
  const std::vector<std::string> want = {"SetMaxTextureUsage(100,50)", "SetMemory(0,100)", "SetMemory(1,20)",
                                         "UpdateTextureUsage(2.5,0)",  "UpdateTextureUsage(-1,0)",
                                         "UpdateTextureUsage(4,1)",    "GetCurrentTextureUsage"};
  EXPECT_EQ(m.GetCallLog()->Entries(), want);
}

TEST(Manager, RenderLockIsReentrantAndLendable) {
  vozManager m;
  m.EnterRenderLock();
  m.EnterRenderLock();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return bool(TryEnterCriticalSection(m.GetRenderLock())); }).get());
  m.LeaveRenderLock();
  m.LeaveRenderLock();
  // A worker holding the lent lock.
  std::async(std::launch::async, [lock = m.GetRenderLock()] {
    // This blocks until the lock is free, and get() waits for the worker, so a lock left held
    // above would hang the test rather than fail it.
    EnterCriticalSection(lock);
    LeaveCriticalSection(lock);
  }).get();
}

TEST(Manager, CloakingAnswersTheStateAfterTheCall) {
  TempFolder folder;
  vozManager m;
  vozDataSet ds(&m, folder.Utf16().c_str());
  WKSEnvelope e{1, 2, 3, 4};
  EXPECT_TRUE(m.CloakFeature(&ds, 7, &e));
  EXPECT_TRUE(m.CloakFeature(&ds, 7));  // already cloaked: still true
  WKSEnvelope f{-1, 0, 2, 5};
  EXPECT_TRUE(m.CloakFeature(&ds, 8, &f));
  WKSEnvelope u;
  m.QueryCloakedExtent(&ds, &u);
  // The extent is the union of the cloaked features' boxes, written as XMin, YMin, XMax, YMax: 1,
  // 2, 3, 4 with -1, 0, 2, 5 gives -1, 0, 3, 5.
  EXPECT_EQ(u.XMin, -1);
  EXPECT_EQ(u.YMax, 5);
  EXPECT_TRUE(m.UncloakFeature(&ds, 7));
  EXPECT_FALSE(m.IsFeatureCloaked(&ds, 7));
  m.ClearCloakBit(&ds);
  m.QueryCloakedExtent(&ds, &u);
  EXPECT_TRUE(u.IsEmpty());
}

// A feature tile's payload of vertex runs (feature id, lat/lon pairs).
std::vector<uint8_t> FeaturePayload(const std::vector<std::pair<int32_t, std::vector<double>>>& runs) {
  std::vector<uint8_t> p = {'O', 'V', 'T', '1'};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
  };
  auto putF64 = [&](double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(u >> (8 * i)));
  };
  put32(uint32_t(runs.size()));
  for (const auto& [id, latLon] : runs) {
    // Each run has a 32 byte head: four bytes of kind, geometry and symbol, then the id, the
    // vertex count and five zero words. Each vertex follows as three doubles, 24 bytes, so a run
    // of two vertices takes 80 bytes.
    p.insert(p.end(), {1, 3, 0, 0});
    put32(uint32_t(id));
    put32(uint32_t(latLon.size() / 2));
    for (int i = 0; i < 5; ++i) put32(0);
    for (size_t i = 0; i + 1 < latLon.size(); i += 2) {
      putF64(latLon[i]);
      putF64(latLon[i + 1]);
      putF64(0);
    }
  }
  return p;
}

TEST_F(Fetch, ACloakWithoutExtentTakesTheFeaturesExtentFromItsLoadedTiles) {
  // Feature 7 has runs in two tiles, feature 8 in one; feature 9 in none.
  probe.tile = FeaturePayload({{7, {10, 20, 12, 25}}, {8, {-40, -50, -41, -49}}});
  manager.RequestTile(&set, 0, 8, 1, 0, 1.0);
  ASSERT_NE(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  probe.tile = FeaturePayload({{7, {11, 30, 5, 22}}});
  manager.RequestTile(&set, 0, 8, 2, 0, 1.0);
  ASSERT_NE(manager.LoadNextTile(WKSPointZ{0, 0, 0}), nullptr);
  vozDataSet other(&manager, folder.Utf16().c_str());  // holds no tiles

  EXPECT_TRUE(manager.CloakFeature(&set, 7));
  WKSEnvelope u;
  manager.QueryCloakedExtent(&set, &u);
  // X is longitude, the second number of each pair. The first tile gives 20 to 25 by 10 to 12 and
  // the second 22 to 30 by 5 to 11, together 20 to 30 by 5 to 12.
  EXPECT_EQ(u.XMin, 20);
  EXPECT_EQ(u.XMax, 30);
  EXPECT_EQ(u.YMin, 5);
  EXPECT_EQ(u.YMax, 12);

  EXPECT_TRUE(manager.CloakFeature(&set, 9));  // cloaked, no extent to add
  manager.QueryCloakedExtent(&set, &u);
  EXPECT_EQ(u.XMin, 20);
  EXPECT_EQ(u.YMin, 5);

  EXPECT_TRUE(manager.CloakFeature(&set, 8));
  manager.QueryCloakedExtent(&set, &u);
  EXPECT_EQ(u.XMin, -50);
  EXPECT_EQ(u.YMin, -41);
  EXPECT_EQ(u.XMax, 30);

  EXPECT_TRUE(manager.CloakFeature(&other, 7));  // another data set's tiles do not count
  manager.QueryCloakedExtent(&other, &u);
  EXPECT_TRUE(u.IsEmpty());

  // An extent the caller gives is used as given.
  manager.ClearCloakBit(&set);
  WKSEnvelope given{1, 2, 3, 4};
  EXPECT_TRUE(manager.CloakFeature(&set, 7, &given));
  manager.QueryCloakedExtent(&set, &u);
  EXPECT_EQ(u.XMin, 1);
  EXPECT_EQ(u.XMax, 3);
}

TEST(Manager, ExistingTextureIdsWalkTheSymbolTreesOfTheDataSet) {
  TempFolder folder;
  vozManager m;
  int display = 0;
  m.SetSkyvane(&display);
  vozDataSet ds(&m, folder.Utf16().c_str());
  static std::vector<std::pair<void*, void*>> calls;
  calls.clear();
  m.QueryExistingTextureIDs(&ds);  // no callback: nothing
  m.SetGetTextureIDsCallback([](void* context, void* tree) { calls.emplace_back(context, tree); });
  int treeA = 0, treeB = 0;
  gmxiDataSet* g = ds.GetInternalDataSet();
  g->SetSymbolCount(4);
  // Of the four symbols only 1 and 3 get a tree; 0 and 2 are passed over, which leaves two calls
  // in index order.
  g->Symbols()[1].tree = &treeA;
  g->Symbols()[3].tree = &treeB;
  m.QueryExistingTextureIDs(&ds);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(static_cast<void*>(&display), static_cast<void*>(&treeA)));
  EXPECT_EQ(calls[1], std::make_pair(static_cast<void*>(&display), static_cast<void*>(&treeB)));
  m.QueryExistingTextureIDs(nullptr);
  EXPECT_EQ(calls.size(), 2u);
  // treeA and treeB were declared after ds and are destroyed before it, so the slots pointing at
  // them are dropped while they still exist.
  g->SetSymbolCount(0);
}

TEST(Manager, SelectionAndScenes) {
  TempFolder folder;
  vozManager m;
  vozDataSet ds(&m, folder.Utf16().c_str());
  m.SelectOID(&ds, 12);
  EXPECT_TRUE(m.IsOIDSelected(&ds, 12));
  // A negative id takes the matching positive id out of the selection.
  m.SelectOID(&ds, -12);
  EXPECT_FALSE(m.IsOIDSelected(&ds, 12));
  gmxvScene a(&m), b(&m);
  EXPECT_EQ(m.FirstScene(), &a);
  // FirstScene starts the walk and each GetScene steps on, here in order of construction, until
  // null marks the end.
  EXPECT_EQ(m.GetScene(), &b);
  EXPECT_EQ(m.GetScene(), nullptr);
  EXPECT_TRUE(m.ToggleCustomMode(0));
  EXPECT_FALSE(m.ToggleCustomMode(0));
}

TEST(Scene, SettingsAndViews) {
  vozManager m;
  gmxvScene scene(&m);
  vozGlobe globe(&m);
  gmxvGlobeView view(&globe, &scene);
  // This matrix scales by 2 and then shifts by 1, 2, 3. Its inverse takes the point 3, 6, 9 to (3
  // - 1) / 2 = 1, (6 - 2) / 2 = 2 and (9 - 3) / 2 = 3.
  double id[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
  view.SetMatrix(id);
  double inv[16];
  view.GetInvMatrix(inv);
  WKSPointZ p{3, 6, 9}, q;
  vozMath::TransformVertex(inv, p, q);
  EXPECT_DOUBLE_EQ(q.X, 1.0);
  EXPECT_DOUBLE_EQ(q.Z, 3.0);
  scene.SetGlobeViewOrder(&view, 0);
  EXPECT_EQ(scene.GetGlobeViewOrder(&view), 0);
  view.SetLodBias(1, 2.5f);
  EXPECT_EQ(view.GetLodBias(1), 2.5f);
  view.SetDataFlag(6, true);
  EXPECT_TRUE(view.GetDataFlag(6));
  EXPECT_FALSE(view.GetDataFlag(7));
  DrapedVertex v{};
  // Set beforehand to show that a failed search clears it.
  v.found = true;
  EXPECT_FALSE(view.FindSurfacePointExt(&v, true));
  EXPECT_FALSE(v.found);
  EXPECT_FALSE(scene.Draw());
}

TEST(Fonts, ConflictGridRefusesOverlaps) {
  gmxfManager fonts;
  fonts.SetFont(nullptr, 0, 0, u"DejaVu Sans", 48.0, 0x10, true);
  vozBitmapFont* f = fonts.CurrentFont();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->AddRectangleToGrid(RECT{0, 0, 10, 10}));
  EXPECT_FALSE(f->AddRectangleToGrid(RECT{5, 5, 15, 15}));
  // This box would overlap the refused 5, 5, 15, 15, so its acceptance also shows that a refused
  // box leaves no mark in the grid.
  EXPECT_TRUE(f->AddRectangleToGrid(RECT{10, 0, 20, 10}));  // touching is no overlap
  f->ResetGrid();
  EXPECT_TRUE(f->AddRectangleToGrid(RECT{5, 5, 15, 15}));
  double r[4];
  f->GetStringRect(u"abc", r);
  EXPECT_GT(r[2], r[0]);
  fonts.SetFont(nullptr, 0, 0, u"DejaVu Sans", 48.0, 0, false);
  EXPECT_EQ(fonts.CurrentFont(), f);
}

}  // namespace
