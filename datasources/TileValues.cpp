/*
 * Encodes heights as integer samples, sizes and pre-fills tile buffers, and scans finished tiles
 * for content. The functions keep no state and share nothing but the constants of the header. The
 * has-data scans depend on the pre-fill: a buffer that was never filled would have its leftover
 * bytes counted as content.
 */
#include "datasources/TileValues.h"

#include <cmath>
#include <cstring>

namespace {

double RoundSample(double v, ElevationRounding rounding) {
  // Adding a half before the truncation turns 2.5 into 3 and -2.5 into -3; without it both lose
  // their fraction and give 2 and -2.
  if (rounding == ElevationRounding::kHalfAwayFromZero) v += v >= 0.0 ? 0.5 : -0.5;
  return std::trunc(v);
}

double Clamp(double v, double limit) { return v < -limit ? -limit : (v > limit ? limit : v); }

}  // namespace

int32_t EncodeElevation32(double z, ElevationRounding rounding) {
  // NaN must be caught first: it fails both comparisons in Clamp, and converting it to an integer
  // is undefined.
  if (std::isnan(z)) return static_cast<int32_t>(kElevationNoData32);
  // Rounding cannot leave the range: the limits are whole numbers.
  return static_cast<int32_t>(RoundSample(Clamp(z * 65536.0, kElevation32Limit), rounding));
}

int16_t EncodeElevation16(double z, ElevationRounding rounding) {
  if (std::isnan(z)) return static_cast<int16_t>(kElevationNoData16);
  return static_cast<int16_t>(RoundSample(Clamp(z, kElevation16Limit), rounding));
}

size_t TileByteCount(int tileSize, int dataType, int dataFormat) {
  if (tileSize <= 0) return 0;
  const bool elevation = dataType == 1;
  // Elevation has one more sample per side: size 256 gives 257 x 257 x 4 = 264196 bytes, texture
  // 262144.
  const size_t n = static_cast<size_t>(tileSize) + (elevation ? 1 : 0);
  return n * n * static_cast<size_t>(elevation ? ElevationSampleBytes(dataFormat) : 4);
}

void FillElevationNoData(void* buffer, size_t bytes) {
  if (buffer && bytes) std::memset(buffer, kElevationFillByte, bytes);
}

void ClearTexture(void* buffer, size_t bytes) {
  if (buffer && bytes) std::memset(buffer, 0, bytes);
}

bool TextureHasData(const uint32_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (pixels[i] & kTextureAlphaMask) return true;
  return false;
}

bool TextureIsUniform(const uint32_t* pixels, size_t count) {
  for (size_t i = 1; i < count; ++i)
    if (pixels[i] != pixels[0]) return false;
  return true;
}

bool ElevationHasData(const void* samples, size_t count, int dataFormat) {
  if (ElevationSampleBytes(dataFormat) == 2) {
    const uint16_t* s = static_cast<const uint16_t*>(samples);
    for (size_t i = 0; i < count; ++i)
      if (s[i] != kElevationNoData16) return true;
  } else {
    const uint32_t* s = static_cast<const uint32_t*>(samples);
    for (size_t i = 0; i < count; ++i)
      if (s[i] != kElevationNoData32) return true;
  }
  return false;
}

void SwapRedBlue(uint32_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    // For example, 0x11223344 becomes 0x11443322.
    pixels[i] = (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
  }
}
