#include "datasources/TileLoader.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/windows/Messages.h"
#include "platform/windows/Threads.h"

namespace {

std::atomic<MultithreadedGlobeTileLoader*> g_loader{nullptr};
std::atomic<int> g_failWorkerStartAfter{-1};

constexpr DWORD kShutdownWaitMs = 6666;

// Waits for all handles, pumping the caller's messages, until the deadline.
void WaitAllPumping(const std::vector<HANDLE>& handles, DWORD milliseconds) {
  // Real time, also while tests drive the tick clock by hand.
  auto now64 = [] {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
  };
  const ULONGLONG deadline = now64() + milliseconds;
  for (HANDLE handle : handles) {
    for (;;) {
      const ULONGLONG now = now64();
      const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      const DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, left, QS_ALLINPUT);
      if (result != WAIT_OBJECT_0 + 1) {
        if (result == WAIT_TIMEOUT) return;
        break;
      }
      MSG msg;
      bool quit = false;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          // The host's own loop must still see it.
          PostQuitMessage(static_cast<int>(msg.wParam));
          quit = true;
          break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (quit) {
        // Without pumping from here (the quit would come back at once).
        const ULONGLONG later = now64();
        WaitForSingleObject(handle, later >= deadline ? 0 : static_cast<DWORD>(deadline - later));
        break;
      }
    }
  }
}

}  // namespace

MultithreadedGlobeTileLoader* GetGlobeTileLoader() { return g_loader.load(); }
void SetGlobeTileLoader(MultithreadedGlobeTileLoader* loader) { g_loader.store(loader); }

void MultithreadedGlobeTileLoader::FailWorkerStartAfterForTests(int started) {
  g_failWorkerStartAfter.store(started);
}

MultithreadedGlobeTileLoader::MultithreadedGlobeTileLoader(int count, CRITICAL_SECTION* renderLock,
                                                           std::atomic<uint8_t>* redrawFlag)
    : workerCount(count < 0 ? 0 : count),
      renderLock_(renderLock),
      redrawFlag_(redrawFlag),
      maxRequests_(std::list<Request>().max_size()) {
  InitializeCriticalSectionAndSpinCount(&lock, 4000);
  pauseBarrier = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  runEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  workSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
}

MultithreadedGlobeTileLoader::~MultithreadedGlobeTileLoader() {
  Shutdown();
  for (SourceEntry*& head : buckets_) {
    while (head != nullptr) {
      SourceEntry* next = head->next;
      delete head;
      head = next;
    }
  }
  CloseHandle(pauseBarrier);
  CloseHandle(runEvent);
  CloseHandle(workSemaphore);
  DeleteCriticalSection(&lock);
  if (g_loader.load() == this) g_loader.store(nullptr);
}

bool MultithreadedGlobeTileLoader::Start() {
  const int failAfter = g_failWorkerStartAfter.exchange(-1);
  for (int i = 0; i < workerCount; ++i) {
    auto worker = std::make_unique<Worker>();
    InitializeCriticalSectionAndSpinCount(&worker->lock, 4000);
    Worker* raw = worker.get();
    EnterCriticalSection(&lock);
    workers.push_back(std::move(worker));
    LeaveCriticalSection(&lock);
    if (failAfter >= 0 && i >= failAfter) return false;
    struct StartArgs {
      MultithreadedGlobeTileLoader* loader;
      Worker* worker;
    };
    auto* args = new StartArgs{this, raw};
    raw->thread = CreateThread(nullptr, 0, WorkerProc, args, 0, nullptr);
    if (raw->thread == nullptr) {
      delete args;
      return false;
    }
    EnterCriticalSection(&lock);
    ++started_;
    LeaveCriticalSection(&lock);
  }
  return true;
}

DWORD WINAPI MultithreadedGlobeTileLoader::WorkerProc(LPVOID parameter) {
  struct StartArgs {
    MultithreadedGlobeTileLoader* loader;
    Worker* worker;
  };
  auto* args = static_cast<StartArgs*>(parameter);
  MultithreadedGlobeTileLoader* loader = args->loader;
  Worker* worker = args->worker;
  delete args;
  loader->WorkerLoop(worker);
  return 0;
}

