/*
 * Growing swaps in a fresh zeroed block, so old contents are not carried over and pointers taken
 * from data[i] earlier no longer hold.
 */
#include "textures/TextureWorkBuffers.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int64_t kFirstAllocation = 2 * 1024 * 1024;
}

TextureWorkBuffers::~TextureWorkBuffers() {
  for (int i = 0; i < kCount; ++i) Free(i);
}

bool TextureWorkBuffers::Reserve(int i, int64_t bytes) {
  if (i < 0 || i >= kCount || bytes < 0) return false;
  if (bytes <= capacity[i]) return true;
  // A first request for 100 bytes takes 2097152; once a block exists, a request for 3000000 takes
  // exactly 3000000.
  const int64_t size = data[i] ? bytes : (bytes > kFirstAllocation ? bytes : kFirstAllocation);
  if (static_cast<uint64_t>(size) > SIZE_MAX / 2) return false;
  void* block = std::malloc(static_cast<size_t>(size));
  if (!block) return false;
  std::memset(block, 0, static_cast<size_t>(size));
  std::free(data[i]);
  data[i] = static_cast<uint8_t*>(block);
  capacity[i] = size;
  return true;
}

void TextureWorkBuffers::Free(int i) {
  if (i < 0 || i >= kCount) return;
  std::free(data[i]);
  data[i] = nullptr;
  capacity[i] = 0;
}
