// The engine's texture requests: queued with their trees marked, withdrawn
// all at once, and safe when displays come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/TextureRequests.h"
#include "render/cachetree/GCacheTree.h"

namespace {

// Drives the process-wide texture request queue through its engine callbacks, with hand-made trees
// and the addresses of two ints as displays. A request marks its textured trees busy and appends
// to the parallel lists of keys, batches and positions; a kill or a flush takes the requests out
// again. The loader starter is replaced by a counter, so nothing drains the queue behind a test's
// back. Because that state outlives a test, TearDown has to empty it and give up the texture
// display before the next test begins.
struct QueueFixture : ::testing::Test {
  int displayA = 0, displayB = 0;  // stand for two displays
  GCacheTree textured[3], plain;
  // Static because the starter lambda captures nothing and so has no fixture object to count in.
  static int starts;
  void SetUp() override {
    for (GCacheTree& t : textured) t.flags = kGCacheHasPrimitives | kGCacheHasTextures;
    plain.flags = kGCacheHasPrimitives;
    starts = 0;
    SetTextureLoaderStarter([](void*) { ++starts; });
  }
  void TearDown() override {
    // The flush has to happen here: the trees are members of the fixture and die with it, while
    // the queue lives on and would keep pointers to them.
    FlushTextureRequests(0, nullptr);
    HandOverTextureRequests(TextureRequests().textureDisplay, nullptr);
    SetTextureLoaderStarter(nullptr);
  }
  size_t Queued() {
    std::lock_guard<std::mutex> guard(TextureRequests().queueLock);
    return TextureRequests().keys.size();
  }
};
int QueueFixture::starts = 0;

TEST_F(QueueFixture, RequestsQueueTheirTexturedTreesAndStartTheLoaderOnce) {
  int key = 0;
  // Of these four records two reach the batch: the null one and the tree without textures are
  // passed over, not treated as errors.
  void* records[] = {&textured[0], nullptr, &plain, &textured[1]};
  EXPECT_TRUE(RequestTexturesCallback(&displayA, &key, 0, 1, 2, 3, 4, records, WKSPointZ{1, 2, 3}));
  EXPECT_EQ(textured[0].busy.load(), 1);
  EXPECT_EQ(textured[1].busy.load(), 1);
  EXPECT_EQ(plain.busy.load(), 0);
  // None with textures: an empty batch is queued all the same.
  void* none[] = {&plain};
  EXPECT_TRUE(RequestTexturesCallback(&displayB, &key, 0, 0, 0, 0, 1, none, WKSPointZ{4, 5, 6}));
  ASSERT_EQ(Queued(), 2u);
  TextureRequestState& state = TextureRequests();
  EXPECT_EQ(state.batches[0]->size(), 2u);
  EXPECT_TRUE(state.batches[1]->empty());
  EXPECT_EQ(state.positions[1].X, 4);
  EXPECT_EQ(state.textureDisplay, &displayA);
  EXPECT_EQ(starts, 1);

  // A null key is accepted without queueing; a null display is refused.
  EXPECT_TRUE(RequestTexturesCallback(&displayA, nullptr, 0, 0, 0, 0, 1, records, WKSPointZ{}));
  EXPECT_FALSE(RequestTexturesCallback(nullptr, &key, 0, 0, 0, 0, 1, records, WKSPointZ{}));
  EXPECT_EQ(Queued(), 2u);
}

TEST_F(QueueFixture, KillWithdrawsEveryRequestAndInFlightBatch) {
  int key = 0;
  void* first[] = {&textured[0]};
  void* second[] = {&textured[1]};
  RequestTexturesCallback(&displayA, &key, 0, 0, 0, 0, 1, first, WKSPointZ{});
  RequestTexturesCallback(&displayA, &key, 0, 0, 0, 0, 1, second, WKSPointZ{});
  {
    // The loader took one batch.
    TextureRequestState& state = TextureRequests();
    std::lock_guard<std::mutex> table(state.tableLock);
    std::lock_guard<std::mutex> queue(state.queueLock);
    // The batch is put in flight before the queue drops it, with both locks held. The three lists
    // are then popped together, since one index describes one request across them.
    state.inFlight.push_back(state.batches.front());
    state.keys.pop_front();
    state.batches.pop_front();
    state.positions.pop_front();
  }
  // This tree is busy without being queued, so only the list given to the kill can reset it. The
  // other two are reached through the in-flight batch and the queue.
  textured[2].busy = 1;
  void* given[] = {&textured[2]};
  EXPECT_FALSE(KillTextureRequestsCallback(nullptr, 1, given));
  EXPECT_EQ(textured[2].busy.load(), 1);
  EXPECT_TRUE(KillTextureRequestsCallback(&displayA, 1, given));
  EXPECT_EQ(Queued(), 0u);
  EXPECT_TRUE(TextureRequests().inFlight.empty());
  for (GCacheTree& t : textured) EXPECT_EQ(t.busy.load(), 0);
  EXPECT_FALSE(TextureRequestsFlushing());
}

TEST_F(QueueFixture, ATreeClearedWhileRequestedWithdrawsTheRequests) {
  int key = 0;
  auto* tree = new GCacheTree;
  tree->AddGroupNode();
  tree->flags |= kGCacheHasTextures;
  void* records[] = {tree};
  RequestTexturesCallback(&displayA, &key, 0, 0, 0, 0, 1, records, WKSPointZ{});
  ASSERT_EQ(Queued(), 1u);
  tree->Release();  // clearing a busy tree flushes: no batch keeps it
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(QueueFixture, TheTextureDisplayPassesOnAndTheLoaderRestarts) {
  int key = 0;
  void* records[] = {&textured[0]};
  RequestTexturesCallback(&displayA, &key, 0, 0, 0, 0, 1, records, WKSPointZ{});
  HandOverTextureRequests(&displayB, nullptr);  // not the texture display
  EXPECT_EQ(TextureRequests().textureDisplay, &displayA);
  HandOverTextureRequests(&displayA, &displayB);
  EXPECT_EQ(TextureRequests().textureDisplay, &displayB);
  RequestTexturesCallback(&displayB, &key, 0, 0, 0, 0, 1, records, WKSPointZ{});
  // Passing the role from A to B keeps the running loader, so the count stays at 1. Handing it to
  // nobody ends that, and the next request starts a second one.
  EXPECT_EQ(starts, 1);
  HandOverTextureRequests(&displayB, nullptr);
  RequestTexturesCallback(&displayA, &key, 0, 0, 0, 0, 1, records, WKSPointZ{});
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(TextureRequests().textureDisplay, &displayA);
}

TEST_F(QueueFixture, RequestsFlushesAndHandOversFromManyThreads) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      int key = t;
      for (int i = 0; i < 200; ++i) {
        // Four threads share three trees: threads 0 and 3 both mark textured[0], so its busy count
        // is contended as well.
        void* records[] = {&textured[t % 3]};
        RequestTexturesCallback(t % 2 ? &displayA : &displayB, &key, 0, 0, 0, 0, 1, records, WKSPointZ{});
        if (i % 50 == 0) FlushTextureRequests(0, nullptr);
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) HandOverTextureRequests(i % 2 ? &displayA : &displayB, i % 3 ? &displayB : nullptr);
  });
  go = true;
  for (std::thread& th : threads) th.join();
  // Each thread flushes for the last time at i = 150, so requests from the later rounds may still
  // be queued here.
  FlushTextureRequests(0, nullptr);
  EXPECT_EQ(Queued(), 0u);
}

}  // namespace
