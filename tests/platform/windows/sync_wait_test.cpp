// Events, semaphores, mutexes and the waits on them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/windows/Windows.h"

namespace {

// Closes the handles of a test.
struct Handles {
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
  // Takes over the handle and returns it, so a create call can be wrapped in place. The destructor
  // closes it, so a test must not close it as well.
  HANDLE Add(HANDLE h) {
    list.push_back(h);
    return h;
  }
  std::vector<HANDLE> list;
};

// Not obtained from any create call; the tests expect a wait on it to fail rather than time out.
HANDLE const kBadHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));

struct SemaphoreCase {
  LONG initial, maximum, release;
  BOOL ok;
  // Rows that expect a refusal hold -1 here, and the loop does not compare it for them.
  LONG previous;    // reported on success
  LONG countAfter;  // units a wait can take afterwards
};

TEST(Semaphore, ReleaseRespectsMaximumAndReportsPreviousCount) {
  // A release that would pass the maximum is refused as a whole: adding 501 to 0 of 500 leaves 0
  // units, not 500. The rows at 499 and 500 sit on either side of the limit.
  const SemaphoreCase cases[] = {
      {0, 500, 1, TRUE, 0, 1},     {0, 500, 500, TRUE, 0, 500}, {0, 500, 501, FALSE, -1, 0},
      {499, 500, 1, TRUE, 499, 500}, {500, 500, 1, FALSE, -1, 500}, {1, 1, 1, FALSE, -1, 1},
      {0, 1, 1, TRUE, 0, 1},       {3, 3, 1, FALSE, -1, 3},      {2, 5, 3, TRUE, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum << " +" << c.release);
    Handles hs;
    HANDLE s = hs.Add(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr));
    ASSERT_NE(s, nullptr);
    LONG previous = -1;
    // Clears the last error, so a code left by an earlier call cannot satisfy the check for a
    // refused release.
    SetLastError(0);
    EXPECT_EQ(ReleaseSemaphore(s, c.release, &previous), c.ok);
    if (c.ok) {
      EXPECT_EQ(previous, c.previous);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    }
    // Counts the units by draining them with waits that do not block. For 2/5 +3, the release
    // reports 2, five waits succeed and the sixth times out.
    LONG taken = 0;
    while (WaitForSingleObject(s, 0) == WAIT_OBJECT_0) ++taken;
    EXPECT_EQ(taken, c.countAfter);
  }
}

TEST(Semaphore, BadArgumentsAreRefused) {
  // The initial count may not exceed the maximum, and the maximum must be above zero, as the
  // second call shows.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
  Handles hs;
  HANDLE s = hs.Add(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  // A release of zero units is an error, not a call without effect.
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  HANDLE e = hs.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));  // not a semaphore
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Semaphore, ReleaseWakesOneBlockedWaiterPerUnit) {
  Handles hs;
  HANDLE s = hs.Add(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  HANDLE done = hs.Add(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Each waiter posts to done only if it got a unit, so the main thread can count the
      // successes by waiting on done three times.
      if (WaitForSingleObject(s, 10000) == WAIT_OBJECT_0) ReleaseSemaphore(done, 1, nullptr);
    });
  }
  // The waiters need not be blocked yet. The units stay in the semaphore, so a thread that arrives
  // late still finds one.
  ASSERT_TRUE(ReleaseSemaphore(s, 3, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // each unit taken once
}

TEST(Event, AutoResetIsConsumedByOneWaitManualStaysSet) {
  Handles hs;
  // The second argument selects manual reset and the third the initial state, so this event is
  // auto-reset and already signalled.
  HANDLE autoEvent = hs.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE manualEvent = hs.Add(CreateEvent(nullptr, TRUE, TRUE, u"named events are accepted"));
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoEvent));
  EXPECT_TRUE(SetEvent(autoEvent));  // setting twice still gives one wait
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
}

struct WaitCase {
  const char* name;
  bool set[3];
  // True means that a successful wait clears the event. CreateEventW takes the opposite flag, so
  // the test negates this one.
  bool autoReset[3];
  BOOL waitAll;
  // For a wait on any object, WAIT_OBJECT_0 plus the index of the event that ended it.
  DWORD result;
  bool setAfter[3];  // still signalled after the wait
};

