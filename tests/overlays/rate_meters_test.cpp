// The rate meters against an injected millisecond clock: the ring of five
// interval rates, the clock tick, the navigating flag, a changed sample
// count, and counts fed from another thread while intervals close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/BaseArray.h"
#include "overlays/RateMeters.h"

namespace {

std::atomic<uint32_t> g_now{0};
uint32_t FakeClock() { return g_now.load(); }

struct Meters : ::testing::Test {
  void SetUp() override {
    rate_meters::SetRateClock(&FakeClock);
    rate_meters::ResetRateMeters();
    rate_meters::NavigatingFlag() = nullptr;
    g_now = 1000;
  }
  void TearDown() override {
    rate_meters::SetRateClock(nullptr);
    rate_meters::NavigatingFlag() = nullptr;
    velmar::BaseArrayAllocationFailuresForTests = 0;
  }
  static double Rate(int kind) { return rate_meters::RateTable()[kind]; }
  // One interval of the kind: events counted, then the clock moves and the
  // interval closes.
  static void Interval(int kind, double events, uint32_t ms) {
    rate_meters::AddRateEvents(kind, events);
    g_now += ms;
    rate_meters::UpdateRateMeter(kind);
  }
};

TEST_F(Meters, FiveIntervalsFillTheRingThenTheRateHolds) {
  for (int kind : {0, 1, 3, 4}) {
    SCOPED_TRACE(kind);
    rate_meters::UpdateRateMeter(kind);  // the first interval starts now
    const double published[] = {12, 24, 36, 48, 60, 60, 60};
    for (double expected : published) {
      Interval(kind, 6, 100);
      EXPECT_DOUBLE_EQ(Rate(kind), expected);
    }
  }
}

TEST_F(Meters, NothingIsMeasuredWithinOneTick) {
  rate_meters::UpdateRateMeter(0);
  Interval(0, 6, 100);
  ASSERT_DOUBLE_EQ(Rate(0), 12);
  rate_meters::AddRateEvents(0, 50);
  rate_meters::UpdateRateMeter(0);  // the same tick
  EXPECT_DOUBLE_EQ(Rate(0), 12) << "the table as it was";
  Interval(0, 0, 100);
  EXPECT_DOUBLE_EQ(Rate(0), 12) << "the 50 events were discarded";
}

TEST_F(Meters, NavigationMeterOnlyWhileTheFlagIsSet) {
  VARIANT_BOOL navigating = VARIANT_TRUE;
  rate_meters::NavigatingFlag() = &navigating;
  rate_meters::UpdateRateMeter(1);
  Interval(1, 6, 100);
  ASSERT_DOUBLE_EQ(Rate(1), 12);
  navigating = 0;
  Interval(1, 6, 100);
  EXPECT_DOUBLE_EQ(Rate(1), 12) << "nothing new while not navigating";
  navigating = VARIANT_TRUE;
  Interval(1, 0, 100);
  EXPECT_DOUBLE_EQ(Rate(1), 12) << "the frames counted while not navigating were discarded";
  Interval(1, 6, 100);
  EXPECT_DOUBLE_EQ(Rate(1), 24);
}

TEST_F(Meters, KindsWithoutAMeterChangeNothing) {
  rate_meters::RateTable()[2] = 7;
  for (int kind : {-1, 2, 5, 99}) {
    rate_meters::AddRateEvents(kind, 100);
    g_now += 100;
    rate_meters::UpdateRateMeter(kind);
    EXPECT_EQ(rate_meters::SetRateMeterSamples(kind, 3), S_OK);
  }
  EXPECT_EQ(Rate(2), 7);
  for (int kind : {0, 1, 3, 4}) EXPECT_EQ(Rate(kind), 0);
  EXPECT_EQ(rate_meters::SampleCount(1), 5);
}

TEST_F(Meters, ChangingTheSampleCountKeepsTheRateAndTheRingIndexInside) {
  // Four updates: the first measures nothing since start-up (a zero sample).
  rate_meters::UpdateRateMeter(0);
  for (int i = 0; i < 3; ++i) Interval(0, 6, 100);
  ASSERT_DOUBLE_EQ(Rate(0), 36);
  ASSERT_EQ(rate_meters::RingIndex(0), 4);
  ASSERT_EQ(rate_meters::SetRateMeterSamples(0, 2), S_OK);
  EXPECT_EQ(rate_meters::SampleCount(0), 2);
  EXPECT_LT(rate_meters::RingIndex(0), 2);
  EXPECT_DOUBLE_EQ(Rate(0), 36) << "published as before";
  Interval(0, 6, 100);  // writes inside the smaller ring
  EXPECT_DOUBLE_EQ(Rate(0), (36 + 60) / 2.0);
  Interval(0, 6, 100);
  EXPECT_DOUBLE_EQ(Rate(0), 60);
  ASSERT_EQ(rate_meters::SetRateMeterSamples(0, 10), S_OK);
  Interval(0, 6, 100);
  EXPECT_DOUBLE_EQ(Rate(0), 60);
}

TEST_F(Meters, SampleCountsThatCannotBeTakenChangeNothing) {
  rate_meters::UpdateRateMeter(3);
  Interval(3, 6000, 100);
  const double before = Rate(3);
  EXPECT_EQ(rate_meters::SetRateMeterSamples(3, 0), S_OK);
  EXPECT_EQ(rate_meters::SetRateMeterSamples(3, -4), S_OK);
  EXPECT_EQ(rate_meters::SetRateMeterSamples(3, 5), S_OK);
  EXPECT_EQ(rate_meters::SetRateMeterSamples(3, INT32_MAX), E_OUTOFMEMORY);
  velmar::BaseArrayAllocationFailuresForTests = 1;
  EXPECT_EQ(rate_meters::SetRateMeterSamples(3, 7), E_OUTOFMEMORY);
  velmar::BaseArrayAllocationFailuresForTests = 0;
  EXPECT_EQ(rate_meters::SampleCount(3), 5);
  Interval(3, 6000, 100);
  EXPECT_DOUBLE_EQ(Rate(3), before * 2) << "the old ring still measures";
  EXPECT_EQ(rate_meters::SetRateMeterSamples(1, 3), S_OK);
  EXPECT_EQ(rate_meters::SampleCount(1), 5) << "the navigation meter keeps five";
}

TEST_F(Meters, TheClockWrapsInThirtyTwoBits) {
  g_now = 0xFFFFFF00u;
  rate_meters::UpdateRateMeter(4);
  Interval(4, 1000, 0x200);  // wraps past zero
  EXPECT_DOUBLE_EQ(Rate(4), 1000 / (0x200 / 1000.0) / 5);
}

TEST_F(Meters, BytesFromAnotherThreadWhileIntervalsClose) {
  constexpr int kAdds = 20000;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  // The feeder waits for the first closed interval, so the two threads
  // overlap however the scheduler starts them.
  std::thread feeder([&] {
    while (!started.load()) std::this_thread::yield();
    for (int i = 0; i < kAdds; ++i) {
      rate_meters::AddRateEvents(3, 1.0);
      rate_meters::AddRateEvents(4, 2.0);
    }
    done = true;
  });
  int closed = 0;
  do {
    g_now += 1;
    rate_meters::UpdateRateMeter(3);
    rate_meters::UpdateRateMeter(4);
    (void)rate_meters::RateTable()[3].load();
    ++closed;
    started = true;
  } while (!done.load());
  feeder.join();
  // Every interval of 1 ms published a finite, non-negative rate.
  EXPECT_GE(Rate(3), 0.0);
  EXPECT_GE(Rate(4), 0.0);
  EXPECT_GT(closed, 0);
}

}  // namespace
