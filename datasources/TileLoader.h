#pragma once
// MultithreadedGlobeTileLoader: the process-wide pool of worker threads that
// produce queued tiles in the background and write them into the disk tile
// cache. One exists per process at most (made by the first display whose
// engine starts with at least one loader thread).
//
// A layer is registered once (RegisterSource): its tile reader is saved into
// a byte array and handed to every worker as an attach command, and each
// worker loads its own clone, one worker at a time (the serialise
// semaphore), so no two threads share the layer's objects. Requests go into
// one shared first-in-first-out queue; a worker takes one, produces the tile
// through its clone at idle priority, writes the tile file whole (temporary
// file, then rename) and, only once the file exists, marks the tile node
// loaded and raises the display's redraw flag under the render lock.
//
// Pausing (the GL thread's jobs, navigation, teardown): the first Pause
// cancels the queue, clears the run event, wakes every worker and waits
// until the barrier counts every worker parked; the last Resume sets the run
// event again. Pause and Resume nest. Once the display detaches from the
// engine the loader is stopping: no more cache writes, and a pause only sets
// the run event. Rebind hands the render lock and the redraw flag to another
// display (or to none) with the workers parked.
//
// Shutdown waits up to 6666 ms for the workers; the state a worker that
// outlives the wait still uses stays alive until that worker ends.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/Hash.h"
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/windows/Sync.h"
#include "platform/windows/WinTypes.h"

class Tile;
struct IGlobeTileReader;

// One queued tile (the fields in the queueing side's order).
struct TileLoadRequest {
  static constexpr int kDataPathUnits = 1024;

  Tile* tileNode = nullptr;
  int32_t compressionType = 0;
  int32_t dataFormat = 0;
  int32_t dataType = 0;
  int32_t version = 0;
  int32_t tileSize = 0;
  int32_t bytesPerSample = 4;  // 8 for compression type 9
  uint8_t writeToCache = 1;
  uint8_t cancelled = 0;
  uint8_t nodeKind = 0;  // which loading state of the node changes
  char16_t dataPath[kDataPathUnits] = {};  // zero-terminated cache folder
  int32_t face = 0, level = 0, row = 0, column = 0;
  int32_t tileSourceIndex = 0;
  int32_t sourceId = -1;
  HRESULT result = E_FAIL;

  // Copies the folder in; false (nothing copied) when it does not fit with
  // its terminator, since a cut path would put the tile into another folder.
  bool SetDataPath(std::u16string_view path);
};

// One command for a worker.
struct LoaderCommand {
  enum : int32_t { kAttach = 0, kRelease = 1 };
  VARIANT* reader = nullptr;  // the saved reader (heap VARIANT, VT_ARRAY | VT_UI1); null for a release
  int32_t code = kAttach;
  int32_t sourceId = 0;
};

// The pause handshake: the semaphore holds one unit per worker that is not
// parked; the event is set while every worker is parked.
struct LoaderBarrier {
  explicit LoaderBarrier(int threads);
  ~LoaderBarrier();
  LoaderBarrier(const LoaderBarrier&) = delete;
  LoaderBarrier& operator=(const LoaderBarrier&) = delete;

  // A worker parks (after a work unit, before it waits for the run event).
  void CheckIn();
  // A worker leaves the barrier, but only while the run event is set (a
  // pauser that cleared it keeps the worker counted as parked). False: wait
  // for the run event again.
  bool CheckOut(HANDLE runEvent);
  // The pauser's view: sets the event when every worker is parked, else
  // clears it (call with the run event already cleared).
  void Arm();

  CRITICAL_SECTION lock;
  HANDLE semaphore = nullptr;
  HANDLE event = nullptr;  // manual-reset, initially set
  int threadCount = 0;
  int lastPreviousCount = 0;
};

