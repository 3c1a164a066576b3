#pragma once
// The texture definer and loader threads of the displays: the process-wide
// state of the definer (its three pending lists, its thread, the texture
// display whose locks and buffers it uses) and how the displays stop and
// flush it.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "platform/opengl/Wgl.h"
#include "platform/windows/Sync.h"

struct GCTexture;

struct TextureDefinerState {
  // Pending records per slot (duplicates allowed), guarded by the texture
  // display's definer lock.
  std::list<GCTexture*> lists[3];
  std::thread thread;
  bool running = false;               // a definer thread exists
  void* display = nullptr;            // the texture display
  CRITICAL_SECTION* lock = nullptr;   // its definer lock
  HDC dc = nullptr;                   // where the definer makes its context
  HGLRC shareWith = nullptr;          // the context whose objects it shares
  std::atomic<bool> stopping{false};  // a stop is in progress
  std::atomic<bool> busy{false};      // the definer is defining
  std::atomic<uint32_t> stopRequests{0};  // stops asked in the process
  std::mutex control;                 // starting the thread against stopping it
};
// The process's state (never destroyed: threads may still read it at exit).
TextureDefinerState& TextureDefiner();

// One pick of the definer under the lists' lock: scans list 0, then 1, then
// 2, dropping entries whose slot of that list is defined or pending, and
// takes the first entry of the highest priority above 0. A record queued for
// a finer slot is first defined for its coarser slots (2, then 1) and stays
// listed until its own slot comes. False when nothing was picked.
bool PickTextureToDefine(std::list<GCTexture*> lists[3], GCTexture** record, int* slot);

// Under the definer lock clears the pending lists; with stop, also ends the
// definer thread (waiting while it is busy) and forgets the texture display,
// so that the next display that queues work starts it again. True while the
// definer is still busy.
bool StopTextureThreads(CRITICAL_SECTION* definerLock, bool stop, bool flush);
// Raised by the texture definer and the texture loader while they work.
std::atomic<bool>& TextureDefinerBusy();
std::atomic<bool>& TextureLoaderBusy();
// The number of stops asked so far in the process.
uint32_t TextureThreadStopRequests();
// True while a stop is in progress (queueing is refused meanwhile).
bool TextureThreadsStopping();
// Clears the stopping flag.
void ResetTextureThreadsStopping();
