/*
 * Breaks a text into lines in one greedy pass, adding up FreeType advances character by character,
 * and returns the ranges, widths and vertical metrics in a TextLines. LayOutText opens the face,
 * fills the result, hands both to the optional callback and closes the face, all under one mutex.
 */
#include "platform/gdi/TextLayout.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/gdi/FontFiles.h"

namespace nimbrel::gdi {

namespace {

std::u32string Decode(std::u16string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate
      // without its partner is passed on as it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// One FreeType library for the process; faces are made per call (the texts
// laid out here are few and small).
std::mutex freetypeMutex;
FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return library;
}

}  // namespace

std::string FamilyName(std::u16string_view name) {
  std::string family;
  for (char16_t c : name) family.push_back(c < 0x80 ? char(c) : '?');
  return family;
}

int TextLines::Widest() const { return widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end()); }

bool LayOutText(std::u16string_view text, const std::string& family, double pixelSize, int maxWidth, TextLines* out,
                const std::function<void(FT_FaceRec_*, const TextLines&)>& draw) {
  *out = TextLines{};
  if (text.empty() || !(pixelSize > 0) || pixelSize > 4096) return false;
  std::lock_guard<std::mutex> lock(freetypeMutex);
  FT_Library library = Library();
  if (library == nullptr) return false;
  FT_Face face = nullptr;
  const std::string file = MatchFontFile(family);
  if (file.empty() || FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    face = nullptr;
    if (FT_New_Face(library, FallbackFontFile(), 0, &face) != 0) return false;
  }
  FT_Set_Pixel_Sizes(face, 0, FT_UInt(std::max(1L, std::lround(pixelSize))));
  out->chars = Decode(text);
  const std::u32string& chars = out->chars;
  auto advance = [&](char32_t c) -> int {
    if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0) return 0;
    return int(face->glyph->advance.x >> 6);
  };
  // Words (runs up to a space) are added to a line while they fit.
  size_t lineStart = 0, lastBreak = std::u32string::npos;
  long long width = 0, widthAtBreak = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    const int a = advance(chars[i]);
    if (chars[i] == U' ') {
      lastBreak = i;
      widthAtBreak = width;
    }
    // The space itself is left out of both lines. With advances of 10 and maxWidth 50, "abc def"
    // overflows at "e": the first line is [0, 3) with width 30, and the next starts at 4.
    if (width + a > maxWidth && lastBreak != std::u32string::npos && lastBreak > lineStart) {
      out->lines.push_back({lineStart, lastBreak});
      out->widths.push_back(int(std::min<long long>(widthAtBreak, 2147483647LL)));
      lineStart = lastBreak + 1;
      width = 0;
      // Measures again what already moved to the new line, up to and including character i,
      // because the continue below skips the usual addition.
      for (size_t j = lineStart; j <= i; ++j) width += advance(chars[j]);
      lastBreak = std::u32string::npos;
      continue;
    }
    width += a;
  }
  // What remains is added without a width check, so there is at least one line.
  out->lines.push_back({lineStart, chars.size()});
  out->widths.push_back(int(std::min<long long>(width, 2147483647LL)));
  out->ascender = int(face->size->metrics.ascender >> 6);
  out->lineHeight = std::max(1, int(face->size->metrics.height >> 6));
  // The mutex is still held here, so the callback must not call LayOutText, and it must not keep
  // the face.
  if (draw) draw(face, *out);
  FT_Done_Face(face);
  return true;
}

}  // namespace nimbrel::gdi
