// The engine's texture request callbacks and the withdrawal of requests.
#include "display/TextureRequests.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "display/EngineCallbacks.h"
#include "render/cachetree/GCacheTree.h"
#include "tilecache/TextureThreads.h"

namespace {

// Requests go from the engine's callback into three parallel queues and from there to the loader
// thread; a flush takes them back. RequestTexturesCallback marks the trees busy before their batch
// becomes visible to the loader. FlushTextureRequests raises g_flushing, empties the in-flight
// stack and the queues under both locks, then waits without locks until the loader is idle. The
// kill callback, the clearing of trees and the hand-over between displays all end in that flush.
std::atomic<TextureLoaderStarter> g_starter{nullptr};
std::atomic<bool> g_flushing{false};

void ClearBusy(TextureRequestBatch* batch) {
  if (batch == nullptr) return;
  for (GCacheTree* tree : *batch) tree->busy = 0;
}

// Registered with the drawing trees: a tree cleared while a request holds it
// withdraws the requests.
void FlushForTrees(int count, GCacheTree** trees) { FlushTextureRequests(count, trees); }

}  // namespace

TextureRequestState& TextureRequests() {
  // The initializer runs once even when several threads arrive together, so the trees have their
  // flusher before the first request is queued.
  static TextureRequestState* state = [] {
    SetGCacheRequestFlusher(FlushForTrees);
    return new TextureRequestState;
  }();
  return *state;
}

void SetTextureLoaderStarter(TextureLoaderStarter starter) { g_starter = starter; }

bool TextureRequestsFlushing() { return g_flushing.load(); }

void DeleteTextureRequestBatch(TextureRequestBatch* batch) { delete batch; }

bool RequestTexturesCallback(void* display, void* requestKey, int, int, int, int, int count, void** textureRecords,
                             WKSPointZ position) {
  if (requestKey == nullptr) return true;
  if (display == nullptr) return false;
  if (TextureThreadsStopping()) return true;  // accepted and dropped
  TextureRequestState& state = TextureRequests();
  auto* batch = new (std::nothrow) TextureRequestBatch;
  if (batch == nullptr) return true;
  for (int i = 0; textureRecords != nullptr && i < count; ++i) {
    auto* tree = static_cast<GCacheTree*>(textureRecords[i]);
    // Trees without textures are left out. A batch that ends up empty is still queued, so its key
    // and position keep their partner.
    if (tree == nullptr || (tree->flags & kGCacheHasTextures) == 0) continue;
    try {
      batch->push_back(tree);
    } catch (const std::bad_alloc&) {
      // The trees gathered so far are still requested. This one is not marked busy, because no
      // batch holds it and no flush by batch would clear it.
      break;
    }
    tree->busy = 1;
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> guard(state.queueLock);
    // Tested and set under the lock, so that of two simultaneous first requests just one calls the
    // starter.
    if (!state.loaderStarted) {
      state.loaderStarted = true;
      start = true;
    }
    if (state.textureDisplay == nullptr) state.textureDisplay = display;
    state.keys.push_back(requestKey);
    state.batches.push_back(batch);
    state.positions.push_back(position);
  }
  // Called after the lock is released, so a starter that needs queueLock itself does not deadlock.
  if (start) {
    if (TextureLoaderStarter starter = g_starter.load()) starter(display);
  }
  return true;
}

void FlushTextureRequests(int count, GCacheTree** trees) {
  TextureRequestState& state = TextureRequests();
  {
    std::lock_guard<std::mutex> guard(state.queueLock);
    if (state.textureDisplay == nullptr && state.keys.empty() && state.inFlight.empty() &&
        !TextureLoaderBusy().load()) {
      for (int i = 0; trees != nullptr && i < count; ++i) {
        if (trees[i] != nullptr) trees[i]->busy = 0;
      }
      return;
    }
  }
  // Raised before tableLock is waited for, so that a load in progress can already see it and stop
  // early.
  g_flushing = true;
  {
    std::lock_guard<std::mutex> table(state.tableLock);
    for (int i = 0; trees != nullptr && i < count; ++i) {
      if (trees[i] != nullptr && trees[i]->busy) trees[i]->busy = 0;
    }
    while (!state.inFlight.empty()) {
      TextureRequestBatch* batch = state.inFlight.back();
      state.inFlight.pop_back();
      ClearBusy(batch);
      DeleteTextureRequestBatch(batch);
    }
    state.inFlightKeys.clear();
    state.inFlightPositions.clear();
    std::lock_guard<std::mutex> queue(state.queueLock);
    // The three queues are filled together under queueLock, so an empty key queue means the other
    // two are empty as well.
    while (!state.keys.empty()) {
      TextureRequestBatch* batch = state.batches.front();
      state.keys.pop_front();
      state.batches.pop_front();
      state.positions.pop_front();
      ClearBusy(batch);
      DeleteTextureRequestBatch(batch);
    }
  }
  while (TextureLoaderBusy().load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Lowered only once the loader is idle. Both locks were released before the wait, since a loader
  // that needs one of them could otherwise never finish.
  g_flushing = false;
}

bool KillTextureRequestsCallback(void* display, int count, void** textureRecords) {
  if (display == nullptr) return false;
  FlushTextureRequests(count, reinterpret_cast<GCacheTree**>(textureRecords));
  return true;
}

void HandOverTextureRequests(void* leaving, void* heir) {
  TextureRequestState& state = TextureRequests();
  {
    std::lock_guard<std::mutex> guard(state.queueLock);
    if (state.textureDisplay != leaving) return;
    // Changed before the flush below, which withdraws the queued requests whichever display made
    // them.
    state.textureDisplay = heir;
    // With no display left the loader ends with the texture threads: the
    // next request starts it again.
    if (heir == nullptr) state.loaderStarted = false;
  }
  // A worker may still serve a batch for the leaving display: the requests
  // are withdrawn and the serving one ends before the display goes.
  if (leaving != nullptr) FlushTextureRequests(0, nullptr);
}
