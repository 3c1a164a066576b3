/*
 * Implements an exclusive mutex and a reader/writer lock on atomic words, on which blocked threads
 * sleep through std::atomic::wait. Both first compare the caller's thread id with the recorded
 * owner, so that exclusive re-entry only changes a plain depth counter; otherwise the caller
 * contends for the word. Acquire ordering on taking the word pairs with release ordering on giving
 * it back. Owner id and depth are written only under exclusive ownership, so they need no ordering
 * of their own.
 */
#include "platform/plinthos/ThreadMutex.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Thread {

namespace {
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "plinthos: %s\n", what);
  std::abort();
}
}  // namespace

uint32_t CurrentThreadId() {
  // Cached per thread, so the ownership checks cost one system call per thread, not one per lock.
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

// ---------------------------------------------------------------- recursive_mutex

recursive_mutex::recursive_mutex(bool recursive) : word_(0), owner_(0), count_(0), recursive_(recursive) {}

recursive_mutex::~recursive_mutex() = default;

void recursive_mutex::lock() {
  const uint32_t me = CurrentThreadId();
  // Relaxed is enough: only the calling thread ever stores its own id here, and it clears it
  // before releasing.
  if (owner_.load(std::memory_order_relaxed) == me) {
    if (!recursive_) Misuse("a non-recursive Thread::mutex was locked again by its owner");
    ++count_;
    return;
  }
  // The three-state futex lock: 0 free, 1 locked, 2 locked and maybe waited on.
  uint32_t c = 0;
  if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    // Storing 2 before sleeping tells the holder that unlock must notify. If the exchange returns
    // 0, the lock was freed meanwhile and is now ours. A woken thread also takes the lock with 2,
    // not 1, because others may still be asleep and a 1 would lose their wake-up; at worst this
    // costs one needless notify.
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      word_.wait(2, std::memory_order_relaxed);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
}

bool recursive_mutex::try_lock() {
  const uint32_t me = CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == me) {
    if (!recursive_) return false;
    ++count_;
    return true;
  }
  uint32_t c = 0;
  if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return true;
}

void recursive_mutex::unlock() {
  if (owner_.load(std::memory_order_relaxed) != CurrentThreadId()) Misuse("Thread::mutex unlocked by a thread that does not own it");
  if (--count_ > 0) return;
  // The owner is cleared while the word is still held; after the exchange another thread may
  // already have stored its id, which a late 0 would wipe out.
  owner_.store(0, std::memory_order_relaxed);
  if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
}

// ---------------------------------------------------------------- shared_mutex

namespace Detail {

shared_mutex::shared_mutex(bool recursive) : recursive_(recursive) {}

bool shared_mutex::OwnedByCaller() const { return writer_.load(std::memory_order_relaxed) == CurrentThreadId(); }

// Works in two phases: with two readers inside, state 0x2 becomes 0x80000002 by the claim, falls
// to 0x80000000 as they leave, and ends as 0x40000000.
void shared_mutex::Acquire() {
  // Claim the lock for this writer: set the block bit so that no new reader
  // enters, registering as a waiting writer while another writer is ahead.
  uint32_t s = state_.load(std::memory_order_relaxed);
  bool registered = false;
  for (;;) {
    if ((s & (writer_active_bit | writers_block_bit)) == 0) {
      // The claim gives back this writer's place in the waiting count in the same step, so the
      // count never includes the claimant.
      const uint32_t next = (registered ? s - writers_waiting_1 : s) | writers_block_bit;
      if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) break;
      continue;
    }
    if (!registered) {
      // A full count must not be incremented: the carry would run into writer_active_bit.
      if ((s & writers_waiting_mask) == writers_waiting_mask) {
        std::this_thread::yield();
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (!state_.compare_exchange_weak(s, s + writers_waiting_1, std::memory_order_relaxed)) continue;
      registered = true;
      s += writers_waiting_1;
    }
    state_.wait(s, std::memory_order_relaxed);
    s = state_.load(std::memory_order_relaxed);
  }
  // Wait for the readers inside to leave, then turn the claim into ownership.
  s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & readers_active_mask) == 0) {
      const uint32_t next = (s & ~writers_block_bit) | writer_active_bit;
      if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_acquire)) return;
      continue;
    }
    state_.wait(s, std::memory_order_acquire);
    s = state_.load(std::memory_order_acquire);
  }
}