void MultithreadedGlobeTileLoader::WorkerLoop(Worker* self) {
  for (;;) {
    WaitForSingleObject(workSemaphore, INFINITE);
    if (stopped) return;
    Request request;
    EnterCriticalSection(&lock);
    if (WaitForSingleObject(runEvent, 0) != WAIT_OBJECT_0) {
      // Paused: park until the run event is set again. Checking the run
      // event and taking a request under the loader's lock means a pauser
      // that reset the event never sees a worker start new work.
      ++parked_;
      if (parked_ >= started_) SetEvent(pauseBarrier);
      LeaveCriticalSection(&lock);
      WaitForSingleObject(runEvent, INFINITE);
      EnterCriticalSection(&lock);
      --parked_;
      LeaveCriticalSection(&lock);
      if (stopped) return;
      continue;
    }
    const bool taken = TakeRequestLocked(self, &request);
    if (taken && request.kind == kReleaseSource) ReleaseSourceLocked(request.sourceId);
    RequestHandler handler = handler_;
    LeaveCriticalSection(&lock);
    if (!taken || request.kind == kReleaseSource || !handler) continue;
    if (handler(request)) {
      CRITICAL_SECTION* renderLock = renderLock_;
      if (renderLock != nullptr) EnterCriticalSection(renderLock);
      if (redrawFlag_ != nullptr) *redrawFlag_ = 1;
      if (renderLock != nullptr) LeaveCriticalSection(renderLock);
    }
  }
}

bool MultithreadedGlobeTileLoader::TakeRequestLocked(Worker* self, Request* out) {
  // The own list first, then any other worker's.
  auto takeFrom = [&](Worker* w) {
    EnterCriticalSection(&w->lock);
    bool found = false;
    while (!w->requests.empty()) {
      Request r = w->requests.front();
      w->requests.pop_front();
      --queuedCount;
      if (r.cancelled) continue;
      *out = r;
      found = true;
      break;
    }
    LeaveCriticalSection(&w->lock);
    return found;
  };
  if (takeFrom(self)) return true;
  for (auto& w : workers) {
    if (w.get() != self && takeFrom(w.get())) return true;
  }
  return false;
}

uint32_t MultithreadedGlobeTileLoader::HashKey(uint64_t key) {
  uint32_t h = 5381;
  for (int i = 0; i < 8; ++i) h = h * 33 + static_cast<uint8_t>(key >> (8 * i));
  return h & 0x7FFFFFFFu;
}

int32_t MultithreadedGlobeTileLoader::FindSourceId(uint64_t key) const {
  const uint32_t hash = HashKey(key);
  EnterCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  int32_t id = -1;
  for (SourceEntry* e = buckets_[hash % kBuckets]; e != nullptr && e->hash <= hash; e = e->next) {
    if (e->hash == hash && e->key == key) {
      id = e->id;
      break;
    }
  }
  LeaveCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  return id;
}

int32_t MultithreadedGlobeTileLoader::RegisterSource(uint64_t key) {
  const int32_t existing = FindSourceId(key);
  if (existing >= 0) return existing;
  const uint32_t hash = HashKey(key);
  EnterCriticalSection(&lock);
  SourceEntry** at = &buckets_[hash % kBuckets];
  while (*at != nullptr && (*at)->hash < hash) at = &(*at)->next;  // chains sorted by hash
  auto* entry = new SourceEntry{key, nextSourceId_++, *at, hash};
  *at = entry;
  const int32_t id = entry->id;
  LeaveCriticalSection(&lock);
  return id;
}

void MultithreadedGlobeTileLoader::ReleaseSourceLocked(int32_t id) {
  ++released_;
  for (SourceEntry*& head : buckets_) {
    for (SourceEntry** at = &head; *at != nullptr; at = &(*at)->next) {
      if ((*at)->id == id) {
        SourceEntry* gone = *at;
        *at = gone->next;
        delete gone;
        return;
      }
    }
  }
}

void MultithreadedGlobeTileLoader::QueueRequest(int32_t kind, int32_t sourceId) {
  EnterCriticalSection(&lock);
  if (workers.empty() || shutDown_) {
    LeaveCriticalSection(&lock);
    return;
  }
  Worker* w = workers[static_cast<size_t>(sourceId < 0 ? -sourceId : sourceId) % workers.size()].get();
  EnterCriticalSection(&w->lock);
  if (w->requests.size() >= maxRequests_) {
    LeaveCriticalSection(&w->lock);
    LeaveCriticalSection(&lock);
    throw std::length_error("list too long");
  }
  w->requests.push_back(Request{nullptr, kind, sourceId, false});
  ++queuedCount;
  LeaveCriticalSection(&w->lock);
  LeaveCriticalSection(&lock);
  ReleaseSemaphore(workSemaphore, 1, nullptr);
}

