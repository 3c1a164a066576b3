#pragma once
// MultithreadedGlobeTileLoader: the process-wide pool of helper threads that
// fetch tiles for the globe server layers. One exists per process at most
// (made by the first display whose engine starts with a viewer).
//
// Workers take requests from per-worker lists (any idle worker helps with
// another worker's list). A request names a source by id; kind 1 releases
// that source, every other kind goes to the request handler, and a handler
// that reports a tile arrived makes the worker mark it under the render
// lock and set the redraw flag.
//
// Pausing: reset the run event, wake every worker once through the work
// semaphore, and wait for the pause barrier (all workers parked). Running:
// set the run event. Pause and Resume nest (the loader runs again when the
// last pause ends); PauseForJob is what the GL thread and the displays use.
//
// The render lock and the redraw flag belong to a display. Rebind hands
// them to another display (or to none) with the workers parked, so that a
// destroyed display's lock and flag are never touched.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/windows/Sync.h"
#include "platform/windows/WinTypes.h"

class MultithreadedGlobeTileLoader {
 public:
  // One queued request (the first word stays zero).
  struct Request {
    void* reserved = nullptr;
    int32_t kind = 0;
    int32_t sourceId = 0;
    bool cancelled = false;
  };
  enum : int32_t { kReleaseSource = 1 };

  struct Worker {
    HANDLE thread = nullptr;
    CRITICAL_SECTION lock;
    std::list<Request> requests;
  };

  // True when a tile arrived (the worker then marks it under the render
  // lock and raises the redraw flag).
  using RequestHandler = std::function<bool(const Request&)>;
  // Called for each request that CancelPendingRequests cancels, under the
  // loader's and the render lock (resets the tile node's loading state).
  using CancelHandler = std::function<void(const Request&)>;

  // Creates the loader with its events; Start makes the workers.
  MultithreadedGlobeTileLoader(int workerCount, CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag);
  // Shuts the loader down when it still runs.
  ~MultithreadedGlobeTileLoader();
  MultithreadedGlobeTileLoader(const MultithreadedGlobeTileLoader&) = delete;
  MultithreadedGlobeTileLoader& operator=(const MultithreadedGlobeTileLoader&) = delete;

  // Starts the workers; false when one could not be started (the started
  // ones keep running until Shutdown).
  bool Start();

  // Marks every queued request no worker has taken cancelled, under the
  // loader's lock and the render lock.
  void CancelPendingRequests();
  // The id a key was registered under, -1 when it is not registered.
  int32_t FindSourceId(uint64_t key) const;
  // Registers a key (a layer's cache package pointer); the existing id when
  // it is registered already.
  int32_t RegisterSource(uint64_t key);
  // Queues a request for a worker (by source id); throws
  // std::length_error("list too long") when the worker's list is full.
  void QueueRequest(int32_t kind, int32_t sourceId);
  int32_t GetQueuedCount() const;

  // Sets run and stop, wakes every worker, waits (pumping messages) up to
  // 6666 ms for them and frees the worker records. Idempotent.
  void Shutdown();

  // The pause protocol: the first pause parks the workers (cancelling
  // queued requests first), the last resume sets the run event. Stopped
  // loaders only set the run event.
  void Pause();
  void Resume();
  // Hands the render lock and redraw flag over (null: none) with the
  // workers parked.
  void Rebind(CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag);
  CRITICAL_SECTION* GetRenderLock() const { return renderLock_; }
  std::atomic<uint8_t>* GetRedrawFlag() const { return redrawFlag_; }

  void SetRequestHandler(RequestHandler handler);
  void SetCancelHandler(CancelHandler handler);
  // Requests whose sources were released (kind 1) since the start.
  int32_t GetReleasedCount() const;

  // Test hook: the next Start fails after this many workers started (-1: off).
  static void FailWorkerStartAfterForTests(int started);

  // Members the displays touch (see the pause protocol).
  // Read by the workers without the loader's lock.
  std::atomic<uint8_t> stopped{0};
  std::atomic<uint8_t> pausing{0};
  HANDLE pauseBarrier = nullptr;  // manual-reset: all workers parked
  HANDLE runEvent = nullptr;      // manual-reset: set to run
  HANDLE workSemaphore = nullptr;
  int workerCount = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  CRITICAL_SECTION lock;
  int32_t queuedCount = 0;  // under lock

 private:
  struct SourceEntry {
    uint64_t key;
    int32_t id;
    SourceEntry* next;
    uint32_t hash;
  };
  static uint32_t HashKey(uint64_t key);
  static DWORD WINAPI WorkerProc(LPVOID parameter);
  void WorkerLoop(Worker* self);
  bool TakeRequestLocked(Worker* self, Request* out);
  void ReleaseSourceLocked(int32_t id);
  void ParkAllLocked();

  CRITICAL_SECTION* renderLock_;
  std::atomic<uint8_t>* redrawFlag_;
  std::mutex pauseMutex_;  // serialises pausers (never held while pumping)
  int pauseCount_ = 0;
  int parked_ = 0;         // under lock
  int started_ = 0;        // workers whose thread runs (under lock)
  int32_t released_ = 0;   // under lock
  bool shutDown_ = false;
  RequestHandler handler_;
  CancelHandler cancelHandler_;
  static constexpr int kBuckets = 61;
  SourceEntry* buckets_[kBuckets] = {};
  int32_t nextSourceId_ = 0;
  size_t maxRequests_;
};

// The process-wide loader (null while none exists).
MultithreadedGlobeTileLoader* GetGlobeTileLoader();
void SetGlobeTileLoader(MultithreadedGlobeTileLoader* loader);
