/*
 * Tests the heartbeat timer and the callbacks around it without real time and without a running GL
 * thread. Displays are opaque pointers to a fake whose counters are raised through a table of
 * callbacks, so a test reads off which calls were made. The heartbeat fixture switches to a manual
 * clock, and each step moves the clock on and pumps the queue so that the timer procedure runs on
 * the test thread. The callback fixture supplies only a wake event and client callbacks, and looks
 * at that event to see whether fetching would have been started.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "datasources/TileLoader.h"
#include "display/GLThread.h"
#include "display/Heartbeat.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Sync.h"

namespace {

struct FakeDisplay {
  int redrawPending = 0;
  bool visible = true;
  int madeVisible = 0;
  int canRedrawCalls = 0;
  LONG remaining = -99;
  int allTilesLoaded = 0;
  bool hasRecord = true;
  std::set<LONG> selected;
};

HeartbeatDisplayOps FakeOps() {
  HeartbeatDisplayOps ops;
  ops.SetRedrawPending = [](void* d) { ++static_cast<FakeDisplay*>(d)->redrawPending; };
  ops.IsVisible = [](void* d) { return static_cast<FakeDisplay*>(d)->visible; };
  ops.MakeVisible = [](void* d) {
    ++static_cast<FakeDisplay*>(d)->madeVisible;
    static_cast<FakeDisplay*>(d)->visible = true;
  };
  ops.CanRedraw = [](void* d) { ++static_cast<FakeDisplay*>(d)->canRedrawCalls; };
  ops.SetRemainingCount = [](void* d, LONG n) { static_cast<FakeDisplay*>(d)->remaining = n; };
  ops.NotifyViewersAllTilesLoaded = [](void* d) { ++static_cast<FakeDisplay*>(d)->allTilesLoaded; };
  ops.FindSelectionRecord = [](void* d, gmxiDataSet*, bool skip) -> void* {
    auto* display = static_cast<FakeDisplay*>(d);
    // The display serves as its own record. Null comes back only when there is no record and skip
    // is true; otherwise IsKeySelected gets this same pointer and looks in the display's selected
    // set.
    return display->hasRecord || !skip ? display : nullptr;
  };
  ops.IsKeySelected = [](void* record, LONG key) { return static_cast<FakeDisplay*>(record)->selected.count(key) > 0; };
  return ops;
}

// Pumps this thread's queue, dispatching timer messages to their procedures.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

struct HeartbeatFixture : ::testing::Test {
  FakeDisplay display;
  UINT_PTR timerId = 0;
  LONG suspendCount = 0;
  void SetUp() override {
    const HeartbeatDisplayOps ops = FakeOps();
    SetHeartbeatDisplayOps(&ops);
    ResetHeartbeatCounters();
    SetInPlaceTileFlag(false);
    SetHeartbeatDisplay(&display);
    // The manual clock is on before the timer starts, so its due times are counted on that clock.
    nimbrel::win::UseManualClock(true);
    StartHeartbeatTimer(&timerId);
    Pump();
  }
  void TearDown() override {
    if (timerId != 0) KillTimer(nullptr, timerId);
    nimbrel::win::UseManualClock(false);
    ForgetHeartbeatDisplay(&display);
    SetHeartbeatDisplayOps(nullptr);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // One step at a time, because pending WM_TIMER messages merge into one: a single jump over
      // several periods would give one tick rather than several.
      nimbrel::win::AdvanceManualClock(100);
      Pump();
    }
  }
};

TEST_F(HeartbeatFixture, TimerIdIsTheOneReturned) {
  EXPECT_NE(timerId, 0u);
  const UINT_PTR before = timerId;
  StartHeartbeatTimer(&timerId);  // already running: unchanged
  EXPECT_EQ(timerId, before);
}

TEST_F(HeartbeatFixture, EverySixtySixthTickMarksTheDisplayForRedraw) {
  // The first mark comes with tick 66 and the second with tick 132, while CanRedraw is called on
  // every tick.
  Ticks(65);
  EXPECT_EQ(GetHeartbeatTickCount(), 65);
  EXPECT_EQ(display.redrawPending, 0);
  Ticks(1);
  EXPECT_EQ(display.redrawPending, 1);
  EXPECT_EQ(display.canRedrawCalls, 66);
  Ticks(66);
  EXPECT_EQ(display.redrawPending, 2);
}

TEST_F(HeartbeatFixture, AHiddenDisplayIsShownAgainAfter667Ticks) {
  display.visible = false;
  const unsigned long beeps = nimbrel::win::GetMessageBeepCount();
  Ticks(666);
  EXPECT_EQ(display.madeVisible, 0);
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), beeps);
  Ticks(1);
  EXPECT_EQ(display.madeVisible, 1);
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), beeps + 1);
  EXPECT_EQ(nimbrel::win::GetLastMessageBeepType(), static_cast<UINT>(MB_ICONHAND));
  EXPECT_EQ(GetHeartbeatIdleCount(), 0) << "counting starts again";
  display.visible = false;
  // Hidden again, the display needs another full 667 ticks, so 666 are one too few.
  Ticks(666);
  EXPECT_EQ(display.madeVisible, 1);
}

TEST_F(HeartbeatFixture, NothingHappensWhileATileIsMadeInPlace) {
  SetInPlaceTileFlag(true);
  // 70 ticks would be enough for a redraw mark at 66; with the flag on, not even the tick count
  // moves.
  Ticks(70);
  EXPECT_EQ(GetHeartbeatTickCount(), 0);
  EXPECT_EQ(display.canRedrawCalls, 0);
  SetInPlaceTileFlag(false);
}

TEST_F(HeartbeatFixture, NestedSuspensionsNeedAsManyResumptions) {
  SuspendHeartbeat(&timerId, &suspendCount);
  SuspendHeartbeat(&timerId, &suspendCount);
  EXPECT_EQ(timerId, 0u);
  // The count goes from 2 to 1 here, so the timer stays off; the next resume brings it to 0 and
  // starts the timer again.
  ResumeHeartbeat(&timerId, &suspendCount);
  EXPECT_EQ(timerId, 0u);
  Ticks(3);
  EXPECT_EQ(GetHeartbeatTickCount(), 0);
  ResumeHeartbeat(&timerId, &suspendCount);
  EXPECT_NE(timerId, 0u);
  EXPECT_EQ(suspendCount, 0);
  Ticks(2);
  EXPECT_EQ(GetHeartbeatTickCount(), 2);
}

TEST_F(HeartbeatFixture, TheHeartbeatPassesToALiveDisplay) {
  FakeDisplay second;
  SetHeartbeatDisplay(&second);  // the latest start-up drives the heartbeat
  Ticks(1);
  EXPECT_EQ(second.canRedrawCalls, 1);
  EXPECT_EQ(display.canRedrawCalls, 0);
  // Forgetting the current display hands the heartbeat back to the one set before it, not to
  // nobody.
  ForgetHeartbeatDisplay(&second);
  EXPECT_EQ(GetHeartbeatDisplay(), &display);
  Ticks(1);
  EXPECT_EQ(display.canRedrawCalls, 1);
  EXPECT_EQ(second.canRedrawCalls, 1);
  ForgetHeartbeatDisplay(&display);
  EXPECT_EQ(GetHeartbeatDisplay(), nullptr);
  Ticks(1);  // no display: the tick does nothing
  EXPECT_EQ(GetHeartbeatTickCount(), 2);
}

TEST(ResumeRefreshGuard, ResumesItsDisplayOnly) {
  static int resumed = 0;
  resumed = 0;
  ResumeRefreshGuard::Resume = [](void*) { ++resumed; };
  { ResumeRefreshGuard none; }
  EXPECT_EQ(resumed, 0);
  int d = 0;
  { ResumeRefreshGuard guard{&d}; }
  EXPECT_EQ(resumed, 1);
  ResumeRefreshGuard::Resume = nullptr;
}

TEST(DrawLockGuard, LeavesTheDataLockUnlessState4) {
  vozManager manager;
  manager.EnterDataLock();
  { DrawLockGuard guard{&manager, 4}; }
  EXPECT_TRUE(TryEnterCriticalSection(manager.GetDataLock()));  // still held (recursive): one more level
  LeaveCriticalSection(manager.GetDataLock());
  { DrawLockGuard guard{&manager, 0}; }  // leaves the one level entered above
  // Now free: another thread can take it.
  bool taken = false;
  // The owner of a critical section can enter it again at any time, so only another thread can
  // show that it is free.
  std::thread other([&] {
    taken = TryEnterCriticalSection(manager.GetDataLock());
    if (taken) LeaveCriticalSection(manager.GetDataLock());
  });
  other.join();
  EXPECT_TRUE(taken);
}

struct CallbackFixture : ::testing::Test {
  FakeDisplay display, other;
  void SetUp() override {
    ResetGLThreadGlobals();
    const HeartbeatDisplayOps ops = FakeOps();
    SetHeartbeatDisplayOps(&ops);
    GLThreadClientOps clientOps;
    clientOps.GetRemainingCount = [](void* d) { return static_cast<FakeDisplay*>(d)->remaining; };
    SetGLThreadClientOps(&clientOps);
    // Auto-reset, so each successful Woken() uses up the signal and the next check sees only later
    // wake-ups.
    GetGLThreadState().wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    CloseHandle(GetGLThreadState().wakeEvent);
    ResetGLThreadGlobals();
    SetHeartbeatDisplayOps(nullptr);
    SetGLThreadClientOps(nullptr);
  }
  bool Woken() { return WaitForSingleObject(GetGLThreadState().wakeEvent, 0) == WAIT_OBJECT_0; }
};

TEST_F(CallbackFixture, RemainingTileCountCases) {
  // -1 and final: only the redraw flag; the statistic and count keep their values.
  RemainingTileCountCallback(12, false, false, &display);
  EXPECT_TRUE(Woken());
  EXPECT_EQ(GetRemainingTilesStatistic(), 12.0);
  EXPECT_TRUE(RemainingTileCountCallback(-1, false, true, &display));
  EXPECT_EQ(display.redrawPending, 1);
  EXPECT_EQ(display.remaining, 12);
  EXPECT_EQ(GetRemainingTilesStatistic(), 12.0);
  // The count of 12 reached the shared state although no client is registered yet, and -1 left it
  // alone.
  EXPECT_EQ(GetGLThreadState().remainingTiles, 12);

  // Not final, negative: nothing but the early return.
  EXPECT_TRUE(RemainingTileCountCallback(-5, false, false, &display));
  EXPECT_EQ(display.remaining, 12);
  EXPECT_FALSE(Woken());

  // Final and 0: the viewers are told; the sum over the clients decides the wake-up.
  RegisterGLThreadClient(&display);
  RegisterGLThreadClient(&other);
  other.remaining = 3;
  EXPECT_TRUE(RemainingTileCountCallback(0, false, true, &display));
  EXPECT_EQ(display.allTilesLoaded, 1);
  EXPECT_EQ(display.remaining, 0);
  // 0 from this display and 3 from the other make 3, so there is still work and the thread is
  // woken.
  EXPECT_EQ(GetGLThreadState().remainingTiles, 3);
  EXPECT_TRUE(Woken());

  other.remaining = 0;
  EXPECT_TRUE(RemainingTileCountCallback(0, false, false, &display));
  EXPECT_EQ(display.allTilesLoaded, 1);
  EXPECT_EQ(GetGLThreadState().remainingTiles, 0);
  EXPECT_FALSE(Woken());
}

TEST_F(CallbackFixture, FeatureSelectionRewritesTheTopBit) {
  display.selected = {5, 7};
  // Keys are looked up without bits 30 and 31, so the four entries stand for 5, 6, 7 and 8, of
  // which 5 and 7 are selected. Bit 31 is then set or cleared to match: 0x80000006 becomes 6, and
  // 0x40000007 becomes 0xC0000007.
  LONG ids[] = {5, static_cast<LONG>(0x80000006u), 7 | 0x40000000, static_cast<LONG>(0xC0000008u)};
  FeatureSelectionCallback(false, &display, nullptr, 4, ids);
  EXPECT_EQ(static_cast<uint32_t>(ids[0]), 0x80000005u);
  EXPECT_EQ(static_cast<uint32_t>(ids[1]), 0x00000006u) << "bit 31 cleared for an unselected id";
  EXPECT_EQ(static_cast<uint32_t>(ids[2]), 0xC0000007u) << "bit 30 passes through";
  EXPECT_EQ(static_cast<uint32_t>(ids[3]), 0x40000008u);

  display.hasRecord = false;
  // 5 is in the selected set, so a rewrite would show as 0x80000005.
  LONG kept[] = {5};
  FeatureSelectionCallback(true, &display, nullptr, 1, kept);
  EXPECT_EQ(kept[0], 5) << "skipped without a layer record";
  FeatureSelectionCallback(false, nullptr, nullptr, 1, kept);
  EXPECT_EQ(kept[0], 5);
}

TEST(ClearTileRequests, CancelsTheLoadersQueuedRequests) {
  ClearGlobeServerLayerTileRequestsCallback();  // no loader: nothing
  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  auto* loader = new MultithreadedGlobeTileLoader(&lock, nullptr, 1);
  ASSERT_TRUE(loader->Start());
  // Paused so that the loader cannot take the two requests off the queue before they are
  // cancelled.
  loader->Pause();
  Tile a(nullptr, nullptr, 0, 0, 0, 0), b(nullptr, nullptr, 1, 0, 0, 0);
  for (Tile* node : {&a, &b}) {
    // The flag is raised here by hand, and cancelling has to lower it along with emptying the
    // queue.
    node->SetQueued(true);
    TileLoadRequest request;
    request.tileNode = node;
    request.sourceId = 0;
    ASSERT_TRUE(loader->QueueRequest(request));
  }
  SetGlobeTileLoader(loader);
  ClearGlobeServerLayerTileRequestsCallback();
  EXPECT_EQ(loader->GetQueueLength(), 0);
  EXPECT_FALSE(a.IsQueued());
  EXPECT_FALSE(b.IsQueued());
  // Unregistered before it is deleted, so the callback cannot reach a dead loader.
  SetGlobeTileLoader(nullptr);
  loader->Resume();
  delete loader;
  DeleteCriticalSection(&lock);
}

}  // namespace
