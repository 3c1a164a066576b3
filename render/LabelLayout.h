#pragma once
// The layout rules of symbol labels, without OpenGL: lines of a label text,
// the placement around the symbol, and the where clause of a label class.
#include <cstdint>
#include <string>
#include <string_view>

namespace labels {

constexpr int kMaxLines = 16;

struct Lines {
  std::u16string line[kMaxLines];
  int count = 0;
  // The high bytes (character >> 8) the font must cover: 65000 and -1 when
  // the text has no character besides control characters and blanks.
  int lowByte = 65000;
  int highByte = -1;
};
// Characters below 0x20 split the text into lines, a run of them one break;
// after the sixteenth line further breaks no longer split (the rest stays on
// the last line, without its control characters).
void SplitLines(std::u16string_view text, Lines* out);

struct Placement {
  int position = 0;         // 0 above left ... 8 below right
  double h = 0, w = 0;      // offsets in symbol units
  int code = 0;             // alignment code, bits 4 to 7 of the style
  double rowFactor = 0;     // -0.1 for the upper row, 1/3 for the others
  double angle = 0;         // degrees, kept upright; NaN for none
  int row = 0;              // 0 upper, 1 middle, 2 lower
};
// The position with the smallest non-zero priority (ties to the earlier one;
// the first counts as 99 when 0), or the placement of a fixed angle.
Placement ChoosePlacement(const uint8_t priorities[9], double angle);
// The vertical offset of line i of n for the placement.
double LineOffset(const Placement& p, int i, int n);

// The clause that tests one feature of a class: "(%s) AND (%s = %d)" with
// the expression's brackets outside quotes made blanks. False when the
// expression would not stay inside its parentheses (depth below 0, not
// ending at 0, or an unclosed quote): such an expression matches nothing.
bool WhereClauseFor(std::u16string_view expression, std::u16string_view oidField, int64_t oid, std::u16string* clause);

}  // namespace labels
