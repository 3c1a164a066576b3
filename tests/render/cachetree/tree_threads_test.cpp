#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/plinthos/String.h"
#include "render/cachetree/GCacheTree.h"
#include "textures/GCTexture.h"

namespace {

TEST(TreeThreads, DeletingATreeWaitsForARunningScanToEndAtItsNextNode) {
  // A saved tree of many texture nodes, loaded at once.
  constexpr int kNodes = 200000;
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  };
  for (uint32_t v : {1u, 3u, 0xFFFFFFFFu, 0u, 0u, 0u}) put(v);
  for (int i = 0; i < kNodes; ++i) {
    put(5);  // kind 5, reserved 0
    for (int k = 0; k < 4; ++k) put(0xFFFFFFFFu);
    put(uint32_t(i));
  }
  auto* tree = new GCacheTree;
  ASSERT_TRUE(tree->Load(bytes.data(), int(bytes.size()), false));
  std::vector<GCTexture> records(kNodes);
  std::vector<GCTexture*> table(kNodes);
  for (int i = 0; i < kNodes; ++i) table[size_t(i)] = &records[size_t(i)];
  std::atomic<bool> done{false};
  std::thread scan([&] {
    tree->ResolveTextureFiles(table.data(), kNodes, String(u"/nonexistent/Tables"), nullptr);
    done = true;
  });
  while (tree->scans.load() == 0 && !done) std::this_thread::yield();
  delete tree;  // returns only once the scan has left the tree
  scan.join();
  int prepared = 0;
  for (const GCTexture& r : records) prepared += r.filePath.IsEmpty() ? 0 : 1;
  EXPECT_GT(prepared, 0);
  EXPECT_LT(prepared, kNodes);  // the scan ended at the node where stop was raised
}

std::atomic<int> g_flushed{0};

TEST(TreeThreads, DeletingATreeWithAQueuedRequestDoesNotHang) {
  // Nothing serves requests any more (no flusher): busy alone must not block.
  SetGCacheRequestFlusher(nullptr);
  auto* tree = new GCacheTree;
  tree->AddTextureNode(1);
  tree->busy = 1;
  const auto start = std::chrono::steady_clock::now();
  delete tree;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // With a texture request queue the tree's request is withdrawn first.
  SetGCacheRequestFlusher([](int count, GCacheTree** trees) {
    for (int i = 0; i < count; ++i) trees[i]->busy = 0;
    g_flushed += count;
  });
  tree = new GCacheTree;
  tree->AddTextureNode(1);
  tree->busy = 1;
  delete tree;
  EXPECT_EQ(g_flushed.load(), 1);
  SetGCacheRequestFlusher(nullptr);
}

}  // namespace
