// Simple one-to-one case mappings of UTF-16 units, without a locale and without
// ICU: the ranges that names, paths and labels of this system meet (Latin,
// Greek, Cyrillic, Armenian, fullwidth Latin). Characters whose mapping is
// not one-to-one (such as U+00DF) map to themselves.
#include "platform/plinthos/String.h"

namespace {

// Ranges where upper and lower case alternate: upper at even (or odd) units.
struct PairRange {
  char16_t first;
  char16_t last;
  bool upperIsEven;
};

constexpr PairRange kPairRanges[] = {
    {0x0100, 0x012F, true},  {0x0132, 0x0137, true},  {0x0139, 0x0148, false},
    {0x014A, 0x0177, true},  {0x0179, 0x017E, false}, {0x01CD, 0x01DC, false},
    {0x01DE, 0x01EF, true},  {0x01F8, 0x021F, true},  {0x0222, 0x0233, true},
    {0x0246, 0x024F, true},  {0x03D8, 0x03EF, true},  {0x0460, 0x0481, true},
    {0x048A, 0x04BF, true},  {0x04C1, 0x04CE, false}, {0x04D0, 0x052F, true},
    {0x1E00, 0x1E95, true},  {0x1EA0, 0x1EFF, true},
};

// Ranges mapped by a fixed offset: [upperFirst, upperLast] <-> +delta.
struct OffsetRange {
  char16_t upperFirst;
  char16_t upperLast;
  int delta;
};

constexpr OffsetRange kOffsetRanges[] = {
    {0x0041, 0x005A, 32},  {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32},
    {0x0391, 0x03A1, 32},  {0x03A3, 0x03AB, 32}, {0x0388, 0x038A, 37},
    {0x038E, 0x038F, 63},  {0x0410, 0x042F, 32}, {0x0400, 0x040F, 80},
    {0x0531, 0x0556, 48},  {0xFF21, 0xFF3A, 32},
};

// Single pairs outside the regular ranges.
struct SinglePair {
  char16_t upper;
  char16_t lower;
};

constexpr SinglePair kSinglePairs[] = {
    {0x0178, 0x00FF}, {0x0386, 0x03AC}, {0x038C, 0x03CC}, {0x04C0, 0x04CF},
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x0189, 0x0256}, {0x018A, 0x0257},
    {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0193, 0x0260},
    {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268}, {0x019C, 0x026F},
    {0x019D, 0x0272}, {0x019F, 0x0275}, {0x01A9, 0x0283}, {0x01AE, 0x0288},
    {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x0182, 0x0183},
    {0x0184, 0x0185}, {0x0187, 0x0188}, {0x018B, 0x018C}, {0x0191, 0x0192},
    {0x0198, 0x0199}, {0x01A0, 0x01A1}, {0x01A2, 0x01A3}, {0x01A4, 0x01A5},
    {0x01A7, 0x01A8}, {0x01AC, 0x01AD}, {0x01AF, 0x01B0}, {0x01B3, 0x01B4},
    {0x01B5, 0x01B6}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD},
};

}  // namespace

char16_t PlinToLower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  for (const auto& r : kOffsetRanges)
    if (c >= r.upperFirst && c <= r.upperLast) return char16_t(c + r.delta);
  for (const auto& r : kPairRanges)
    if (c >= r.first && c <= r.last) {
      const bool even = (c % 2) == 0;
      return even == r.upperIsEven ? char16_t(c + 1) : c;
    }
  for (const auto& p : kSinglePairs)
    if (c == p.upper) return p.lower;
  if (c == 0x0130) return u'i';      // capital I with dot above
  if (c == 0x1E9E) return 0x00DF;    // capital sharp s
  return c;
}

char16_t PlinToUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  for (const auto& r : kOffsetRanges)
    if (c >= r.upperFirst + r.delta && c <= r.upperLast + r.delta) return char16_t(c - r.delta);
  for (const auto& r : kPairRanges)
    if (c >= r.first && c <= r.last) {
      const bool even = (c % 2) == 0;
      return even == r.upperIsEven ? c : char16_t(c - 1);
    }
  for (const auto& p : kSinglePairs)
    if (c == p.lower) return p.upper;
  switch (c) {
    case 0x00B5: return 0x039C;  // micro sign
    case 0x0131: return u'I';    // dotless i
    case 0x017F: return u'S';    // long s
    case 0x03C2: return 0x03A3;  // final sigma
    default: return c;
  }
}
