/*
 * Makes globe tiles on background threads and writes them into the disk cache. RegisterSource
 * saves a reader to bytes for each worker, which loads its own clone from them; QueueRequest adds
 * tiles to one shared queue. A worker does one job per wake-up, a command before a request: it
 * reads the tile through its clone, writes the file and marks the tile's node loaded under the
 * render lock. Before a job it passes a barrier, where Pause holds the workers until Resume. Start
 * must come before RegisterSource, because a source reaches just the workers that exist at that
 * moment.
 */
#include "datasources/TileLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "datasources/IGlobeTileReader.h"
#include "datasources/WholeFile.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ComWait.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/SafeArray.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/File.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Threads.h"

namespace {

std::atomic<MultithreadedGlobeTileLoader*> g_loader{nullptr};
// -1 means no forced failure. Start swaps the value back to -1, so a setting affects one Start.
std::atomic<int> g_failWorkerStartAfter{-1};

void ReleaseUnits(HANDLE semaphore, int count) {
  // One at a time: a release past the maximum fails alone.
  for (int i = 0; i < count; ++i) ReleaseSemaphore(semaphore, 1, nullptr);
}

// Holds a critical section for a scope. A null pointer is accepted and locks nothing, which lets
// the loader run without a render lock.
struct Locked {
  explicit Locked(CRITICAL_SECTION* cs) : cs_(cs) {
    if (cs_ != nullptr) EnterCriticalSection(cs_);
  }
  ~Locked() {
    if (cs_ != nullptr) LeaveCriticalSection(cs_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  CRITICAL_SECTION* cs_;
};

void AppendAscii(std::u16string& out, const char* text) {
  for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

void FreeCommandVariant(VARIANT* v) {
  if (v == nullptr) return;
  VariantClear(v);
  delete v;
}

}  // namespace

bool TileLoadRequest::SetDataPath(std::u16string_view path) {
  // A path of exactly kDataPathUnits is refused too, as it would leave no room for the terminator;
  // dataPath is then unchanged.
  if (path.size() >= static_cast<size_t>(kDataPathUnits)) return false;
  std::fill(std::begin(dataPath), std::end(dataPath), u'\0');
  std::copy(path.begin(), path.end(), dataPath);
  return true;
}

// ---- barrier ----

LoaderBarrier::LoaderBarrier(int threads) : threadCount(threads) {
  // The semaphore holds one unit per worker that is not parked, and the event is set while none is
  // left. A semaphore's maximum must be above 0, hence the 1 when there are no threads.
  InitializeCriticalSectionAndSpinCount(&lock, 4000);
  semaphore = CreateSemaphoreW(nullptr, threads, std::max(threads, 1), nullptr);
  event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

LoaderBarrier::~LoaderBarrier() {
  CloseHandle(semaphore);
  CloseHandle(event);
  DeleteCriticalSection(&lock);
}

void LoaderBarrier::CheckIn() {
  // The lock makes taking the unit and judging the rest one step; otherwise two workers parking
  // together could each take the other's unit for a running worker.
  Locked guard(&lock);
  WaitForSingleObject(semaphore, 0);  // this worker's unit: it is parked
  Arm();
}

void LoaderBarrier::Arm() {
  // Probe whether any unit is left (a running worker); give a taken one back.
  if (WaitForSingleObject(semaphore, 0) == WAIT_TIMEOUT) {
    // No unit left means that the last running worker has just parked, which is what Pause waits
    // for.
    SetEvent(event);
    return;
  }
  LONG previous = 0;
  // Undoes the probe. With 4 workers and 1 parked, 3 units are left: the probe makes it 2, the
  // release returns 2 as the previous count and restores 3.
  ReleaseSemaphore(semaphore, 1, &previous);
  lastPreviousCount = static_cast<int>(previous);
  ResetEvent(event);
}

bool LoaderBarrier::CheckOut(HANDLE runEvent) {
  Locked guard(&lock);
  // Tested again under the lock, because a Pause may have reset the run event after the worker
  // woke. On false the worker keeps its parked state and waits again.
  if (WaitForSingleObject(runEvent, 0) != WAIT_OBJECT_0) return false;
  LONG previous = 0;
  ReleaseSemaphore(semaphore, 1, &previous);
  lastPreviousCount = static_cast<int>(previous);
  ResetEvent(event);
  return true;
}

// ---- the wait ----

int WaitForHandlesPumping(DWORD count, HANDLE* handles, DWORD timeoutMs, bool waitAll) {
  // Waits while letting COM calls and window messages through, so that a call into this thread's
  // apartment does not block behind the wait. The result is the index of the signalled handle,
  // WAIT_TIMEOUT, or -1 on failure.
  const DWORD flags = COWAIT_ALERTABLE | (waitAll ? COWAIT_WAITALL : 0);
  DWORD index = 0;
  HRESULT hr = CoWaitForMultipleHandles(flags, timeoutMs, count, handles, &index);
  while (FAILED(hr)) {
    // COM reports an elapsed timeout as RPC_S_CALLPENDING. The zero-time wait below then tells a
    // real timeout from a handle signalled in the meantime.
    if (hr != RPC_S_CALLPENDING) return -1;
    if (WaitForMultipleObjects(count, handles, FALSE, 0) == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    hr = CoWaitForMultipleHandles(flags, timeoutMs, count, handles, &index);
  }
  return static_cast<int>(index);
}

// ---- shared state ----

struct MultithreadedGlobeTileLoader::Worker {
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  Core* loader = nullptr;
  // Source id to this worker's own reader, one reference held for each. The worker's thread alone
  // changes the map while it runs, under lock, so that same thread may look things up without it.
  SourceIdMap clones{kBuckets};
  CRITICAL_SECTION lock;
  // Worked off in order, so a release queued after an attach of the same source finds the clone to
  // drop. A queued command owns its VARIANT.
  std::list<LoaderCommand> commands;
  uint8_t index = 0;
  // One unit per queued command. The shared work semaphore alone would let
  // one worker take the units meant for another, whose command then waits.
  HANDLE commandSignal = nullptr;

  Worker() {
    InitializeCriticalSectionAndSpinCount(&lock, 4000);
    commandSignal = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
  }
  ~Worker() {
    clones.ForEach([](uint32_t, IGlobeTileReader* clone) {
      if (clone != nullptr) clone->Release();
    });
    clones.RemoveAll();
    for (LoaderCommand& c : commands) FreeCommandVariant(c.reader);
    CloseHandle(commandSignal);
    DeleteCriticalSection(&lock);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
};

// What the workers use lives here, shared by the loader and every running
// worker thread, so that a worker that outlives the shutdown wait never
// touches freed state.
struct MultithreadedGlobeTileLoader::Core {
  // Owned by pointer, so a worker's address stays the same when the vector grows; its thread holds
  // that address.
  std::vector<std::unique_ptr<Worker>> workers;
  std::list<TileLoadRequest> queue;
  int64_t queueCount = 0;
  // Guards the queue, its count, the source keys and the worker list. Where a second lock is
  // needed, a worker's lock or the render lock is taken after this one; the reverse order could
  // deadlock.
  CRITICAL_SECTION loaderLock;
  HANDLE workSemaphore = nullptr;
  HANDLE serialiseSemaphore = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE runEvent = nullptr;
  SourceKeyMap sourceKeys{kBuckets};
  std::atomic<CRITICAL_SECTION*> renderLock{nullptr};
  // A registration takes a fresh id even if it fails later, so leftover clones and requests of an
  // old source do not match a new one.
  int32_t nextSourceId = 0;
  std::atomic<std::atomic<uint8_t>*> redrawFlag{nullptr};
  std::atomic<uint8_t> requestsOutstanding{0};
  // While set, a tile that was just read is dropped instead of written, and Pause no longer waits.
  // shutDown goes further: it also refuses new sources and requests.
  std::atomic<uint8_t> stopping{0};
  std::unique_ptr<LoaderBarrier> barrier;
  int threadCount = 0;
  std::atomic<bool> shutDown{false};
  std::atomic<int> loads{0};

  Core() {
    InitializeCriticalSectionAndSpinCount(&loaderLock, 4000);
    workSemaphore = CreateSemaphoreW(nullptr, 0, kWorkMaximum, nullptr);
    serialiseSemaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Manual reset and initially unset: one SetEvent frees every parked worker, and workers
    // started before it wait at the barrier.
    runEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Core() {
    workers.clear();
    CloseHandle(workSemaphore);
    CloseHandle(serialiseSemaphore);
    CloseHandle(stopEvent);
    CloseHandle(runEvent);
    DeleteCriticalSection(&loaderLock);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The map goes from caller key to id, so finding an id takes a scan of the values. The caller
  // holds loaderLock.
  bool IsRegisteredLocked(int32_t id) const {
    bool found = false;
    sourceKeys.ForEach([&](int64_t, int32_t value) { found = found || value == id; });
    return found;
  }

  // Under the render lock: the node may be requested again.
  void ClearQueuedLocked(const TileLoadRequest& r) {
    if (r.tileNode != nullptr) vozManager::ClearNodeQueued(r.tileNode, r.nodeKind);
  }

  void RunWorker(Worker* self);
  void ExecuteCommand(Worker* self, LoaderCommand& command);
  void ServeOneRequest(Worker* self);
  void WriteTile(const TileLoadRequest& request, const uint8_t* bytes, size_t n);
};

namespace {

struct ThreadStart {
  // The shared pointer keeps the core, and with it the worker record, alive until the thread
  // function returns.
  std::shared_ptr<MultithreadedGlobeTileLoader::Core> core;
  MultithreadedGlobeTileLoader::Worker* worker;
};

DWORD WINAPI WorkerThreadProc(LPVOID parameter) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
  // CoUninitialize must balance each successful CoInitialize, including S_FALSE for a thread that
  // was already initialised.
  const bool com = SUCCEEDED(CoInitialize(nullptr));
  start->core->RunWorker(start->worker);
  if (com) CoUninitialize();
  return 0;
}

}  // namespace

void MultithreadedGlobeTileLoader::Core::RunWorker(Worker* self) {
  HANDLE waits[3] = {stopEvent, workSemaphore, self->commandSignal};
  for (;;) {
    const int woken = WaitForHandlesPumping(3, waits, INFINITE, false);
    // Index 1 is shared work and 2 this worker's command. The stop event or a failed wait ends the
    // thread.
    if (woken != static_cast<int>(WAIT_OBJECT_0 + 1) && woken != static_cast<int>(WAIT_OBJECT_0 + 2)) break;
    // Done on every wake-up, paused or not. With the run event set, the worker passes straight
    // through the loop below.
    barrier->CheckIn();
    bool stop = false;
    do {
      HANDLE parked[2] = {runEvent, stopEvent};
      const int r = WaitForHandlesPumping(2, parked, INFINITE, false);
      if (r != static_cast<int>(WAIT_OBJECT_0)) {
        stop = true;
        break;
      }
    } while (!barrier->CheckOut(runEvent));
    // Shutdown sets the run event before the stop event, so a worker freed by the first still has
    // to look for the second.
    if (stop || WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) break;

    LoaderCommand command;
    bool haveCommand = false;
    {
      // Commands go first, so that a clone is in place before its source's tiles are tried. A
      // shared unit may be spent on a command this way; the command's own unit then finds no
      // command and serves a request instead.
      Locked guard(&self->lock);
      if (!self->commands.empty()) {
        command = self->commands.front();
        self->commands.pop_front();
        haveCommand = true;
      }
    }
    if (haveCommand) {
      ExecuteCommand(self, command);
      continue;
    }
    ServeOneRequest(self);
  }
}

void MultithreadedGlobeTileLoader::Core::ExecuteCommand(Worker* self, LoaderCommand& command) {
  const uint32_t id = static_cast<uint32_t>(command.sourceId);
  auto dropClone = [&] {
    // Held because GetCloneCountForTests reads the map from another thread.
    Locked guard(&self->lock);
    if (IGlobeTileReader** old = self->clones.Lookup(id)) {
      if (*old != nullptr) (*old)->Release();
      self->clones.RemoveKey(id);
    }
  };
  if (command.code == LoaderCommand::kRelease) {
    dropClone();
    return;
  }
  if (command.code != LoaderCommand::kAttach || command.reader == nullptr) {
    FreeCommandVariant(command.reader);
    return;
  }
  dropClone();
  // One unit in all, so that workers load their clones one after the other; the sleep before the
  // release spaces them out further.
  HANDLE serialise = serialiseSemaphore;
  // Bounded: a worker that waited this long goes on anyway.
  WaitForHandlesPumping(1, &serialise, kSerialiseWaitMs, false);
  IGlobeTileReader* clone = nullptr;
  IStream* stream = nullptr;
  VARIANT* v = command.reader;
  if ((v->vt == (VT_ARRAY | VT_UI1)) && v->parray != nullptr) {
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(v->parray, &data))) {
      stream = nimbrel::com::CreateMemoryStream(data, v->parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(v->parray);
    }
  }
  if (stream == nullptr) {
    ReleaseSemaphore(serialiseSemaphore, 1, nullptr);
  } else {
    const HRESULT hr = LoadObject(stream, __uuidof(IGlobeTileReader), reinterpret_cast<void**>(&clone));
    stream->Release();
    Sleep(kSerialiseSleepMs);
    ReleaseSemaphore(serialiseSemaphore, 1, nullptr);
    if (SUCCEEDED(hr) && clone != nullptr) {
      Locked guard(&self->lock);  // the clone count is read by tests
      self->clones.SetAt(id, clone);
    } else if (clone != nullptr) {
      clone->Release();
    }
    // Counts load attempts, failed ones included; an attach without a stream is not counted.
    ++loads;
  }
  FreeCommandVariant(command.reader);
  // The command is a reference to RunWorker's local, which must not keep a pointer to the freed
  // VARIANT.
  command.reader = nullptr;
}

void MultithreadedGlobeTileLoader::Core::ServeOneRequest(Worker* self) {
  TileLoadRequest request;
  {
    Locked guard(&loaderLock);
    // Surplus wake-ups are normal, since Pause adds units and cancelled requests leave theirs
    // behind.
    if (queue.empty()) return;
    request = queue.front();
    queue.pop_front();
    --queueCount;
    // Passes the wake-up on while requests remain, which makes up for units lost when the
    // semaphore was at its maximum.
    if (!queue.empty()) ReleaseSemaphore(workSemaphore, 1, nullptr);
  }
  // The reader stays valid through ReadTile without an extra reference: a release command for it
  // runs on this same thread, so it cannot come in between.
  IGlobeTileReader** found = self->clones.Lookup(static_cast<uint32_t>(request.sourceId));
  if (found == nullptr || *found == nullptr) {
    bool requeued = false;
    {
      Locked guard(&loaderLock);
      // A layer that is gone has nobody to make its tile: drop the request
      // rather than let it cycle with a node of a data set that may be gone.
      if (IsRegisteredLocked(request.sourceId)) {
        // Registered, but this worker has no clone yet. At the back of the queue the request lets
        // others pass and may reach a worker that has one; the sleep below keeps this one from
        // spinning.
        queue.push_back(request);
        ++queueCount;
        requestsOutstanding = 1;
        requeued = true;
      }
    }
    if (requeued) {
      ReleaseSemaphore(workSemaphore, 1, nullptr);
      Sleep(kRequeueSleepMs);
    } else {
      // Taken after loaderLock is released. Clearing the mark lets the node be requested again.
      Locked guard(renderLock.load());
      ClearQueuedLocked(request);
    }
    return;
  }
  IGlobeTileReader* reader = *found;
  VARIANT tile;
  VariantInit(&tile);
  HANDLE me = GetCurrentThread();
  // Idle priority for the costly read alone; afterwards it returns to the level Start gave the
  // thread, so that the file and the render lock are not held up.
  SetThreadPriority(me, THREAD_PRIORITY_IDLE);
  const HRESULT hr = reader->ReadTile(static_cast<uint32_t>(request.face), static_cast<uint32_t>(request.level),
                                      request.row, static_cast<uint32_t>(request.column), &tile);
  SetThreadPriority(me, THREAD_PRIORITY_BELOW_NORMAL);
  if (SUCCEEDED(hr) && !stopping && tile.vt == (VT_ARRAY | VT_UI1) && tile.parray != nullptr) {
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(tile.parray, &data))) {
      const size_t n = tile.parray->rgsabound[0].cElements;
      // Copied so that the array is unlocked before the slow disk write.
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      SafeArrayUnaccessData(tile.parray);
      WriteTile(request, bytes.data(), bytes.size());
    }
  }
  VariantClear(&tile);
}

void MultithreadedGlobeTileLoader::Core::WriteTile(const TileLoadRequest& request, const uint8_t* bytes, size_t n) {
  // Such tiles begin with a 4-byte word that is split off here and written back ahead of the rest:
  // 100 bytes become the word and n = 96, and the file again has 100.
  const bool leadWord = request.compressionType == 9 && request.version > 4;
  uint32_t lead = 0;
  if (leadWord) {
    // An array shorter than its lead word is no tile.
    if (n < 4) return;
    // memcpy because the bytes need not be aligned. The word is written back as it was read, so
    // byte order does not matter.
    std::memcpy(&lead, bytes, 4);
    bytes += 4;
    n -= 4;
  }
  if (!request.writeToCache) return;
  const size_t pathUnits = std::char_traits<char16_t>::length(request.dataPath);
  if (pathUnits < 2) return;
  std::u16string folder(request.dataPath, pathUnits);
  char part[64];
  // Face 4, level 9, row 26, column 255 gives /T4/L09/R0000001a/C000000ff below the data path:
  // level in decimal, row and column in hexadecimal.
  std::snprintf(part, sizeof part, "/T%d/L%02d/R%08x", request.face, request.level,
                static_cast<unsigned>(request.row));
  AppendAscii(folder, part);
  if (!File::CreateDirectoryW(folder.c_str())) return;
  std::u16string path = folder;
  std::snprintf(part, sizeof part, "/C%08x", static_cast<unsigned>(request.column));
  AppendAscii(path, part);
  // Replaces the word when exactly 4 bytes follow it: an 8-byte array of data type 0 is written as
  // the value 4 and then its last 4 bytes.
  if (leadWord && request.dataType == 0 && n == 4) lead = 4;
  // Whole or nothing: a reader never sees part of a tile, and a failed write
  // leaves no file that would count as a valid tile.
  if (!WriteWholeFile(path, &lead, leadWord ? 4 : 0, bytes, n)) return;
  // The file is complete before the node is marked and the redraw asked for, so whoever reacts to
  // either can already open it. A node without an owner is left alone.
  Locked guard(renderLock.load());
  if (request.tileNode != nullptr && request.tileNode->GetOwner() != nullptr) {
    vozManager::MarkNodeLoaded(request.tileNode, request.nodeKind);
  }
  if (std::atomic<uint8_t>* flag = redrawFlag.load()) *flag = 1;
}

// ---- the loader ----

MultithreadedGlobeTileLoader* GetGlobeTileLoader() { return g_loader.load(); }
void SetGlobeTileLoader(MultithreadedGlobeTileLoader* loader) { g_loader.store(loader); }

void MultithreadedGlobeTileLoader::FailWorkerStartAfterForTests(int started) {
  g_failWorkerStartAfter.store(started);
}

MultithreadedGlobeTileLoader::MultithreadedGlobeTileLoader(CRITICAL_SECTION* renderLock,
                                                           std::atomic<uint8_t>* redrawFlag, int threadCount)
    : core_(std::make_shared<Core>()) {
  core_->renderLock = renderLock;
  core_->redrawFlag = redrawFlag;
  // A negative count becomes 0. Such a loader starts no thread and refuses requests.
  core_->threadCount = threadCount < 0 ? 0 : threadCount;
  core_->barrier = std::make_unique<LoaderBarrier>(core_->threadCount);
}

MultithreadedGlobeTileLoader::~MultithreadedGlobeTileLoader() {
  Shutdown();
  // Clears the global pointer only if it still names this loader, so that a successor already set
  // is kept.
  if (g_loader.load() == this) g_loader.store(nullptr);
}

bool MultithreadedGlobeTileLoader::Start() {
  const int failAfter = g_failWorkerStartAfter.exchange(-1);
  Core& c = *core_;
  for (int i = 0; i < c.threadCount; ++i) {
    // A value of 2 with 4 threads starts workers 0 and 1 and then returns false. Workers already
    // started keep running until Shutdown.
    if (failAfter >= 0 && i >= failAfter) return false;
    auto worker = std::make_unique<Worker>();
    worker->loader = &c;
    worker->index = static_cast<uint8_t>(i);
    Worker* raw = worker.get();
    // The new thread owns this block and frees it; it is deleted here only when no thread was
    // created.
    auto* start = new ThreadStart{core_, raw};
    {
      Locked guard(&c.loaderLock);
      c.workers.push_back(std::move(worker));
    }
    raw->thread = CreateThread(nullptr, 0, WorkerThreadProc, start, 0, &raw->threadId);
    if (raw->thread == nullptr) {
      delete start;
      return false;
    }
    SetThreadPriority(raw->thread, THREAD_PRIORITY_BELOW_NORMAL);
  }
  return true;
}

int32_t MultithreadedGlobeTileLoader::FindSourceId(uint64_t key) const {
  Locked guard(&core_->loaderLock);
  const int32_t* id = core_->sourceKeys.Lookup(static_cast<int64_t>(key));
  return id != nullptr ? *id : -1;
}

// Returns the new id, or -1 on failure. The reader itself is not handed to the workers, just its
// saved bytes, and each worker gets its own array because it frees it after loading.
int32_t MultithreadedGlobeTileLoader::RegisterSource(IGlobeTileReader* reader, uint64_t key) {
  if (reader == nullptr) return -1;
  Core& c = *core_;
  // Held to the end, so no worker can judge the id unregistered halfway and Shutdown cannot clear
  // the worker list during the loop.
  Locked guard(&c.loaderLock);
  if (c.shutDown) return -1;
  const int32_t id = c.nextSourceId++;
  for (auto& worker : c.workers) {
    IStream* stream = nimbrel::com::CreateMemoryStream();
    std::vector<uint8_t> bytes;
    const bool saved = stream != nullptr && SUCCEEDED(SaveObject(stream, reader)) &&
                       SUCCEEDED(nimbrel::com::GetMemoryStreamBytes(stream, bytes));
    if (stream != nullptr) stream->Release();
    SAFEARRAY* array = saved ? SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size())) : nullptr;
    if (array == nullptr) return -1;  // earlier workers keep a clone no key maps to
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return -1;
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    auto* v = new VARIANT;
    VariantInit(v);
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = array;
    Locked workerGuard(&worker->lock);
    worker->commands.push_back(LoaderCommand{v, LoaderCommand::kAttach, id});
    ReleaseSemaphore(worker->commandSignal, 1, nullptr);
  }
  // Set last, so a failure above leaves the key without an id.
  c.sourceKeys.SetAt(static_cast<int64_t>(key), id);
  return id;
}

void MultithreadedGlobeTileLoader::UnregisterSource(uint64_t key) {
  Core& c = *core_;
  const int32_t id = FindSourceId(key);
  if (id < 0) return;
  Locked guard(&c.loaderLock);
  for (auto& worker : c.workers) {
    Locked workerGuard(&worker->lock);
    // A release carries no data, so there is no VARIANT to free.
    worker->commands.push_back(LoaderCommand{nullptr, LoaderCommand::kRelease, id});
    ReleaseSemaphore(worker->commandSignal, 1, nullptr);
  }
  c.sourceKeys.RemoveKey(static_cast<int64_t>(key));
  // Nobody will make these tiles any more.
  Locked render(c.renderLock.load());
  // Covers waiting requests only. One that a worker has already taken is finished with its clone,
  // which lives until the release command runs.
  for (auto it = c.queue.begin(); it != c.queue.end();) {
    if (it->sourceId == id) {
      c.ClearQueuedLocked(*it);
      it = c.queue.erase(it);
      --c.queueCount;
    } else {
      ++it;
    }
  }
}

bool MultithreadedGlobeTileLoader::QueueRequest(const TileLoadRequest& request) {
  if (request.sourceId < 0) return false;
  // WriteTile measures the path up to its terminator, so an array without one would be read past
  // its end.
  if (std::char_traits<char16_t>::find(request.dataPath, TileLoadRequest::kDataPathUnits, u'\0') == nullptr) {
    return false;
  }
  Core& c = *core_;
  {
    Locked guard(&c.loaderLock);
    if (c.shutDown || c.workers.empty()) return false;
    // Added before the unit is released, so that the woken worker finds it. The id is not looked
    // up here: a worker drops a request whose source is not registered.
    c.queue.push_back(request);
    ++c.queueCount;
  }
  c.requestsOutstanding = 1;
  ReleaseSemaphore(c.workSemaphore, 1, nullptr);
  return true;
}

int32_t MultithreadedGlobeTileLoader::GetQueueLength() const {
  Locked guard(&core_->loaderLock);
  return static_cast<int32_t>(core_->queueCount);
}

void MultithreadedGlobeTileLoader::CancelPendingRequests() {
  Core& c = *core_;
  // Set by queueing and cleared here, so it tells of requests since the last cancel, not whether
  // any still wait.
  if (!c.requestsOutstanding) return;
  Locked guard(&c.loaderLock);
  Locked render(c.renderLock.load());
  // Requests a worker has already taken are out of reach here; Pause waits for those.
  for (TileLoadRequest& r : c.queue) {
    if (r.tileNode == nullptr) continue;
    r.cancelled = 1;
    c.ClearQueuedLocked(r);
  }
  c.requestsOutstanding = 0;
  c.queue.clear();
  c.queueCount = 0;
}

void MultithreadedGlobeTileLoader::Pause() {
  std::lock_guard<std::mutex> guard(pauseMutex_);
  // Nested pauses just count. The mutex stays held through the wait below, so a second caller does
  // not return before the workers are parked.
  if (pauseCount_++ > 0) return;
  Core& c = *core_;
  // Workers may be ending or absent here, so waiting for them could last forever; the run event is
  // set to let parked ones go.
  if (c.stopping || c.shutDown || c.workers.empty()) {
    SetEvent(c.runEvent);
    return;
  }
  CancelPendingRequests();
  ResetEvent(c.runEvent);
  {
    Locked barrier(&c.barrier->lock);
    // The event may still be set from earlier; Arm resets it while any worker counts as running,
    // so the wait below cannot end too soon.
    c.barrier->Arm();
  }
  // Idle workers count as running until they check in, so they must be woken. With 4 idle workers,
  // these 4 units bring the barrier from 4 to 0, and the last one sets the event. The caller must
  // not hold the render lock, which a worker finishing a tile needs before it can park.
  ReleaseUnits(c.workSemaphore, c.threadCount);
  WaitForSingleObject(c.barrier->event, INFINITE);
}

// Neither waits nor counts: workers may still be finishing a tile on return, and a Resume undoes
// it unless a counted Pause is open.
void MultithreadedGlobeTileLoader::QuickPause() {
  Core& c = *core_;
  if (c.stopping || c.shutDown || c.workers.empty()) {
    SetEvent(c.runEvent);
    return;
  }
  CancelPendingRequests();
  ResetEvent(c.runEvent);
  ReleaseUnits(c.workSemaphore, c.threadCount);
}

void MultithreadedGlobeTileLoader::Resume() {
  std::lock_guard<std::mutex> guard(pauseMutex_);
  // An extra Resume leaves the count at 0 and merely sets the event again.
  if (pauseCount_ > 0) --pauseCount_;
  if (pauseCount_ == 0) SetEvent(core_->runEvent);
}

void MultithreadedGlobeTileLoader::SetStopping() { core_->stopping = 1; }
bool MultithreadedGlobeTileLoader::IsStopping() const { return core_->stopping != 0; }
bool MultithreadedGlobeTileLoader::IsShutDown() const { return core_->shutDown; }

void MultithreadedGlobeTileLoader::Rebind(CRITICAL_SECTION* renderLock, std::atomic<uint8_t>* redrawFlag) {
  // Cancels the queue under the old render lock and, unless the loader is stopping, waits out any
  // worker still using that lock or the old flag.
  Pause();
  {
    Locked guard(&core_->loaderLock);
    core_->renderLock = renderLock;
    core_->redrawFlag = redrawFlag;
  }
  Resume();
}

CRITICAL_SECTION* MultithreadedGlobeTileLoader::GetRenderLock() const { return core_->renderLock.load(); }
std::atomic<uint8_t>* MultithreadedGlobeTileLoader::GetRedrawFlag() const { return core_->redrawFlag.load(); }
int MultithreadedGlobeTileLoader::GetThreadCount() const { return core_->threadCount; }
HANDLE MultithreadedGlobeTileLoader::GetRunEvent() const { return core_->runEvent; }
HANDLE MultithreadedGlobeTileLoader::GetBarrierEvent() const { return core_->barrier->event; }

int MultithreadedGlobeTileLoader::GetCloneCountForTests(int worker) const {
  Core& c = *core_;
  // Keeps Shutdown from clearing the worker list while the record is in use.
  Locked guard(&c.loaderLock);
  if (worker < 0 || static_cast<size_t>(worker) >= c.workers.size()) return -1;
  Worker* w = c.workers[static_cast<size_t>(worker)].get();
  Locked workerGuard(&w->lock);
  return static_cast<int>(w->clones.GetCount());
}

int MultithreadedGlobeTileLoader::GetLoadCountForTests() const { return core_->loads.load(); }

int MultithreadedGlobeTileLoader::Shutdown() {
  Core& c = *core_;
  // The exchange lets one caller through; later calls, the destructor's among them, return at
  // once.
  if (c.shutDown.exchange(true)) return 0;
  // Frees workers parked by a Pause, whatever the pause count.
  SetEvent(c.runEvent);
  std::vector<HANDLE> threads;
  {
    Locked guard(&c.loaderLock);
    for (auto& w : c.workers) {
      if (w->thread != nullptr) threads.push_back(w->thread);
    }
  }
  if (!threads.empty()) {
    SetEvent(c.stopEvent);
    ReleaseUnits(c.workSemaphore, c.threadCount);
    WaitForHandlesPumping(static_cast<DWORD>(threads.size()), threads.data(), kShutdownWaitMs, true);
  }
  bool allEnded = true;
  for (HANDLE t : threads) {
    // A zero-time wait on a thread handle succeeds once the thread has ended. Closing the handle
    // does not stop a thread that still runs.
    if (WaitForSingleObject(t, 0) != WAIT_OBJECT_0) allEnded = false;
    CloseHandle(t);
  }
  {
    Locked guard(&c.loaderLock);
    for (auto& w : c.workers) w->thread = nullptr;
    c.queue.clear();
    c.queueCount = 0;
    // The records go with the core: at once when every worker ended, else
    // with the last worker thread that still holds the core.
    if (allEnded) c.workers.clear();
  }
  return 0;
}
