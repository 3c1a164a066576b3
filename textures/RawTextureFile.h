#pragma once
// The source files of texture conversions. A raw texture file is, little-
// endian: int32 width, height, channels, kind (the texture compression
// type), byte count, then that many pixel bytes and an optional int32 key
// (0 when the file ends before it). A JPEG source (FF D8 FF E0) may carry its
// alpha plane after the image: a zlib stream of width x height bytes and, as
// the file's last 4 bytes, the stream's offset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TextureSource {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t kind = 0;
  int32_t byteCount = 0;
  uint32_t key = 0;
  const uint8_t* pixels = nullptr;  // inside the parsed bytes
};

// A raw texture file's fields; false for a cut header, sides of 0 or less,
// channels outside 1-4, a negative or too large byte count, or a pixel count
// times channels beyond 32 bits.
bool ParseRawTextureFile(const uint8_t* data, size_t size, TextureSource* out);
// A JPEG source: its size, 3 channels (4 with a valid alpha plane, 1 for a
// grey image); the pixels are the whole file. False when it is not a JPEG of
// 1 or 3 components.
bool ParseJpegTextureSource(const uint8_t* data, size_t size, TextureSource* out);
// Writes a raw texture file; false when it cannot be written whole.
bool WriteRawTextureFile(const std::string& path, const TextureSource& source);
