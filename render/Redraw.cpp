// The per-frame redraw: frame test, rate meters, level of detail, the
// engine's render lock and the scene draw.
#include "render/Redraw.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "datasources/TileLoader.h"
#include "display/Heartbeat.h"
#include "display/Skyvane.h"
#include "platform/objectmodel/ViewEventCompanion.h"
#include "display/SkyvaneGlobeView.h"
#include "overlays/RateMeters.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"
#include "platform/windows/Window.h"

namespace {
// A display that is not visible draws once in this many calls.
constexpr uint32_t kHiddenFrameInterval = 19;
// The pause before Redraw gives up on a lock that another thread holds.
constexpr DWORD kBusyLockSleepMs = 15;

}  // namespace

RateStatistics& FrameRateStatistics() {
  static RateStatistics stats;
  return stats;
}

uint32_t& ProcessFrameCounter() {
  static uint32_t counter = 0;
  return counter;
}

// Fixed detail sets the biases outright; a still view lowers them while many tiles remain; a
// navigating view first times how long the frame rate has been off target and then steps the
// biases until it is back. The stepping state survives frames that are fixed or still.
void AdaptLodBiases(const LodInputs& in, FrameState& st, float (*bias)[2], int viewCount) {
  const float lodI = in.lodImage, lodE = in.lodElevation;
  if (in.fixedDetail) {
    // The defaults 0.45 and 0.5 give 0.0625 for the image and 5.9375 for the elevation.
    const float b0 = lodI * 11.25f - 5.0f;
    const float b1 = lodE * 4.875f + 3.5f;
    for (int i = 0; i < viewCount; ++i) {
      bias[i][0] = b0;
      bias[i][1] = b1;
    }
    return;
  }
  if (!in.navigating) {
    if (in.remainingTiles > 50.0) {
      for (int i = 0; i < viewCount; ++i) {
        const float b0 = bias[i][0] - lodI;
        const float b1 = bias[i][1] - lodE;
        // A step that would reach the bound is refused, not clamped: an image bias of -4.8 less
        // 0.45 would be -5.25, so it stays at -4.8.
        if (b0 > -5.0f) bias[i][0] = b0;
        if (b1 > 3.5f) bias[i][1] = b1;
      }
    }
    return;
  }
  const double fps = in.navigatingFps;
  // The length of one frame in seconds, which makes the accumulator count seconds and the steps
  // independent of the frame rate. A rate of 0 makes it infinite; the bound tests below then
  // reject the results and the biases keep their values.
  const float k = 1.0f / static_cast<float>(fps);
  const double target = in.targetFps;
  if (!st.lodStepping) {
    // At 20 frames a second against a target of 30, each frame subtracts 0.05, so lowering starts
    // after about three seconds. Frames within 5 of the target leave the sum alone, and fast
    // frames cancel slow ones.
    if (fps < target - 5.0) {
      st.lodAccumulator -= k;
      if (st.lodAccumulator <= -3.0) {
        st.lodStepping = 1;
        st.lodDirection = 1;
        st.lodAccumulator = 0;
      }
    } else if (fps > target + 5.0) {
      st.lodAccumulator += k;
      if (st.lodAccumulator >= 3.0) {
        st.lodStepping = 1;
        st.lodDirection = 0;
        st.lodAccumulator = 0;
      }
    }
    return;
  }
  if (st.lodDirection == 1) {
    // Stepping ends at the target itself, while it starts only beyond 5 away from it; the gap
    // keeps the rules from switching on and off around one rate.
    if (fps > target) {
      st.lodStepping = 0;
      return;
    }
    for (int i = 0; i < viewCount; ++i) {
      const float b0 = bias[i][0] - lodI * k;
      const float b1 = bias[i][1] - lodE * k;
      if (b0 > -5.0f) bias[i][0] = b0;
      if (b1 > 3.5f) bias[i][1] = b1;
    }
  } else {
    if (fps < target) {
      st.lodStepping = 0;
      return;
    }
    for (int i = 0; i < viewCount; ++i) {
      const float b0 = bias[i][0] + lodI * k;
      const float b1 = bias[i][1] + lodE * k;
      if (b0 < 10.0f) bias[i][0] = b0;
      if (b1 < 10.0f) bias[i][1] = b1;
    }
  }
}

void Skyvane::AdaptLevelOfDetail() {
  LodInputs in;
  double lodI = 0.45, lodE = 0.5;
  // Any non-zero value means fixed detail, so a display without options uses the fixed rules.
  short fixed = -1;
  if (options) {
    options->GetFixedLevelOfDetail(&fixed);
    options->GetLevelOfDetail(0, &lodI);
    options->GetLevelOfDetail(1, &lodE);
    options->GetTargetFrameRate(&in.targetFps);
  }
  in.fixedDetail = fixed != 0;
  in.lodImage = static_cast<float>(lodI);
  in.lodElevation = static_cast<float>(lodE);
  in.navigating = isNavigating != 0;
  in.remainingTiles = GetRemainingTilesStatistic();
  in.navigatingFps = rate_meters::RateTable()[1];

  std::vector<vozGlobeView*> views;
  for (int i = 0; i < viewRecords.GetCount(); ++i) {
    ViewRecord* record = viewRecords[i];
    if (record != nullptr && record->view != nullptr) views.push_back(record->view);
  }
  if (views.empty()) return;
  auto biases = std::make_unique<float[][2]>(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    biases[i][0] = views[i]->GetLodBias(0);
    biases[i][1] = views[i]->GetLodBias(1);
  }
  // One call for all views, because the stepping state belongs to the display and must advance
  // once per frame, not once per view.
  AdaptLodBiases(in, frame, biases.get(), static_cast<int>(views.size()));
  for (size_t i = 0; i < views.size(); ++i) {
    views[i]->SetLodBias(0, biases[i][0]);
    views[i]->SetLodBias(1, biases[i][1]);
  }
}

