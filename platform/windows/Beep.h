#pragma once
// Beep makes no sound here (there is no speaker to drive); tests read how
// often it was called and with what.
#include "platform/windows/WinTypes.h"

BOOL Beep(DWORD frequency, DWORD durationMs);

namespace nimbrel::win {

unsigned long GetBeepCount();
// The frequency and duration of the last call (0 before any).
DWORD GetLastBeepFrequency();
DWORD GetLastBeepDuration();

}  // namespace nimbrel::win
