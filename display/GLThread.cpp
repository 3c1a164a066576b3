#include "display/GLThread.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "datasources/TileLoader.h"
#include "platform/com/ComRuntime.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Threads.h"

namespace {

// One posted job; its own event tells its caller that it ran.
struct Job {
  vozDataSource* source;
  uint32_t kind;
  void* argument;
  HANDLE done;
};

// Everything the thread and its callers share beyond the state record.
struct Shared {
  // Guards the job queue, the client list and the pause state. Held only
  // for short bookkeeping, never while waiting or calling out.
  std::mutex mutex;
  std::deque<std::shared_ptr<Job>> jobs;
  int jobPauses = 0;        // posted jobs and client changes in flight
  bool suspended = false;   // the explicit suspension
  bool loaderPaused = false;
  GLThreadClientOps ops;
  GLThreadReselectFn reselect = nullptr;
};

Shared& S() {
  static Shared shared;
  return shared;
}

}  // namespace

GLThreadState& GetGLThreadState() {
  static GLThreadState state;
  return state;
}

void SetGLThreadClientOps(const GLThreadClientOps* ops) {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().ops = ops != nullptr ? *ops : GLThreadClientOps{};
}

void SetGLThreadReselectHandler(GLThreadReselectFn handler) {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().reselect = handler;
}

// ---- pumped waits ----------------------------------------------------------

PumpedWait WaitPumpingMessages(HANDLE handle, DWORD milliseconds) {
  if (handle == nullptr) return PumpedWait::kSignalled;
  // Real time, also while tests drive the tick clock by hand.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    DWORD left = milliseconds;
    if (milliseconds != INFINITE) {
      const auto spent = static_cast<ULONGLONG>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      left = spent >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - spent);
    }
    const DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, left, QS_ALLINPUT);
    if (result == WAIT_OBJECT_0) return PumpedWait::kSignalled;
    if (result == WAIT_TIMEOUT) return PumpedWait::kTimeout;
    if (result != WAIT_OBJECT_0 + 1) return PumpedWait::kFailed;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Not ours to take: the thread's own loop has to end on it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return PumpedWait::kQuit;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

namespace {

// Waits for a handle that must be reached whatever happens: pumping until a
// WM_QUIT comes, then without pumping (the quit stays queued for the loop).
void WaitUntilSignalled(HANDLE handle) {
  if (handle == nullptr) return;
  if (WaitPumpingMessages(handle) == PumpedWait::kQuit) WaitForSingleObject(handle, INFINITE);
}

// ---- the pause protocol ----------------------------------------------------

bool ShouldPauseLocked() { return S().jobPauses > 0 || S().suspended; }

// Brings the loader and the passes into the state the counts ask for. The
// caller holds no lock; waiting for a running pass pumps messages.
void ApplyPauseState() {
  GLThreadState& st = GetGLThreadState();
  bool waitForPass = false;
  {
    std::unique_lock<std::mutex> guard(S().mutex);
    const bool pause = ShouldPauseLocked();
    MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader();
    if (pause) {
      if (!S().loaderPaused) {
        S().loaderPaused = true;
        // Workers never take this mutex, so parking them under it is safe.
        if (loader != nullptr) loader->Pause();
      }
      st.fetchEnabled = 0;
      waitForPass = st.passBusy != 0;
    } else {
      if (S().loaderPaused) {
        S().loaderPaused = false;
        if (loader != nullptr) loader->Resume();
      } else if (loader != nullptr) {
        SetEvent(loader->GetRunEvent());
      }
      if (st.fetchEnabled == 0) {
        st.fetchEnabled = 1;
        if (st.remainingTiles > 0 && st.wakeEvent != nullptr) SetEvent(st.wakeEvent);
      }
    }
  }
  // passEndedEvent is reset when a pass starts and set when it ends, so every
  // waiter that saw the pass busy sees it end.
  while (waitForPass) {
    WaitUntilSignalled(st.passEndedEvent);
    std::lock_guard<std::mutex> guard(S().mutex);
    waitForPass = st.passBusy != 0 && st.passEndedEvent != nullptr;
  }
}

void BeginJobPause() {
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    ++S().jobPauses;
  }
  ApplyPauseState();
}