namespace {
// The active window seen by the previous get_CanRedraw of any display.
std::atomic<HWND> g_rememberedActiveWindow{nullptr};
}  // namespace

// The interface obtained from QueryInterface carries a reference, held only for the duration of
// the call.
void Skyvane::NotifyCompanion() {
  if (!viewEventObject) return;
  IUnknown* self = nullptr;
  if (FAILED(QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&self))) || self == nullptr) return;
  static_cast<IViewEventCompanion*>(viewEventObject.GetInterfacePtr())->OnFrameDrawn(self);
  self->Release();
}

HRESULT Skyvane::Redraw(IUnknown* camera) {
  // Frame test.
  uint32_t& counter = ProcessFrameCounter();
  if (visible == 0) {
    ++counter;
    // For a single hidden display at frame 100, counts 101 to 118 return S_FALSE and 119 draws,
    // after which both numbers are 101. The counter is shared, so calls on other displays move it
    // too.
    if (counter - frame.frameNumber < kHiddenFrameInterval) return S_FALSE;
  }
  // From here each path reaches the matching put_Visible(VARIANT_TRUE) below, even when the lock
  // is busy.
  put_Visible(VARIANT_FALSE);
  ++frame.frameNumber;
  counter = frame.frameNumber;

  RateStatistics& stats = FrameRateStatistics();
  stats.totals[0] += 1.0;
  stats.totals[1] += 1.0;
  rate_meters::AddRateEvents(0, 1.0);
  rate_meters::AddRateEvents(1, 1.0);
  for (const int kind : {0, 1, 3, 4}) rate_meters::UpdateRateMeter(kind);

  AdaptLevelOfDetail();

  HRESULT result = S_OK;
  CRITICAL_SECTION* lock = engineManager != nullptr ? engineManager->GetRenderLock() : nullptr;
  bool locked = false;
  if (lock != nullptr) {
    // With the flag set, put_RenderLock is holding the lock. The holding thread still gets in,
    // since a critical section can be entered again by its owner; another thread gives up with
    // E_ACCESSDENIED instead of waiting for the host.
    if (frame.renderLockFlag == 0) {
      EnterCriticalSection(lock);
      locked = true;
    } else if (TryEnterCriticalSection(lock)) {
      locked = true;
    } else {
      Sleep(kBusyLockSleepMs);
      result = E_ACCESSDENIED;
    }
  }
  if (result != E_ACCESSDENIED) {
    if (MultithreadedGlobeTileLoader* loader = GetGlobeTileLoader()) loader->CancelPendingRequests();
    result = DrawScene(camera, false);
    if (locked) LeaveCriticalSection(lock);
    // Advances only when the scene was attempted, unlike frameNumber, which also counts frames
    // given up for the lock.
    frame.drawnFrameNumber = frame.frameNumber;
  }
  put_Visible(VARIANT_TRUE);
  NotifyCompanion();
  if (frame.printing != 0 && redrawPending != 0) result = S_FALSE;
  return result;
}

// S_OK when another redraw may come (canRedraw, when given, VARIANT_TRUE);
// on the way, frames left incomplete are redrawn in every viewer, unless the
// active window has just changed.
HRESULT Skyvane::get_CanRedraw(VARIANT_BOOL* canRedraw) {
  if (canRedraw != nullptr) *canRedraw = VARIANT_FALSE;
  if (visible == 0 || frame.selectingFlag != 0) return S_FALSE;
  if (viewersFrozen == 0 && redrawPending != 0 && isNavigating == 0) {
    const HWND active = GetActiveWindow();
    // After a change of active window this call only remembers the new one; a later call with the
    // same window does the redraw.
    if (active == nullptr || active == g_rememberedActiveWindow.load()) {
      bool incomplete = false;
      for (int i = 0; i < viewers.GetCount(); ++i) {
        ISceneViewer* viewer = viewers[i];
        if (viewer == nullptr) continue;
        // Cleared before each viewer so that the value read afterwards comes from that viewer's
        // own draw. One incomplete viewer is enough to keep the redraw pending.
        redrawPending = 0;
        // The viewer draws itself through Redraw, which may ask for more.
        if (viewer->Redraw(VARIANT_TRUE) == S_FALSE || redrawPending != 0) incomplete = true;
        redrawPending = 1;
      }
      redrawPending = incomplete ? 1 : 0;
    }
    g_rememberedActiveWindow.store(active);
  }
  if (canRedraw != nullptr) *canRedraw = VARIANT_TRUE;
  return S_OK;
}

HRESULT Skyvane::get_RenderLock(VARIANT_BOOL* held) {
  if (held == nullptr) return E_POINTER;
  *held = frame.renderLockFlag;
  return S_OK;
}

// Holds do not nest: a second hold does nothing and a single release ends it. The release must
// come from the thread that took the hold, as a critical section belongs to its thread.
HRESULT Skyvane::put_RenderLock(VARIANT_BOOL hold) {
  CRITICAL_SECTION* lock = engineManager != nullptr ? engineManager->GetRenderLock() : nullptr;
  if (hold != 0) {
    if (frame.renderLockFlag != 0) return S_OK;
    if (lock != nullptr) EnterCriticalSection(lock);
    frame.renderLockFlag = VARIANT_TRUE;
    return S_OK;
  }
  if (frame.renderLockFlag == 0) return S_OK;
  // Cleared while the lock is still held, just as it is set only after entering, so the flag never
  // changes outside the lock when there is one.
  frame.renderLockFlag = 0;
  if (lock != nullptr) LeaveCriticalSection(lock);
  put_Visible(VARIANT_TRUE);
  return S_OK;
}