TEST(WaitForMultipleObjects, AnyAndAllWithAutoAndManualEvents) {
  // A wait for any consumes only the event it returns: with events 1 and 2 both set and
  // auto-reset, it returns index 1 and leaves 2 set. A wait for all that times out consumes
  // nothing, and one that succeeds clears the auto-reset events but leaves the manual one set.
  const WaitCase cases[] = {
      {"none set", {false, false, false}, {false, true, false}, FALSE, WAIT_TIMEOUT, {false, false, false}},
      {"lowest index wins", {false, true, true}, {true, true, true}, FALSE, WAIT_OBJECT_0 + 1,
       {false, false, true}},
      {"manual is not consumed", {true, true, false}, {false, true, false}, FALSE, WAIT_OBJECT_0,
       {true, true, false}},
      {"any takes only the returned auto event", {false, true, true}, {false, true, true}, FALSE,
       WAIT_OBJECT_0 + 1, {false, false, true}},
      {"all needs every one", {true, false, true}, {true, true, true}, TRUE, WAIT_TIMEOUT, {true, false, true}},
      {"all takes every auto event", {true, true, true}, {true, false, true}, TRUE, WAIT_OBJECT_0,
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handles hs;
    HANDLE h[3];
    for (int i = 0; i < 3; ++i) h[i] = hs.Add(CreateEventW(nullptr, !c.autoReset[i], c.set[i], nullptr));
    EXPECT_EQ(WaitForMultipleObjects(3, h, c.waitAll, 0), c.result);
    for (int i = 0; i < 3; ++i) {
      // This probe itself consumes an auto-reset event, which does no harm because each event is
      // probed just once.
      EXPECT_EQ(WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0, c.setAfter[i]) << "event " << i;
    }
  }
}

TEST(WaitForMultipleObjects, WaitAllTakesNothingUntilAllAreSignalled) {
  Handles hs;
  HANDLE h[2] = {hs.Add(CreateEventW(nullptr, FALSE, TRUE, nullptr)),
                 hs.Add(CreateSemaphoreW(nullptr, 0, 5, nullptr))};
  // A plain variable is enough, because it is read only after the waiter has been joined.
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, h, TRUE, 10000); });
  // The auto event stays set while the semaphore is empty: a wait for it alone succeeds.
  ASSERT_EQ(WaitForSingleObject(h[0], 10000), WAIT_OBJECT_0);
  // The wait just above consumed the auto event, so it is set again here. Otherwise the waiter
  // would get the semaphore unit but never both objects, and would time out.
  SetEvent(h[0]);
  ReleaseSemaphore(h[1], 1, nullptr);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // Completing the wait for all must have taken both objects: the event is clear and the single
  // semaphore unit is gone.
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h[1], 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, AutoEventWakesExactlyOneOfManyWaiters) {
  Handles hs;
  HANDLE e = hs.Add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE stop = hs.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  // A maximum of 10 leaves room for a post from each of the four waiters, so a wrong extra wake-up
  // would not be refused here.
  HANDLE woke = hs.Add(CreateSemaphoreW(nullptr, 0, 10, nullptr));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // e comes first, so WAIT_OBJECT_0 means that this thread took the auto event. Being released
      // by stop gives index 1 and is not counted.
      HANDLE pair[2] = {e, stop};
      if (WaitForMultipleObjects(2, pair, FALSE, 10000) == WAIT_OBJECT_0) {
        ++woken;
        ReleaseSemaphore(woke, 1, nullptr);
      }
    });
  }
  SetEvent(e);
  // Makes sure that one thread has taken e before stop lets the other three go. The manual-reset
  // stop then stays set, so it reaches them all.
  EXPECT_EQ(WaitForSingleObject(woke, 10000), WAIT_OBJECT_0);
  SetEvent(stop);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
}

TEST(WaitForMultipleObjects, BadHandlesAndArgumentsFail) {
  Handles hs;
  HANDLE e = hs.Add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE withBad[2] = {e, kBadHandle};
  SetLastError(0);
  // The event at index 0 is already signalled, yet the call fails: one bad handle spoils the whole
  // wait, even a wait for any.
  EXPECT_EQ(WaitForMultipleObjects(2, withBad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(kBadHandle, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // Kept out of hs because the test closes it by hand, and hs would close it a second time.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  HANDLE twice[2] = {e, e};
  // The same handle given twice in a wait for all is a bad argument, even though the event is
  // signalled and manual-reset.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
}

TEST(WaitForMultipleObjects, TimesOutWithNothingSignalled) {
  Handles hs;
  HANDLE e = hs.Add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(1, &e, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Mutex, OwnerMayReenterOthersWaitForRelease) {
  Handles hs;
  // TRUE makes the creating thread the owner at once, so the mutex is already held once before the
  // first wait.
  HANDLE m = hs.Add(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // re-entry: held twice now
  DWORD otherResult = 0;
  std::thread([&] { otherResult = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(otherResult, WAIT_TIMEOUT);
  BOOL otherRelease = TRUE;
  // A release by a thread that does not own the mutex fails and leaves the count alone. The two
  // releases by the owner below still both succeed.
  std::thread([&] { otherRelease = ReleaseMutex(m); }).join();
  EXPECT_FALSE(otherRelease);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { otherResult = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(otherResult, WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] {
    otherResult = WaitForSingleObject(m, 0);
    // Releases before the thread ends, because a thread that exits while owning a mutex leaves it
    // abandoned.
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(otherResult, WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(m));
  // The last error belongs to the calling thread, so it is read here, after a failed release on
  // this same thread.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Clock, TickCountIsMonotonicAndPerformanceCounterRuns) {
  ULONGLONG first = GetTickCount64();
  Sleep(5);
  ULONGLONG second = GetTickCount64();
  // The tick count is in milliseconds, so a sleep of 5 must show up as a difference of at least 5.
  EXPECT_GE(second, first + 5);
  LARGE_INTEGER frequency, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_GT(frequency.QuadPart, 0);
  QueryPerformanceCounter(&a);
  Sleep(1);
  QueryPerformanceCounter(&b);
  // The counter has its own unit, given by the frequency, so only the order of the two readings is
  // checked, not the distance between them.
  EXPECT_GT(b.QuadPart, a.QuadPart);
}

}  // namespace