int32_t MultithreadedGlobeTileLoader::GetQueuedCount() const {
  EnterCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  const int32_t n = queuedCount;
  LeaveCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  return n;
}

int32_t MultithreadedGlobeTileLoader::GetReleasedCount() const {
  EnterCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  const int32_t n = released_;
  LeaveCriticalSection(const_cast<CRITICAL_SECTION*>(&lock));
  return n;
}

void MultithreadedGlobeTileLoader::CancelPendingRequests() {
  EnterCriticalSection(&lock);
  CRITICAL_SECTION* renderLock = renderLock_;
  if (renderLock != nullptr) EnterCriticalSection(renderLock);
  for (auto& w : workers) {
    EnterCriticalSection(&w->lock);
    for (Request& r : w->requests) {
      // Releases still have to happen; only fetches are withdrawn.
      if (r.cancelled || r.kind == kReleaseSource) continue;
      r.cancelled = true;
      if (cancelHandler_) cancelHandler_(r);
    }
    LeaveCriticalSection(&w->lock);
  }
  if (renderLock != nullptr) LeaveCriticalSection(renderLock);
  LeaveCriticalSection(&lock);
}

void MultithreadedGlobeTileLoader::Pause() {
  std::lock_guard<std::mutex> guard(pauseMutex_);
  if (pauseCount_++ > 0) return;
  if (stopped || started_ == 0) {
    SetEvent(runEvent);
    return;
  }
  CancelPendingRequests();
  EnterCriticalSection(&lock);
  ResetEvent(runEvent);
  ResetEvent(pauseBarrier);
  if (parked_ >= started_) SetEvent(pauseBarrier);
  const LONG started = started_;
  LeaveCriticalSection(&lock);
  ReleaseSemaphore(workSemaphore, started, nullptr);
  pausing = 1;
  WaitForSingleObject(pauseBarrier, INFINITE);
  pausing = 0;
}

void MultithreadedGlobeTileLoader::Resume() {
  std::lock_guard<std::mutex> guard(pauseMutex_);
  if (pauseCount_ > 0) --pauseCount_;
  if (pauseCount_ == 0) SetEvent(runEvent);
}

void MultithreadedGlobeTileLoader::Rebind(CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag) {
  Pause();
  EnterCriticalSection(&lock);
  renderLock_ = renderLock;
  redrawFlag_ = redrawFlag;
  LeaveCriticalSection(&lock);
  Resume();
}

void MultithreadedGlobeTileLoader::SetRequestHandler(RequestHandler handler) {
  EnterCriticalSection(&lock);
  handler_ = std::move(handler);
  LeaveCriticalSection(&lock);
}

void MultithreadedGlobeTileLoader::SetCancelHandler(CancelHandler handler) {
  EnterCriticalSection(&lock);
  cancelHandler_ = std::move(handler);
  LeaveCriticalSection(&lock);
}

void MultithreadedGlobeTileLoader::Shutdown() {
  std::vector<HANDLE> threads;
  EnterCriticalSection(&lock);
  if (shutDown_) {
    LeaveCriticalSection(&lock);
    return;
  }
  shutDown_ = true;
  for (auto& w : workers) {
    if (w->thread != nullptr) threads.push_back(w->thread);
  }
  LeaveCriticalSection(&lock);
  stopped = 1;
  SetEvent(runEvent);
  ReleaseSemaphore(workSemaphore, started_ + 1, nullptr);
  WaitAllPumping(threads, kShutdownWaitMs);
  EnterCriticalSection(&lock);
  for (auto& w : workers) {
    const bool ended = w->thread == nullptr || WaitForSingleObject(w->thread, 0) == WAIT_OBJECT_0;
    if (w->thread != nullptr) CloseHandle(w->thread);
    w->thread = nullptr;
    if (ended) {
      DeleteCriticalSection(&w->lock);
    } else {
      // A worker that did not end in time still uses its record: leave it.
      (void)w.release();
    }
  }
  workers.clear();
  started_ = 0;
  LeaveCriticalSection(&lock);
}
