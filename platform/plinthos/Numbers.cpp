/*
 * Parses decimal and integer numbers from UTF-16 text without depending on the process locale.
 * Decimals are first copied by ScanNumber into plain ASCII with '.' as separator and then
 * converted by strtod_l in the "C" locale; integers are accumulated directly and clamp at the
 * limits of their type. Both skip leading spaces and ignore whatever follows the number.
 */
#include "platform/plinthos/Numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <limits>
#include <string>

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Created once and never freed, since every later conversion reuses it.
locale_t ClassicLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Copies the number at text into ASCII with '.' as separator; returns the
// number of digits of the mantissa and sets *end after the number.
int ScanNumber(const char16_t* text, char16_t separator, std::string& ascii, const char16_t** end) {
  const char16_t* p = text;
  while (IsSpace(*p)) ++p;
  if (*p == u'+' || *p == u'-') ascii.push_back(static_cast<char>(*p++));
  int digits = 0;
  // One separator is accepted at most. With separator 0 it may be '.' or ',', so "1,5.2" reads as
  // 1.5 and stops at the second mark.
  bool haveSeparator = false;
  for (;; ++p) {
    if (IsDigit(*p)) {
      ascii.push_back(static_cast<char>(*p));
      ++digits;
    } else if (!haveSeparator && (separator ? *p == separator : (*p == u'.' || *p == u','))) {
      haveSeparator = true;
      ascii.push_back('.');
    } else {
      break;
    }
  }
  if (digits == 0) {
    *end = text;
    return 0;
  }
  if (*p == u'e' || *p == u'E') {
    // The exponent counts only if a digit follows; for "2e+" the number is 2 and the end stays at
    // 'e'.
    const char16_t* q = p + 1;
    std::string exponent = "e";
    if (*q == u'+' || *q == u'-') exponent.push_back(static_cast<char>(*q++));
    if (IsDigit(*q)) {
      while (IsDigit(*q)) exponent.push_back(static_cast<char>(*q++));
      ascii += exponent;
      p = q;
    }
  }
  *end = p;
  return digits;
}

template <class T>
T ParseInteger(const char16_t* text) {
  if (!text) return 0;
  const char16_t* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  // Accumulate negatively so that the minimum is reachable.
  T value = 0;
  const T min = std::numeric_limits<T>::min();
  for (; IsDigit(*p); ++p) {
    const T digit = static_cast<T>(*p - u'0');
    // Tests before multiplying, as signed overflow is undefined. For 32 bits and value -214748364,
    // digit 8 passes and gives exactly the minimum, while digit 9 has the limit -214748363 and
    // clamps.
    if (value < (min + digit) / 10) {
      return negative ? min : std::numeric_limits<T>::max();
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so an unsigned "2147483648" becomes 2147483647 in 32
  // bits.
  return value == min ? std::numeric_limits<T>::max() : static_cast<T>(-value);
}

}  // namespace

double PlinWcstod(const char16_t* text, const char16_t** end, char16_t decimalSeparator) {
  if (!text) {
    if (end) *end = text;
    return 0.0;
  }
  std::string ascii;
  const char16_t* stop = text;
  const int digits = ScanNumber(text, decimalSeparator, ascii, &stop);
  if (end) *end = stop;
  if (digits == 0) return 0.0;
  return strtod_l(ascii.c_str(), nullptr, ClassicLocale());
}

double PlinWcstod(const char16_t* text, const char16_t** end) { return PlinWcstod(text, end, u'.'); }

bool StringToValue(const char16_t* text, double& value, char16_t decimalSeparator) {
  value = 0.0;
  if (!text) return false;
  const char16_t* end = text;
  const double v = PlinWcstod(text, &end, decimalSeparator);
  // An unmoved end means no digits were found, which tells "abc" from a real "0"; value then stays
  // 0.
  if (end == text) return false;
  value = v;
  return true;
}

double StringToValue(const char16_t* text, char16_t decimalSeparator) {
  double value = 0.0;
  StringToValue(text, value, decimalSeparator);
  return value;
}

double _wtof(const char16_t* text) { return PlinWcstod(text, nullptr, u'.'); }
int _wtoi(const char16_t* text) { return ParseInteger<int32_t>(text); }
LONG _wtol(const char16_t* text) { return ParseInteger<int32_t>(text); }
int64_t _wtoi64(const char16_t* text) { return ParseInteger<int64_t>(text); }
