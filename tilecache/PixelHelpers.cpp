/*
 * Sizes, widens, resamples and halves pixel images held in buffers of the caller. The functions
 * keep no state and need no order of calls. ResampleImage builds on two others: SampleIndex turns
 * a destination position into a source index and a weight, and LerpRGBA blends with that weight.
 * HalveImage works in integers alone.
 */
#include "tilecache/PixelHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

int64_t ImageByteSize(int code, int width, int height) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // The block formats store whole 4 x 4 blocks, so both sides are rounded up first: 5 x 5 in code
  // 11 counts as 8 x 8 = 64 and takes 32 bytes.
  const int64_t blocks = static_cast<int64_t>(RoundUpTo4(static_cast<unsigned>(width))) *
                         static_cast<int64_t>(RoundUpTo4(static_cast<unsigned>(height)));
  switch (code) {
    case 1: return pixels * 16;
    case 2: case 17: return pixels * 8;
    case 3: case 4: case 5: case 6: case 16: case 18: return pixels * 4;
    case 7: case 8: case 9: case 14: case 19: return pixels * 2;
    case 10: return pixels;
    case 15: return pixels * 3;
    case 11: return blocks / 2;
    case 12: case 13: return blocks;
    default: return -1;
  }
}

void LerpRGBA(double t, const uint8_t* a, const uint8_t* b, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // Both bytes are read before out is written, which lets out be a or b. A weight below 0 can
    // push v out of the byte range, where the cast would be undefined, hence the clamp.
    const double v = a[i] * (1.0 - t) + b[i] * t;
    out[i] = v <= 0.0 ? 0 : (v >= 255.0 ? 255 : static_cast<uint8_t>(v));
  }
}

void ExpandToRGBA(const uint8_t* source, int width, int height, int channels, uint8_t* destination) {
  if (!source || !destination || width <= 0 || height <= 0) return;
  if (channels < 1 || channels > 3) return;
  // The buffers must not overlap: a pixel grows to 4 bytes, so writing it in place would destroy
  // source pixels not yet read.
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = source + i * channels;
    uint8_t* d = destination + i * 4;
    switch (channels) {
      case 1: d[0] = d[1] = d[2] = s[0]; d[3] = 255; break;
      case 2: d[0] = d[1] = d[2] = s[0]; d[3] = s[1]; break;
      default: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; break;
    }
  }
}

namespace {

// The first source index and the blend weight of a sample coordinate c over
// a source extent n.
void SampleIndex(double c, int n, int& k, double& f) {
  k = static_cast<int>(c);  // toward zero
  f = c - k;                // the fraction keeps c's sign
  if (k < 0) {
    k = 0;
    f = 0.0;
  }
  // At or past the last pixel, weight 1 on the last pair selects that pixel exactly. With n = 1
  // the index stays 0 and the caller clamps the second one.
  if (k >= n - 1) {
    f = 1.0;
    k = std::max(n - 2, 0);
  }
}

}  // namespace

void ResampleImage(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
                   const uint8_t* source, uint8_t* destination) {
  if (!source || !destination || sourceWidth <= 0 || sourceHeight <= 0) return;
  const size_t stride = static_cast<size_t>(sourceWidth) * 4;
  for (int j = 0; j < destinationHeight; ++j) {
    // Halving 4 rows to 2 gives v = 0.5 and 2.5, even blends of rows 0, 1 and 2, 3. Doubling 2
    // rows to 4 starts at v = -0.25, which keeps index 0 with weight -0.25.
    const double v = (j + 0.5) / destinationHeight * sourceHeight - 0.5;
    int kv = 0;
    double fv = 0;
    SampleIndex(v, sourceHeight, kv, fv);
    const int kv1 = std::min(kv + 1, sourceHeight - 1);  // a single row blends with itself
    for (int i = 0; i < destinationWidth; ++i) {
      const double u = (i + 0.5) / destinationWidth * sourceWidth - 0.5;
      int ku = 0;
      double fu = 0;
      SampleIndex(u, sourceWidth, ku, fu);
      const int ku1 = std::min(ku + 1, sourceWidth - 1);
      const uint8_t* row0 = source + kv * stride;
      const uint8_t* row1 = source + kv1 * stride;
      uint8_t top[4], bottom[4];
      LerpRGBA(fu, row0 + ku * 4, row0 + ku1 * 4, top);
      LerpRGBA(fu, row1 + ku * 4, row1 + ku1 * 4, bottom);
      LerpRGBA(fv, top, bottom, destination + (static_cast<size_t>(j) * destinationWidth + i) * 4);
    }
  }
}

void HalveImage(int width, int height, const uint8_t* source, uint8_t* destination) {
  if (!source || !destination || width <= 0 || height <= 0) return;
  const int dw = std::max(1, width / 2);
  const int dh = std::max(1, height / 2);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      const uint8_t* p = source + static_cast<size_t>(2 * y) * stride + static_cast<size_t>(2 * x) * 4;
      uint8_t* d = destination + (static_cast<size_t>(y) * dw + x) * 4;
      // These flags keep the reads inside the source when a side is 1; for larger sides they hold
      // at each x and y.
      const bool right = 2 * x < width - 1;
      const bool below = 2 * y < height - 1;
      for (int b = 0; b < 4; ++b) {
        if (right && below)
          d[b] = static_cast<uint8_t>((p[b] + p[4 + b] + p[stride + b] + p[stride + 4 + b]) >> 2);
        else if (right)
          d[b] = static_cast<uint8_t>((p[b] + p[4 + b]) >> 1);
        else if (below)
          d[b] = static_cast<uint8_t>((p[b] + p[stride + b]) >> 1);
        else
          d[b] = p[b];
      }
    }
  }
}
