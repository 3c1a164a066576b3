#pragma once
// The frame's bookkeeping shared by all displays of the process: the frame
// counter, the rate statistics, and the level-of-detail rules that adapt
// each view's image and elevation bias from one frame to the next.
#include <atomic>
#include <cstdint>

#include "render/FrameState.h"

// Process-wide counts of the statistics since their last reset (index 0
// frames, 1 frames, 3 and 4 bytes of tiles); the rates themselves are the
// rate meters' (overlays/RateMeters.h). Fed from the tile threads too:
// atomic, so that no addition is lost and readers see whole values.
struct RateStatistics {
  std::atomic<double> totals[6] = {};
};
RateStatistics& FrameRateStatistics();
uint32_t& ProcessFrameCounter();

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
