/*
 * Pure layout arithmetic for symbol labels, holding no state between calls. SplitLines breaks the
 * text and gives the line count that LineOffset takes as n; ChoosePlacement yields the Placement
 * that LineOffset reads. WhereClauseFor stands apart and only builds text.
 */
#include "render/LabelLayout.h"

#include <cmath>
#include <string>

namespace labels {

void SplitLines(std::u16string_view text, Lines* out) {
  *out = Lines{};
  bool inBreak = false;
  for (char16_t c : text) {
    if (c < 0x20) {
      // A break before the first character is dropped and a trailing one adds no line, so
      // "\nA\r\nB" gives two lines.
      inBreak = out->count > 0;
      continue;
    }
    if (out->count == 0) {
      out->count = 1;
    } else if (inBreak && out->count < kMaxLines) {
      ++out->count;
    }
    inBreak = false;
    out->line[out->count - 1].push_back(c);
    if (c != u' ') {
      const int high = int(c) >> 8;
      if (high < out->lowByte) out->lowByte = high;
      if (high > out->highByte) out->highByte = high;
    }
  }
}

Placement ChoosePlacement(const uint8_t priorities[9], double angle) {
  static constexpr double kH[9] = {-0.5, 0, 0.5, -0.5, 0, 0.5, -0.5, 0, 0.5};
  static constexpr double kW[9] = {1.0, 1.0, 1.0, 0.5, 0.5, 0.5, 0, 0, 0};
  static constexpr int kCode[9] = {0x60, 0x70, 0x50, 0xE0, 0xF0, 0xD0, 0xA0, 0xB0, 0x90};
  Placement p;
  int best = 0, bestPriority = 1000;
  for (int i = 0; i < 9; ++i) {
    int priority = priorities[i];
    // With all nine priorities 0, this 99 still selects position 0.
    if (i == 0 && priority == 0) priority = 99;
    if (priority != 0 && priority < bestPriority) {
      bestPriority = priority;
      best = i;
    }
  }
  p.position = best;
  p.row = best / 3;
  p.h = kH[best];
  p.w = kW[best];
  p.code = kCode[best];
  p.rowFactor = p.row == 0 ? -0.1 : 1.0 / 3.0;
  p.angle = angle;
  if (!std::isnan(angle)) {
    const double a = angle * M_PI / 180.0;
    p.h = std::cos(a) * 0.707107;
    p.w = std::sin(a) * 0.707107 + 0.5;
    p.code = p.h < 0 ? 0xE0 : 0xD0;
    // Turning by 180 degrees keeps text on the left side upright: 120 becomes -60.
    if (p.h < 0) p.angle = angle - 180.0;
    p.rowFactor = 1.0 / 3.0;
  }
  return p;
}

double LineOffset(const Placement& p, int i, int n) {
  // For three lines the middle row gives 1, 0, -1, the upper 2, 1, 0 and the lower 0, -1, -2.
  if (!std::isnan(p.angle) || p.row == 1) return (n - 1) * 0.5 - i;
  return p.row == 0 ? double(n - i - 1) : double(-i);
}

bool WhereClauseFor(std::u16string_view expression, std::u16string_view oidField, int64_t oid, std::u16string* clause) {
  std::u16string copy(expression);
  int depth = 0;
  char16_t quote = 0;
  for (char16_t& c : copy) {
    if (quote) {
      // A doubled quote closes and reopens the literal, so the state stays right.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u'[' || c == u']') {
      c = u' ';
    } else if (c == u'(') {
      ++depth;
    } else if (c == u')' && --depth < 0) {
      return false;
    }
  }
  if (depth != 0 || quote != 0) return false;
  const std::string id = std::to_string(oid);
  *clause = u"(" + copy + u") AND (" + std::u16string(oidField) + u" = " + std::u16string(id.begin(), id.end()) + u")";
  return true;
}

}  // namespace labels
