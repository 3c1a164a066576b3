/*
 * Implements posting, sending, retrieving, dispatching and waiting for thread messages. Posting
 * finds the target queue under KernelLock, appends a message and wakes its waiters; retrieval
 * through PeekInternal first runs sent messages, then looks at posted messages, the quit flag,
 * paint and timers under the lock. GetMessageW alternates that look with a wait, and
 * QueueHasInputLocked tests for the same input without removing it. KernelLock is a plain mutex,
 * so window and timer procedures are called with it released: they may call back into these
 * functions, which take it again.
 */
#include "platform/windows/Messages.h"

#include <atomic>
#include <unordered_map>

#include "platform/windows/MessageQueue.h"
#include "platform/windows/Sync.h"
#include "platform/windows/Threads.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

// A filter value, not a window: with it MessageMatches accepts messages whose hwnd is null, and
// ValidFilter skips the window lookup.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));

using QueueMap = std::unordered_map<DWORD, std::shared_ptr<MessageQueue>>;
QueueMap& Queues() {
  static QueueMap* queues = new QueueMap;  // under KernelLock; outlives exiting threads
  return *queues;
}

std::atomic<unsigned long> g_beepCount{0};
std::atomic<UINT> g_lastBeepType{0};

// Both bounds are inclusive, and 0 with 0 means no range. WM_KEYDOWN to WM_KEYUP (0x0100 to
// 0x0101) lets both through and rejects WM_CHAR (0x0102). With a nonzero minimum and a maximum of
// 0, nothing matches.
bool InRange(UINT message, UINT filterMin, UINT filterMax) {
  return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// Quit belongs to the thread and carries no window, so a filter naming one window leaves it
// pending.
bool QuitMatches(HWND filterHwnd) { return filterHwnd == nullptr || filterHwnd == kThreadMessagesOnly; }

MSG MakeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return MSG{hwnd, message, wParam, lParam, static_cast<DWORD>(NowTicks()), POINT{0, 0}};
}

// The caller holds KernelLock. The message is stored before the wake, so a waiter that gets the
// lock afterwards finds it.
void PostLocked(MessageQueue& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  queue.posted.push_back(MakeMessage(hwnd, message, wParam, lParam));
  queue.WakeWaitersLocked();
}

// Windows' retrieval order: sent messages (run here, never returned), posted
// messages, WM_QUIT once no posted message is left, then the generated ones,
// WM_PAINT before WM_TIMER.
bool PeekInternal(LPMSG msg, HWND filterHwnd, UINT filterMin, UINT filterMax, bool remove) {
  std::shared_ptr<MessageQueue> queue = CurrentQueue();
  RunSentMessages(*queue);
  std::lock_guard<std::mutex> guard(KernelLock());
  // The oldest match wins, not the oldest message: with WM_KEYDOWN then WM_USER queued, a filter
  // for WM_USER takes the second and leaves the first in place.
  for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
    if (MessageMatches(it->hwnd, it->message, filterHwnd, filterMin, filterMax)) {
      *msg = *it;
      // Erasing invalidates the iterator, so the loop must not go on after this.
      if (remove) queue->posted.erase(it);
      return true;
    }
  }
  // WM_QUIT is retrieved whatever the message range, as GetMessage documents.
  if (queue->quitPending && QuitMatches(filterHwnd)) {
    *msg = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0);
    // Clearing the flag makes one PostQuitMessage yield one WM_QUIT; a look without removal leaves
    // it for the next call.
    if (remove) queue->quitPending = false;
    return true;
  }
  // The range is checked here because TakePaintLocked is given no range, while TakeDueTimerLocked
  // below receives both bounds.
  if (InRange(WM_PAINT, filterMin, filterMax) && TakePaintLocked(queue->threadId, filterHwnd, remove, msg)) {
    return true;
  }
  return TakeDueTimerLocked(*queue, filterHwnd, filterMin, filterMax, remove, NowTicks(), msg);
}

// Takes KernelLock itself, so it must be called without it.
bool ValidFilter(HWND filterHwnd) {
  if (filterHwnd == nullptr || filterHwnd == kThreadMessagesOnly) return true;
  std::lock_guard<std::mutex> guard(KernelLock());
  return WindowThreadLocked(filterHwnd) != 0;
}

}  // namespace

bool MessageMatches(HWND msgHwnd, UINT message, HWND filterHwnd, UINT filterMin, UINT filterMax) {
  if (filterHwnd == kThreadMessagesOnly) {
    if (msgHwnd != nullptr) return false;
  } else if (filterHwnd != nullptr && msgHwnd != filterHwnd) {
    return false;
  }
  return InRange(message, filterMin, filterMax);
}

