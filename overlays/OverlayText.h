#pragma once
// Overlay texts as pictures: a paragraph laid out with FreeType in the face
// fontconfig gives for a family, wrapped at spaces to a width.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/plinthos/Geometry.h"

namespace nimbrel::overlays {

struct TextRaster {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;  // rows top-down, colours premultiplied by the glyph coverage
};

// The text at the pixel size in the colour (0x00BBGGRR), lines broken at
// spaces so that none is wider than maxWidth where a break allows, cut to
// maxWidth x maxHeight. Every character is drawn as the face's glyph for it
// (control characters included); nothing is interpreted. False, with an empty
// raster, for an empty text, a face that cannot be loaded or a zero box.
bool RasterizeText(std::u16string_view text, const std::string& family, double pixelSize, uint32_t rgb, int maxWidth,
                   int maxHeight, TextRaster* out);

// The family of a text symbol's font (ASCII; empty for fontconfig's default
// face).
std::string SymbolFamily(IUnknown* symbol);

// The paragraph a text symbol's text makes when wrapped at a width in
// display units on a display: (0, 0) to (its widest line, its height) in
// display units, measured in the symbol's face at its size and the
// resolution of the display's transformation. All 0 when the symbol has no
// text or the display no transformation that converts (the two flags: no
// vertical layout, no measuring of the text's own frame).
WKSEnvelope CalcParagraphEnvelope(IUnknown* symbol, double width, IUnknown* display, bool vertical, bool framed);

}  // namespace nimbrel::overlays
