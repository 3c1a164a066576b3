/*
 * Converts between tick counts from 1601, calendar fields and the Unix and C++ clock types.
 * Calendar work goes through day numbers: a tick count splits into whole days and a rest within
 * the day, and integer arithmetic turns the days into a date. Conversions to and from Unix time
 * shift by the fixed epoch distance in signed 64-bit arithmetic, so moments before 1970 become
 * negative instead of wrapping. Local time is the UTC tick count plus the system's current offset.
 * No mutable state is kept here, so the calls need no particular order.
 */
#include "platform/windows/Time.h"

#include <time.h>

#include "platform/windows/Handles.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kTicksPerMs = 10000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the previous year.
  y -= m <= 2;
  // Eras are 400-year blocks of 146097 days. Subtracting 399 first makes the division round down
  // for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11; the factor 153/5 reproduces the 31, 30, 31, 30, 31 day
  // pattern of the months. For 1 January, (153 * 10 + 2) / 5 gives 306 days since 1 March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 from 0000-03-01 to 1970-01-01. For that date era is 4 and doe is
  // 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970 once the year is moved on.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far in the era before dividing by 365; otherwise the last
  // days of a year could be counted into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, because it indexes the table unchecked.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Offset of local time from UTC, in seconds, at the given moment.
long LocalOffsetSeconds(std::time_t at) {
  struct tm local;
  // tm_gmtoff is positive east of UTC and includes daylight saving time. If the conversion fails,
  // local time equals UTC.
  if (!localtime_r(&at, &local)) return 0;
  return local.tm_gmtoff;
}

// Reads the wall clock, which can be set back, so two readings need not be in order.
uint64_t NowTicks() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeToTicks(TimespecToFileTime(ts));
}

void TicksToSystemTime(uint64_t ticks, SYSTEMTIME* st) {
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  const uint64_t rest = ticks % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDaysTo1970, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // Sunday is 0, so day 0 has to give 1.
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rest / (3600ULL * kFileTimeTicksPerSecond));
  st->wMinute = static_cast<WORD>(rest / (60ULL * kFileTimeTicksPerSecond) % 60);
  st->wSecond = static_cast<WORD>(rest / kFileTimeTicksPerSecond % 60);
  st->wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
}

}  // namespace

std::time_t FileTimeToTimeT(const FILETIME& ft) {
  const int64_t ticks = static_cast<int64_t>(FileTimeToTicks(ft)) - static_cast<int64_t>(kFileTimeUnixEpoch);
  const int64_t perSecond = static_cast<int64_t>(kFileTimeTicksPerSecond);
  int64_t seconds = ticks / perSecond;
  // Division truncates toward zero, so a negative remainder needs one step down: one tick before
  // 1970 gives -1, not 0.
  if (ticks % perSecond < 0) --seconds;
  return static_cast<std::time_t>(seconds);
}

FILETIME TimeTToFileTime(std::time_t t) {
  return TicksToFileTime(static_cast<uint64_t>(static_cast<int64_t>(t) * static_cast<int64_t>(kFileTimeTicksPerSecond) +
                                               static_cast<int64_t>(kFileTimeUnixEpoch)));
}