bool shared_mutex::TryAcquire() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  // Waiting writers are not tested, so this can overtake them; with no readers inside, the claim
  // phase is not needed.
  while ((s & (readers_active_mask | writer_active_bit | writers_block_bit)) == 0) {
    if (state_.compare_exchange_weak(s, s | writer_active_bit, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

void shared_mutex::lock() {
  if (OwnedByCaller()) {
    if (!recursive_) Misuse("a non-recursive Thread::shared_mutex was locked again by its writer");
    ++depth_;
    return;
  }
  Acquire();
  writer_.store(CurrentThreadId(), std::memory_order_relaxed);
  depth_ = 1;
}

bool shared_mutex::try_lock() {
  if (OwnedByCaller()) {
    if (!recursive_) return false;
    ++depth_;
    return true;
  }
  if (!TryAcquire()) return false;
  writer_.store(CurrentThreadId(), std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void shared_mutex::unlock() {
  if (!OwnedByCaller()) Misuse("Thread::shared_mutex unlocked by a thread that is not its writer");
  if (--depth_ > 0) return;
  writer_.store(0, std::memory_order_relaxed);
  const uint32_t s = state_.fetch_and(~writer_active_bit, std::memory_order_release);
  // Readers and writers sleep on the same word, so all are woken: a single wake-up could go to a
  // reader that waiting writers still keep out, and the writers would sleep on.
  if (s & (readers_waiting_mask | writers_waiting_mask)) state_.notify_all();
}

void shared_mutex::lock_shared() {
  // The writer's shared entry is counted in depth_, not in the reader count; queuing here would
  // mean waiting for its own active bit.
  if (recursive_ && OwnedByCaller()) {
    ++depth_;
    return;
  }
  constexpr uint32_t kKeepsReadersOut = writer_active_bit | writers_block_bit | writers_waiting_mask;
  uint32_t s = state_.load(std::memory_order_relaxed);
  bool registered = false;
  for (;;) {
    if ((s & kKeepsReadersOut) == 0 && (s & readers_active_mask) != readers_active_mask) {
      const uint32_t next = (registered ? s - readers_waiting_1 : s) + readers_active_1;
      if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (!registered) {
      if ((s & readers_waiting_mask) == readers_waiting_mask) {
        std::this_thread::yield();
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (!state_.compare_exchange_weak(s, s + readers_waiting_1, std::memory_order_relaxed)) continue;
      registered = true;
      s += readers_waiting_1;
    }
    state_.wait(s, std::memory_order_relaxed);
    s = state_.load(std::memory_order_relaxed);
  }
}

bool shared_mutex::try_lock_shared() {
  if (recursive_ && OwnedByCaller()) {
    ++depth_;
    return true;
  }
  constexpr uint32_t kKeepsReadersOut = writer_active_bit | writers_block_bit | writers_waiting_mask;
  uint32_t s = state_.load(std::memory_order_relaxed);
  while ((s & kKeepsReadersOut) == 0 && (s & readers_active_mask) != readers_active_mask) {
    if (state_.compare_exchange_weak(s, s + readers_active_1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

void shared_mutex::unlock_shared() {
  if (recursive_ && OwnedByCaller()) {
    unlock();
    return;
  }
  const uint32_t s = state_.fetch_sub(readers_active_1, std::memory_order_release) - readers_active_1;
  // The block bit is tested too because a claiming writer has left the waiting count. Waking on
  // every exit, not just the last, also serves readers held up by a full reader count.
  if (s & (readers_waiting_mask | writers_waiting_mask | writers_block_bit)) state_.notify_all();
}

}  // namespace Detail
}  // namespace Thread