void EndJobPause() {
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    if (S().jobPauses > 0) --S().jobPauses;
  }
  ApplyPauseState();
}

void RunJob(vozDataSource* source, uint32_t kind, void* argument) {
  if (source == nullptr) return;
  switch (kind) {
    case kGLJobCleanUp:
      source->CleanUp();
      break;
    case kGLJobDestroy:
      delete source;
      break;
    case kGLJobReselect: {
      GLThreadReselectFn reselect;
      {
        std::lock_guard<std::mutex> guard(S().mutex);
        reselect = S().reselect;
      }
      if (reselect != nullptr) reselect(source, argument);
      break;
    }
    default:
      break;  // acknowledged without effect
  }
}

bool ThreadRunning() {
  GLThreadState& st = GetGLThreadState();
  return st.thread != nullptr && st.running != 0 && WaitForSingleObject(st.thread, 0) == WAIT_TIMEOUT;
}

}  // namespace

void SuspendTileLoadingAndPasses() {
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().suspended = true;
  }
  ApplyPauseState();
}

void ResumeTileLoadingAndPasses() {
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().suspended = false;
  }
  ApplyPauseState();
}

bool IsTileLoadingSuspended() {
  std::lock_guard<std::mutex> guard(S().mutex);
  return S().suspended;
}

void WakeGLThread() {
  GLThreadState& st = GetGLThreadState();
  if (st.fetchEnabled && st.wakeEvent != nullptr) SetEvent(st.wakeEvent);
}

// ---- jobs ------------------------------------------------------------------

bool RunOnGLThread(vozDataSource* source, uint32_t kind, void* argument) {
  GLThreadState& st = GetGLThreadState();
  if (source == nullptr) {
    std::lock_guard<std::mutex> guard(S().mutex);
    if (S().jobs.empty()) {
      st.jobSource = nullptr;
      st.jobArgument = nullptr;
    }
    return false;
  }
  BeginJobPause();
  if (!ThreadRunning() || GetCurrentThreadId() == st.threadId) {
    // No thread will take it (none started, or it ended), or the caller is
    // the GL thread itself, which would wait for itself: run it here, with
    // the workers parked all the same.
    RunJob(source, kind, argument);
    EndJobPause();
    return true;
  }
  auto job = std::make_shared<Job>(Job{source, kind, argument, CreateEventW(nullptr, TRUE, FALSE, nullptr)});
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    S().jobs.push_back(job);
    ResetEvent(st.jobDoneEvent);
    SetEvent(st.jobPostedEvent);
  }
  // A nested call reached through this pump posts its own job behind ours
  // and waits for it; the thread runs both. A WM_QUIT is posted again and
  // the wait goes on: the caller must not believe an unfinished job done.
  HANDLE waits[2] = {job->done, st.thread};
  for (;;) {
    if (WaitPumpingMessages(job->done, 1000) == PumpedWait::kSignalled) break;
    MSG peek;
    if (PeekMessageW(&peek, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) {
      // Quit pending: wait without pumping, for the job or the thread's end.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
    }
    if (WaitForSingleObject(st.thread, 0) == WAIT_OBJECT_0) break;  // the thread ended under us
  }
  bool ran = WaitForSingleObject(job->done, 0) == WAIT_OBJECT_0;
  if (!ran) {
    // The thread ended without taking it: withdraw it and run it here.
    bool withdrawn = false;
    {
      std::lock_guard<std::mutex> guard(S().mutex);
      for (auto it = S().jobs.begin(); it != S().jobs.end(); ++it) {
        if (*it == job) {
          S().jobs.erase(it);
          withdrawn = true;
          break;
        }
      }
    }
    if (withdrawn) RunJob(source, kind, argument);
    ran = true;
  }
  CloseHandle(job->done);
  EndJobPause();
  return ran;
}

// ---- clients ---------------------------------------------------------------

