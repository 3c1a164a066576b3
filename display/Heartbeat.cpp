/*
 * Drives one display per process from a periodic timer and passes engine callbacks on to the
 * displays and the GL thread. The display set last is the one ticked; when it is forgotten, the
 * one set before it takes over. Ticks and callbacks work through accessors the display side
 * installs, and a null accessor is skipped. Reports of remaining tiles update the shared statistic
 * and the display's own count, then wake the GL thread while tiles are outstanding.
 */
#include "display/Heartbeat.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "datasources/TileLoader.h"
#include "display/GLThread.h"
#include "overlays/RateMeters.h"
#include "platform/orbicon/Orbicon.h"
#include "render/Redraw.h"

namespace {

struct HeartbeatShared {
  std::mutex mutex;
  HeartbeatDisplayOps ops;
  // Displays made heartbeat display, oldest first (the last one drives).
  std::vector<void*> started;
};

HeartbeatShared& H() {
  static HeartbeatShared shared;
  return shared;
}

std::atomic<void*> g_heartbeatDisplay{nullptr};
std::atomic<LONG> g_ticks{0};
std::atomic<LONG> g_idle{0};
std::atomic<bool> g_inPlaceTile{false};

// Statistic 2 of the process-wide rate statistics, written by the engine's
// callback on a drawing thread and read by every display's frame.
std::atomic<double>& RemainingTilesStatistic() { return rate_meters::RateTable()[2]; }

// Returns a copy so that accessors run with the mutex released; one that sets or forgets the
// heartbeat display would otherwise deadlock.
HeartbeatDisplayOps Ops() {
  std::lock_guard<std::mutex> guard(H().mutex);
  return H().ops;
}

constexpr UINT kHeartbeatTimerId = 300;
constexpr UINT kHeartbeatPeriodMs = 100;
// Counted in ticks of 100 ms: a redraw about every 6.6 seconds, and a revival after about 67
// seconds hidden.
constexpr LONG kRedrawEveryTicks = 66;
constexpr LONG kReviveAfterIdleTicks = 667;

}  // namespace

void (*ResumeRefreshGuard::Resume)(void* display) = nullptr;

void SetHeartbeatDisplayOps(const HeartbeatDisplayOps* ops) {
  std::lock_guard<std::mutex> guard(H().mutex);
  H().ops = ops != nullptr ? *ops : HeartbeatDisplayOps{};
}

void* GetHeartbeatDisplay() { return g_heartbeatDisplay.load(); }

// A display set again moves to the end of the list instead of appearing twice. Null stops the
// ticks but keeps the list.
void SetHeartbeatDisplay(void* display) {
  std::lock_guard<std::mutex> guard(H().mutex);
  auto& started = H().started;
  started.erase(std::remove(started.begin(), started.end(), display), started.end());
  if (display != nullptr) started.push_back(display);
  g_heartbeatDisplay.store(display);
}

void ForgetHeartbeatDisplay(void* display) {
  std::lock_guard<std::mutex> guard(H().mutex);
  auto& started = H().started;
  started.erase(std::remove(started.begin(), started.end(), display), started.end());
  // With A, B and C set in that order, forgetting C makes B drive, while forgetting A leaves C
  // driving.
  if (g_heartbeatDisplay.load() == display) g_heartbeatDisplay.store(started.empty() ? nullptr : started.back());
}

LONG GetHeartbeatTickCount() { return g_ticks.load(); }
LONG GetHeartbeatIdleCount() { return g_idle.load(); }
void ResetHeartbeatCounters() {
  g_ticks = 0;
  g_idle = 0;
}
void SetInPlaceTileFlag(bool on) { g_inPlaceTile = on; }
bool GetInPlaceTileFlag() { return g_inPlaceTile.load(); }
double GetRemainingTilesStatistic() { return RemainingTilesStatistic().load(std::memory_order_relaxed); }

// A nonzero id means the timer already runs. It belongs to the calling thread and fires only while
// that thread dispatches messages.
void StartHeartbeatTimer(UINT_PTR* timerId) {
  if (timerId == nullptr || *timerId != 0) return;
  // With no window the id asked for is not used; the one returned counts.
  *timerId = SetTimer(nullptr, kHeartbeatTimerId, kHeartbeatPeriodMs, HeartbeatTimerProc);
}

void SuspendHeartbeat(UINT_PTR* timerId, LONG* suspendCount) {
  if (timerId == nullptr || suspendCount == nullptr) return;
  ++*suspendCount;
  if (*timerId != 0) {
    KillTimer(nullptr, *timerId);
    *timerId = 0;
  }
}