std::shared_ptr<MessageQueue> CreateQueueLocked(DWORD threadId) {
  // Indexing makes an empty slot for a new id. A queue that already exists is returned unchanged,
  // so a second call loses no messages.
  auto& slot = Queues()[threadId];
  if (!slot) slot = std::make_shared<MessageQueue>(threadId);
  return slot;
}

std::shared_ptr<MessageQueue> FindQueueLocked(DWORD threadId) {
  auto it = Queues().find(threadId);
  return it == Queues().end() ? nullptr : it->second;
}

std::shared_ptr<MessageQueue> CurrentQueue() {
  DWORD self = GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(KernelLock());
  if (auto queue = FindQueueLocked(self)) return queue;
  // The thread is ending and its queue is gone: a private queue that nobody can post to.
  return std::make_shared<MessageQueue>(self);
}

void RetireQueue(DWORD threadId) {
  // Declared before the guard, because locals are destroyed in reverse order: the lock is released
  // first, then this reference.
  std::shared_ptr<MessageQueue> queue;  // released outside the lock
  std::lock_guard<std::mutex> guard(KernelLock());
  auto it = Queues().find(threadId);
  if (it == Queues().end()) return;
  queue = std::move(it->second);
  Queues().erase(it);
  for (auto& sent : queue->sent) {
    // The result keeps its initial 0, which is what the released SendMessageW returns.
    sent->done = true;
    if (sent->sender) sent->sender->cv.notify_one();
  }
  queue->sent.clear();
  queue->timers.clear();
  DropThreadWindowsLocked(threadId);
}

bool QueueHasInputLocked(MessageQueue& queue, DWORD wakeMask, ULONGLONG now, const QueueFilter& filter) {
  MSG probe;
  // Sent messages are not filtered: whatever the window or range, they count as input, since they
  // have to be run and are not returned to the caller.
  if (wakeMask & QS_SENDMESSAGE) {
    if (!queue.sent.empty()) return true;
  }
  // Posted messages are not sorted by kind, so each of these bits searches the whole list; QS_KEY
  // alone is satisfied by a posted WM_USER that passes the filter.
  if (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_INPUT | QS_HOTKEY)) {
    for (const MSG& m : queue.posted) {
      if (MessageMatches(m.hwnd, m.message, filter.hwnd, filter.min, filter.max)) return true;
    }
    if (queue.quitPending && QuitMatches(filter.hwnd)) return true;
  }
  if ((wakeMask & QS_PAINT) && InRange(WM_PAINT, filter.min, filter.max) &&
      TakePaintLocked(queue.threadId, filter.hwnd, false, &probe)) {
    return true;
  }
  if (wakeMask & QS_TIMER) {
    if (TakeDueTimerLocked(queue, filter.hwnd, filter.min, filter.max, false, now, &probe)) return true;
  }
  return false;
}

void WakeAllQueuesLocked() {
  for (auto& entry : Queues()) entry.second->WakeWaitersLocked();
}

void RunSentMessages(MessageQueue& queue) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard<std::mutex> guard(KernelLock());
      if (queue.sent.empty()) return;
      // Taken off the queue before the call, so a nested RunSentMessages inside the window
      // procedure does not run it again. The shared pointer keeps it alive meanwhile.
      sent = queue.sent.front();
      queue.sent.pop_front();
    }
    LRESULT result = CallWindowProcedure(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    std::lock_guard<std::mutex> guard(KernelLock());
    // The result must be set before done is seen; both change under the lock that the sender holds
    // when it reads them.
    sent->result = result;
    sent->done = true;
    if (sent->sender) sent->sender->cv.notify_one();
  }
}

unsigned long GetMessageBeepCount() { return g_beepCount.load(); }
UINT GetLastMessageBeepType() { return g_lastBeepType.load(); }

}  // namespace nimbrel::win