bool RegisterGLThreadClient(void* display) {
  if (display == nullptr || IsGLThreadClient(display)) return false;
  BeginJobPause();
  bool added = false;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    GLThreadState& st = GetGLThreadState();
    bool present = false;
    for (int i = 0; i < st.clients.GetCount(); ++i) present = present || st.clients[i] == display;
    if (!present) added = st.clients.Add(display);
  }
  EndJobPause();
  return added;
}

bool UnregisterGLThreadClient(void* display) {
  if (display == nullptr || !IsGLThreadClient(display)) return false;
  BeginJobPause();
  bool removed = false;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    GLThreadState& st = GetGLThreadState();
    for (int i = 0; i < st.clients.GetCount(); ++i) {
      if (st.clients[i] == display) {
        removed = st.clients.RemoveAt(i);
        break;
      }
    }
  }
  EndJobPause();
  return removed;
}

bool IsGLThreadClient(void* display) {
  std::lock_guard<std::mutex> guard(S().mutex);
  const GLThreadState& st = GetGLThreadState();
  for (int i = 0; i < st.clients.GetCount(); ++i) {
    if (st.clients[i] == display) return true;
  }
  return false;
}

int GetGLThreadClientCount() {
  std::lock_guard<std::mutex> guard(S().mutex);
  return GetGLThreadState().clients.GetCount();
}

void* GetGLThreadClient(int index) {
  std::lock_guard<std::mutex> guard(S().mutex);
  const GLThreadState& st = GetGLThreadState();
  return index >= 0 && index < st.clients.GetCount() ? st.clients[index] : nullptr;
}

LONG GetGLThreadClientRemainingCount(void* display) {
  LONG (*get)(void*);
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    get = S().ops.GetRemainingCount;
  }
  return get != nullptr && display != nullptr ? get(display) : 0;
}

// ---- the thread ------------------------------------------------------------

namespace {

void FetchingPass(GLThreadState& st) {
  std::vector<void*> clients;
  GLThreadClientOps ops;
  {
    std::lock_guard<std::mutex> guard(S().mutex);
    if (!st.fetchEnabled) return;
    ResetEvent(st.passEndedEvent);
    st.passBusy = 1;
    for (int i = 0; i < st.clients.GetCount(); ++i) clients.push_back(st.clients[i]);
    ops = S().ops;
  }
  // Clients are only removed with no pass running, so they stay valid here.
  for (void* display : clients) {
    vozManager* manager = ops.GetEngineManager ? ops.GetEngineManager(display) : nullptr;
    if (manager == nullptr) continue;
    if (ops.IsAlive && !ops.IsAlive(display)) continue;
    if (ops.IsFetchPaused && ops.IsFetchPaused(display)) continue;
    const WKSPointZ observer = ops.GetObserver ? ops.GetObserver(display) : WKSPointZ{};
    if (ops.SetTileLoading) ops.SetTileLoading(display, true);
    int dataType = -1;
    Tile* tile = manager->LoadNextTile(observer, &dataType);
    if (ops.SetTileLoading) ops.SetTileLoading(display, false);
    if (tile == nullptr) continue;
    if (dataType == 1 && manager->CountTiles(1) == 0) {
      if (ops.OnElevationComplete) ops.OnElevationComplete(display);
    }
    if (ops.RequestRefreshAllViewers) ops.RequestRefreshAllViewers(display);
  }
  std::lock_guard<std::mutex> guard(S().mutex);
  st.passBusy = 0;
  SetEvent(st.passEndedEvent);
}

void RunPostedJobs(GLThreadState& st) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> guard(S().mutex);
      ResetEvent(st.jobPostedEvent);
      if (S().jobs.empty()) {
        st.jobSource = nullptr;
        st.jobArgument = nullptr;
        SetEvent(st.jobDoneEvent);
        return;
      }
      job = S().jobs.front();
      S().jobs.pop_front();
      st.jobSource = job->source;
      st.jobArgument = job->argument;
      st.jobKind = job->kind;
    }
    RunJob(job->source, job->kind, job->argument);
    {
      std::lock_guard<std::mutex> guard(S().mutex);
      st.jobSource = nullptr;
      st.jobArgument = nullptr;
    }
    SetEvent(job->done);
  }
}

void PumpThreadMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;  // the thread ends through its stop event only
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

DWORD WINAPI GLThreadProc(LPVOID parameter) {
  auto& st = *static_cast<GLThreadState*>(parameter);
  const HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return static_cast<DWORD>(hr);
  if (st.glDC != nullptr && st.glContext != nullptr) wglMakeCurrent(st.glDC, st.glContext);
  for (;;) {
    const DWORD result = MsgWaitForMultipleObjects(3, st.waitHandles, FALSE, INFINITE, QS_ALLINPUT);
    if (result == WAIT_OBJECT_0) {
      if (st.fetchEnabled) FetchingPass(st);
    } else if (result == WAIT_OBJECT_0 + 1) {
      RunPostedJobs(st);
    } else if (result == WAIT_OBJECT_0 + 2) {
      ResetEvent(st.stopEvent);
      SetEvent(st.stopAckEvent);
    } else if (result == WAIT_FAILED) {
      break;
    }
    PumpThreadMessages();
    if (st.running == 0) break;
  }
  // Jobs posted after the stop are run by their callers (the thread is gone).
  wglMakeCurrent(nullptr, nullptr);
  CoUninitialize();
  return 0;
}

bool GLThreadExists() { return GetGLThreadState().thread != nullptr; }

bool StartGLThread(HDC dc, HGLRC context) {
  GLThreadState& st = GetGLThreadState();
  if (st.thread != nullptr) return false;
  st.glContext = context;
  st.glDC = dc;
  st.wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  st.passEndedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  st.jobPostedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  st.jobDoneEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  st.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  st.stopAckEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  st.waitHandles[0] = st.wakeEvent;
  st.waitHandles[1] = st.jobPostedEvent;
  st.waitHandles[2] = st.stopEvent;
  // Set before the thread runs, so that a stop that comes at once is seen.
  st.running = 1;
  DWORD id = 0;
  st.thread = CreateThread(nullptr, 0, GLThreadProc, &st, CREATE_SUSPENDED, &id);
  if (st.thread == nullptr) {
    for (HANDLE h : {st.wakeEvent, st.passEndedEvent, st.jobPostedEvent, st.jobDoneEvent, st.stopEvent,
                     st.stopAckEvent}) {
      CloseHandle(h);
    }
    std::lock_guard<std::mutex> guard(S().mutex);
    velmar::BaseArray<void*> keep;
    keep.CopyFrom(st.clients);
    ResetGLThreadGlobals();
    st.clients.CopyFrom(keep);
    return false;
  }
  st.threadId = id;
  SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
  SetThreadPriorityBoost(st.thread, TRUE);
  ResumeThread(st.thread);
  return true;
}

void StopGLThread(HGLRC* context) {
  GLThreadState& st = GetGLThreadState();
  if (context != nullptr) *context = nullptr;
  if (st.thread == nullptr) return;
  st.running = 0;
  SetEvent(st.stopEvent);
  WaitUntilSignalled(st.thread);
  if (context != nullptr) *context = st.glContext;
  CloseHandle(st.thread);
  for (HANDLE h : {st.wakeEvent, st.passEndedEvent, st.jobPostedEvent, st.jobDoneEvent, st.stopEvent,
                   st.stopAckEvent}) {
    CloseHandle(h);
  }
  std::lock_guard<std::mutex> guard(S().mutex);
  ResetGLThreadGlobals();
}

void ResetGLThreadGlobals() {
  GLThreadState& st = GetGLThreadState();
  st.thread = nullptr;
  st.wakeEvent = st.passEndedEvent = st.jobPostedEvent = st.jobDoneEvent = st.stopEvent = st.stopAckEvent =
      nullptr;
  for (HANDLE& h : st.waitHandles) h = nullptr;
  st.running = 0;
  st.jobSource = nullptr;
  st.jobArgument = nullptr;
  st.jobKind = 0;
  st.glContext = nullptr;
  st.glDC = nullptr;
  st.passBusy = 0;
  st.fetchEnabled = 1;
  st.remainingTiles = 0;
  st.threadId = 0;
  st.clients.FreeMemory();
}
