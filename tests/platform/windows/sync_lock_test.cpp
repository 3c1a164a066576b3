// Critical sections and slim reader/writer locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/windows/Windows.h"

namespace {

// Owns an event handle for the length of a test.
struct Event {
  // The event starts unsignalled. It is manual-reset by default, so a successful wait leaves it
  // set.
  explicit Event(bool manual = true) : h(CreateEventW(nullptr, manual, FALSE, nullptr)) {}
  ~Event() { CloseHandle(h); }
  HANDLE h;
};

class CriticalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs_, 4000)); }
  void TearDown() override { DeleteCriticalSection(&cs_); }
  CRITICAL_SECTION cs_;
};

TEST_F(CriticalSectionTest, KeepsSpinCount) {
  EXPECT_EQ(cs_.SpinCount, 4000u);
  // The setter returns the count it replaces: 4000 comes back while 10 is stored.
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs_, 10), 4000u);
  EXPECT_EQ(cs_.SpinCount, 10u);
}

// The owner may enter again; another thread gets in only after the last leave.
TEST_F(CriticalSectionTest, NestedEntryBlocksOthersUntilFullLeave) {
  // Depth 1 skips the partial-leave loop below, since its first leave is already the last. Depth 5
  // makes four checks that the section is still held.
  for (int depth : {1, 2, 5}) {
    SCOPED_TRACE(depth);
    for (int i = 0; i < depth; ++i) EnterCriticalSection(&cs_);
    EXPECT_EQ(cs_.RecursionCount, depth);

    Event tried, entered;
    // Starts as true so that the final EXPECT_FALSE passes only if the other thread's try really
    // ran and was refused.
    std::atomic<bool> tryResult{true};
    std::thread other([&] {
      tryResult = TryEnterCriticalSection(&cs_) != FALSE;
      // Gives back an entry that was granted by mistake, so the blocking enter and leave that
      // follow stay balanced.
      if (tryResult) LeaveCriticalSection(&cs_);
      SetEvent(tried.h);
      EnterCriticalSection(&cs_);
      SetEvent(entered.h);
      LeaveCriticalSection(&cs_);
    });
    // The try must finish while this thread still holds the section at full depth. Without this
    // wait, at depth 1 the leave below could come first and the try would succeed.
    ASSERT_EQ(WaitForSingleObject(tried.h, 10000), WAIT_OBJECT_0);
    // Every leave but the last keeps the other thread out.
    for (int i = 0; i < depth - 1; ++i) {
      LeaveCriticalSection(&cs_);
      // A timeout is the expected result. A slow second thread cannot make this check fail,
      // because it only delays the signal further.
      EXPECT_EQ(WaitForSingleObject(entered.h, 20), WAIT_TIMEOUT);
    }
    LeaveCriticalSection(&cs_);
    EXPECT_EQ(WaitForSingleObject(entered.h, 10000), WAIT_OBJECT_0);
    other.join();
    EXPECT_FALSE(tryResult);
  }
}

