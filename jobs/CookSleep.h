#pragma once
// The waits of a 3D object cook go through one process-wide hook, so that a
// test can run a cook's polling without the real ten-second sleeps.
#include <cstdint>

namespace nimbrel::jobs {

// milliseconds: the wait asked for.
using CookSleepHook = void (*)(uint32_t milliseconds);

// Installs hook (null: the real sleep); the previous hook.
CookSleepHook SetCookSleepHook(CookSleepHook hook);
// Waits through the installed hook.
void CookSleep(uint32_t milliseconds);

// The wait between two looks at a running cook.
inline constexpr uint32_t kCookPollMilliseconds = 10000;

}  // namespace nimbrel::jobs
