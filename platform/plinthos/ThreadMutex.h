#pragma once
// The base library's mutexes.
//
// Thread::recursive_mutex: a 12-byte state (lock word, owner thread id,
// recursion count) and a recursive flag. Recursive, the owner may lock again
// (each lock needs its unlock); not recursive (Thread::mutex, or
// recursive_mutex(false)), a lock by the owner is a programming error that
// is reported and aborts the process, and try_lock by the owner fails.
// Unlocking a mutex the caller does not own also aborts.
//
// Thread::Detail::shared_mutex: a reader/writer lock on one 32-bit state word
//   bits 0-9    readers holding the lock        (readers_active_1 units)
//   bits 10-19  readers waiting                 (readers_waiting_1 units)
//   bits 20-29  writers waiting                 (writers_waiting_1 units)
//   bit 30      a writer holds the lock         (writer_active_bit)
//   bit 31      a writer has claimed the lock and waits for the readers to
//               leave; no new reader enters    (writers_block_bit)
// Writers are preferred: no reader enters while a writer waits, claims or
// holds the lock. Waiting is on the word itself (futex through
// std::atomic::wait). At most 1023 threads hold or wait in each role; beyond
// that a thread yields until a place is free.
// The recursive form lets the writer lock again, and take the shared lock
// while it holds the exclusive one (each counted, each needing its unlock).
// Readers must not take the shared lock twice while a writer may be waiting
// (writer preference would then block the second entry behind the writer).
#include <atomic>
#include <cstdint>

namespace Thread {

class recursive_mutex {
 public:
  recursive_mutex() : recursive_mutex(true) {}
  explicit recursive_mutex(bool recursive);
  ~recursive_mutex();
  recursive_mutex(const recursive_mutex&) = delete;
  recursive_mutex& operator=(const recursive_mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  bool is_recursive() const { return recursive_; }

 private:
  // The 12-byte state: 0 free, 1 locked, 2 locked with waiters.
  std::atomic<uint32_t> word_;
  std::atomic<uint32_t> owner_;  // thread id of the owner, 0 when free
  uint32_t count_;               // recursion depth, written by the owner only
  bool recursive_;
};

class mutex : public recursive_mutex {
 public:
  mutex() : recursive_mutex(false) {}
};

namespace Detail {

class shared_mutex {
 public:
  static constexpr uint32_t readers_active_1 = 0x1;
  static constexpr uint32_t readers_active_mask = 0x3FF;
  static constexpr uint32_t readers_waiting_1 = 0x400;
  static constexpr uint32_t readers_waiting_mask = 0xFFC00;
  static constexpr uint32_t writers_waiting_1 = 0x100000;
  static constexpr uint32_t writers_waiting_mask = 0x3FF00000;
  static constexpr uint32_t writer_active_bit = 0x40000000;
  static constexpr uint32_t writers_block_bit = 0x80000000;

  explicit shared_mutex(bool recursive = false);
  ~shared_mutex() = default;
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // The state word, for diagnostics and tests.
  uint32_t state() const { return state_.load(std::memory_order_acquire); }
  bool is_recursive() const { return recursive_; }

 private:
  bool OwnedByCaller() const;
  void Acquire();      // the exclusive lock, without recursion
  bool TryAcquire();

  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> writer_{0};  // thread id of the writer (recursive form)
  uint32_t depth_ = 0;               // the writer's recursion depth
  bool recursive_;
};

}  // namespace Detail

class shared_mutex : public Detail::shared_mutex {
 public:
  shared_mutex() : Detail::shared_mutex(false) {}
};

class recursive_shared_mutex : public Detail::shared_mutex {
 public:
  recursive_shared_mutex() : Detail::shared_mutex(true) {}
};

// The calling thread's id as the mutexes record it (never 0).
uint32_t CurrentThreadId();

}  // namespace Thread
