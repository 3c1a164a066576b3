/*
 * Turns an OLE date into calendar parts by integer arithmetic and prints such parts as text.
 * OleDateToParts checks the range, splits the number into a day and milliseconds, and hands the
 * day, moved to the 1970 epoch, to CivilFromDays. FormatIsoUtc checks nothing, so give it only
 * parts from a successful split.
 */
#include "i3s/OleDate.h"

#include <cmath>
#include <cstdio>

namespace i3s {

namespace {

// Days since 1970-01-01 to the proleptic Gregorian calendar (after H. Hinnant).
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  // The shift makes day 0 a 1 March, so the leap day ends the counted year. For z = 0: era 4, doe
  // 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

constexpr double kMinDate = -657434.0;          // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;   // 9999-12-31 23:59:59.999
constexpr int64_t kDaysFrom1899To1970 = 25569;  // 1899-12-30 .. 1970-01-01
constexpr int64_t kMsPerDay = 86400000;

}  // namespace

bool OleDateToParts(double date, DateParts* parts) {
  if (!std::isfinite(date) || date < kMinDate || date > kMaxDate + 1e-9) return false;
  double whole = std::trunc(date);
  // fabs makes the time count forward: -1.25 is day -1 (1899-12-29) at 06:00.
  int64_t ms = std::llround(std::fabs(date - whole) * static_cast<double>(kMsPerDay));
  auto days = static_cast<int64_t>(whole);
  // A fraction of 0.999999999 rounds to 86400000 ms, which would print as hour 24.
  if (ms >= kMsPerDay) {  // rounding reached the next day
    ms -= kMsPerDay;
    days += 1;  // the time of day always counts forward
  }
  CivilFromDays(days - kDaysFrom1899To1970, &parts->year, &parts->month, &parts->day);
  parts->hour = static_cast<int>(ms / 3600000);
  parts->minute = static_cast<int>(ms / 60000 % 60);
  parts->second = static_cast<int>(ms / 1000 % 60);
  parts->millisecond = static_cast<int>(ms % 1000);
  return parts->year >= 100 && parts->year <= 9999;
}

std::u16string FormatIsoUtc(const DateParts& p) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace i3s
