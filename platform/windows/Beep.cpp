/*
 * Beep stores its two arguments in atomics and then raises the counter, so a thread that sees the
 * new count also reads arguments at least that recent.
 */
#include "platform/windows/Beep.h"

#include <atomic>

namespace {
std::atomic<unsigned long> g_beeps{0};
std::atomic<DWORD> g_lastFrequency{0};
std::atomic<DWORD> g_lastDuration{0};
}  // namespace

BOOL Beep(DWORD frequency, DWORD durationMs) {
  g_lastFrequency.store(frequency);
  g_lastDuration.store(durationMs);
  g_beeps.fetch_add(1);
  return TRUE;
}

namespace nimbrel::win {

unsigned long GetBeepCount() { return g_beeps.load(); }
DWORD GetLastBeepFrequency() { return g_lastFrequency.load(); }
DWORD GetLastBeepDuration() { return g_lastDuration.load(); }

}  // namespace nimbrel::win
