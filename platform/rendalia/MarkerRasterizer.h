#pragma once
// MarkerRasterizer: a stored marker symbol drawn into an RGBA PNG image.
// The image is square, the symbol's size (points) at the given resolution,
// transparent where the symbol does not cover it. A simple marker is drawn
// as the shape of its style (circle, square, cross, x, diamond) in its
// colour and transparency, a character marker as its glyph (FreeType, an em
// of the marker's size, the ink centred), a picture marker as its picture
// fitted into the square; a layered marker draws its marker layers first to
// last, each centred. Other symbols are refused.
#include "platform/com/ComTypes.h"

class MarkerRasterizer {
 public:
  // The largest side drawn, in pixels.
  static constexpr int kMaxSide = 8192;

  // Writes the PNG at path (UTF-16, '/' or '\' separators). S_OK;
  // E_INVALIDARG for a null symbol or path, a resolution of 0 or less, or a
  // size that is not positive and finite or gives more than kMaxSide pixels;
  // E_NOINTERFACE for a symbol that is no marker; E_FAIL when the file cannot
  // be written or a glyph cannot be rendered (a partial file is removed).
  static HRESULT RasterizeSymbolAsURL(IUnknown* symbol, const char16_t* path, int dpi);
};
