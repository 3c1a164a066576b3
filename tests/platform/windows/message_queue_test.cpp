// Per-thread message queues, WM_QUIT, pumping waits and thread timers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/windows/Windows.h"

namespace {

// Empties the calling thread's queue, so that a test starts from nothing.
void Drain() {
  // PeekMessageW returns at once when nothing matches, so the loop ends on an empty queue, where
  // GetMessageW would block. A pending WM_QUIT is taken as well and cannot end a later loop early.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A thread with its own queue that runs a body; its id is known before the body starts.
class QueueThread {
 public:
  template <class F>
  explicit QueueThread(F body) : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, body] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes sure the queue exists
      // The id is stored before the event is set, so once the constructor's wait returns, id()
      // cannot give the initial 0.
      id_ = GetCurrentThreadId();
      SetEvent(ready_);
      body();
    });
    WaitForSingleObject(ready_, INFINITE);
  }
  ~QueueThread() {
    // The thread works on members through this, so it must end before the event is closed. The
    // check is needed because Join() may have run already, and joining twice throws.
    if (thread_.joinable()) thread_.join();
    CloseHandle(ready_);
  }
  DWORD id() const { return id_; }
  void Join() { thread_.join(); }

 private:
  HANDLE ready_;
  std::atomic<DWORD> id_{0};
  std::thread thread_;
};

TEST(MessageQueue, PostingToUnknownOrEndedThreadFails) {
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  DWORD ended = 0;
  // The thread is joined before its id is used, so the id once named a real thread but no longer
  // does, unlike the made-up one above.
  std::thread([&] { ended = GetCurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  // A thread made by CreateThread takes messages as soon as its id is known.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  // Created suspended, the thread has not run a line when the message is posted, so the post
  // cannot depend on the thread having peeked first. Its exit code carries the answer back: the
  // wParam of the message it found, or 0 for none.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
        MSG msg;
        return PeekMessageW(&msg, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE) ? static_cast<DWORD>(msg.wParam) : 0;
      },
      go, CREATE_SUSPENDED, &id);
  EXPECT_TRUE(PostThreadMessageW(id, WM_KEYDOWN, VK_ESCAPE, 1));
  ResumeThread(thread);
  SetEvent(go);
  WaitForSingleObject(thread, 10000);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, static_cast<DWORD>(VK_ESCAPE));
  CloseHandle(thread);
  CloseHandle(go);
}

// Each case starts from three queued messages: WM_USER + 1, WM_USER + 2 and WM_APP + 1. So
// leftAfter is 2 when the peek removes one and 3 when it finds nothing or only looks. A min and
// max of 0 mean no filter.
struct PeekCase {
  const char* name;
  UINT min, max, remove;
  UINT expected;  // 0: nothing
  int leftAfter;
};

TEST(MessageQueue, PeekFiltersByRangeAndRemoves) {
  const PeekCase cases[] = {
      {"all, first in order", 0, 0, PM_REMOVE, WM_USER + 1, 2},
      {"no remove", 0, 0, PM_NOREMOVE, WM_USER + 1, 3},
      {"range picks a later one", WM_APP, WM_APP + 10, PM_REMOVE, WM_APP + 1, 2},
      {"exact message", WM_USER + 2, WM_USER + 2, PM_REMOVE, WM_USER + 2, 2},
      {"empty range", WM_TIMER, WM_TIMER, PM_REMOVE, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drain();
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 10, 20);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0);
    PostMessageW(nullptr, WM_APP + 1, 0, 0);  // a null window posts to the thread
    MSG msg{};
    BOOL got = PeekMessageW(&msg, nullptr, c.min, c.max, c.remove);
    EXPECT_EQ(got != FALSE, c.expected != 0);
    if (got) {
      EXPECT_EQ(msg.message, c.expected);
      EXPECT_EQ(msg.hwnd, nullptr);
    }
    // Only WM_USER + 1 is posted with parameters other than zero, so it alone can show that both
    // arrive unchanged.
    if (got && c.expected == WM_USER + 1) {
      EXPECT_EQ(msg.wParam, 10u);
      EXPECT_EQ(msg.lParam, 20);
    }
    // Counting without a filter shows that messages the range skipped are still queued: after
    // WM_APP + 1 is picked out, the two WM_USER messages remain.
    int left = 0;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ++left;
    EXPECT_EQ(left, c.leftAfter);
  }
}

