#pragma once
// The process-wide rate meters: event counts (frames, bytes of tiles) turned
// into per-second rates smoothed over the last N interval rates (N = 5 at
// first), published in the rate table by kind:
//   0 frames drawn, 1 frames drawn while navigating, 2 (not a meter: the
//   engine's remaining tiles, written by the display), 3 bytes of tile files
//   read, 4 bytes of tiles received.
// Counts may be added from any thread; intervals are closed on the drawing
// thread; the table is read from any thread.
#include <atomic>
#include <cstdint>

#include "platform/com/ComTypes.h"

namespace rate_meters {

inline constexpr int kRateKinds = 5;
// The largest sample count a meter takes; more is refused as out of memory.
inline constexpr int32_t kMaxSamples = 1 << 20;

// The published rates (entry 2 is the remaining-tile count).
std::atomic<double>* RateTable();

// Adds events (1 per frame, or a tile's bytes) to the meter of the kind
// (0, 1, 3 or 4; others are ignored).
void AddRateEvents(int kind, double events);
// Closes the meter's interval: the rate since the last update replaces the
// oldest sample, the table takes the mean of the ring, and a new interval
// starts. Nothing is measured within one clock tick (the events are
// dropped); kind 1 measures only while the registered navigating flag is set.
void UpdateRateMeter(int kind);
// Rebuilds the ring of kinds 0, 3 and 4 with samples entries, each the
// current mean, so that the published rate stays. A count below 1 or equal
// to the present one changes nothing (S_OK); E_OUTOFMEMORY (the old ring
// kept) when the ring cannot be made.
HRESULT SetRateMeterSamples(int kind, int32_t samples);
// Puts every meter and the table back to the start: five zero samples.
void ResetRateMeters();

// The navigating flag of the display that registered it (null: none, and
// kind 1 is then measured like the others). The display clears it when it goes.
VARIANT_BOOL*& NavigatingFlag();

// The meters' clock, in milliseconds: monotonic by default.
using RateClock = uint32_t (*)();
uint32_t MonotonicMilliseconds();
void SetRateClock(RateClock clock);

// A meter's sample count and ring position (tests).
int32_t SampleCount(int kind);
int32_t RingIndex(int kind);

}  // namespace rate_meters
