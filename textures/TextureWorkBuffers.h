#pragma once
// The work buffers a display keeps for writing texture files: the primary
// and secondary pixel buffers, the compression output buffer and the source
// buffer (a copy of a conversion's source image). They only
// grow, starting at 2 MiB, so that converting many textures does not
// allocate per texture.
#include <cstdint>

struct TextureWorkBuffers {
  enum { kPrimary = 0, kSecondary = 1, kOutput = 2, kSource = 3, kCount = 4 };
  uint8_t* data[kCount] = {};
  int64_t capacity[kCount] = {};

  TextureWorkBuffers() = default;
  ~TextureWorkBuffers();
  TextureWorkBuffers(const TextureWorkBuffers&) = delete;
  TextureWorkBuffers& operator=(const TextureWorkBuffers&) = delete;

  // Makes buffer i hold at least bytes (a first allocation takes at least
  // 2 MiB); a new or grown block is zero-filled. False when it cannot: a
  // buffer never allocated keeps capacity 0, a grown one its old block.
  bool Reserve(int i, int64_t bytes);
  void Free(int i);
};