TEST(MessageQueue, QuitComesAfterPostedMessagesAndEndsGetMessage) {
  Drain();
  // The quit is requested first on purpose: the two messages posted after it must still come out
  // before it, in their own order, 1 and then 2.
  PostQuitMessage(3);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 2, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.wParam, 2u);
  // WM_QUIT is retrieved whatever the range asked for.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  // The peek above left WM_QUIT in place, so this call takes it and returns 0, with the exit code
  // 3 in wParam.
  EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // delivered once
}

TEST(MessageQueue, GetMessageRejectsBadWindowFilter) {
  MSG msg;
  // The failure result -1 is not zero, so a loop that only tests for true would keep running on
  // it; a loop condition has to be > 0.
  EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(uintptr_t{0x7FFF0000}), 0, 0), -1);
}

// The pumping wait of a background thread: wait for the handle or messages,
// run the messages, stop on the handle or on WM_QUIT.
enum class PumpEnd { Handle, Quit, Failed };
// With one handle, index 0 is the handle and index 1 means queue input; any other result is a
// failure. After a wake the queue is emptied before the next wait, since one wake can stand for
// several messages. A WM_QUIT returns at once, is not added to seen and leaves later messages
// queued.
PumpEnd WaitPumping(HANDLE handle, std::vector<UINT>* seen) {
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return PumpEnd::Handle;
    if (r != WAIT_OBJECT_0 + 1) return PumpEnd::Failed;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return PumpEnd::Quit;
      seen->push_back(msg.message);
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

TEST(MsgWait, ReturnsMessageIndexAndQuitEndsPumpedWait) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<UINT> seen;
  PumpEnd end = PumpEnd::Failed;
  // The worker starts pumping once everything is queued: input from before the wait counts.
  QueueThread worker([&] {
    // This plain wait takes no messages, so all four posts are still in the queue when pumping
    // starts.
    WaitForSingleObject(posted, INFINITE);
    end = WaitPumping(never, &seen);
  });
  ASSERT_TRUE(PostThreadMessageW(worker.id(), WM_USER + 5, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(worker.id(), WM_USER + 6, 0, 0));
  // Posted as an ordinary message, WM_QUIT keeps its place in the queue, unlike the one from
  // PostQuitMessage, which waits for posted messages to go first. That is why WM_USER + 7 is not
  // seen.
  ASSERT_TRUE(PostThreadMessageW(worker.id(), WM_QUIT, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(worker.id(), WM_USER + 7, 0, 0));  // never reached
  SetEvent(posted);
  // The worker writes end and seen without a lock, so they may be read only after the join.
  worker.Join();
  EXPECT_EQ(end, PumpEnd::Quit);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 5, WM_USER + 6}));
  CloseHandle(never);
  CloseHandle(posted);
}

TEST(MsgWait, HandleBeforeQueueAndQueueInputAtCallTime) {
  Drain();
  // A manual-reset event that starts set: a satisfied wait does not clear it, so it takes
  // ResetEvent to let the queue decide the next result.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);  // lowest index
  ResetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);  // seen before the call
  // None of these waits removes the message, so the same WM_USER satisfies this call too. The next
  // one asks for timers only and times out although the message is still there.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &e, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_TIMER), static_cast<DWORD>(WAIT_TIMEOUT));
  Drain();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  // With no handles the wait is on the queue alone, which has just been drained.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
  HANDLE bad = reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0000});
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(e);
}

