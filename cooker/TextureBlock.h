#pragma once
// A node texture block: int32 width, height, channels (bytes per pixel),
// kind and byte count, then the bytes. Kind 2, or a byte count of width x
// height x channels, is raw pixels; other kinds hold a compressed image.
#include <cstdint>
#include <cstring>

struct TextureBlock {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t kind = 0;
  int32_t byteCount = 0;
  const uint8_t* bytes = nullptr;
  bool raw = false;

  static constexpr int32_t kMaxSide = 16384;
  static int32_t ReadI32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // False for a block of size bytes whose sides are outside 1..16384,
  // channels outside 1..4, or byte count not positive or past the block.
  // A raw block must hold all its pixels.
  static bool Read(const uint8_t* block, int64_t size, TextureBlock* out) {
    if (block == nullptr || size < 20) return false;
    TextureBlock t;
    t.width = ReadI32(block);
    t.height = ReadI32(block + 4);
    t.channels = ReadI32(block + 8);
    t.kind = ReadI32(block + 12);
    t.byteCount = ReadI32(block + 16);
    t.bytes = block + 20;
    if (t.width < 1 || t.height < 1 || t.width > kMaxSide || t.height > kMaxSide || t.channels < 1 ||
        t.channels > 4 || t.byteCount <= 0 || t.byteCount > size - 20) {
      return false;
    }
    const int64_t need = t.PixelBytes();
    t.raw = t.kind == 2 || t.byteCount == need;
    if (t.raw && t.byteCount < need) return false;
    *out = t;
    return true;
  }
  int64_t PixelBytes() const { return static_cast<int64_t>(width) * height * channels; }
};
