#pragma once
// The helper process's progress lines, "PROGRESS: done, total" (the total a
// 64-bit number).
#include <cstdint>

// Reads both counts (0 for what does not read; negative counts are 0) and
// scales them into 32 bits keeping their ratio. False when the line is no
// progress line (both counts 0 then).
bool ParseProgressCounts(const char* line, uint32_t* done, uint32_t* total);

// The percentage done, truncated: 0 for a total of 0, at most 100 (a count
// beyond its total is done).
int ProgressPosition(uint32_t done, uint32_t total);