TEST(MsgWait, WakesForHandleSetByAnotherThread) {
  // An auto-reset event stays set until a wait takes it, so the result is the same whether
  // SetEvent comes before or after the worker starts to wait.
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD result = 0;
  QueueThread worker([&] {
    Drain();
    result = MsgWaitForMultipleObjects(1, &e, FALSE, 10000, QS_ALLINPUT);
  });
  SetEvent(e);
  worker.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(e);
}

// ---- Timers -------------------------------------------------------------------

struct TimerCall {
  HWND hwnd;
  UINT message;
  UINT_PTR id;
};
// A timer callback gets no user pointer, so calls are recorded in a global. It has no lock: a test
// that dispatches on another thread must join it before reading.
std::vector<TimerCall> g_timerCalls;

void CALLBACK RecordTimer(HWND hwnd, UINT message, UINT_PTR id, DWORD) {
  g_timerCalls.push_back({hwnd, message, id});
}

// Timer tests on the manual tick clock: due times are exact, no sleeping.
class ThreadTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    Drain();
    g_timerCalls.clear();
    nimbrel::win::UseManualClock(true);
  }
  // Runs even when an ASSERT ends the test early, so the manual clock does not leak into the tests
  // that need real time.
  void TearDown() override {
    nimbrel::win::UseManualClock(false);
    Drain();
  }
  // Pumps what is there now; returns how many WM_TIMER messages came.
  int Pump() {
    int timers = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_TIMER) ++timers;
      DispatchMessageW(&msg);
    }
    return timers;
  }
};

TEST_F(ThreadTimer, FreshIdAndDispatchCallsTimerProc) {
  UINT_PTR id = SetTimer(nullptr, 300, 100, RecordTimer);
  ASSERT_NE(id, 0u);
  EXPECT_NE(id, 300u);  // with no window the id asked for is not used
  UINT_PTR other = SetTimer(nullptr, 300, 100, RecordTimer);
  EXPECT_NE(other, id);
  // With the second timer gone, only the first can fall due below.
  EXPECT_TRUE(KillTimer(nullptr, other));

  MSG msg;
  // The period is 100: at 99 nothing is due, and one more tick makes it due exactly.
  nimbrel::win::AdvanceManualClock(99);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  nimbrel::win::AdvanceManualClock(1);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, id);
  EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&RecordTimer));
  // Taking the message does not run the callback. The message only carries its address in lParam,
  // and DispatchMessageW makes the call.
  EXPECT_TRUE(g_timerCalls.empty());
  DispatchMessageW(&msg);
  ASSERT_EQ(g_timerCalls.size(), 1u);
  EXPECT_EQ(g_timerCalls[0].hwnd, nullptr);
  EXPECT_EQ(g_timerCalls[0].message, static_cast<UINT>(WM_TIMER));
  EXPECT_EQ(g_timerCalls[0].id, id);
  KillTimer(nullptr, id);
}

TEST_F(ThreadTimer, LateTimerFiresOnceNotOncePerPeriod) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, RecordTimer);
  // Ten periods of 100 pass in one step, yet one message comes and the second pump finds none.
  // Another 100 brings the next, so two calls in all.
  nimbrel::win::AdvanceManualClock(1000);
  EXPECT_EQ(Pump(), 1);
  EXPECT_EQ(Pump(), 0);
  nimbrel::win::AdvanceManualClock(100);
  EXPECT_EQ(Pump(), 1);
  EXPECT_EQ(g_timerCalls.size(), 2u);
  KillTimer(nullptr, id);
}

TEST_F(ThreadTimer, PostedMessagesComeBeforeTimers) {
  UINT_PTR id = SetTimer(nullptr, 0, 10, RecordTimer);
  nimbrel::win::AdvanceManualClock(10);
  // The timer is already due when this is posted, so age does not decide the order: the posted
  // message still goes first.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
  KillTimer(nullptr, id);
}

