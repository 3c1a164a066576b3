/*
 * Kernel objects keep their state under one process-wide mutex, KernelLock. A wait looks its
 * handles up, then under that mutex tests the objects and, if asked, the thread's message queue;
 * when nothing is ready it registers a Waiter and sleeps on the Waiter's own condition variable. A
 * release or a signal changes the state and wakes the registered waiters, which test everything
 * again. Critical sections and slim locks stay apart from this: they are atomic words inside the
 * caller's struct, and threads sleep on the word itself. Tick counts and queue timers can follow a
 * manual clock, while wait timeouts use the steady clock.
 */
#include "platform/windows/Sync.h"
#include "platform/windows/Processes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/windows/MessageQueue.h"
#include "platform/windows/Threads.h"
#include "platform/windows/WinError.h"
#include "platform/windows/Waitable.h"

namespace nimbrel::win {

// Guards the state and waiter lists of the objects here; methods ending in Locked expect the
// caller to hold it. It is not recursive, so code that already holds it must not call SetEvent,
// ReleaseMutex or the like.
std::mutex& KernelLock() {
  static std::mutex* lock = new std::mutex;  // outlives static destructors and exiting threads
  return *lock;
}

// Erases one entry only. A wait for any may name the same object twice and so add its waiter
// twice; the cleanup loop then calls this once per entry, which balances.
void WaitTarget::RemoveWaiterLocked(Waiter* waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

// Wakes every waiter, not just one, because a waiter may still be unable to go on, such as in a
// wait for all. Each retests under KernelLock, so the first to get the lock consumes an auto-reset
// signal and the others sleep again.
void WaitTarget::WakeWaitersLocked() {
  for (Waiter* waiter : waiters_) waiter->cv.notify_one();
}

namespace {

class EventObject final : public Waitable {
 public:
  EventObject(bool manualReset, bool signalled) : manualReset_(manualReset), signalled_(signalled) {}
  bool IsSignalledLocked(DWORD) const override { return signalled_; }
  // Runs only after IsSignalledLocked returned true under the same hold of the lock. An auto-reset
  // event is cleared here and so lets one wait through; a manual-reset event stays set until
  // ResetEvent.
  void AcquireLocked(DWORD) override {
    if (!manualReset_) signalled_ = false;
  }
  void SetLocked(bool signalled) {
    signalled_ = signalled;
    if (signalled) WakeWaitersLocked();
  }

 private:
  bool manualReset_;
  bool signalled_;
};

class SemaphoreObject final : public Waitable {
 public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool IsSignalledLocked(DWORD) const override { return count_ > 0; }
  void AcquireLocked(DWORD) override { --count_; }
  bool ReleaseLocked(LONG n, LONG* previous) {
    // Written as a subtraction so that a huge n cannot overflow count_ + n. With count_ 3 and
    // maximum_ 5, n = 3 exceeds the 2 left and is refused before *previous or the count is
    // touched.
    if (n > maximum_ - count_) return false;
    if (previous) *previous = count_;
    count_ += n;
    WakeWaitersLocked();
    return true;
  }

 private:
  LONG count_;
  LONG maximum_;
};

// Counts as signalled for its owner too, so the owning thread can wait again without blocking.
// Each acquisition adds one to recursion_: a mutex created owned and then waited on once stands at
// 2 and needs two releases before others are woken.
class MutexObject final : public Waitable {
 public:
  explicit MutexObject(DWORD owner) : owner_(owner), recursion_(owner ? 1 : 0) {}
  bool IsSignalledLocked(DWORD threadId) const override { return owner_ == 0 || owner_ == threadId; }
  void AcquireLocked(DWORD threadId) override {
    owner_ = threadId;
    ++recursion_;
  }
  bool ReleaseLocked(DWORD threadId) {
    if (owner_ != threadId) return false;
    if (--recursion_ == 0) {
      owner_ = 0;
      WakeWaitersLocked();
    }
    return true;
  }

 private:
  DWORD owner_;
  DWORD recursion_;
};

// The returned shared_ptr keeps the object alive while the caller works on it, whatever happens to
// the handle meanwhile.
template <class T>
std::shared_ptr<T> Lookup(HANDLE handle) {
  auto object = LookupHandleAs<T>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Atomic because NowTicks reads them without KernelLock; it is also called inside a wait that
// already holds that lock, so taking it there would deadlock.
std::atomic<bool> g_manualClock{false};
std::atomic<ULONGLONG> g_manualTicks{0};

ULONGLONG RealTicks() {
  using namespace std::chrono;
  return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The inverse of RealTicks, on the same steady clock epoch. It is meaningful only for real ticks,
// so the wait does not use it while the manual clock runs.
std::chrono::steady_clock::time_point TickToTime(ULONGLONG tick) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(tick));
}

}  // namespace

ULONGLONG NowTicks() { return g_manualClock.load() ? g_manualTicks.load() : RealTicks(); }
bool ManualClockInUse() { return g_manualClock.load(); }

// The ticks are seeded before the flag is set, so a reader that sees the flag never gets a stale
// count. Enabling twice keeps the ticks already advanced. Sleeping queue waits are woken because
// their wake time was worked out from the previous clock.
void UseManualClock(bool enabled) {
  std::lock_guard<std::mutex> guard(KernelLock());
  if (enabled && !g_manualClock.load()) g_manualTicks.store(RealTicks());
  g_manualClock.store(enabled);
  WakeAllQueuesLocked();
}

void AdvanceManualClock(ULONGLONG milliseconds) {
  std::lock_guard<std::mutex> guard(KernelLock());
  g_manualTicks.fetch_add(milliseconds);
  WakeAllQueuesLocked();
}

// Returns WAIT_OBJECT_0 plus the index of the lowest ready object, or plus count for queue input;
// a wait for all returns plain WAIT_OBJECT_0. Objects are consumed only when the wait succeeds,
// never on a timeout or failure.
DWORD WaitForKernelObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, bool pumpQueue,
                           DWORD wakeMask, const QueueFilter& filter) {
  // An empty handle list is allowed only when the queue is pumped, since otherwise nothing could
  // end the wait but its timeout.
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !pumpQueue)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Waitable>> objects(count);
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandleAs<Waitable>(handles[i]);
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = i + 1; j < count; ++j) {
        if (objects[i] == objects[j]) {  // Windows refuses one object twice in a wait for all
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
  }
  const DWORD self = GetCurrentThreadId();
  std::shared_ptr<MessageQueue> queue = pumpQueue ? CurrentQueue() : nullptr;
  const bool timed = milliseconds != INFINITE;
  // Fixed once, so early wake-ups do not lengthen the timeout. For INFINITE the value is a dummy
  // that is not read as long as timed is false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timed ? milliseconds : 0);

  // Held from the first test until the cleanup, except while sleeping on the condition variable.
  // No signal can therefore slip in between finding nothing ready and registering the waiter.
  std::unique_lock<std::mutex> lock(KernelLock());
  Waiter waiter;
  bool registered = false;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    const bool input = queue && QueueHasInputLocked(*queue, wakeMask, NowTicks(), filter);
    if (waitAll) {
      bool all = std::all_of(objects.begin(), objects.end(),
                             [self](const auto& o) { return o->IsSignalledLocked(self); });
      // Takes all objects in one step or none, so a partly satisfied wait holds nothing. With a
      // queue, input is required as well; with no handles all_of is true and input alone decides.
      if (all && (!queue || input)) {
        for (auto& o : objects) o->AcquireLocked(self);
        result = WAIT_OBJECT_0;
        break;
      }
    } else {
      // The value count stands for nothing found, which also leaves the object branch untaken when
      // there are no handles.
      DWORD found = count;
      for (DWORD i = 0; i < count && found == count; ++i) {
        if (objects[i]->IsSignalledLocked(self)) found = i;
      }
      if (found < count) {
        objects[found]->AcquireLocked(self);
        result = WAIT_OBJECT_0 + found;
        break;
      }
      if (input) {
        result = WAIT_OBJECT_0 + count;
        break;
      }
    }
    // Tested after the objects and the input, so a timeout of 0 polls once and something ready at
    // the deadline still counts.
    if (timed && std::chrono::steady_clock::now() >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!registered) {
      for (auto& o : objects) o->AddWaiterLocked(&waiter);
      if (queue) queue->AddWaiterLocked(&waiter);
      registered = true;
    }
    // A timer falling due is input nobody signals: wake for it on the real clock.
    bool wakeAt = timed;
    auto wakeTime = deadline;
    ULONGLONG due = 0;
    // Sleeps until the earlier of timeout and next timer. With 500 ms left and a timer due in 200
    // ms it wakes after 200, and the next pass finds the timer as input. An untimed wait takes the
    // timer's time alone.
    if (queue && (wakeMask & QS_TIMER) && !ManualClockInUse() && NextTimerDueLocked(*queue, &due)) {
      auto dueTime = TickToTime(due);
      if (!wakeAt || dueTime < wakeTime) wakeTime = dueTime;
      wakeAt = true;
    }
    if (wakeAt) {
      waiter.cv.wait_until(lock, wakeTime);
    } else {
      waiter.cv.wait(lock);
    }
  }
  // The Waiter lives on this stack frame, so each list must drop its pointer before the function
  // returns.
  if (registered) {
    for (auto& o : objects) o->RemoveWaiterLocked(&waiter);
    if (queue) queue->RemoveWaiterLocked(&waiter);
  }
  return result;
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

