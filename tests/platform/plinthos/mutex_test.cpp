/*
 * Tests the shared, recursive and plain mutexes and PlinCriticalSection, with a second thread
 * where ownership matters. OnOtherThread makes an attempt from a thread that does not hold the
 * lock, since a recursive lock would let its owner in again. AwaitState polls the state word, so a
 * test moves on once another thread is really queued instead of sleeping for a guessed time.
 * Between them, the tests cover the layout of the state word, exclusion, writer preference, waking
 * and re-entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/plinthos/CriticalSection.h"
#include "platform/plinthos/ThreadMutex.h"

namespace {

using SM = Thread::Detail::shared_mutex;
// An upper limit and not a delay: waits end as soon as their condition holds.
constexpr auto kGenerous = std::chrono::seconds(60);

// Runs f on another thread and answers its result.
template <class F>
auto OnOtherThread(F f) {
  // The async policy is needed: a deferred call would run inside get() on the calling thread,
  // which may own the lock.
  return std::async(std::launch::async, f).get();
}

// Waits (yielding) until pred holds; false after a long time.
template <class Pred>
bool Await(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  // The condition is tested before the clock, so one that already holds succeeds at once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits until the state word satisfies pred.
template <class Pred>
bool AwaitState(const SM& m, Pred pred) {
  return Await([&] { return pred(m.state()); });
}

TEST(SharedMutex, StateWordConstants) {
  // Three counters of 10 bits (active readers, waiting readers, waiting writers) and two flag bits
  // fill the 32-bit word. Each "_1" constant is the step that adds one to its counter.
  static_assert(SM::readers_active_1 == 0x1 && SM::readers_active_mask == 0x3FF);
  static_assert(SM::readers_waiting_1 == 0x400 && SM::readers_waiting_mask == 0xFFC00);
  static_assert(SM::writers_waiting_1 == 0x100000 && SM::writers_waiting_mask == 0x3FF00000);
  static_assert(SM::writer_active_bit == 0x40000000 && SM::writers_block_bit == 0x80000000);
  Thread::shared_mutex m;
  EXPECT_EQ(m.state(), 0u);
  m.lock_shared();
  m.lock_shared();
  EXPECT_EQ(m.state(), 2 * SM::readers_active_1);
  m.unlock_shared();
  m.unlock_shared();
  m.lock();
  EXPECT_EQ(m.state(), SM::writer_active_bit);
  m.unlock();
  EXPECT_EQ(m.state(), 0u);
}

TEST(SharedMutex, ReadersShare) {
  Thread::shared_mutex m;
  m.lock_shared();
  // Another reader gets in while this one holds the lock (it would block forever otherwise).
  auto other = std::async(std::launch::async, [&] {
    m.lock_shared();
    const uint32_t seen = m.state() & SM::readers_active_mask;
    m.unlock_shared();
    return seen;
  });
  ASSERT_EQ(other.wait_for(kGenerous), std::future_status::ready);
  // This thread's reader and the other one are both counted.
  EXPECT_EQ(other.get(), 2u);
  EXPECT_FALSE(OnOtherThread([&] { return m.try_lock(); }));
  m.unlock_shared();
}

TEST(SharedMutex, WriterExcludesAndIsPreferred) {
  Thread::shared_mutex m;
  m.lock_shared();
  // Holds the writer inside the lock until the checks on the occupied state are done.
  std::promise<void> release;
  std::atomic<bool> writerInside{false};
  auto writer = std::async(std::launch::async, [&] {
    m.lock();
    writerInside = true;
    release.get_future().wait();
    m.unlock();
  });
  // The writer claims the lock and waits for the reader to leave.
  ASSERT_TRUE(AwaitState(m, [](uint32_t s) { return (s & SM::writers_block_bit) != 0; }));
  // The block bit is already set while the first reader is still inside, so claiming the lock and
  // entering it are separate steps.
  EXPECT_FALSE(writerInside);
  // A new reader may not enter while a writer waits.
  EXPECT_FALSE(OnOtherThread([&] { return m.try_lock_shared(); }));
  m.unlock_shared();
  ASSERT_TRUE(Await([&] { return writerInside.load(); }));
  EXPECT_NE(m.state() & SM::writer_active_bit, 0u);
  // A blocked reader is woken when the writer leaves.
  auto reader = std::async(std::launch::async, [&] {
    m.lock_shared();
    const bool writerGone = (m.state() & SM::writer_active_bit) == 0;
    m.unlock_shared();
    return writerGone;
  });
  // Releasing the writer before the reader is counted as waiting would let the reader walk
  // straight in, and no wake-up would be tested.
  ASSERT_TRUE(AwaitState(m, [](uint32_t s) { return (s & SM::readers_waiting_mask) != 0; }));
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  release.set_value();
  ASSERT_EQ(writer.wait_for(kGenerous), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(reader.get());
  EXPECT_EQ(m.state(), 0u);
}

TEST(SharedMutex, CountsStayExactUnderContention) {
  Thread::shared_mutex m;
  // Deliberately not atomic: only the lock protects it. The two separate increments make it odd
  // for a moment, which a reader must not see.
  long long value = 0;
  std::atomic<long long> readsSeenOdd{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        if ((i + t) % 3 == 0) {
          m.lock_shared();
          if (value % 2 != 0) ++readsSeenOdd;  // a writer is half-way: exclusion broken
          m.unlock_shared();
        } else {
          m.lock();
          ++value;
          ++value;
          m.unlock();
        }
      }
    });
  for (auto& th : threads) th.join();
  // Recounts the writing steps with the same rule. The threads write 3333, 3334, 3333 and 3333
  // times, 13333 in all, so value must end at 26666; a lost increment would show.
  long long writes = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 5000; ++i) writes += ((i + t) % 3 != 0);
  EXPECT_EQ(value, 2 * writes);
  EXPECT_EQ(readsSeenOdd, 0);
  EXPECT_EQ(m.state(), 0u);
}

TEST(SharedMutex, RecursiveFormLetsTheWriterReenter) {
  Thread::recursive_shared_mutex m;
  m.lock();
  EXPECT_TRUE(m.try_lock());
  m.lock_shared();  // the writer reading is a further level
  m.unlock_shared();
  m.unlock();
  // Three levels were taken and two given back, so the writer still holds the lock and others stay
  // out.
  EXPECT_FALSE(OnOtherThread([&] { return m.try_lock_shared(); }));
  m.unlock();
  EXPECT_EQ(m.state(), 0u);
  EXPECT_TRUE(OnOtherThread([&] {
    const bool ok = m.try_lock();
    if (ok) m.unlock();
    return ok;
  }));
  Thread::shared_mutex plain;
  plain.lock();
  EXPECT_FALSE(plain.try_lock());  // not recursive
  plain.unlock();
}

TEST(RecursiveMutex, RecursiveAndNot) {
  Thread::recursive_mutex recursive;
  EXPECT_TRUE(recursive.is_recursive());
  recursive.lock();
  EXPECT_TRUE(recursive.try_lock());
  recursive.unlock();
  EXPECT_FALSE(OnOtherThread([&] { return recursive.try_lock(); }));
  recursive.unlock();
  EXPECT_TRUE(OnOtherThread([&] {
    const bool ok = recursive.try_lock();
    if (ok) recursive.unlock();
    return ok;
  }));

  Thread::recursive_mutex nonRecursive(false);
  EXPECT_FALSE(nonRecursive.is_recursive());
  nonRecursive.lock();
  // Even the owner is refused, so try_lock answers false here instead of adding a level.
  EXPECT_FALSE(nonRecursive.try_lock());
  EXPECT_FALSE(OnOtherThread([&] { return nonRecursive.try_lock(); }));
  nonRecursive.unlock();
  Thread::mutex plain;
  EXPECT_FALSE(plain.is_recursive());
}

TEST(RecursiveMutex, BlockedLockerIsWoken) {
  Thread::mutex m;
  m.lock();
  std::atomic<bool> inside{false};
  auto other = std::async(std::launch::async, [&] {
    m.lock();
    inside = true;
    m.unlock();
  });
  EXPECT_FALSE(inside);
  m.unlock();
  ASSERT_EQ(other.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(inside);
}

TEST(RecursiveMutexDeathTest, RelockingANonRecursiveMutexIsAnError) {
  // This style starts the test program afresh for the dying child, because forking a process that
  // may have other threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Thread::mutex m;
        m.lock();
        m.lock();
      },
      "locked again");
}

TEST(CriticalSection, ReentrantWithSpinCount) {
  PlinCriticalSection cs(4000);
  EXPECT_EQ(cs.SpinCount(), 4000u);
  {
    PlinAutoLock outer(cs);
    PlinAutoLock inner(&cs);
    // A third level on top of the two guards, given back by hand. The guards still hold the
    // section when the other thread tries.
    EXPECT_TRUE(cs.TryEnter());
    cs.Leave();
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryEnter(); }));
  }
  EXPECT_TRUE(OnOtherThread([&] {
    const bool ok = cs.TryEnter();
    if (ok) cs.Leave();
    return ok;
  }));
}

}  // namespace