TEST_F(ThreadTimer, KillTimerStopsIt) {
  UINT_PTR id = SetTimer(nullptr, 0, 50, RecordTimer);
  nimbrel::win::AdvanceManualClock(50);
  EXPECT_TRUE(KillTimer(nullptr, id));  // due but not yet taken: gone as well
  nimbrel::win::AdvanceManualClock(500);
  EXPECT_EQ(Pump(), 0);
  EXPECT_TRUE(g_timerCalls.empty());
  // The id was freed by the first call, so killing it again reports failure.
  EXPECT_FALSE(KillTimer(nullptr, id));
}

TEST_F(ThreadTimer, TimerFiresOnTheThreadThatStartedIt) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, RecordTimer);
  // Starting from -1 keeps a pump that did not run apart from one that found 0 timers.
  int otherTimers = -1;
  std::thread([&] {
    Drain();
    // The clock is shared between threads but timers are not: this makes the first thread's timer
    // due, and only that thread's pump receives it.
    nimbrel::win::AdvanceManualClock(200);
    otherTimers = Pump();
  }).join();
  EXPECT_EQ(otherTimers, 0);
  EXPECT_EQ(Pump(), 1);
  KillTimer(nullptr, id);
}

TEST_F(ThreadTimer, AdvancingTheClockWakesAPumpedWait) {
  HANDLE armed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD result = 0;
  std::vector<TimerCall> calls;
  std::thread worker([&] {
    Drain();
    UINT_PTR id = SetTimer(nullptr, 0, 100, RecordTimer);
    SetEvent(armed);
    result = MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_TIMER);
    MSG msg;
    if (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) DispatchMessageW(&msg);
    KillTimer(nullptr, id);
  });
  // The timer must exist before the clock moves. Set after the advance, it would be due 100 later
  // and this single step would not reach it.
  WaitForSingleObject(armed, INFINITE);
  nimbrel::win::AdvanceManualClock(100);
  worker.join();
  // With zero handles the index for queue input is WAIT_OBJECT_0 + 0, so this means a message woke
  // the wait, not a handle.
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(g_timerCalls.size(), 1u);
  CloseHandle(armed);
}

// On the real clock: a blocked GetMessage wakes for the timer by itself.
int g_realTicks = 0;
// The timer is killed before the quit is posted, so no fourth tick can come. The id is taken from
// the callback's argument because the test does not keep the one SetTimer returned.
void CALLBACK CountToThreeThenQuit(HWND, UINT, UINT_PTR id, DWORD) {
  if (++g_realTicks == 3) {
    KillTimer(nullptr, id);
    PostQuitMessage(0);
  }
}

TEST(ThreadTimerRealClock, GetMessageLoopRunsTimerUntilQuit) {
  Drain();
  g_realTicks = 0;
  ASSERT_NE(SetTimer(nullptr, 0, 10, CountToThreeThenQuit), 0u);
  MSG msg;
  int timers = 0;
  // Ends on 0 for WM_QUIT and on -1 for an error. Each WM_TIMER is dispatched once, so both counts
  // must reach 3.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) ++timers;
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(g_realTicks, 3);
  EXPECT_EQ(timers, 3);
}

TEST(MessageBeep, IsCountedWithItsType) {
  // The count runs on across the whole process, so the test compares with its starting value and
  // not with zero.
  unsigned long before = nimbrel::win::GetMessageBeepCount();
  EXPECT_TRUE(MessageBeep(MB_ICONHAND));
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), before + 1);
  EXPECT_EQ(nimbrel::win::GetLastMessageBeepType(), static_cast<UINT>(MB_ICONHAND));
  // A type of 0 counts as a beep like any other and replaces the MB_ICONHAND remembered from the
  // first call.
  MessageBeep(0);
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), before + 2);
  EXPECT_EQ(nimbrel::win::GetLastMessageBeepType(), 0u);
}

}  // namespace
