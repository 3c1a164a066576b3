#pragma once
// The work buffers a display keeps for writing texture files: the primary
// and secondary pixel buffers and the compression output buffer. They only
// grow, starting at 2 MiB, so that converting many textures does not
// allocate per texture.
#include <cstdint>

struct TextureWorkBuffers {
  enum { kPrimary = 0, kSecondary = 1, kOutput = 2 };
  uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int64_t capacity[3] = {0, 0, 0};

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
