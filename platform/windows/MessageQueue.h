#pragma once
// Inside the kernel stand-in: a thread's message queue, its timers, and the
// hooks between queues, windows and waits. Everything marked Locked runs with
// KernelLock held. Not for use outside platform/windows.
#include <deque>
#include <memory>
#include <vector>

#include "platform/windows/Messages.h"
#include "platform/windows/Waitable.h"
#include "platform/windows/Window.h"

namespace nimbrel::win {

// A SendMessage from another thread, waiting for the owner thread to run it.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
  Waiter* sender = nullptr;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  DWORD periodMs;
  ULONGLONG dueTick;
  TIMERPROC proc;
};

struct MessageQueue : WaitTarget {
  explicit MessageQueue(DWORD thread) : threadId(thread) {}
  DWORD threadId;
  std::deque<MSG> posted;
  bool quitPending = false;
  int quitCode = 0;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
};

// The calling thread's queue, made on first use. Call without the lock.
std::shared_ptr<MessageQueue> CurrentQueue();
// Creates and registers the queue of a new thread id.
std::shared_ptr<MessageQueue> CreateQueueLocked(DWORD threadId);
std::shared_ptr<MessageQueue> FindQueueLocked(DWORD threadId);
// A thread ends: its queue goes away (posting to its id fails from now on),
// waiting senders are released, its windows and timers disappear.
void RetireQueue(DWORD threadId);

bool QueueHasInputLocked(MessageQueue& queue, DWORD wakeMask, ULONGLONG now, const QueueFilter& filter);
// The tick at which a timer of the queue next falls due; false without timers.
bool NextTimerDueLocked(const MessageQueue& queue, ULONGLONG* dueTick);
// The manual clock moved: queues re-check their timers.
void WakeAllQueuesLocked();
// Runs the messages other threads sent to this thread's windows. Call without the lock.
void RunSentMessages(MessageQueue& queue);

bool MessageMatches(HWND msgHwnd, UINT message, HWND filterHwnd, UINT filterMin, UINT filterMax);

// Timers.cpp
bool TakeDueTimerLocked(MessageQueue& queue, HWND filterHwnd, UINT filterMin, UINT filterMax, bool remove,
                        ULONGLONG now, MSG* msg);
void KillWindowTimersLocked(MessageQueue& queue, HWND hwnd);
bool IsTimerProcLocked(const MessageQueue& queue, HWND hwnd, UINT_PTR id, TIMERPROC proc);

// Window.cpp
// The thread owning a window, or 0 for no window.
DWORD WindowThreadLocked(HWND hwnd);
bool HasPendingPaintLocked(DWORD threadId);
bool TakePaintLocked(DWORD threadId, HWND filterHwnd, bool remove, MSG* msg);
void DropThreadWindowsLocked(DWORD threadId);
// Calls the window procedure of hwnd (0 when hwnd is no window). Call without the lock.
LRESULT CallWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace nimbrel::win
