/*
 * Draws text into pixel buffers with FreeType and measures the paragraph a text symbol makes. Both
 * jobs leave line breaking to LayOutText: RasterizeText paints inside the callback it passes,
 * while CalcParagraphEnvelope passes none and only reads the measured lines. Measuring converts
 * the wrap width to pixels, lays the text out there and converts the extent back through the
 * display's transformation.
 */
#include "overlays/OverlayText.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

#include "platform/com/Bstr.h"
#include "platform/gdi/TextLayout.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ScreenTransformation.h"

namespace nimbrel::overlays {

bool RasterizeText(std::u16string_view text, const std::string& family, double pixelSize, uint32_t rgb, int maxWidth,
                   int maxHeight, TextRaster* out) {
  *out = TextRaster{};
  if (text.empty() || maxWidth <= 0 || maxHeight <= 0) return false;
  nimbrel::gdi::TextLines layout;
  // Set only once the callback has a box to paint, so a layout that fails before that point ends
  // as false with an empty raster.
  bool drawn = false;
  nimbrel::gdi::LayOutText(text, family, pixelSize, maxWidth, &layout,
                           [&](FT_FaceRec_* face, const nimbrel::gdi::TextLines& lines) {
    const int w = std::min(maxWidth, lines.Widest() + 1);
    const int h = int(std::min<long long>(maxHeight, lines.Height()));
    if (w <= 0 || h <= 0) return;
    drawn = true;
    out->width = w;
    out->height = h;
    // Zero is fully transparent, and the coverage maximum taken below relies on starting from it.
    out->bgra.assign(size_t(w) * size_t(h) * 4, 0);
    const uint8_t r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
    for (size_t l = 0; l < lines.lines.size(); ++l) {
      int pen = 0;
      const long long baseline = (long long)l * lines.lineHeight + lines.ascender;
      if (baseline - lines.ascender >= h) break;
      for (size_t i = lines.lines[l].first; i < lines.lines[l].second; ++i) {
        // A character whose glyph fails to load is skipped and leaves no gap, as the pen does not
        // move.
        if (FT_Load_Char(face, lines.chars[i], FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot glyph = face->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        // A glyph in any other pixel format paints nothing, but the pen still advances past it.
        if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
          for (unsigned row = 0; row < bitmap.rows; ++row)
            for (unsigned col = 0; col < bitmap.width; ++col) {
              const long long x = (long long)pen + glyph->bitmap_left + col;
              const long long y = baseline - glyph->bitmap_top + row;
              // A glyph may reach left of the pen or above the line, so each pixel is checked
              // against all four sides before the index is formed.
              if (x < 0 || y < 0 || x >= w || y >= h) continue;
              const unsigned coverage = bitmap.buffer[size_t(row) * size_t(std::abs(bitmap.pitch)) + col];
              uint8_t* p = &out->bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
              // Where glyphs overlap the stronger coverage wins instead of the sum, so the alpha
              // stays within 255. The colours are scaled by the same value: red 200 at coverage
              // 128 is stored as 100.
              const unsigned a = std::max<unsigned>(p[3], coverage);
              p[0] = uint8_t(b * a / 255);
              p[1] = uint8_t(g * a / 255);
              p[2] = uint8_t(r * a / 255);
              p[3] = uint8_t(a);
            }
        }
        // FreeType gives advances in 1/64 pixel; the shift keeps whole pixels, so 672 moves the
        // pen by 10.
        pen += int(glyph->advance.x >> 6);
      }
    }
  });
  if (!drawn) *out = TextRaster{};
  return drawn;
}

std::string SymbolFamily(IUnknown* symbol) {
  std::string family;
  if (auto style = nimbrel::om::QueryAs<IOverlayTextStyle>(symbol)) {
    BSTR name = nullptr;
    if (SUCCEEDED(style->get_FontFamily(&name)) && name != nullptr)
      family = nimbrel::gdi::FamilyName(std::u16string_view(name, SysStringLen(name)));
    // Reached on failure too; SysFreeString accepts null.
    SysFreeString(name);
  }
  return family;
}

WKSEnvelope CalcParagraphEnvelope(IUnknown* symbol, double width, IUnknown* display, bool, bool) {
  WKSEnvelope paragraph{0, 0, 0, 0};
  auto textSymbol = nimbrel::om::QueryAs<IOverlayTextSymbol>(symbol);
  auto asDisplay = nimbrel::om::QueryAs<IDisplay>(display);
  if (!textSymbol || !asDisplay || !std::isfinite(width)) return paragraph;
  nimbrel::om::Ref<IUnknown> transform;
  if (FAILED(asDisplay->get_Transform(transform.put()))) return paragraph;
  auto t = nimbrel::om::QueryAs<IScreenTransformation>(transform.get());
  if (!t) return paragraph;
  double dpi = 0, points = 0;
  // Written as a negated comparison so that a NaN resolution also falls back to 96.
  if (FAILED(t->get_Resolution(&dpi)) || !(dpi > 0)) dpi = 96.0;
  if (FAILED(textSymbol->get_Size(&points))) return paragraph;
  BSTR text = nullptr;
  if (FAILED(textSymbol->get_Text(&text))) text = nullptr;
  // Copied by the BSTR's stored length, which keeps embedded null characters, and before the
  // string is freed.
  const std::u16string shown(text ? text : u"", text ? SysStringLen(text) : 0);
  SysFreeString(text);
  WKSPoint wrap{std::max(width, 0.0), 0};
  POINT wrapPixels{0, 0};
  if (shown.empty() || FAILED(t->TransformCoords(&wrap, &wrapPixels, 1, kTransformSize | kTransformToDevice)))
    return paragraph;
  nimbrel::gdi::TextLines lines;
  // Points become pixels at 72 to the inch: 12 points at 96 dpi are laid out at 16 pixels.
  if (!nimbrel::gdi::LayOutText(shown, SymbolFamily(symbol), points * dpi / 72.0, wrapPixels.x, &lines))
    return paragraph;
  POINT extent{lines.Widest(), LONG(std::min<long long>(lines.Height(), 2147483647LL))};
  WKSPoint size{0, 0};
  if (FAILED(t->TransformCoords(&size, &extent, 1, kTransformSize | kTransformToMap))) return paragraph;
  // The minimum corner stays at 0, so the envelope carries a size and no position.
  paragraph.XMax = size.X;
  paragraph.YMax = size.Y;
  return paragraph;
}

}  // namespace nimbrel::overlays
