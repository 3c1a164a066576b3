/*
 * Turns a helper's progress line into two 32-bit counts and those into a percentage; a missing or
 * unreadable number becomes 0 instead of failing the line.
 */
#include "cooker/ProgressLine.h"

#include <charconv>
#include <cstring>

namespace {

// An optionally signed decimal number of at most 19 digits at p, after
// spaces; false when there is none or it does not fit.
bool ReadNumber(const char*& p, const char* end, int64_t* value) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  int64_t v = 0;
  const auto [next, error] = std::from_chars(p, end, v);
  // On failure p stays put, so a first number that does not read also leaves the total at 0.
  if (error != std::errc() || next == p) return false;
  p = next;
  *value = v;
  return true;
}

}  // namespace

bool ParseProgressCounts(const char* line, uint32_t* done, uint32_t* total) {
  *done = *total = 0;
  if (line == nullptr || std::strncmp(line, "PROGRESS:", 9) != 0) return false;
  const char* p = line + 9;
  const char* end = line + std::strlen(line);
  int64_t a = 0, b = 0;
  if (ReadNumber(p, end, &a)) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p == ',') {
      ++p;
      if (!ReadNumber(p, end, &b)) b = 0;
    }
  }
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  // Halving both keeps the ratio: 5000000000 of 10000000000 becomes 1250000000 of 2500000000,
  // still 50 percent.
  while (a > 0xFFFFFFFFll || b > 0xFFFFFFFFll) {
    a /= 2;
    b /= 2;
  }
  *done = static_cast<uint32_t>(a);
  *total = static_cast<uint32_t>(b);
  return true;
}

int ProgressPosition(uint32_t done, uint32_t total) {
  if (total == 0) return 0;
  const double position = done * 100.0 / total;
  return position >= 100.0 ? 100 : static_cast<int>(position);
}
