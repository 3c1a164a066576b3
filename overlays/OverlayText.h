#pragma once
// Overlay texts as pictures: a paragraph laid out with FreeType in the face
// fontconfig gives for a family, wrapped at spaces to a width.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace nimbrel::overlays
