#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "datasources/TablePath.h"
#include "datasources/TileLoader.h"
#include "platform/windows/Sync.h"

namespace {

constexpr DWORD kLongWait = 20000;

struct LoaderFixture : ::testing::Test {
  CRITICAL_SECTION renderLock;
  std::atomic<uint8_t> redraw{0};
  std::unique_ptr<MultithreadedGlobeTileLoader> loader;
  std::atomic<int> handled{0};
  HANDLE handledEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  void SetUp() override { InitializeCriticalSection(&renderLock); }
  void TearDown() override {
    loader.reset();
    CloseHandle(handledEvent);
    DeleteCriticalSection(&renderLock);
  }
  void Make(int workers) {
    loader = std::make_unique<MultithreadedGlobeTileLoader>(workers, &renderLock, &redraw);
    loader->SetRequestHandler([this](const MultithreadedGlobeTileLoader::Request&) {
      ++handled;
      SetEvent(handledEvent);
      return true;
    });
    ASSERT_TRUE(loader->Start());
  }
  // Waits until n requests were handled.
  bool WaitHandled(int n) {
    while (handled.load() < n) {
      if (WaitForSingleObject(handledEvent, kLongWait) != WAIT_OBJECT_0) return false;
    }
    return true;
  }
};

TEST_F(LoaderFixture, SourceMapFindsRegisteredKeysOnly) {
  Make(1);
  EXPECT_EQ(loader->FindSourceId(0x1234), -1);
  // Enough keys that chains of the hash table hold several entries.
  for (uint64_t k = 0; k < 300; ++k) EXPECT_EQ(loader->RegisterSource(0x10000 + k * 8), static_cast<int32_t>(k));
  for (uint64_t k = 0; k < 300; ++k) EXPECT_EQ(loader->FindSourceId(0x10000 + k * 8), static_cast<int32_t>(k));
  EXPECT_EQ(loader->RegisterSource(0x10000 + 8), 1) << "a registered key keeps its id";
  EXPECT_EQ(loader->FindSourceId(0x10004), -1);
}

TEST_F(LoaderFixture, ReleaseRequestRemovesTheSource) {
  Make(1);
  const int32_t id = loader->RegisterSource(0xABCDEF);
  loader->QueueRequest(MultithreadedGlobeTileLoader::kReleaseSource, id);
  // One worker takes its list in order: the fetch behind the release tells us it ran.
  loader->QueueRequest(2, id);
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(loader->FindSourceId(0xABCDEF), -1);
  EXPECT_EQ(loader->GetReleasedCount(), 1);
}

TEST_F(LoaderFixture, ArrivedTileSetsTheRedrawFlag) {
  Make(3);
  for (int i = 0; i < 10; ++i) loader->QueueRequest(2, i);
  ASSERT_TRUE(WaitHandled(10));
  // Workers set the flag under the render lock, as the display reads it.
  EnterCriticalSection(&renderLock);
  const int flag = redraw;
  LeaveCriticalSection(&renderLock);
  EXPECT_EQ(flag, 1);
}

TEST_F(LoaderFixture, PausedLoaderTakesNoRequestsUntilResumed) {
  Make(4);
  loader->Pause();
  EXPECT_EQ(WaitForSingleObject(loader->pauseBarrier, 0), WAIT_OBJECT_0) << "all workers parked";
  EXPECT_EQ(WaitForSingleObject(loader->runEvent, 0), WAIT_TIMEOUT);
  for (int i = 0; i < 8; ++i) loader->QueueRequest(2, i);
  // Nested pauses: the loader runs again only after the last resume.
  loader->Pause();
  loader->Resume();
  EXPECT_EQ(WaitForSingleObject(loader->runEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(handled.load(), 0);
  loader->Resume();
  ASSERT_TRUE(WaitHandled(8));
}

TEST_F(LoaderFixture, PauseCancelsQueuedFetchesButKeepsReleases) {
  Make(1);
  std::atomic<int> cancelled{0};
  loader->SetCancelHandler([&](const MultithreadedGlobeTileLoader::Request&) { ++cancelled; });
  loader->Pause();
  const int32_t id = loader->RegisterSource(77);
  for (int i = 0; i < 5; ++i) loader->QueueRequest(2, 0);
  loader->QueueRequest(MultithreadedGlobeTileLoader::kReleaseSource, id);
  loader->CancelPendingRequests();
  EXPECT_EQ(cancelled.load(), 5);
  loader->Resume();
  loader->QueueRequest(2, 0);
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(handled.load(), 1) << "cancelled fetches are dropped";
  EXPECT_EQ(loader->FindSourceId(77), -1) << "the release still happened";
}

TEST_F(LoaderFixture, RebindMovesLockAndFlagWithWorkersParked) {
  Make(1);
  CRITICAL_SECTION other;
  InitializeCriticalSection(&other);
  std::atomic<uint8_t> otherFlag{0};
  loader->Rebind(&other, &otherFlag);
  EXPECT_EQ(loader->GetRenderLock(), &other);
  loader->QueueRequest(2, 1);
  loader->QueueRequest(2, 1);
  // One worker: once the second is handled the first one's flag is set.
  ASSERT_TRUE(WaitHandled(2));
  EnterCriticalSection(&other);  // the lock the flag is now written under
  const int flag = otherFlag;
  LeaveCriticalSection(&other);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(redraw, 0);
  loader->Rebind(nullptr, nullptr);
  loader->QueueRequest(2, 1);
  ASSERT_TRUE(WaitHandled(3));
  loader.reset();
  DeleteCriticalSection(&other);
}

TEST_F(LoaderFixture, ShutdownIsIdempotentAndStopsTakingRequests) {
  Make(3);
  loader->Shutdown();
  EXPECT_EQ(loader->stopped.load(), 1);
  EXPECT_TRUE(loader->workers.empty());
  loader->Shutdown();
  loader->QueueRequest(2, 0);
  EXPECT_EQ(loader->GetQueuedCount(), 0);
  loader->Pause();  // a stopped loader only sets its run event
  EXPECT_EQ(WaitForSingleObject(loader->runEvent, 0), WAIT_OBJECT_0);
  loader->Resume();
}

TEST_F(LoaderFixture, AWorkerThatCannotStartFailsTheStart) {
  MultithreadedGlobeTileLoader::FailWorkerStartAfterForTests(2);
  loader = std::make_unique<MultithreadedGlobeTileLoader>(4, &renderLock, &redraw);
  EXPECT_FALSE(loader->Start());
  loader->Shutdown();
  loader.reset();  // deleting a failed loader is clean
}

TEST(TablePath, ScopeWithOwnerPushesAndPops) {
  TablePathStack::Clear();
  int owner = 0;
  {
    TablePathScope outer(&owner, String(u"a/Tables"));
    EXPECT_EQ(TablePathStack::Top(), String(u"a/Tables"));
    {
      TablePathScope inner(&owner, String(u"b/Tables"));
      EXPECT_EQ(TablePathStack::Top(), String(u"b/Tables"));
      TablePathScope none(nullptr, String(u"ignored"));
      EXPECT_EQ(TablePathStack::Size(), 2);
    }
    EXPECT_EQ(TablePathStack::Top(), String(u"a/Tables"));
  }
  EXPECT_EQ(TablePathStack::Size(), 0);
  EXPECT_EQ(TablePathStack::Top(), String());
  TablePathStack::Pop();  // on an empty stack: nothing
}

TEST(TablePath, ThreadsPopTheirOwnEntries) {
  TablePathStack::Clear();
  TablePathStack::Push(String(u"main"));
  HANDLE pushed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE popNow = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  String seenByWorker;
  std::thread worker([&] {
    TablePathStack::Push(String(u"worker"));
    SetEvent(pushed);
    WaitForSingleObject(popNow, kLongWait);
    seenByWorker = TablePathStack::Top();
    TablePathStack::Pop();
  });
  WaitForSingleObject(pushed, kLongWait);
  // The main thread reads and pops its own entry although the worker's is last.
  EXPECT_EQ(TablePathStack::Top(), String(u"main"));
  TablePathStack::Pop();
  SetEvent(popNow);
  worker.join();
  EXPECT_EQ(seenByWorker, String(u"worker"));
  EXPECT_EQ(TablePathStack::Size(), 0);
  CloseHandle(pushed);
  CloseHandle(popNow);
}

}  // namespace