TEST_F(CriticalSectionTest, TryEnterFailsOnlyForAnotherOwner) {
  EXPECT_TRUE(TryEnterCriticalSection(&cs_));
  EXPECT_TRUE(TryEnterCriticalSection(&cs_));  // re-entry by the owner
  bool otherGotIt = true;
  // The try needs a thread of its own, because the owner's try would count as re-entry. Joining
  // before the check lets otherGotIt be a plain bool.
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs_) != FALSE; }).join();
  EXPECT_FALSE(otherGotIt);
  // Both successful tries above count as entries, so two leaves are needed before another thread
  // can get in.
  LeaveCriticalSection(&cs_);
  LeaveCriticalSection(&cs_);
  std::thread([&] {
    otherGotIt = TryEnterCriticalSection(&cs_) != FALSE;
    if (otherGotIt) LeaveCriticalSection(&cs_);
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST_F(CriticalSectionTest, ManyThreadsExcludeEachOther) {
  int counter = 0;  // not atomic: the section is what protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&cs_);
        // The nested pair means that the inner leave must not release the section. If it did,
        // another thread could enter before the outer leave, and that leave would come from a
        // thread that no longer owns the section.
        EnterCriticalSection(&cs_);
        ++counter;
        LeaveCriticalSection(&cs_);
        LeaveCriticalSection(&cs_);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
}

#ifndef NDEBUG
TEST(CriticalSectionDeathTest, LeavingUnownedSectionAbortsInDebugBuilds) {
  // This style runs the test again in a fresh child process up to the death statement, which suits
  // a test whose second statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // No thread owns the section here. The abort happens in the child process, so the parent carries
  // on with its own section unchanged.
  EXPECT_DEATH(LeaveCriticalSection(&cs), "does not own");
  EnterCriticalSection(&cs);
  // Here the section is owned, but by the main thread, so the leave on the new thread must abort
  // as well.
  EXPECT_DEATH(std::thread([&] { LeaveCriticalSection(&cs); }).join(), "does not own");
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}
#endif

TEST(SrwLock, ExclusiveExcludesReadersAndWriters) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));  // readers share
  // The try calls return at once instead of blocking, so one thread can check each conflict
  // without deadlocking on itself.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  // Each shared hold is counted, so the exclusive try succeeds only after both are released.
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  // Unlike a critical section, the lock has no re-entry: even the thread that holds it exclusively
  // is refused.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockShared(&lock);
}

TEST(SrwLock, WaitingWriterGetsInAfterReadersLeave) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockShared(&lock);
  Event written;
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    SetEvent(written.h);
    ReleaseSRWLockExclusive(&lock);
  });
  // The reader still holds the lock, so the writer cannot have signalled yet, whether or not it
  // has reached its acquire.
  EXPECT_EQ(WaitForSingleObject(written.h, 20), WAIT_TIMEOUT);
  ReleaseSRWLockShared(&lock);
  EXPECT_EQ(WaitForSingleObject(written.h, 10000), WAIT_OBJECT_0);
  writer.join();
}

TEST(SrwLock, MixedLoadKeepsInvariant) {
  SRWLOCK lock = SRWLOCK_INIT;
  long a = 0, b = 0;  // writers keep them equal; readers must never see them differ
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // Any 3000 consecutive values of i + t hold each remainder 1000 times, so each thread
        // writes 1000 times whatever its t. Six threads give the 6000 checked at the end.
        if ((i + t) % 3 == 0) {
          AcquireSRWLockExclusive(&lock);
          ++a;
          ++b;
          ReleaseSRWLockExclusive(&lock);
        } else {
          AcquireSRWLockShared(&lock);
          // Several readers can be inside at once, so torn has to be atomic, while a and b are
          // changed only under the exclusive lock.
          if (a != b) ++torn;
          ReleaseSRWLockShared(&lock);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 6 * 1000);
}

TEST(Interlocked, ReturnValuesFollowWindows) {
  LONG v = 5;
  // Increment and decrement return the new value, while the exchange calls return the old one. So
  // v goes 5, 6, 5, then 8 with 5 returned, then 1 with 8 returned.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 5);
  EXPECT_EQ(InterlockedExchange(&v, 1), 8);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 2), 1);  // no match: unchanged
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 1), 1);
  EXPECT_EQ(v, 7);
  // The value does not fit in 32 bits, so an operation that handled only the low half would give a
  // wrong result.
  LONG64 w = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&w, 0, (1LL << 40) + 1), (1LL << 40) + 1);
  EXPECT_EQ(w, 0);
  int x = 0, y = 0;
  PVOID p = &x;
  // The comparand &y does not match the stored &x, so p keeps &x and the exchange on the next line
  // returns it again.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &y, &y), &x);
  EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
  EXPECT_EQ(p, &y);
}

}  // namespace