FILETIME TimespecToFileTime(const struct timespec& ts) {
  const int64_t ticks = static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kFileTimeTicksPerSecond) +
                        ts.tv_nsec / 100 + static_cast<int64_t>(kFileTimeUnixEpoch);
  // A FILETIME cannot express moments before 1601, so they become 0.
  return TicksToFileTime(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

struct timespec FileTimeToTimespec(const FILETIME& ft) {
  const int64_t ticks = static_cast<int64_t>(FileTimeToTicks(ft)) - static_cast<int64_t>(kFileTimeUnixEpoch);
  const int64_t perSecond = static_cast<int64_t>(kFileTimeTicksPerSecond);
  int64_t seconds = ticks / perSecond;
  int64_t rest = ticks % perSecond;
  // tv_nsec must not be negative, so a second is borrowed: one tick before 1970 becomes -1 s and
  // 999999900 ns.
  if (rest < 0) {
    --seconds;
    rest += perSecond;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

std::chrono::system_clock::time_point FileTimeToTimePoint(const FILETIME& ft) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const int64_t ticks = static_cast<int64_t>(FileTimeToTicks(ft)) - static_cast<int64_t>(kFileTimeUnixEpoch);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

FILETIME TimePointToFileTime(std::chrono::system_clock::time_point tp) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  // floor rounds toward the earlier tick before 1970 as well: 50 ns before the epoch gives -1
  // tick, where a plain cast would give 0.
  const int64_t ticks = std::chrono::floor<Ticks>(tp.time_since_epoch()).count() +
                        static_cast<int64_t>(kFileTimeUnixEpoch);
  return TicksToFileTime(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

}  // namespace nimbrel::win

using nimbrel::win::FileTimeToTicks;
using nimbrel::win::TicksToFileTime;

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  // Ticks with the top bit set do not fit a signed 64-bit count and are refused; the output is
  // then left untouched.
  if (!fileTime || !systemTime || (fileTime->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  nimbrel::win::TicksToSystemTime(FileTimeToTicks(*fileTime), systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* fileTime) {
  using namespace nimbrel::win;
  // The month is checked before DaysInMonth uses it as an index. The upper year limit keeps the
  // tick count within a signed 64-bit value.
  if (!st || !fileTime || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // wDayOfWeek is ignored, as Windows does.
  const int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysTo1970;
  // 1970-01-01 at midnight is day 134774, which gives 116444736000000000 ticks, the same as
  // kFileTimeUnixEpoch.
  const int64_t ticks = days * kTicksPerDay +
                        ((st->wHour * 60 + st->wMinute) * 60 + st->wSecond) *
                            static_cast<int64_t>(kFileTimeTicksPerSecond) +
                        st->wMilliseconds * kTicksPerMs;
  *fileTime = TicksToFileTime(static_cast<uint64_t>(ticks));
  return TRUE;
}

void GetSystemTime(SYSTEMTIME* systemTime) {
  if (systemTime) nimbrel::win::TicksToSystemTime(nimbrel::win::NowTicks(), systemTime);
}

void GetLocalTime(SYSTEMTIME* systemTime) {
  if (!systemTime) return;
  const uint64_t now = nimbrel::win::NowTicks();
  // The offset is signed, so west of UTC the addition below moves the time back.
  const int64_t offset = nimbrel::win::LocalOffsetSeconds(std::time(nullptr)) *
                         static_cast<int64_t>(nimbrel::win::kFileTimeTicksPerSecond);
  nimbrel::win::TicksToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(now) + offset), systemTime);
}

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
  if (fileTime) *fileTime = TicksToFileTime(nimbrel::win::NowTicks());
}

// Like Windows, both directions use the current offset from UTC, not the one
// in force at the converted moment.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t offset = nimbrel::win::LocalOffsetSeconds(std::time(nullptr)) *
                         static_cast<int64_t>(nimbrel::win::kFileTimeTicksPerSecond);
  *localFileTime = TicksToFileTime(static_cast<uint64_t>(static_cast<int64_t>(FileTimeToTicks(*fileTime)) + offset));
  return TRUE;
}

// Subtracts what FileTimeToLocalFileTime adds, so a round trip restores the value as long as the
// offset does not change between the two calls.
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t offset = nimbrel::win::LocalOffsetSeconds(std::time(nullptr)) *
                         static_cast<int64_t>(nimbrel::win::kFileTimeTicksPerSecond);
  *fileTime = TicksToFileTime(static_cast<uint64_t>(static_cast<int64_t>(FileTimeToTicks(*localFileTime)) - offset));
  return TRUE;
}

// Both pointers must be valid, as they are read unchecked. The counts are compared rather than
// subtracted because a 64-bit difference would not fit a LONG.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second) {
  const uint64_t a = FileTimeToTicks(*first), b = FileTimeToTicks(*second);
  return a < b ? -1 : (a > b ? 1 : 0);
}
