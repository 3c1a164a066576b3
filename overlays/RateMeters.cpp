/*
 * Turns event counts into smoothed per-second rates, with a ring of recent interval rates for each
 * meter. AddRateEvents accumulates a count; UpdateRateMeter closes the interval, puts its rate in
 * the ring and publishes the ring's mean in RateTable. One mutex guards the meters, while the
 * table holds atomics so that readers need no lock. Functions here reach the meters through Ready,
 * which resets them once before first use.
 */
#include "overlays/RateMeters.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <new>

#include "framework/BaseArray.h"

namespace rate_meters {
namespace {

// sampleSum must equal the sum of the ring's entries, and ringIndex names the slot to be replaced
// next. samples is null when the ring could not be made.
struct RateMeter {
  int32_t sampleCount = 5;
  uint32_t startClock = 0;
  double sampleSum = 0.0;
  std::unique_ptr<velmar::BaseArray<double>> samples;
  int32_t ringIndex = 0;
  double eventCount = 0.0;
};

// The meters of kinds 0, 1, 3 and 4 under one lock: counts come from tile
// threads while the drawing thread closes intervals.
struct Meters {
  std::mutex lock;
  RateMeter meter[kRateKinds];
  // Atomic because SetRateClock stores it without taking the lock.
  std::atomic<RateClock> clock{&MonotonicMilliseconds};
};

Meters& All() {
  static Meters meters;
  return meters;
}

// Kind 2 has a slot in the meter array but takes no events; its table entry is written from
// elsewhere.
bool IsMeter(int kind) { return kind == 0 || kind == 1 || kind == 3 || kind == 4; }

// A ring of n copies of value; null when it cannot be made.
std::unique_ptr<velmar::BaseArray<double>> MakeRing(int32_t n, double value) {
  if (n < 1 || n > kMaxSamples) return nullptr;
  try {
    auto ring = std::make_unique<velmar::BaseArray<double>>();
    // A refused Add and a failed allocation both end as null, so callers handle one kind of
    // failure and see no exception.
    for (int32_t i = 0; i < n; ++i)
      if (!ring->Add(value)) return nullptr;
    return ring;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Reset(RateMeter& m) {
  m.sampleCount = 5;
  m.startClock = 0;
  m.sampleSum = 0.0;
  m.ringIndex = 0;
  m.eventCount = 0.0;
  m.samples = MakeRing(5, 0.0);  // empty when it cannot be made: nothing is measured
}

// The meters reset once before first use.
Meters& Ready() {
  // The language runs this initialiser once and makes other threads wait for it, so the reset
  // needs no lock. It must call All, since calling Ready here would re-enter its own
  // initialisation.
  static bool ready = [] {
    Meters& meters = All();
    for (RateMeter& m : meters.meter) Reset(m);
    for (int k = 0; k < kRateKinds; ++k) RateTable()[k] = 0.0;
    return true;
  }();
  (void)ready;
  return All();
}

}  // namespace

std::atomic<double>* RateTable() {
  static std::atomic<double> table[kRateKinds] = {};
  return table;
}

VARIANT_BOOL*& NavigatingFlag() {
  static VARIANT_BOOL* flag = nullptr;
  return flag;
}

uint32_t MonotonicMilliseconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void SetRateClock(RateClock clock) { Ready().clock = clock ? clock : &MonotonicMilliseconds; }

void AddRateEvents(int kind, double events) {
  if (!IsMeter(kind)) return;
  Meters& meters = Ready();
  std::lock_guard<std::mutex> hold(meters.lock);
  meters.meter[kind].eventCount += events;
}

void UpdateRateMeter(int kind) {
  if (!IsMeter(kind)) return;
  Meters& meters = Ready();
  const RateClock clock = meters.clock.load();
  std::lock_guard<std::mutex> hold(meters.lock);
  RateMeter& m = meters.meter[kind];
  const VARIANT_BOOL* navigating = NavigatingFlag();
  // While the flag is clear, kind 1 still has its interval closed below, so idle time does not
  // dilute the next rate. The published value stays as it was.
  const bool measure = kind != 1 || navigating == nullptr || *navigating != 0;
  const uint32_t now = clock();
  // An interval of 0 ms would divide by zero, and a meter without a full ring has no slot to
  // write.
  if (measure && now != m.startClock && m.samples && m.samples->GetCount() == m.sampleCount) {
    // Unsigned subtraction stays right across the wrap: from 4294967290 to 10 is 16 ms.
    const uint32_t elapsed = now - m.startClock;  // 32-bit, as the clock wraps
    // 30 events in 500 ms make a rate of 60; the first such sample in a ring of five zeros
    // publishes 12.
    const double rate = m.eventCount / (static_cast<double>(elapsed) / 1000.0);
    double& slot = (*m.samples)[m.ringIndex];
    // The old sample must leave the sum before the slot is overwritten, or the sum would drift
    // from the ring.
    m.sampleSum = m.sampleSum + rate - slot;
    slot = rate;
    m.ringIndex = (m.ringIndex + 1) % m.sampleCount;
    RateTable()[kind] = m.sampleSum / m.sampleCount;
  }
  m.startClock = clock();
  // Cleared even when nothing was measured, so these events do not count in a later interval.
  m.eventCount = 0.0;
}

HRESULT SetRateMeterSamples(int kind, int32_t samples) {
  // Kind 1 is accepted but ignored, and keeps its five samples.
  if (kind != 0 && kind != 3 && kind != 4) return S_OK;
  Meters& meters = Ready();
  std::lock_guard<std::mutex> hold(meters.lock);
  RateMeter& m = meters.meter[kind];
  if (samples < 1 || samples == m.sampleCount) return S_OK;
  const double mean = m.sampleSum / m.sampleCount;
  // Built before the meter is changed, so a failure leaves the old ring, sum and count consistent.
  auto ring = MakeRing(samples, mean);
  if (!ring) return E_OUTOFMEMORY;
  m.samples = std::move(ring);
  // Five samples summing to 300 have mean 60; resized to ten, the sum becomes 600 and the mean is
  // still 60.
  m.sampleSum = mean * samples;
  m.sampleCount = samples;
  // The ring is new: its next slot must lie inside it.
  m.ringIndex %= samples;
  return S_OK;
}

// The table loop also clears entry 2, which belongs to no meter. The clock in use is kept.
void ResetRateMeters() {
  Meters& meters = Ready();
  std::lock_guard<std::mutex> hold(meters.lock);
  for (RateMeter& m : meters.meter) Reset(m);
  for (int k = 0; k < kRateKinds; ++k) RateTable()[k] = 0.0;
}

int32_t SampleCount(int kind) {
  if (!IsMeter(kind)) return 0;
  Meters& meters = Ready();
  std::lock_guard<std::mutex> hold(meters.lock);
  return meters.meter[kind].sampleCount;
}

int32_t RingIndex(int kind) {
  if (!IsMeter(kind)) return 0;
  Meters& meters = Ready();
  std::lock_guard<std::mutex> hold(meters.lock);
  return meters.meter[kind].ringIndex;
}

}  // namespace rate_meters
