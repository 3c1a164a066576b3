#include "platform/orbicon/Fonts.h"

#include <algorithm>

namespace {
// Advance of a character in glyph-height units: a fixed proportion, narrow
// for spaces and punctuation, until real glyph metrics come with the drawing.
double Advance(char16_t c) {
  if (c == u' ' || c == u'.' || c == u',' || c == u'i' || c == u'l' || c == u'!' || c == u'\'') return 0.3;
  if (c == u'm' || c == u'w' || c == u'M' || c == u'W') return 0.85;
  return 0.6;
}
}  // namespace

vozBitmapFont::vozBitmapFont(HDC, int* slot, const char16_t* faceName, double height, int flags)
    : faceName_(faceName ? faceName : u""), height_(height), flags_(flags) {
  if (slot) *slot = 0;
}
vozBitmapFont::~vozBitmapFont() = default;

void vozBitmapFont::GetStringRect(const char16_t* line, double rect[4]) const {
  double width = 0;
  for (const char16_t* p = line; p && *p; ++p) width += Advance(*p);
  rect[0] = 0;
  rect[1] = -0.25;  // descender
  rect[2] = width;
  rect[3] = width > 0 ? 1.0 : 0.0;
  if (width == 0) rect[1] = 0;
}
void vozBitmapFont::GetStringRect(const char16_t* line, const double offset[2], double rect[4]) const {
  GetStringRect(line, rect);
  rect[0] += offset[0];
  rect[2] += offset[0];
  rect[1] += offset[1];
  rect[3] += offset[1];
}
void vozBitmapFont::CalculateStringOffsetVect(const char16_t* line, double offset[2], bool* empty) const {
  double rect[4];
  GetStringRect(line, rect);
  offset[0] = -(rect[0] + rect[2]) / 2;
  offset[1] = -(rect[1] + rect[3]) / 2;
  if (empty) *empty = rect[2] <= rect[0];
}
bool vozBitmapFont::AddRectangleToGrid(const RECT& cell) {
  for (const RECT& r : cells_) {
    if (cell.left < r.right && r.left < cell.right && cell.top < r.bottom && r.top < cell.bottom) return false;
  }
  cells_.push_back(cell);
  return true;
}
void vozBitmapFont::PrintString(const char16_t*, double) { ++printCount_; }
void vozBitmapFont::FastPrintString(const char16_t*) { ++printCount_; }
void vozBitmapFont::FastPrintEmptyString(const char16_t*) {}

gmxfManager::gmxfManager() = default;
gmxfManager::~gmxfManager() {
  for (Slot& s : slots_) delete s.font;
}
void gmxfManager::SetFont(HDC dc, int lo, int hi, const char16_t* faceName, double size, int style, bool) {
  const std::u16string face = faceName ? faceName : u"";
  style_ = style;
  for (Slot& s : slots_) {
    if (s.face == face && s.size == size && s.lo <= lo && s.hi >= hi) {
      current_ = s.font;
      return;
    }
  }
  int slot = 0;
  Slot s{face, size, lo, hi, new vozBitmapFont(dc, &slot, face.c_str(), size, style)};
  slots_.push_back(s);
  current_ = s.font;
}