// The per-worker clones: source id -> the worker's own reader (one reference).
using SourceIdMap = velmar::Hash<uint32_t, IGlobeTileReader*, velmar::HashProcIdentity>;
// Registered layers: 64-bit key -> source id.
using SourceKeyMap = velmar::Hash<int64_t, int32_t, velmar::HashProcDjb2>;

// Waits for the handles (any, or all), giving the thread's window messages
// their turn: the wait's index (WAIT_OBJECT_0 + i), WAIT_TIMEOUT (258) after
// the timeout, -1 when the wait fails.
int WaitForHandlesPumping(DWORD count, HANDLE* handles, DWORD timeoutMs, bool waitAll);

class MultithreadedGlobeTileLoader {
 public:
  static constexpr LONG kWorkMaximum = 500;
  static constexpr DWORD kSerialiseWaitMs = 5000;
  static constexpr DWORD kSerialiseSleepMs = 50;
  static constexpr DWORD kRequeueSleepMs = 20;
  static constexpr DWORD kShutdownWaitMs = 6666;
  static constexpr uint32_t kBuckets = 17;

  // The loader with its events and barrier; Start makes the workers.
  MultithreadedGlobeTileLoader(CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag, int threadCount);
  // Shuts the loader down when it still runs.
  virtual ~MultithreadedGlobeTileLoader();
  MultithreadedGlobeTileLoader(const MultithreadedGlobeTileLoader&) = delete;
  MultithreadedGlobeTileLoader& operator=(const MultithreadedGlobeTileLoader&) = delete;

  // Starts the workers (running at once, below normal priority); false when
  // one could not be started (the caller shuts the loader down).
  bool Start();

  // The id registered for the key, -1 when none.
  int32_t FindSourceId(uint64_t key) const;
  // Saves the reader once per worker and queues an attach command for each;
  // the new id, or -1 when saving failed (no key is inserted then).
  int32_t RegisterSource(IGlobeTileReader* reader, uint64_t key);
  // Every worker drops its clone, the key goes, and the queued requests of
  // the layer are dropped (their nodes' queued state cleared).
  void UnregisterSource(uint64_t key);
  // Appends a copy of the request and wakes one worker. False (nothing
  // queued) when the loader is shut down, the source id is negative or the
  // data path has no terminator within its 1024 units.
  bool QueueRequest(const TileLoadRequest& request);
  int32_t GetQueueLength() const;
  // Discards every queued request and clears its node's queued state (the
  // loader lock, then the render lock). Nothing is locked when no request
  // was queued since the last cancel.
  void CancelPendingRequests();

  void Pause();
  void Resume();
  // Navigation's pause: cancels the queue, clears the run event and wakes
  // every worker, without waiting for them to park.
  void QuickPause();
  // Always 0. Idempotent.
  int Shutdown();

  // Set once the display detaches from the engine; never cleared.
  void SetStopping();
  bool IsStopping() const;
  bool IsShutDown() const;

  // Hands the render lock and redraw flag over (null: none) with the
  // workers parked.
  void Rebind(CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag);
  CRITICAL_SECTION* GetRenderLock() const;
  std::atomic<uint8_t>* GetRedrawFlag() const;
  int GetThreadCount() const;

  // Workers proceed only while it is set (manual-reset).
  HANDLE GetRunEvent() const;
  // Set while every worker is parked.
  HANDLE GetBarrierEvent() const;

  // Test hooks: the next Start fails after this many workers started (-1:
  // off); how many clones a worker holds; the number of reader loads done.
  static void FailWorkerStartAfterForTests(int started);
  int GetCloneCountForTests(int worker) const;
  int GetLoadCountForTests() const;

  struct Core;
  struct Worker;

 private:
  std::shared_ptr<Core> core_;
  std::mutex pauseMutex_;  // serialises pausers (never held by workers)
  int pauseCount_ = 0;
};

// The process-wide loader (null while none exists).
MultithreadedGlobeTileLoader* GetGlobeTileLoader();
void SetGlobeTileLoader(MultithreadedGlobeTileLoader* loader);