using namespace nimbrel::win;

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto queue = FindQueueLocked(threadId);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  PostLocked(*queue, nullptr, message, wParam, lParam);
  return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A null window posts to the calling thread, as Windows does.
  if (hwnd == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
  std::lock_guard<std::mutex> guard(KernelLock());
  DWORD owner = WindowThreadLocked(hwnd);
  // An unknown window and an owner whose queue is gone end in the same error.
  auto queue = owner ? FindQueueLocked(owner) : nullptr;
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  PostLocked(*queue, hwnd, message, wParam, lParam);
  return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const DWORD self = GetCurrentThreadId();
  DWORD owner;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    owner = WindowThreadLocked(hwnd);
  }
  if (owner == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The message runs at once on the same thread; queued, it would wait for a thread that is busy
  // waiting here.
  if (owner == self) return CallWindowProcedure(hwnd, message, wParam, lParam);

  // Another thread's window: its thread runs the message when it next looks at
  // its queue. Meanwhile this thread runs what others send to it, so two
  // threads sending to each other do not deadlock.
  std::shared_ptr<MessageQueue> own = CurrentQueue();
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  Waiter waiter;
  std::unique_lock<std::mutex> lock(KernelLock());
  // The lock was released after the owner was found, so that thread may have ended since and its
  // queue must be looked up again.
  auto target = FindQueueLocked(owner);
  if (!target) return 0;
  sent->sender = &waiter;
  target->sent.push_back(sent);
  target->WakeWaitersLocked();
  // One waiter has two wake-up sources: the receiver notifies it through sent->sender, and this
  // thread's own queue wakes it when something arrives there.
  own->AddWaiterLocked(&waiter);
  while (!sent->done) {
    if (!own->sent.empty()) {
      // RunSentMessages takes the lock itself. The reply may come while it is released, so done is
      // tested again before any wait.
      lock.unlock();
      RunSentMessages(*own);
      lock.lock();
      continue;
    }
    waiter.cv.wait(lock);
  }
  // The waiter lives on this stack frame, so both pointers to it are removed under the lock before
  // returning.
  own->RemoveWaiterLocked(&waiter);
  sent->sender = nullptr;
  return sent->result;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return PeekInternal(msg, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg || !ValidFilter(hwnd)) {
    SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return -1;
  }
  const QueueFilter filter{hwnd, filterMin, filterMax};
  for (;;) {
    if (PeekInternal(msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
    // Wake for sent messages too: they are run by the next look at the queue.
    WaitForKernelObjects(0, nullptr, false, INFINITE, true, QS_ALLINPUT, filter);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only the procedure of a live timer is called, so a posted WM_TIMER cannot run arbitrary code.
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    std::shared_ptr<MessageQueue> queue = CurrentQueue();
    bool known;
    {
      std::lock_guard<std::mutex> guard(KernelLock());
      known = IsTimerProcLocked(*queue, msg->hwnd, msg->wParam, proc);
    }
    // Called after the guard's scope has ended, so the procedure can set or kill timers.
    if (known) proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  return CallWindowProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<MessageQueue> queue = CurrentQueue();
  std::lock_guard<std::mutex> guard(KernelLock());
  queue->quitPending = true;
  queue->quitCode = exitCode;
  queue->WakeWaitersLocked();
}

DWORD GetQueueStatus(UINT flags) {
  std::shared_ptr<MessageQueue> queue = CurrentQueue();
  std::lock_guard<std::mutex> guard(KernelLock());
  const ULONGLONG now = NowTicks();
  const QueueFilter all;
  DWORD status = 0;
  // A pending quit is reported as a posted message too, because QueueHasInputLocked tests it under
  // the same bits.
  if (QueueHasInputLocked(*queue, QS_POSTMESSAGE, now, all)) status |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (QueueHasInputLocked(*queue, QS_SENDMESSAGE, now, all)) status |= QS_SENDMESSAGE;
  if (QueueHasInputLocked(*queue, QS_PAINT, now, all)) status |= QS_PAINT;
  if (QueueHasInputLocked(*queue, QS_TIMER, now, all)) status |= QS_TIMER;
  status &= flags;
  // Everything present counts as new: this queue does not track what was looked at.
  return (status << 16) | status;
}

BOOL WaitMessage() {
  return WaitForKernelObjects(0, nullptr, false, INFINITE, true, QS_ALLINPUT) == WAIT_FAILED ? FALSE : TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
  return WaitForKernelObjects(count, handles, waitAll != FALSE, milliseconds, true, wakeMask);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wakeMask,
                                  DWORD flags) {
  return WaitForKernelObjects(count, handles, (flags & MWMO_WAITALL) != 0, milliseconds, true, wakeMask);
}

BOOL MessageBeep(UINT type) {
  // The type is stored before the count goes up, so a reader that sees the new count does not get
  // the type from before this call.
  g_lastBeepType.store(type);
  g_beepCount.fetch_add(1);
  return TRUE;
}
