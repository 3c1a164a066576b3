/*
 * Checks the worker thread that runs data source jobs and tile fetching passes, together with the
 * message-pumping wait in which its callers sit. RunOnGLThread hands over a job and returns once
 * it has run, while fake sources and displays write what reaches them into logs that the tests
 * compare. The base fixture starts the thread before each of its tests and stops it afterwards;
 * the client fixture adds display callbacks and drives passes through the wake and pass-ended
 * events. Window procedures on the test thread provide nested calls and quits during the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasources/TileLoader.h"
#include "display/GLThread.h"
#include "platform/orbicon/Orbicon.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Threads.h"
#include "platform/windows/Window.h"

namespace {

constexpr DWORD kLongWait = 20000;

// What the jobs saw, in order, with the thread they ran on.
struct JobLog {
  std::mutex mutex;
  std::vector<std::string> entries;
  std::vector<DWORD> threads;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> guard(mutex);
    entries.push_back(e);
    threads.push_back(GetCurrentThreadId());
  }
};

// The log must outlive the source, because the destructor writes to it as well. A source that
// lives on the stack of a test adds its delete entry after that test's comparisons.
class FakeSource : public vozDataSource {
 public:
  FakeSource(JobLog* log, std::string name) : vozDataSource(false), log_(log), name_(std::move(name)) {}
  ~FakeSource() override {
    if (log_ != nullptr) log_->Add("delete " + name_);
  }
  void CleanUp() override {
    // The hook runs before the entry is added, so the entry also shows that the hook has returned.
    if (onCleanUp) onCleanUp();
    log_->Add("cleanup " + name_);
  }
  std::function<void()> onCleanUp;

 private:
  JobLog* log_;
  std::string name_;
};

JobLog* g_reselectLog = nullptr;
void Reselect(vozDataSource*, void* argument) {
  auto* pair = static_cast<std::pair<uint32_t, const LONG*>*>(argument);
  g_reselectLog->Add("reselect " + std::to_string(pair->first));
}

HWND MakeMessageWindow(WNDPROC proc) {
  static int serial = 0;
  std::u16string name = u"GlThreadTestWindow";
  // Registering a class name a second time fails and keeps the first procedure, so successive
  // calls use different suffixes: the first makes GlThreadTestWindowa, the next one ends in b.
  // After 26 calls the letters repeat.
  name += static_cast<char16_t>(u'a' + (serial++ % 26));
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name.c_str();
  RegisterClassW(&wc);
  // The window belongs to the calling thread, so messages posted to it from the GL thread are
  // dispatched by the caller's pump.
  return CreateWindowExW(0, name.c_str(), u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr),
                         nullptr);
}

// Drops any quit the test left in this thread's queue.
void DrainQueue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

struct GLThreadFixture : ::testing::Test {
  JobLog log;
  void SetUp() override {
    ResetGLThreadGlobals();
    g_reselectLog = &log;
    SetGLThreadReselectHandler(Reselect);
    ASSERT_TRUE(StartGLThread(nullptr, nullptr));
  }
  void TearDown() override {
    // The thread is stopped before its callbacks are taken away, so it cannot call through a
    // cleared one.
    StopGLThread();
    EXPECT_FALSE(GLThreadExists());
    SetGLThreadClientOps(nullptr);
    SetGLThreadReselectHandler(nullptr);
    DrainQueue();
  }
};

TEST_F(GLThreadFixture, RunsEachJobKindOnTheThread) {
  auto* cleaned = new FakeSource(&log, "a");
  // The destroy job deletes its source, so the test frees only the other one itself.
  auto* destroyed = new FakeSource(&log, "b");
  const LONG ids[3] = {4, 5, 6};
  std::pair<uint32_t, const LONG*> selection{3, ids};
  EXPECT_TRUE(RunOnGLThread(cleaned, kGLJobCleanUp, nullptr));
  EXPECT_TRUE(RunOnGLThread(destroyed, kGLJobDestroy, nullptr));
  EXPECT_TRUE(RunOnGLThread(cleaned, kGLJobReselect, &selection));
  EXPECT_TRUE(RunOnGLThread(cleaned, 9, nullptr)) << "an unknown kind is acknowledged";
  EXPECT_FALSE(RunOnGLThread(nullptr, kGLJobCleanUp, nullptr));
  ASSERT_EQ(log.entries, (std::vector<std::string>{"cleanup a", "delete b", "reselect 3"}));
  for (DWORD t : log.threads) EXPECT_EQ(t, GetGLThreadState().threadId);
  EXPECT_EQ(GetGLThreadState().jobSource, nullptr);
  delete cleaned;
}

TEST_F(GLThreadFixture, TheLoaderIsParkedWhileAJobRuns) {
  CRITICAL_SECTION renderLock;
  InitializeCriticalSection(&renderLock);
  std::atomic<uint8_t> redraw{0};
  auto* loader = new MultithreadedGlobeTileLoader(&renderLock, &redraw, 3);
  ASSERT_TRUE(loader->Start());
  SetGlobeTileLoader(loader);
  FakeSource source(&log, "s");
  // Each flag starts at the opposite of the value expected below, so a hook that never ran would
  // fail all three checks.
  bool runEventSetDuringJob = true, barrierSetDuringJob = false, fetchEnabledDuringJob = true;
  source.onCleanUp = [&] {
    runEventSetDuringJob = WaitForSingleObject(loader->GetRunEvent(), 0) == WAIT_OBJECT_0;
    barrierSetDuringJob = WaitForSingleObject(loader->GetBarrierEvent(), 0) == WAIT_OBJECT_0;
    fetchEnabledDuringJob = GetGLThreadState().fetchEnabled != 0;
  };
  EXPECT_TRUE(RunOnGLThread(&source, kGLJobCleanUp, nullptr));
  EXPECT_FALSE(runEventSetDuringJob);
  EXPECT_TRUE(barrierSetDuringJob);
  EXPECT_FALSE(fetchEnabledDuringJob);
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0) << "running again after the job";
  EXPECT_EQ(GetGLThreadState().fetchEnabled, 1);

  // An explicit suspension outlasts a job.
  SuspendTileLoadingAndPasses();
  EXPECT_TRUE(RunOnGLThread(&source, kGLJobCleanUp, nullptr));
  // The job's own suspension nests inside the explicit one, so the end of the job does not set the
  // run event or enable fetching; that takes the matching resume.
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetGLThreadState().fetchEnabled, 0);
  ResumeTileLoadingAndPasses();
  EXPECT_EQ(WaitForSingleObject(loader->GetRunEvent(), 0), WAIT_OBJECT_0);

  // The global pointer is cleared before the loader is deleted, and the lock goes last because the
  // loader was built on it.
  SetGlobeTileLoader(nullptr);
  delete loader;
  DeleteCriticalSection(&renderLock);
}

TEST_F(GLThreadFixture, CallersOnTwoThreadsEachGetTheirJobsRunOnce) {
  constexpr int kJobs = 40;
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ran{0};
  std::vector<std::unique_ptr<FakeSource>> sources;
  for (int i = 0; i < 2 * kJobs; ++i) {
    sources.push_back(std::make_unique<FakeSource>(&log, std::to_string(i)));
    sources.back()->onCleanUp = [&] {
      // fetch_add returns the value before the addition, so anything but 0 means another job is
      // inside its clean-up at the same moment.
      if (inFlight.fetch_add(1) != 0) overlapped = true;
      ++ran;
      inFlight.fetch_sub(1);
    };
  }
  auto caller = [&](int first) {
    for (int i = first; i < first + kJobs; ++i) RunOnGLThread(sources[i].get(), kGLJobCleanUp, nullptr);
  };
  std::thread a(caller, 0), b(caller, kJobs);
  a.join();
  b.join();
  EXPECT_EQ(ran.load(), 2 * kJobs);
  EXPECT_FALSE(overlapped);
  // Every source's clean-up appears exactly once.
  std::vector<int> seen(2 * kJobs, 0);
  // Skips the eight characters of "cleanup ", so "cleanup 41" counts for source 41. Both callers
  // have been joined, so the log is read without its mutex.
  for (const auto& e : log.entries) ++seen[std::stoi(e.substr(8))];
  for (int n : seen) EXPECT_EQ(n, 1);
}

// The nested call: a message dispatched by the outer caller's pumped wait
// posts a second job from the same thread.
FakeSource* g_nestedSource = nullptr;
HANDLE g_nestedEntered = nullptr;
bool g_nestedRan = false;
LRESULT CALLBACK NestingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 1) {
    // The outer job is waiting for this event, so it is set before the nested call. Set
    // afterwards, it would leave the outer job holding the thread until its wait ran out, while
    // the nested call waited for that thread.
    SetEvent(g_nestedEntered);
    g_nestedRan = RunOnGLThread(g_nestedSource, kGLJobCleanUp, nullptr);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(GLThreadFixture, ANestedCallFromThePumpedWaitRunsItsJob) {
  HWND window = MakeMessageWindow(NestingProc);
  ASSERT_NE(window, nullptr);
  FakeSource outer(&log, "outer"), nested(&log, "nested");
  g_nestedSource = &nested;
  g_nestedEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_nestedRan = false;
  // The outer job makes the caller's pump dispatch the nesting message and
  // holds on until the nested call has begun.
  outer.onCleanUp = [&] {
    PostMessageW(window, WM_USER + 1, 0, 0);
    WaitForSingleObject(g_nestedEntered, kLongWait);
  };
  EXPECT_TRUE(RunOnGLThread(&outer, kGLJobCleanUp, nullptr));
  EXPECT_TRUE(g_nestedRan);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"cleanup outer", "cleanup nested"}));
  CloseHandle(g_nestedEntered);
  DestroyWindow(window);
}

// A quit that comes during the wait stays for the host's loop, and the
// caller still waits for its job.
HANDLE g_quitPosted = nullptr;
LRESULT CALLBACK QuittingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 2) {
    // Puts the quit into the queue of the test thread, which runs this procedure from its pump.
    // The event is set after it, so the job knows that the quit is already pending.
    PostQuitMessage(7);
    SetEvent(g_quitPosted);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(GLThreadFixture, AQuitDuringTheWaitIsPostedAgainAndTheJobFinishes) {
  HWND window = MakeMessageWindow(QuittingProc);
  ASSERT_NE(window, nullptr);
  g_quitPosted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FakeSource source(&log, "q");
  // Nothing sets this event, so the job's wait on it is a plain 200 ms delay, in which a caller
  // that returned too early would be caught by the finished flag.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> finished{false};
  source.onCleanUp = [&] {
    PostMessageW(window, WM_USER + 2, 0, 0);
    WaitForSingleObject(g_quitPosted, kLongWait);
    // Still running after the caller saw the quit: it must not return yet.
    WaitForSingleObject(release, 200);
    finished = true;
  };
  EXPECT_TRUE(RunOnGLThread(&source, kGLJobCleanUp, nullptr));
  EXPECT_TRUE(finished.load()) << "the caller went on before its job was done";
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 7u);
  CloseHandle(release);
  CloseHandle(g_quitPosted);
  DestroyWindow(window);
}

TEST(WaitPumpingMessages, NullHandleAndQuit) {
  EXPECT_EQ(WaitPumpingMessages(nullptr), PumpedWait::kSignalled);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PostQuitMessage(3);
  EXPECT_EQ(WaitPumpingMessages(never), PumpedWait::kQuit);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit is still there for the loop";
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 3u);
  SetEvent(never);
  EXPECT_EQ(WaitPumpingMessages(never), PumpedWait::kSignalled);
  CloseHandle(never);
}

TEST(GLThreadWithoutThread, JobsRunOnTheCaller) {
  // Resetting without StartGLThread leaves no thread, so RunOnGLThread does the work itself. The
  // destroy job frees the source, and its delete entry is the one logged.
  ResetGLThreadGlobals();
  JobLog log;
  auto* source = new FakeSource(&log, "x");
  EXPECT_TRUE(RunOnGLThread(source, kGLJobDestroy, nullptr));
  ASSERT_EQ(log.threads.size(), 1u);
  EXPECT_EQ(log.threads[0], GetCurrentThreadId());
}

// ---- clients and fetching passes ----

struct FakeDisplay {
  vozManager* manager = nullptr;
  bool paused = false;
  std::atomic<int> loads{0};
  LONG remaining = 0;
};

// Written by the GL thread and by tests while a pass is under way, so additions are made under
// g_passMutex.
std::vector<std::string>* g_passLog = nullptr;
std::mutex g_passMutex;
HANDLE g_holdPass = nullptr;     // when set, the pass waits for it at the first client

GLThreadClientOps FakeOps() {
  GLThreadClientOps ops;
  ops.GetEngineManager = [](void* d) { return static_cast<FakeDisplay*>(d)->manager; };
  ops.IsAlive = [](void*) { return true; };
  ops.IsFetchPaused = [](void* d) { return static_cast<FakeDisplay*>(d)->paused; };
  ops.SetTileLoading = [](void* d, bool on) {
    // Only switching on is counted, so a pass adds one load for each display it visits.
    if (!on) return;
    ++static_cast<FakeDisplay*>(d)->loads;
    {
      std::lock_guard<std::mutex> guard(g_passMutex);
      if (g_passLog) g_passLog->push_back("pass");
    }
    // The mutex is free again by now, so a test can add to the log while the pass is held here.
    if (g_holdPass != nullptr) WaitForSingleObject(g_holdPass, kLongWait);
  };
  ops.GetObserver = [](void*) { return WKSPointZ{0, 0, 3}; };
  ops.RequestRefreshAllViewers = [](void*) {};
  ops.GetRemainingCount = [](void* d) { return static_cast<FakeDisplay*>(d)->remaining; };
  return ops;
}

struct ClientFixture : GLThreadFixture {
  vozManager managerA, managerB;
  FakeDisplay a, b;
  std::vector<std::string> passLog;
  void SetUp() override {
    GLThreadFixture::SetUp();
    a.manager = &managerA;
    b.manager = &managerB;
    g_passLog = &passLog;
    const GLThreadClientOps ops = FakeOps();
    SetGLThreadClientOps(&ops);
  }
  void TearDown() override {
    g_holdPass = nullptr;
    g_passLog = nullptr;
    GLThreadFixture::TearDown();
  }
  // Runs one pass and returns when it ended.
  void RunPass() {
    HANDLE ended = GetGLThreadState().passEndedEvent;
    // Resetting has to come before the wake-up: the other way round it could wipe out the end of
    // this very pass, and the wait would time out.
    ResetEvent(ended);  // a pass sets it again when it ends
    SetEvent(GetGLThreadState().wakeEvent);
    ASSERT_EQ(WaitForSingleObject(ended, kLongWait), WAIT_OBJECT_0);
  }
};

TEST_F(ClientFixture, RegistrationRefusesNullAndDuplicates) {
  EXPECT_FALSE(RegisterGLThreadClient(nullptr));
  EXPECT_TRUE(RegisterGLThreadClient(&a));
  EXPECT_FALSE(RegisterGLThreadClient(&a));
  EXPECT_TRUE(RegisterGLThreadClient(&b));
  EXPECT_EQ(GetGLThreadClientCount(), 2);
  EXPECT_EQ(GetGLThreadClient(0), &a);
  EXPECT_TRUE(UnregisterGLThreadClient(&a));
  EXPECT_FALSE(UnregisterGLThreadClient(&a));
  EXPECT_EQ(GetGLThreadClientCount(), 1);
}

TEST_F(ClientFixture, PassesSkipPausedDisplaysWhichStillGetJobs) {
  RegisterGLThreadClient(&a);
  RegisterGLThreadClient(&b);
  b.paused = true;
  RunPass();
  EXPECT_EQ(a.loads.load(), 1);
  EXPECT_EQ(b.loads.load(), 0);
  FakeSource source(&log, "job");
  EXPECT_TRUE(RunOnGLThread(&source, kGLJobCleanUp, nullptr));
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST_F(ClientFixture, AJobPostedDuringAPassStartsAfterIt) {
  RegisterGLThreadClient(&a);
  HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_holdPass = hold;
  SetEvent(GetGLThreadState().wakeEvent);
  // Wait until the pass is inside the display.
  while (a.loads.load() == 0) SwitchToThread();
  FakeSource source(&log, "after");
  source.onCleanUp = [&] {
    std::lock_guard<std::mutex> guard(g_passMutex);
    passLog.push_back("job");
  };
  // Posted from another thread because the call blocks until the pass has ended, and this thread
  // has to release that pass.
  std::thread caller([&] { RunOnGLThread(&source, kGLJobCleanUp, nullptr); });
  // The caller is now held in the suspension; let the pass end.
  while (GetGLThreadState().fetchEnabled != 0) SwitchToThread();
  {
    std::lock_guard<std::mutex> guard(g_passMutex);
    // Logged before the event is set, so the entry marks a moment when the pass is still held and
    // the job has not been let through.
    passLog.push_back("released");
  }
  SetEvent(hold);
  caller.join();
  g_holdPass = nullptr;
  EXPECT_EQ(passLog, (std::vector<std::string>{"pass", "released", "job"}));
  CloseHandle(hold);
}

TEST_F(ClientFixture, RemainingTilesWakeTheThreadAfterAJob) {
  RegisterGLThreadClient(&a);
  GetGLThreadState().remainingTiles = 0;
  FakeSource source(&log, "j");
  RunOnGLThread(&source, kGLJobCleanUp, nullptr);
  // With nothing remaining the thread sleeps: no pass ran.
  FakeSource again(&log, "j2");
  RunOnGLThread(&again, kGLJobCleanUp, nullptr);
  EXPECT_EQ(a.loads.load(), 0);
  // With tiles remaining the end of the job wakes it for a pass.
  GetGLThreadState().remainingTiles = 5;
  HANDLE ended = GetGLThreadState().passEndedEvent;
  // Cleared before the job, whose end is what starts the pass; a signal left from earlier would
  // satisfy the wait at once.
  ResetEvent(ended);
  RunOnGLThread(&source, kGLJobCleanUp, nullptr);
  ASSERT_EQ(WaitForSingleObject(ended, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(a.loads.load(), 1);
}

}  // namespace
