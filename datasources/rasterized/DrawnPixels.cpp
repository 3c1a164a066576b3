/*
 * Turns drawn bitmaps into output pixels with alpha, flipping the row order on the way. Each pixel
 * takes the first case that fits: its own alpha byte, the untouched background, the opaque single
 * pass, or an alpha worked out from the two drawings. The loop also gathers the two facts returned
 * as flags.
 */
#include "datasources/rasterized/DrawnPixels.h"

#include <algorithm>
#include <cstddef>

namespace velmar::rasterized {

namespace {

int Blue(uint32_t p) { return static_cast<int>(p & 0xFF); }
int Green(uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
int Red(uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }

void Put(uint8_t* px, bool rgbaOrder, int red, int green, int blue, int alpha) {
  px[0] = static_cast<uint8_t>(rgbaOrder ? red : blue);
  px[1] = static_cast<uint8_t>(green);
  px[2] = static_cast<uint8_t>(rgbaOrder ? blue : red);
  px[3] = static_cast<uint8_t>(alpha);
}

// Recovers a colour from its blend with white. For alpha 128, k is about 1.992 and m about -253,
// so a drawn 200 becomes 145; the clamp absorbs results outside a byte.
int Unblend(int c, double k, double m) {
  return std::clamp(static_cast<int>(static_cast<double>(c) * k + m), 0, 255);
}

}  // namespace

uint8_t ConvertDrawnPixels(uint32_t* first, const uint32_t* second, int rows, int cols, uint32_t key,
                           bool rgbaOrder, uint8_t* out, int stride) {
  DrawnPixelRules rules;
  rules.background = key;
  return ConvertDrawnPixels(first, second, rows, cols, rules, rgbaOrder, out, stride);
}

uint8_t ConvertDrawnPixels(uint32_t* first, const uint32_t* second, int rows, int cols, const DrawnPixelRules& rules,
                           bool rgbaOrder, uint8_t* out, int stride) {
  if (first == nullptr || out == nullptr || rows <= 0 || cols <= 0) return 0;
  const uint32_t key = rules.background;
  // This must precede the copy of the first pixel below, or a leftover marker would make an empty
  // bitmap look non-uniform.
  if (first[0] == rules.marker) first[0] = key;
  const uint32_t firstPixel = first[0];
  bool uniform = true;
  bool hasData = false;
  for (int line = 0; line < rows; ++line) {
    const size_t row = static_cast<size_t>(rows - 1 - line) * static_cast<size_t>(cols);
    uint8_t* dst = out + static_cast<size_t>(line) * static_cast<size_t>(stride) * 4;
    for (int x = 0; x < cols; ++x, dst += 4) {
      const uint32_t p = first[row + static_cast<size_t>(x)];
      // Compares the raw pixels of the first drawing, not the converted output.
      if (p != firstPixel) uniform = false;
      // A fourth byte of 0 falls through to the background test and the opaque case. For A = 128,
      // a stored 64 becomes 127.
      if (second == nullptr && rules.ownAlpha && (p >> 24) != 0) {
        const int A = static_cast<int>(p >> 24);
        if (A == 1) {
          Put(dst, rgbaOrder, 0, 0, 0, 0);
          continue;
        }
        // A colour above its alpha is clamped to white, never wrapped.
        auto own = [A](int c) { return std::min(static_cast<int>(c * 255.0 / A), 255); };
        Put(dst, rgbaOrder, own(Red(p)), own(Green(p)), own(Blue(p)), A);
        hasData = true;
        continue;
      }
      if (p == key && (second == nullptr || rules.backgroundInTwoPass)) {
        Put(dst, rgbaOrder, 0, 0, 0, 0);
        continue;
      }
      if (second == nullptr) {
        Put(dst, rgbaOrder, Red(p), Green(p), Blue(p), 255);
        hasData = true;
        continue;
      }
      const uint32_t q = second[row + static_cast<size_t>(x)];
      // The channel that differs most decides. A pixel of 255 over white and 155 over black gives
      // d = 100 and alpha 155.
      const int d = std::max({Red(p) - Red(q), Green(p) - Green(q), Blue(p) - Blue(q)});
      // A pixel brighter over black than over white (d < 0) cannot be
      // partly transparent: it is opaque, never an alpha wrapped past 255.
      const int a = std::min(255 - d, 255);
      // A difference of 255 means nothing was drawn; leaving here also avoids dividing by zero.
      if (a <= 0) {
        Put(dst, rgbaOrder, 0, 0, 0, 0);
        continue;
      }
      const double k = 255.0 / a;
      const double m = (1.0 - k) * 255.0;
      Put(dst, rgbaOrder, Unblend(Red(p), k, m), Unblend(Green(p), k, m), Unblend(Blue(p), k, m), a);
      hasData = true;
    }
  }
  return static_cast<uint8_t>((hasData ? kFlagHasData : 0) | (uniform ? 0 : kFlagNotUniform));
}

}  // namespace velmar::rasterized
