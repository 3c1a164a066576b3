#pragma once
// A node texture block, laid out as a raw texture file (int32 width,
// height, channels (bytes per pixel), kind and byte count, then the bytes).
// Kind 2, or a byte count of width x height x channels, is raw pixels;
// other kinds hold a compressed image.
#include <cstdint>

struct TextureBlock {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t kind = 0;
  int32_t byteCount = 0;
  const uint8_t* bytes = nullptr;
  bool raw = false;

  static constexpr int32_t kMaxSide = 16384;
  // False for a block of size bytes whose sides are outside 1..16384,
  // channels outside 1..4, or byte count not positive or past the block.
  // A raw block must hold all its pixels.
  static bool Read(const uint8_t* block, int64_t size, TextureBlock* out);
  int64_t PixelBytes() const { return static_cast<int64_t>(width) * height * channels; }
};
