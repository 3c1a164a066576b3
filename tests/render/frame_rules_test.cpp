// The frame's arithmetic rules: level-of-detail biases in their fixed and
// adaptive modes, the cook percentage, the sky colour of the altitude bands.
#include <gtest/gtest.h>

#include <vector>

#include "render/Redraw.h"
#include "render/SceneDraw.h"

namespace {

// One frame's inputs with the bias pair before and after it. Index 0 and index 1 have step sizes
// and limits of their own, so each has its own expected value.
struct LodCase {
  const char* name;
  LodInputs in;
  float before[2];
  float after[2];
};

// The fields not set here keep their defaults, among them the target rate of 30 that the cases
// below are built around.
LodInputs Adaptive(bool navigating, double tiles, double fps) {
  LodInputs in;
  in.fixedDetail = false;
  in.navigating = navigating;
  in.remainingTiles = tiles;
  in.navigatingFps = fps;
  return in;
}

class LodRules : public ::testing::TestWithParam<LodCase> {};

TEST_P(LodRules, OneFrameMovesTheBiasesAsTheRuleSays) {
  const LodCase& c = GetParam();
  FrameState state;
  // Both views start from the same pair and must end alike, so a rule applied only to the first
  // view fails here.
  float bias[2][2] = {{c.before[0], c.before[1]}, {c.before[0], c.before[1]}};
  AdaptLodBiases(c.in, state, bias, 2);
  for (int v = 0; v < 2; ++v) {
    EXPECT_FLOAT_EQ(bias[v][0], c.after[0]) << "view " << v;
    EXPECT_FLOAT_EQ(bias[v][1], c.after[1]) << "view " << v;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, LodRules,
    ::testing::Values(
        LodCase{"FixedDefaults", LodInputs{}, {1, 1}, {0.0625f, 5.9375f}},
        LodCase{"FixedFullDetail", LodInputs{true, 1.0f, 1.0f, false, 0, 0, 30}, {0, 0}, {6.25f, 8.375f}},
        LodCase{"StillWithManyTilesFalls", Adaptive(false, 51, 0), {2.0f, 6.0f}, {1.55f, 5.5f}},
        LodCase{"StillWithFewTilesKeeps", Adaptive(false, 50, 0), {2.0f, 6.0f}, {2.0f, 6.0f}},
        LodCase{"FallStopsAboveTheFloor", Adaptive(false, 51, 0), {-4.6f, 4.0f}, {-4.6f, 4.0f}},
        LodCase{"FallReachesJustAboveTheFloor", Adaptive(false, 51, 0), {-4.5f, 4.1f}, {-4.95f, 3.6f}},
        LodCase{"NavigatingOnlyCountsAtFirst", Adaptive(true, 0, 10), {2.0f, 6.0f}, {2.0f, 6.0f}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames at a rate: the accumulator counts seconds of slow (or fast) frames.
int FramesUntilStepping(double fps) {
  // The state lives across the loop because the slow or fast time adds up in it from frame to
  // frame.
  FrameState state;
  float bias[1][2] = {{0, 5}};
  for (int frame = 1; frame <= 10000; ++frame) {
    AdaptLodBiases(Adaptive(true, 0, fps), state, bias, 1);
    if (state.lodStepping) return frame;
  }
  // Even at 25 frames a second, 10000 frames last 400 s, far beyond the three seconds needed, so
  // -1 means that stepping does not start at that rate.
  return -1;
}

TEST(LodStepping, ThreeSecondsOutsideTheBandStartAStep) {
  EXPECT_EQ(FramesUntilStepping(10.0), 30);   // 30 frames of 0.1 s
  EXPECT_EQ(FramesUntilStepping(40.0), 120);  // 120 frames of 0.025 s
  EXPECT_EQ(FramesUntilStepping(25.0), -1);   // at target - 5: inside the band
  EXPECT_EQ(FramesUntilStepping(35.0), -1);   // at target + 5
}

TEST(LodStepping, SteppingCoarserLowersUntilTheRateRecovers) {
  FrameState state;
  // Set by hand to skip the three seconds of counting; direction 1 lowers the biases, 0 raises
  // them.
  state.lodStepping = 1;
  state.lodDirection = 1;
  float bias[1][2] = {{0.0f, 5.0f}};
  AdaptLodBiases(Adaptive(true, 0, 10), state, bias, 1);
  EXPECT_FLOAT_EQ(bias[0][0], 0.0f - 0.45f * 0.1f);
  EXPECT_FLOAT_EQ(bias[0][1], 5.0f - 0.5f * 0.1f);
  // Never down to the floors.
  bias[0][0] = -4.96f;
  // Steps of 0.045 and 0.05 would give -5.005 and 3.47, so both are refused.
  bias[0][1] = 3.52f;
  AdaptLodBiases(Adaptive(true, 0, 10), state, bias, 1);
  EXPECT_FLOAT_EQ(bias[0][0], -4.96f);
  EXPECT_FLOAT_EQ(bias[0][1], 3.52f);
  // Just above the target of 30 is enough to end the step; the rate need not leave the band at 35.
  AdaptLodBiases(Adaptive(true, 0, 31), state, bias, 1);
  EXPECT_EQ(state.lodStepping, 0);
}

TEST(LodStepping, SteppingFinerNeverReachesTen) {
  FrameState state;
  state.lodStepping = 1;
  state.lodDirection = 0;
  float bias[1][2] = {{9.995f, 9.0f}};
  AdaptLodBiases(Adaptive(true, 0, 50), state, bias, 1);
  EXPECT_FLOAT_EQ(bias[0][0], 9.995f);
  // Each bias is checked on its own: the first is held below ten while the second still gains 0.5
  // * 0.02 = 0.01.
  EXPECT_FLOAT_EQ(bias[0][1], 9.0f + 0.5f * 0.02f);
  AdaptLodBiases(Adaptive(true, 0, 29), state, bias, 1);
  EXPECT_EQ(state.lodStepping, 0);
}

TEST(CookProgress, PercentOfTheSpanWithoutDividingByZero) {
  struct Case {
    // With offset 0 the span is range - 1, so position 1 of 2 is already 100 percent. A zero or
    // negative span answers -1.
    int32_t position, range, offset;
    int percent;
  } cases[] = {
      {0, 101, 0, 0}, {50, 101, 0, 50}, {100, 101, 0, 100}, {1, 2, 0, 100},
      {3, 1, 0, -1},  {3, 0, 1, -1},    {0, 0, 0, -1},      {5, -3, 2, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CookProgressPercent(c.position, c.range, c.offset), c.percent)
        << c.position << " of " << c.range << " + " << c.offset;
  }
}

TEST(SkyColour, BandsBlendFromLowToHighAltitudeColour) {
  const float low[3] = {0.4f, 0.6f, 0.8f}, high[3] = {0, 0, 0}, band[2] = {100, 300};
  const double R = 6378137.0;
  struct Case {
    double km;
    float r;
  } cases[] = {{0, 0.4f}, {100, 0.4f}, {200, 0.2f}, {300, 0}, {5000, 0}};
  for (const Case& c : cases) {
    float out[3];
    // The altitude goes in as a distance from the globe's centre in radii, 1.0 being the surface,
    // while the band is in kilometres. At 200 km, halfway through 100 to 300, red is half of 0.4.
    SkyColorForAltitude(1.0 + c.km * 1000.0 / R, R, low, high, band, out);
    EXPECT_NEAR(out[0], c.r, 1e-3) << c.km << " km";
    // Blue starts at 0.8, twice the red, and both fade to 0, so it stays double at each altitude.
    EXPECT_NEAR(out[2], c.r * 2.0f, 2e-3) << c.km << " km";
  }
  // An empty band switches at its altitude instead of dividing by zero.
  const float point[2] = {100, 100};
  float out[3];
  SkyColorForAltitude(1.0 + 50e3 / R, R, low, high, point, out);
  EXPECT_FLOAT_EQ(out[0], 0.4f);
  SkyColorForAltitude(1.0 + 150e3 / R, R, low, high, point, out);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
}

}  // namespace
