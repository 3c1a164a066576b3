// Thread and window timers. A timer is a record in its thread's queue; the
// WM_TIMER message is made when the thread looks at its queue and the timer
// is due, so a slow thread gets one WM_TIMER per timer, never a backlog.
#include <algorithm>

#include "platform/windows/MessageQueue.h"
#include "platform/windows/Threads.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

constexpr DWORD kMinimumPeriodMs = 10;  // USER_TIMER_MINIMUM
constexpr DWORD kMaximumPeriodMs = 0x7FFFFFFF;
constexpr UINT_PTR kFirstThreadTimerId = 0x7F00;
UINT_PTR g_nextThreadTimerId = kFirstThreadTimerId;  // under KernelLock

Timer* FindTimer(MessageQueue& queue, HWND hwnd, UINT_PTR id) {
  for (Timer& t : queue.timers) {
    if (t.hwnd == hwnd && t.id == id) return &t;
  }
  return nullptr;
}

UINT_PTR FreshThreadTimerIdLocked(MessageQueue& queue, UINT_PTR requested) {
  for (;;) {
    UINT_PTR id = g_nextThreadTimerId++;
    if (g_nextThreadTimerId > 0x7FFFFFFF) g_nextThreadTimerId = kFirstThreadTimerId;
    if (id != requested && !FindTimer(queue, nullptr, id)) return id;
  }
}

}  // namespace

bool TakeDueTimerLocked(MessageQueue& queue, HWND filterHwnd, UINT filterMin, UINT filterMax, bool remove,
                        ULONGLONG now, MSG* msg) {
  Timer* due = nullptr;
  for (Timer& t : queue.timers) {
    if (t.dueTick <= now && MessageMatches(t.hwnd, WM_TIMER, filterHwnd, filterMin, filterMax) &&
        (!due || t.dueTick < due->dueTick)) {
      due = &t;
    }
  }
  if (!due) return false;
  *msg = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), static_cast<DWORD>(now),
             POINT{0, 0}};
  if (remove) due->dueTick = now + due->periodMs;
  return true;
}

bool NextTimerDueLocked(const MessageQueue& queue, ULONGLONG* dueTick) {
  if (queue.timers.empty()) return false;
  ULONGLONG earliest = queue.timers.front().dueTick;
  for (const Timer& t : queue.timers) earliest = std::min(earliest, t.dueTick);
  *dueTick = earliest;
  return true;
}

void KillWindowTimersLocked(MessageQueue& queue, HWND hwnd) {
  std::erase_if(queue.timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
}

bool IsTimerProcLocked(const MessageQueue& queue, HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  return std::any_of(queue.timers.begin(), queue.timers.end(),
                     [&](const Timer& t) { return t.hwnd == hwnd && t.id == id && t.proc == proc; });
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapseMs, TIMERPROC timerFunc) {
  const DWORD self = GetCurrentThreadId();
  const DWORD period = std::clamp<DWORD>(elapseMs, kMinimumPeriodMs, kMaximumPeriodMs);
  std::lock_guard<std::mutex> guard(KernelLock());
  std::shared_ptr<MessageQueue> queue;
  if (hwnd) {
    // A window timer fires on the window's thread with the caller's id.
    DWORD owner = WindowThreadLocked(hwnd);
    queue = owner ? FindQueueLocked(owner) : nullptr;
    if (!queue) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  } else {
    queue = FindQueueLocked(self);
    if (!queue) {  // the thread is ending
      SetLastError(ERROR_INVALID_THREAD_ID);
      return 0;
    }
  }
  const ULONGLONG due = NowTicks() + period;
  UINT_PTR id = idEvent;
  if (Timer* existing = FindTimer(*queue, hwnd, idEvent)) {
    // Setting a timer again restarts it with the new period and procedure.
    existing->periodMs = period;
    existing->dueTick = due;
    existing->proc = timerFunc;
  } else {
    if (!hwnd) id = FreshThreadTimerIdLocked(*queue, idEvent);
    queue->timers.push_back(Timer{hwnd, id, period, due, timerFunc});
  }
  queue->WakeWaitersLocked();  // a waiting pump re-computes when to wake
  return hwnd && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
  const DWORD self = GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(KernelLock());
  std::shared_ptr<MessageQueue> queue;
  if (hwnd) {
    DWORD owner = WindowThreadLocked(hwnd);
    if (!owner) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    queue = FindQueueLocked(owner);
  } else {
    queue = FindQueueLocked(self);
  }
  auto before = queue ? queue->timers.size() : 0;
  if (queue) std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == idEvent; });
  if (!queue || queue->timers.size() == before) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
