// Threads with waitable handles, thread ids and thread-local storage.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/windows/Windows.h"

namespace {

// Shared by a test and its thread through a raw pointer, so it must outlive the thread's last use
// of it. Both events are manual-reset: once set they stay set, and any later wait succeeds at
// once.
struct Gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD exitCode = 0;
  DWORD seenId = 0;
  ~Gate() {
    CloseHandle(go);
    CloseHandle(started);
  }
};

DWORD WINAPI GatedThread(LPVOID param) {
  auto* gate = static_cast<Gate*>(param);
  // Written before started is signalled, so a test that has waited for started can read seenId
  // without a lock.
  gate->seenId = GetCurrentThreadId();
  SetEvent(gate->started);
  WaitForSingleObject(gate->go, INFINITE);
  return gate->exitCode;
}

TEST(Thread, HandleIsSignalledAtExitWithExitCode) {
  Gate gate;
  gate.exitCode = 42;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, GatedThread, &gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(gate.started, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(gate.seenId, id);
  EXPECT_EQ(GetThreadId(thread), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  // A running thread reports STILL_ACTIVE, which is 259, as its exit code; the real 42 appears
  // only after the thread ends.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(code, 259u);
  // A timeout of zero only polls: the thread is still held at go, so its handle cannot be
  // signalled yet.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Thread, SuspendedStartRunsOnlyAfterResume) {
  Gate gate;
  gate.exitCode = 7;
  // Opening the gate beforehand leaves the suspension as the only thing that can hold the thread
  // back.
  SetEvent(gate.go);
  HANDLE thread = CreateThread(nullptr, 0, GatedThread, &gate, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // Both calls return the count from before the change. CREATE_SUSPENDED starts it at 1, this call
  // makes it 2, the first resume returns 2 and leaves 1, and the second returns 1 and lets the
  // thread run.
  EXPECT_EQ(SuspendThread(thread), 1u);  // counts nest before the start
  EXPECT_EQ(WaitForSingleObject(gate.started, 20), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(thread), 2u);
  EXPECT_EQ(WaitForSingleObject(gate.started, 20), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(gate.started, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(thread), 0u);  // not suspended
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

TEST(Thread, ClosedHandleLeavesThreadRunning) {
  Gate gate;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Lives on the test's stack. The thread last reads it to find done, so waiting for done keeps it
  // alive long enough.
  struct Param {
    Gate* gate;
    HANDLE done;
  } param{&gate, done};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* param = static_cast<Param*>(p);
        WaitForSingleObject(param->gate->go, INFINITE);
        SetEvent(param->done);
        return 0;
      },
      &param, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The gate is still shut here, so the thread cannot have finished before its only handle is
  // closed.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(Thread, ExitThreadAndBeginThreadExSetTheExitCode) {
  HANDLE viaExit = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // ExitThread does not return, so the lambda needs no return statement; 11 becomes the exit
        // code directly.
        ExitThread(11);
      },
      nullptr, 0, nullptr);
  unsigned id = 0;
  uintptr_t viaCrt = _beginthreadex(
      nullptr, 0, [](void*) -> unsigned { _endthreadex(12); }, nullptr, 0, &id);
  ASSERT_NE(viaExit, nullptr);
  ASSERT_NE(viaCrt, 0u);
  EXPECT_NE(id, 0u);
  // _beginthreadex returns its handle as an integer, and _endthreadex does not close it, so the
  // test closes both handles itself.
  HANDLE both[2] = {viaExit, reinterpret_cast<HANDLE>(viaCrt)};
  // TRUE waits for both threads, so both exit codes are final when they are read.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(both[0], &code);
  EXPECT_EQ(code, 11u);
  GetExitCodeThread(both[1], &code);
  EXPECT_EQ(code, 12u);
  CloseHandle(both[0]);
  CloseHandle(both[1]);
}

TEST(Thread, CurrentThreadIdIsStableAndDistinct) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::vector<DWORD> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] {
      DWORD first = GetCurrentThreadId();
      // Each thread writes only its own slot, so no lock is needed. An id that changed between the
      // two calls is stored as 0, which the count of zeros below catches.
      ids[i] = first == GetCurrentThreadId() ? first : 0;
    });
  }
  for (auto& t : threads) t.join();
  std::set<DWORD> distinct(ids.begin(), ids.end());
  distinct.insert(mine);
  // Eight thread ids plus the test's own must give nine set entries; any duplicate would shrink
  // the set.
  EXPECT_EQ(distinct.size(), ids.size() + 1);
  EXPECT_EQ(distinct.count(0u), 0u);
}

TEST(Thread, PriorityCallsSucceedAndAreRemembered) {
  Gate gate;
  SetEvent(gate.go);
  // Starting suspended keeps the thread alive while its priority is set and read; with the gate
  // already open, one resume lets it finish.
  HANDLE thread = CreateThread(nullptr, 0, GatedThread, &gate, CREATE_SUSPENDED, nullptr);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_TRUE(SetThreadPriorityBoost(thread, TRUE));
  ResumeThread(thread);
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  // A short-lived thread takes the idle priority so that the thread running the tests keeps its
  // own.
  std::thread([] {
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_IDLE);
  }).join();
  EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
  EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(uintptr_t{0x7FFF0000}), THREAD_PRIORITY_LOWEST));
  EXPECT_EQ(GetCurrentProcessId(), GetCurrentProcessId());
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(ThreadLocalStorage, ValuesArePerThreadAndFreshAfterReuse) {
  DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  int here = 1, there = 2;
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_TRUE(TlsSetValue(index, &here));
  // The new thread must see null although the slot is already set here, and its own write must not
  // replace &here.
  std::thread([&] {
    EXPECT_EQ(TlsGetValue(index), nullptr);
    TlsSetValue(index, &there);
    EXPECT_EQ(TlsGetValue(index), &there);
  }).join();
  EXPECT_EQ(TlsGetValue(index), &here);
  EXPECT_TRUE(TlsFree(index));
  EXPECT_FALSE(TlsFree(index));
  DWORD again = TlsAlloc();
  EXPECT_EQ(again, index);  // lowest free index comes back ...
  // The slot held &here when it was freed, so null shows that reuse does not bring back the old
  // value.
  EXPECT_EQ(TlsGetValue(again), nullptr);  // ... empty
  TlsFree(again);
}

}  // namespace
