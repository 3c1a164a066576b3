#pragma once
// Number parsing of UTF-16 text, independent of the process locale (a
// setlocale(LC_NUMERIC, ...) never changes what these read).
//
// The common grammar: optional white space, an optional sign, digits with at
// most one decimal separator, then optionally an exponent ('e' or 'E', an
// optional sign, at least one digit). Reading stops at the first character
// that does not continue the number; what follows is ignored (so "5.0 %"
// reads as 5.0).
#include <cstdint>

#include "platform/windows/WinTypes.h"

// Reads the leading number of text into value with the given decimal
// separator: '.' or ',' accepts that character only; 0 accepts either '.' or
// ',' (the first met is the separator). True when at least one digit was
// read; otherwise false and value = 0. A null text fails.
bool StringToValue(const char16_t* text, double& value, char16_t decimalSeparator = 0);
// As above, answering the value (0 when no number was read).
double StringToValue(const char16_t* text, char16_t decimalSeparator);

// wcstod for char16_t with '.' as the decimal separator: *end (when end is
// not null) points after the number, or at text when none was read.
double PlinWcstod(const char16_t* text, const char16_t** end);
// The same with the decimal separator given as for StringToValue.
double PlinWcstod(const char16_t* text, const char16_t** end, char16_t decimalSeparator);

// The C runtime's wide conversions: '.' separator; 0 when there is no number
// or the text is null. The integer forms read optional white space, a sign
// and decimal digits, and saturate at their type's limits.
double _wtof(const char16_t* text);
int _wtoi(const char16_t* text);
LONG _wtol(const char16_t* text);
int64_t _wtoi64(const char16_t* text);
