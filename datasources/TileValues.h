#pragma once
// The values that data sources write into the engine's tile buffers.
//
// Texture tiles: n x n pixels (n = tile size) of 4 bytes, rows bottom-up
// (the first row is the tile's lower edge), pixels from xMin to xMax within
// a row. Byte 3 (the top byte of the little-endian word) is alpha, 0 is
// transparent; cleared buffers are 0 (transparent black).
//
// Elevation tiles: n x n samples (n = tile size + 1), rows bottom-up. 32-bit
// samples are signed 16.16 fixed point clamped to +-16383 units; 16-bit
// samples (data format 6) are signed whole units clamped to +-16383. Every
// elevation buffer is filled with the byte 0x80 before a source writes, so
// an unwritten sample reads 0x80808080 (32-bit) or 0x8080 (16-bit): values
// outside the clamped ranges, which the disk cache treats as holes.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kElevationFillByte = 0x80;
inline constexpr uint32_t kElevationNoData32 = 0x80808080u;
inline constexpr uint16_t kElevationNoData16 = 0x8080u;
inline constexpr int32_t kElevation32Limit = 1073676288;  // 16383 x 65536
inline constexpr int32_t kElevation16Limit = 16383;
inline constexpr int kElevation16BitFormat = 6;  // data format of 16-bit elevation
inline constexpr uint32_t kTextureAlphaMask = 0xFF000000u;

// How a clamped height becomes a whole sample: floating-point source pixels
// round half away from zero, integer pixels (and TIN heights) truncate.
enum class ElevationRounding { kHalfAwayFromZero, kTowardZero };

// z is the source value times the source's z factor. The clamp applies to
// the scaled value (z x 65536 for 32-bit samples), then the rounding. A NaN
// height gives the no-data word, so the sample stays a hole.
int32_t EncodeElevation32(double z, ElevationRounding rounding);
int16_t EncodeElevation16(double z, ElevationRounding rounding);

// The height of a 32-bit sample (its 16.16 value), for tests and readers.
inline double DecodeElevation32(int32_t sample) { return sample / 65536.0; }

// Bytes per elevation sample of a data format: 2 for format 6, else 4.
constexpr int ElevationSampleBytes(int dataFormat) { return dataFormat == kElevation16BitFormat ? 2 : 4; }

// The byte count GetTile reports: n x n x bytes per sample (texture: 4).
// Data type 1 is elevation; every other type is sized as texture here.
size_t TileByteCount(int tileSize, int dataType, int dataFormat);

// Pre-fills before a source writes: elevation 0x80 bytes, texture zeros.
void FillElevationNoData(void* buffer, size_t bytes);
void ClearTexture(void* buffer, size_t bytes);

// Has data: at least one pixel with non-zero alpha (word >= 0x01000000).
bool TextureHasData(const uint32_t* pixels, size_t count);
// Uniform: every pixel word equals the first (true for no pixels).
bool TextureIsUniform(const uint32_t* pixels, size_t count);
// Has data: at least one sample differs from the no-data word.
bool ElevationHasData(const void* samples, size_t count, int dataFormat);

// Exchanges bytes 0 and 2 of every pixel (object-model pixels have red and
// blue in the opposite order from tile pixels); byte 3 stays alpha.
void SwapRedBlue(uint32_t* pixels, size_t count);
