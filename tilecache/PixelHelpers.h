#pragma once
// Small image routines used before DXT compression and for building mip
// levels on the CPU. Images are rows of pixels from the first row in memory,
// without row padding; RGBA pixels are 4 bytes R, G, B, A. Nothing here
// allocates: callers pass buffers of the right size.
#include <cstdint>

// The smallest multiple of 4 not below value (the DXT block grid).
constexpr unsigned RoundUpTo4(unsigned value) { return (value + 3u) & ~3u; }

// Byte size of a width x height image of a pixel format code 1..19:
//   1: 16 bytes per pixel; 2, 17: 8; 3, 4, 5, 6, 16, 18: 4; 7, 8, 9, 14, 19: 2;
//   10: 1; 15: 3; 11 (DXT1): RoundUpTo4(w) x RoundUpTo4(h) / 2;
//   12, 13 (DXT3, DXT5): RoundUpTo4(w) x RoundUpTo4(h).
// -1 for any other code. Computed in 64 bits.
int64_t ImageByteSize(int code, int width, int height);

// out = a x (1 - t) + b x t per byte, in double precision; 0 when that is 0
// or less, 255 when it is 255 or more, else truncated. out may be a or b.
void LerpRGBA(double t, const uint8_t* a, const uint8_t* b, uint8_t* out);

// 1 channel g gives (g, g, g, 255); 2 channels (g, a) give (g, g, g, a);
// 3 channels (r, g, b) give (r, g, b, 255). Any other count, or a null
// source or destination, does nothing.
void ExpandToRGBA(const uint8_t* source, int width, int height, int channels, uint8_t* destination);

// Bilinear resampling of an RGBA image with pixel centres aligned. Edge
// pixels on the lower sides extrapolate a little (the blend clamps them).
void ResampleImage(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
                   const uint8_t* source, uint8_t* destination);

// 2 x 2 box reduction to the next mip level: the destination is
// max(1, width / 2) x max(1, height / 2); an odd last row or column of the
// source is dropped, a side of 1 averages pairs along the other side.
void HalveImage(int width, int height, const uint8_t* source, uint8_t* destination);