void ResumeHeartbeat(UINT_PTR* timerId, LONG* suspendCount) {
  if (timerId == nullptr || suspendCount == nullptr) return;
  // Suspensions nest: after two, the first resume leaves the count at 1 and the timer off, and the
  // second starts it. The count never stays below 0.
  --*suspendCount;
  if (*suspendCount > 0) return;
  *suspendCount = 0;
  StartHeartbeatTimer(timerId);
}

void CALLBACK HeartbeatTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  void* display = g_heartbeatDisplay.load();
  // Ticks skipped here advance neither counter.
  if (g_inPlaceTile.load() || display == nullptr) return;
  const HeartbeatDisplayOps ops = Ops();
  const LONG tick = ++g_ticks;
  if (tick % kRedrawEveryTicks == 0 && ops.SetRedrawPending) ops.SetRedrawPending(display);
  const bool visible = ops.IsVisible ? ops.IsVisible(display) : true;
  if (visible) {
    // One visible tick restarts the idle count, so only an unbroken run of hidden ticks leads to a
    // revival.
    g_idle = 0;
  } else if (++g_idle >= kReviveAfterIdleTicks) {
    // A display left hidden this long was forgotten by its host: show it again.
    MessageBeep(MB_ICONHAND);
    if (ops.MakeVisible) ops.MakeVisible(display);
    g_idle = 0;
  }
  if (ops.CanRedraw) ops.CanRedraw(display);
}

ResumeRefreshGuard::~ResumeRefreshGuard() {
  if (display != nullptr && Resume != nullptr) Resume(display);
}

DrawLockGuard::~DrawLockGuard() {
  if (manager != nullptr && state != 4) manager->LeaveDataLock();
}

bool RemainingTileCountCallback(LONG remaining, bool, bool final, void* display) {
  const HeartbeatDisplayOps ops = Ops();
  GLThreadState& st = GetGLThreadState();
  if (remaining >= 0) {
    RemainingTilesStatistic().store(static_cast<double>(remaining), std::memory_order_relaxed);
    // Stored before the sum further down, which would otherwise add this display's previous count.
    if (display != nullptr && ops.SetRemainingCount) ops.SetRemainingCount(display, remaining);
  }
  if (final && remaining < 0) {
    if (display != nullptr && ops.SetRedrawPending) ops.SetRedrawPending(display);
    return true;
  }
  if (final && remaining == 0) {
    if (display != nullptr && ops.NotifyViewersAllTilesLoaded) ops.NotifyViewersAllTilesLoaded(display);
  } else {
    if (remaining < 0) return true;
    st.remainingTiles = remaining;
    if (remaining > 0) {
      if (st.wakeEvent != nullptr) SetEvent(st.wakeEvent);
      return true;
    }
  }
  // The other displays may still want tiles: wake the thread for them.
  LONG sum = remaining;
  // Reached only with remaining at 0. Client counts of 0, 5 and 3 then add up to 8 and wake the
  // thread.
  st.remainingTiles = sum;
  const int clients = GetGLThreadClientCount();
  for (int i = 0; i < clients; ++i) {
    void* client = GetGLThreadClient(i);
    // The list can shrink after the count was read; an index past its end gives null.
    if (client == nullptr) continue;
    sum += GetGLThreadClientRemainingCount(client);
    st.remainingTiles = sum;
  }
  if (sum >= 1 && st.wakeEvent != nullptr) SetEvent(st.wakeEvent);
  return true;
}

void FeatureSelectionCallback(bool skipWithoutLayer, void* display, gmxiDataSet* dataSet, int count, LONG* ids) {
  if (display == nullptr || ids == nullptr) return;
  const HeartbeatDisplayOps ops = Ops();
  void* record = ops.FindSelectionRecord ? ops.FindSelectionRecord(display, dataSet, skipWithoutLayer) : nullptr;
  if (record == nullptr) return;
  for (int i = 0; i < count; ++i) {
    // The low 30 bits form the key, and the answer goes back in bit 31 while bit 30 is kept.
    // 0x40000005 looks up key 5 and becomes 0xC0000005 when selected, else stays as it is.
    const LONG key = ids[i] & 0x3FFFFFFF;
    const bool selected = ops.IsKeySelected && ops.IsKeySelected(record, key);
    const uint32_t id = static_cast<uint32_t>(ids[i]);
    ids[i] = static_cast<LONG>(selected ? (id | 0x80000000u) : (id & 0x7FFFFFFFu));
  }
}

void ClearGlobeServerLayerTileRequestsCallback() {
  if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) loader->CancelPendingRequests();
}
