#pragma once
// The engine's texture requests: each request (a key, a batch of drawing
// trees whose textures are wanted, the observer position) is queued for the
// texture loader thread, which keeps the batches it took on its in-flight
// stack. The queues and their two locks are process-wide and outlive every
// display, so that a display going away never leaves the loader with freed
// locks; the texture display (the one whose request started the loader)
// passes to another display when it goes.
#include <deque>
#include <mutex>
#include <vector>

#include "platform/orbicon/EngineTypes.h"

class GCacheTree;

using TextureRequestBatch = std::vector<GCacheTree*>;

struct TextureRequestState {
  // Taken first when both are needed.
  std::mutex tableLock;
  // Guards the three queues.
  std::mutex queueLock;
  std::deque<void*> keys;
  std::deque<TextureRequestBatch*> batches;
  std::deque<WKSPointZ> positions;
  // Batches the loader took for its workers (under tableLock), with their
  // keys and positions in step.
  std::vector<TextureRequestBatch*> inFlight;
  std::vector<void*> inFlightKeys;
  std::vector<WKSPointZ> inFlightPositions;
  void* textureDisplay = nullptr;  // under queueLock
  bool loaderStarted = false;      // under queueLock
};
// The process's state (never destroyed: the loader may still read it).
TextureRequestState& TextureRequests();

// Starts the texture loader thread for the texture display; registered by
// the loader. Without one, requests stay queued until they are flushed.
using TextureLoaderStarter = void (*)(void* textureDisplay);
void SetTextureLoaderStarter(TextureLoaderStarter starter);

// Withdraws every queued and in-flight request (and clears the busy byte of
// the given trees), then waits for a load in progress to end.
void FlushTextureRequests(int count, GCacheTree** trees);
// Frees a batch the loader took.
void DeleteTextureRequestBatch(TextureRequestBatch* batch);
// True while FlushTextureRequests runs (a load in progress stops early).
bool TextureRequestsFlushing();
// A display goes away: the texture display passes to the heir (or to none;
// the next request then makes its display the texture display).
void HandOverTextureRequests(void* leaving, void* heir);
