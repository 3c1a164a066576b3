#include "overlays/OverlayText.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/gdi/FontFiles.h"

namespace nimbrel::overlays {

namespace {

std::u32string Decode(std::u16string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// One FreeType library for the process; faces are made per call (overlay
// texts are few and small).
std::mutex freetypeMutex;
FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    return FT_Init_FreeType(&l) == 0 ? l : nullptr;
  }();
  return library;
}

}  // namespace

bool RasterizeText(std::u16string_view text, const std::string& family, double pixelSize, uint32_t rgb, int maxWidth,
                   int maxHeight, TextRaster* out) {
  *out = TextRaster{};
  if (text.empty() || maxWidth <= 0 || maxHeight <= 0 || !(pixelSize > 0) || pixelSize > 4096) return false;
  std::lock_guard<std::mutex> lock(freetypeMutex);
  FT_Library library = Library();
  if (library == nullptr) return false;
  FT_Face face = nullptr;
  std::string file = nimbrel::gdi::MatchFontFile(family);
  if (file.empty() || FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    face = nullptr;
    if (FT_New_Face(library, nimbrel::gdi::FallbackFontFile(), 0, &face) != 0) return false;
  }
  FT_Set_Pixel_Sizes(face, 0, FT_UInt(std::lround(pixelSize)));
  const std::u32string chars = Decode(text);
  auto advance = [&](char32_t c) -> int {
    if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0) return 0;
    return int(face->glyph->advance.x >> 6);
  };
  // Lines: words (runs up to a space) are added while they fit.
  std::vector<std::pair<size_t, size_t>> lines;  // [from, to) in chars
  std::vector<int> widths;
  size_t lineStart = 0, lastBreak = std::u32string::npos;
  int width = 0, widthAtBreak = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    const int a = advance(chars[i]);
    if (chars[i] == U' ') {
      lastBreak = i;
      widthAtBreak = width;
    }
    if (width + a > maxWidth && lastBreak != std::u32string::npos && lastBreak > lineStart) {
      lines.push_back({lineStart, lastBreak});
      widths.push_back(widthAtBreak);
      lineStart = lastBreak + 1;
      width = 0;
      for (size_t j = lineStart; j <= i; ++j) width += advance(chars[j]);
      lastBreak = std::u32string::npos;
      continue;
    }
    width += a;
  }
  lines.push_back({lineStart, chars.size()});
  widths.push_back(width);
  const int ascender = int(face->size->metrics.ascender >> 6);
  const int lineHeight = std::max(1, int(face->size->metrics.height >> 6));
  const int w = std::min(maxWidth, *std::max_element(widths.begin(), widths.end()) + 1);
  const int h = std::min<long long>(maxHeight, (long long)lineHeight * (long long)lines.size());
  if (w <= 0 || h <= 0) {
    FT_Done_Face(face);
    return false;
  }
  out->width = w;
  out->height = h;
  out->bgra.assign(size_t(w) * size_t(h) * 4, 0);
  const uint8_t r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
  for (size_t l = 0; l < lines.size(); ++l) {
    int pen = 0;
    const int baseline = int(l) * lineHeight + ascender;
    for (size_t i = lines[l].first; i < lines[l].second; ++i) {
      if (FT_Load_Char(face, chars[i], FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot glyph = face->glyph;
      const FT_Bitmap& bitmap = glyph->bitmap;
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        for (unsigned row = 0; row < bitmap.rows; ++row)
          for (unsigned col = 0; col < bitmap.width; ++col) {
            const int x = pen + glyph->bitmap_left + int(col);
            const int y = baseline - glyph->bitmap_top + int(row);
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            const unsigned coverage = bitmap.buffer[size_t(row) * size_t(std::abs(bitmap.pitch)) + col];
            uint8_t* p = &out->bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
            const unsigned a = std::max<unsigned>(p[3], coverage);
            p[0] = uint8_t(b * a / 255);
            p[1] = uint8_t(g * a / 255);
            p[2] = uint8_t(r * a / 255);
            p[3] = uint8_t(a);
          }
      }
      pen += int(glyph->advance.x >> 6);
    }
  }
  FT_Done_Face(face);
  return true;
}

}  // namespace nimbrel::overlays
