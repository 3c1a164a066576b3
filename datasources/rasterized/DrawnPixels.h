#pragma once
// Turning a drawn 32-bit bitmap into tile pixels with transparency.
//
// The bitmaps are top-down, cols pixels a row (blue in the low byte, then
// green, red and a fourth byte). The layer was drawn over a background of
// the key colour, and the first pixel was set to the marker before drawing:
// a marker still there was not drawn on and counts as background. With a
// second drawing over opaque black (two-pass alpha) each pixel's alpha comes
// from how much darker it is there than over the first background.
//
// The output follows the drawable-area rules: rows lines of cols pixels at a
// pitch of stride pixels, the southern (last bitmap) row first, bytes blue,
// green, red, alpha or red, green, blue, alpha with rgbaOrder; background
// pixels are 0.
#include <cstdint>

namespace velmar::rasterized {

inline constexpr uint32_t kWhiteKey = 0xFFFFFFFFu;
inline constexpr uint32_t kServiceKey = 0xDDFCFDFEu;
inline constexpr uint32_t kFirstPixelMarker = 0x00FEFDFCu;
inline constexpr uint32_t kOpaqueBlack = 0xFF000000u;

inline constexpr uint8_t kFlagHasData = 1;
inline constexpr uint8_t kFlagNotUniform = 2;

// How a drawing's pixels are read.
struct DrawnPixelRules {
  uint32_t background = kWhiteKey;  // a pixel still holding it is transparent
  uint32_t marker = kFirstPixelMarker;
  // Two-pass: a pixel still holding the background is transparent without
  // its alpha being worked out (false: only the two passes decide).
  bool backgroundInTwoPass = true;
  // Single pass: a fourth byte A other than 0 is the pixel's own alpha (1:
  // transparent; else the colours are divided by A / 255, clamped to 255).
  bool ownAlpha = false;
};

// Converts first (and second, when not null, for two-pass alpha) into out
// and answers the flags byte (bit 0 has data, bit 1 not uniform). A first
// pixel still holding the marker is given the background in first.
uint8_t ConvertDrawnPixels(uint32_t* first, const uint32_t* second, int rows, int cols, const DrawnPixelRules& rules,
                           bool rgbaOrder, uint8_t* out, int stride);
// The same with the key as the background and the usual marker.
uint8_t ConvertDrawnPixels(uint32_t* first, const uint32_t* second, int rows, int cols, uint32_t key,
                           bool rgbaOrder, uint8_t* out, int stride);

}  // namespace velmar::rasterized
