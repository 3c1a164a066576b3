#pragma once
// The heartbeat of the displays and the small engine callbacks that keep
// redraw and fetching moving.
//
// Every display whose engine starts with a viewer starts its own 100 ms
// thread timer; all timers drive the one heartbeat display (the display
// whose start-up ran last). A display that goes away hands the heartbeat
// to the display started before it that still lives (ForgetHeartbeatDisplay),
// so that no tick ever reaches a destroyed display.
//
// What the heartbeat and the callbacks ask of a display goes through
// HeartbeatDisplayOps, which the display installs (and tests replace).
#include <cstdint>

#include "platform/windows/Messages.h"
#include "platform/windows/WinTypes.h"

class vozManager;
class gmxiDataSet;

struct HeartbeatDisplayOps {
  void (*SetRedrawPending)(void* display) = nullptr;
  bool (*IsVisible)(void* display) = nullptr;
  // Skyvane::put_Visible(VARIANT_TRUE).
  void (*MakeVisible)(void* display) = nullptr;
  // Skyvane::get_CanRedraw (its result is not used).
  void (*CanRedraw)(void* display) = nullptr;
  // The display's count of remaining tiles.
  void (*SetRemainingCount)(void* display, LONG remaining) = nullptr;
  // Every viewer's {365A110B-B13F-4314-A3E8-1EDF9B7DDF31} slot 17.
  void (*NotifyViewersAllTilesLoaded)(void* display) = nullptr;
  // The layer record bound to the data set; without one, null when
  // skipWithoutLayer, else the display's default record (made on need).
  void* (*FindSelectionRecord)(void* display, gmxiDataSet* dataSet, bool skipWithoutLayer) = nullptr;
  // Whether the key is in the record's selection hash.
  bool (*IsKeySelected)(void* record, LONG key) = nullptr;
};

void SetHeartbeatDisplayOps(const HeartbeatDisplayOps* ops);

// ---- the heartbeat display and counters (process-wide) ----
void* GetHeartbeatDisplay();
// Makes the display the heartbeat display (the latest start-up).
void SetHeartbeatDisplay(void* display);
// The display goes away: when it drives the heartbeat, the latest other
// display that was made heartbeat display and still is registered takes
// over (none: no heartbeat display).
void ForgetHeartbeatDisplay(void* display);
LONG GetHeartbeatTickCount();
LONG GetHeartbeatIdleCount();
void ResetHeartbeatCounters();
// Raised by the tile loading callback while it makes a tile itself.
void SetInPlaceTileFlag(bool on);
bool GetInPlaceTileFlag();
// The process-wide remaining-tiles statistic (statistic 2 of the rate
// statistics), which the adaptive level of detail reads.
double GetRemainingTilesStatistic();

// ---- the timer ----
// When *timerId is 0: SetTimer(NULL, 300, 100, HeartbeatTimerProc), the id kept.
void StartHeartbeatTimer(UINT_PTR* timerId);
// SuspendHeartbeat / ResumeHeartbeat of a display (nesting count and timer id).
void SuspendHeartbeat(UINT_PTR* timerId, LONG* suspendCount);
void ResumeHeartbeat(UINT_PTR* timerId, LONG* suspendCount);
void CALLBACK HeartbeatTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time);

// Resumes the heartbeat of its display when it goes out of scope.
struct ResumeRefreshGuard {
  // The display's resume (ISkyvanePriv slot 78); installed by the display.
  static void (*Resume)(void* display);
  void* display = nullptr;
  ~ResumeRefreshGuard();
};

// Leaves the engine manager's data lock when it goes out of scope, unless
// state is 4 (the lock is not held).
struct DrawLockGuard {
  vozManager* manager = nullptr;
  int32_t state = 4;
  ~DrawLockGuard();
};

// ---- engine callbacks ----
bool RemainingTileCountCallback(LONG remaining, bool unused, bool final, void* display);
void FeatureSelectionCallback(bool skipWithoutLayer, void* display, gmxiDataSet* dataSet, int count, LONG* ids);
void ClearGlobeServerLayerTileRequestsCallback();
