#pragma once
// Caller-owned buffers and an optional source texture of the node texture
// encoders (the display's IMultiLODTree slots 43, 45 and 48).
#include <cstdint>

namespace MLT {

struct TextureBuffer {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
};

struct TextureEncodeBuffers {
  TextureBuffer block;   // the node's texture block
  TextureBuffer rgbaA;   // RGBA work buffers
  TextureBuffer rgbaB;
  TextureBuffer output;  // encoded output
};

struct TextureInput {
  const uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  uint32_t byteCount = 0;
  int32_t kind = 0;
};

}  // namespace MLT
