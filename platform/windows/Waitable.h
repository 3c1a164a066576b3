#pragma once
// Inside the kernel stand-in: the state of every waitable object, message
// queue and window lives under one lock, so that a wait on several objects
// (and on the thread's queue) sees them all at one instant and takes what it
// returns atomically. Not for use outside platform/windows.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/windows/Handles.h"
#include "platform/windows/WinTypes.h"

namespace nimbrel::win {

// The one lock of kernel object state. Never call user code (window or timer
// procedures, thread routines) while holding it.
std::mutex& KernelLock();

// One blocked thread; it waits on its own condition variable so that a signal
// wakes only the threads waiting on what changed.
struct Waiter {
  std::condition_variable cv;
};

// Something threads block on: keeps the list of its current waiters.
class WaitTarget {
 public:
  void AddWaiterLocked(Waiter* waiter) { waiters_.push_back(waiter); }
  void RemoveWaiterLocked(Waiter* waiter);
  void WakeWaitersLocked();

 private:
  std::vector<Waiter*> waiters_;
};

// A kernel object a handle can be waited on: events, semaphores, mutexes, threads.
class Waitable : public KernelObject, public WaitTarget {
 public:
  // Both are called with KernelLock held.
  virtual bool IsSignalledLocked(DWORD threadId) const = 0;
  // The wait that returns this object takes it (auto-reset, semaphore unit, mutex ownership).
  virtual void AcquireLocked(DWORD threadId) { (void)threadId; }
};

// Which queued messages count as input: a window filter as PeekMessage takes
// it (null: all, (HWND)-1: thread messages only) and a message range (0, 0: all).
struct QueueFilter {
  HWND hwnd = nullptr;
  UINT min = 0;
  UINT max = 0;
};

// The wait behind WaitFor*Objects and MsgWaitFor*Objects. With pumpQueue the
// calling thread's message queue counts as object number `count`, signalled
// when it holds input of wakeMask that passes the filter.
DWORD WaitForKernelObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                           bool pumpQueue, DWORD wakeMask, const QueueFilter& filter = QueueFilter{});

// Milliseconds of the tick clock (GetTickCount64), real or manual.
ULONGLONG NowTicks();
bool ManualClockInUse();

}  // namespace nimbrel::win
