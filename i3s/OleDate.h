#pragma once
// OLE automation dates (days since 1899-12-30, the fraction the time of day,
// for negative dates counted forward from the start of the day) split into
// calendar parts, and their ISO 8601 text. No locale and no time zone enter:
// a date is taken as UTC.
#include <cstdint>
#include <string>

namespace i3s {

struct DateParts {
  int year, month, day, hour, minute, second, millisecond;
};

// false for NaN, infinities and dates outside 100-01-01 .. 9999-12-31 (the
// range of VarUdateFromDate). Rounds to the nearest millisecond.
bool OleDateToParts(double date, DateParts* parts);
// "YYYY-MM-DDTHH:MM:SS.mmmZ"
std::u16string FormatIsoUtc(const DateParts& parts);

}  // namespace i3s