// ---- Critical sections --------------------------------------------------

namespace {

std::atomic_ref<LONG> LockWord(LPCRITICAL_SECTION section) { return std::atomic_ref<LONG>(section->LockCount); }
std::atomic_ref<HANDLE> OwnerWord(LPCRITICAL_SECTION section) {
  return std::atomic_ref<HANDLE>(section->OwningThread);
}
HANDLE AsOwner(DWORD threadId) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId)); }

// Takes the word only from 0 to 1, so it neither waits nor marks the section as having waiters.
bool TryLockWord(LPCRITICAL_SECTION section) {
  LONG expected = 0;
  return LockWord(section).compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void LockWordBlocking(LPCRITICAL_SECTION section) {
  // Three states (free, held, held with waiters) so that an unlock without
  // waiters needs no wake-up call.
  auto word = LockWord(section);
  LONG c = 0;
  if (word.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  // A failed exchange left the value seen in c. Seeing 1, the thread writes 2 to announce itself;
  // if that exchange returns 0, the section was freed meanwhile and is now owned. A thread that
  // has slept also takes it as 2, since others may still sleep; at worst this costs one needless
  // wake-up.
  if (c != 2) c = word.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    word.wait(2, std::memory_order_relaxed);
    c = word.exchange(2, std::memory_order_acquire);
  }
}

// One sleeper is enough: it stores 2 when it takes the word, so its own unlock wakes the next.
void UnlockWord(LPCRITICAL_SECTION section) {
  auto word = LockWord(section);
  if (word.exchange(0, std::memory_order_release) == 2) word.notify_one();
}

// Plain writes that reset the owner and the lock word, so no thread may be inside or waiting.
// DeleteCriticalSection uses it too.
void InitSection(LPCRITICAL_SECTION section, DWORD spinCount) {
  section->DebugInfo = nullptr;
  section->LockCount = 0;
  section->RecursionCount = 0;
  section->OwningThread = nullptr;
  section->LockSemaphore = nullptr;
  section->SpinCount = spinCount;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { InitSection(section, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitSection(section, spinCount);
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD) {
  InitSection(section, spinCount);
  return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  DWORD previous = static_cast<DWORD>(section->SpinCount);
  section->SpinCount = spinCount;
  return previous;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  HANDLE self = AsOwner(GetCurrentThreadId());
  // Only the owner itself can have stored its id, so a relaxed read is enough to tell re-entry.
  if (OwnerWord(section).load(std::memory_order_relaxed) == self) {
    ++section->RecursionCount;
    return;
  }
  LockWordBlocking(section);
  OwnerWord(section).store(self, std::memory_order_relaxed);
  section->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  HANDLE self = AsOwner(GetCurrentThreadId());
  if (OwnerWord(section).load(std::memory_order_relaxed) == self) {
    ++section->RecursionCount;
    return TRUE;
  }
  if (!TryLockWord(section)) return FALSE;
  OwnerWord(section).store(self, std::memory_order_relaxed);
  section->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  HANDLE self = AsOwner(GetCurrentThreadId());
  if (OwnerWord(section).load(std::memory_order_relaxed) != self || section->RecursionCount <= 0) {
#ifndef NDEBUG
    std::fprintf(stderr, "LeaveCriticalSection: thread %u leaves critical section %p which it does not own\n",
                 static_cast<unsigned>(GetCurrentThreadId()), static_cast<void*>(section));
    std::abort();
#else
    return;
#endif
  }
  if (--section->RecursionCount > 0) return;
  // The owner must be cleared before the word is freed. Afterwards another thread may already have
  // stored its id, and this write would wipe it out.
  OwnerWord(section).store(nullptr, std::memory_order_relaxed);
  UnlockWord(section);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { InitSection(section, 0); }

// ---- Slim reader/writer locks ---------------------------------------------

namespace {

// Low bits count readers; a writer holds kWriter; kWriterWaiting keeps new
// readers out while a writer waits for the current ones to leave.
constexpr ULONG_PTR kWriter = ULONG_PTR(1) << (sizeof(ULONG_PTR) * 8 - 1);
// With a 64-bit word the writer is bit 63, the waiting mark bit 62, and the reader count bits 0 to
// 61.
constexpr ULONG_PTR kWriterWaiting = ULONG_PTR(1) << (sizeof(ULONG_PTR) * 8 - 2);
constexpr ULONG_PTR kReaders = kWriterWaiting - 1;

std::atomic_ref<ULONG_PTR> SrwWord(PSRWLOCK lock) { return std::atomic_ref<ULONG_PTR>(lock->Ptr); }

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = 0; }

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  ULONG_PTR v = word.load(std::memory_order_relaxed);
  // The waiting mark does not stop this call. A failed exchange reloads v, so the loop tests the
  // current value again.
  while ((v & (kWriter | kReaders)) == 0) {
    if (word.compare_exchange_weak(v, kWriter, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  for (;;) {
    ULONG_PTR v = word.load(std::memory_order_relaxed);
    if ((v & (kWriter | kReaders)) == 0) {
      // Clearing the waiting mark is fine: other waiting writers set it again when they wake.
      if (word.compare_exchange_weak(v, kWriter, std::memory_order_acquire)) return;
      continue;
    }
    if ((v & kWriterWaiting) == 0) {
      if (!word.compare_exchange_weak(v, v | kWriterWaiting, std::memory_order_relaxed)) continue;
      // The exchange leaves v as it was, yet the wait compares the whole word with v. Without this
      // line the wait would return at once and the loop would spin.
      v |= kWriterWaiting;
    }
    word.wait(v, std::memory_order_relaxed);
  }
}

// Wakes everyone, because readers and writers sleep on the same word and either may go next.
void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  word.store(0, std::memory_order_release);
  word.notify_all();
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  ULONG_PTR v = word.load(std::memory_order_relaxed);
  while ((v & (kWriter | kWriterWaiting)) == 0) {
    if (word.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

// Blocks on a waiting writer as well as an active one, so a thread that already reads and asks
// again can wait for itself.
void AcquireSRWLockShared(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  for (;;) {
    ULONG_PTR v = word.load(std::memory_order_relaxed);
    if ((v & (kWriter | kWriterWaiting)) == 0) {
      if (word.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
      continue;
    }
    word.wait(v, std::memory_order_relaxed);
  }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  auto word = SrwWord(lock);
  ULONG_PTR previous = word.fetch_sub(1, std::memory_order_release);
  // previous is the word before the subtraction, so a count of 1 means the last reader left.
  // Without the mark no writer sleeps on the readers, and the wake-up is skipped.
  if ((previous & kReaders) == 1 && (previous & kWriterWaiting) != 0) word.notify_all();
}

// ---- Events, semaphores, mutexes ------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
  return RegisterHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
}

BOOL SetEvent(HANDLE event) {
  auto object = Lookup<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  object->SetLocked(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = Lookup<EventObject>(event);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  object->SetLocked(false);
  return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<SemaphoreObject>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  auto object = Lookup<SemaphoreObject>(semaphore);
  if (!object) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  if (!object->ReleaseLocked(releaseCount, previousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR) {
  DWORD owner = initialOwner ? GetCurrentThreadId() : 0;
  return RegisterHandle(std::make_shared<MutexObject>(owner));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = Lookup<MutexObject>(mutex);
  if (!object) return FALSE;
  DWORD self = GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(KernelLock());
  if (!object->ReleaseLocked(self)) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

// ---- Waits ---------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // A process handle has its own wait; anything else becomes a wait for any over a single handle.
  if (IsProcessHandle(handle)) return WaitForProcess(handle, milliseconds);
  return WaitForKernelObjects(1, &handle, false, milliseconds, false, 0);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  if (IsProcessHandle(handle)) return WaitForProcess(handle, milliseconds);
  return WaitForKernelObjects(1, &handle, false, milliseconds, false, 0);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForKernelObjects(count, handles, waitAll != FALSE, milliseconds, false, 0);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
  return WaitForKernelObjects(count, handles, waitAll != FALSE, milliseconds, false, 0);
}

// Runs on real time even under the manual clock. INFINITE never returns.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}

BOOL SwitchToThread() {
  std::this_thread::yield();
  return TRUE;
}

// ---- Clocks -----------------------------------------------------------------

DWORD GetTickCount() { return static_cast<DWORD>(NowTicks()); }
// The full count, where GetTickCount keeps the low 32 bits and wraps after 4294967296 ms, about
// 49.7 days.
ULONGLONG GetTickCount64() { return NowTicks(); }

// Reads the steady clock directly, so the manual clock does not affect it.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 1000000000;  // the counter counts nanoseconds
  return TRUE;
}
