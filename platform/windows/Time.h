#pragma once
// FILETIME and SYSTEMTIME: 100-nanosecond ticks since 1601-01-01 UTC, and a
// broken-down calendar time. Persisted caches compare FILETIMEs byte for
// byte, so the conversion from the system's time stamps is exact (no
// rounding through double or through seconds).
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/windows/WinTypes.h"

// Ticks between 1601-01-01 and 1970-01-01.
#define NIMBREL_FILETIME_UNIX_EPOCH 116444736000000000ULL

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
void GetSystemTime(SYSTEMTIME* systemTime);
void GetLocalTime(SYSTEMTIME* systemTime);
void GetSystemTimeAsFileTime(FILETIME* fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

namespace nimbrel::win {

constexpr uint64_t kFileTimeUnixEpoch = NIMBREL_FILETIME_UNIX_EPOCH;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;

inline uint64_t FileTimeToTicks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME TicksToFileTime(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Whole seconds since 1970 (times before 1970 give negative values, rounded
// toward earlier).
std::time_t FileTimeToTimeT(const FILETIME& ft);
FILETIME TimeTToFileTime(std::time_t t);
// From a timespec as stat() gives it (st_mtim), keeping the 100-ns ticks.
FILETIME TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(const FILETIME& ft);

std::chrono::system_clock::time_point FileTimeToTimePoint(const FILETIME& ft);
FILETIME TimePointToFileTime(std::chrono::system_clock::time_point tp);

}  // namespace nimbrel::win
