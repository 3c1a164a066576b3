#pragma once
// Process-wide flags of the frame, shared with the engine's threads, the
// texture threads and the cooking code (plain bytes, as they are polled).
#include <cstdint>

// Set while more data is still to come for the frame being drawn.
uint8_t& FrameIncompleteFlag();
// Set by the engine's out-of-memory callback and by reads that could not allocate.
uint8_t& OutOfMemoryFlag();
// Set while the texture definer flushes its lists.
uint8_t& TexturePurgeFlag();

// The cook percentage shown for a progress position over range + offset
// counts; -1 when there is no span to divide by.
int CookProgressPercent(int32_t position, int32_t range, int32_t offset);

// The clear colour of background mode 0 at an observer distance d (globe
// radii) for a globe of radiusMetres: blended from the low- to the
// high-altitude colour across the altitude band (km).
void SkyColorForAltitude(double d, double radiusMetres, const float low[3], const float high[3],
                         const float band[2], float out[3]);
