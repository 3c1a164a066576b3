#pragma once
// The frame's bookkeeping shared by all displays of the process: the frame
// counter, the rate statistics, and the level-of-detail rules that adapt
// each view's image and elevation bias from one frame to the next.
#include <atomic>
#include <cstdint>

#include "render/FrameState.h"

// Process-wide rate statistics (index 0 frames per second, 1 frames per
// second while navigating, 2 remaining tiles, 3 and 4 tile-loading rates,
// 5 cache usage).
// The counts are fed from the tile threads too: atomic, so that no addition
// is lost and readers see whole values.
struct RateStatistics {
  std::atomic<double> current[6] = {};
  std::atomic<double> totals[6] = {};
  std::atomic<double> pending[6] = {};
  uint64_t since[6] = {};  // monotonic ms of the meter's last update
  VARIANT_BOOL* navigating = nullptr;
};
RateStatistics& FrameRateStatistics();
uint32_t& ProcessFrameCounter();
// Turns a meter's pending count into a rate once a second has passed;
// meter 1 only counts while the navigation flag is set.
void UpdateRateMeter(int index);

// What the level-of-detail rules read for one frame.
struct LodInputs {
  bool fixedDetail = true;
  float lodImage = 0.45f, lodElevation = 0.5f;
  bool navigating = false;
  double remainingTiles = 0;
  double navigatingFps = 0;
  double targetFps = 30.0;
};
// Applies one frame's rules to the biases of viewCount views (bias[i][0]
// image, bias[i][1] elevation), keeping the stepping state in state.
void AdaptLodBiases(const LodInputs& in, FrameState& state, float (*bias)[2], int viewCount);
