// The node texture encoders the multi-LOD tree library's writers call: DDS
// with DXT1 or DXT5 levels.
//
// The writers call from their own threads, so the encoded result lives in
// a buffer of the calling thread: valid until that thread's next call, and
// never overwritten by another thread's call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cooker/skyvane/DdsEncoder.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/TextureBuffers.h"

namespace {

struct ThreadBuffers {
  std::vector<uint8_t> staging;
  dds::Scratch scratch;
  std::vector<uint8_t> output;
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// Grows a caller's buffer to 1.2 x required (a first block at least
// 0x20000 bytes); false when none can be had.
bool Grow(MLT::TextureBuffer* buffer, uint64_t required) {
  if (buffer->data != nullptr && buffer->capacity >= required) return true;
  uint64_t size = required + required / 5;
  if (buffer->data == nullptr) size = std::max<uint64_t>(size, 0x20000);
  if (size > UINT32_MAX) return false;
  void* grown = std::realloc(buffer->data, size);
  if (grown == nullptr) return false;
  buffer->data = static_cast<uint8_t*>(grown);
  buffer->capacity = static_cast<uint32_t>(size);
  return true;
}

void NoOutput(LONG* size, const uint8_t** data) {
  if (size != nullptr) *size = 0;
  if (data != nullptr) *data = nullptr;
}

}  // namespace

HRESULT SimpleSkyvane::CompressTextureDXT(int64_t id, LONG* size, const uint8_t** data) {
  NoOutput(size, data);
  LONG textureSize = 0;
  GetLODNodeSizes(id, nullptr, &textureSize, nullptr, nullptr, nullptr);
  if (textureSize <= 0) return S_OK;
  ThreadBuffers& b = Buffers();
  LONG blockSize = 0;
  const uint8_t* block = nullptr;
  if (FAILED(GetLODNodeTextureData(id, &blockSize, &block)) || block == nullptr) return S_OK;
  b.staging.assign(block, block + std::max<LONG>(blockSize, 0));
  int w = 0, h = 0, c = 0;
  const uint8_t* pixels = nullptr;
  // A compressed texture needs the image decoder: no output then.
  if (!dds::RawTexturePixels(b.staging.data(), static_cast<int64_t>(b.staging.size()), &w, &h, &c, &pixels)) {
    return S_OK;
  }
  if (!dds::EncodeWithMipmaps(pixels, w, h, c, &b.scratch, &b.output)) return S_OK;
  if (size != nullptr) *size = static_cast<LONG>(b.output.size());
  if (data != nullptr) *data = b.output.data();
  return S_OK;
}

HRESULT SimpleSkyvane::CompressTextureToDDS(int64_t id, LONG* size, const uint8_t** data,
                                            MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture) {
  NoOutput(size, data);
  LONG textureSize = 0;
  GetLODNodeSizes(id, nullptr, &textureSize, nullptr, nullptr, nullptr);
  if (textureSize <= 0) return S_OK;
  ThreadBuffers& b = Buffers();
  int w = 0, h = 0, c = 0;
  const uint8_t* pixels = nullptr;
  if (texture != nullptr && texture->data != nullptr) {
    // The given texture as a block of its own.
    uint8_t header[20];
    const int32_t values[5] = {texture->width, texture->height, texture->channels, texture->kind,
                               static_cast<int32_t>(std::min<uint32_t>(texture->byteCount, INT32_MAX))};
    std::memcpy(header, values, 20);
    b.staging.assign(header, header + 20);
    b.staging.insert(b.staging.end(), texture->data, texture->data + values[4]);
  } else {
    LONG blockSize = 0;
    const uint8_t* block = nullptr;
    if (FAILED(GetLODNodeTextureData(id, &blockSize, &block)) || block == nullptr) return S_OK;
    b.staging.assign(block, block + std::max<LONG>(blockSize, 0));
  }
  if (!dds::RawTexturePixels(b.staging.data(), static_cast<int64_t>(b.staging.size()), &w, &h, &c, &pixels)) {
    return S_OK;
  }
  if (!dds::EncodeWithMipmaps(pixels, w, h, c, &b.scratch, &b.output)) return S_OK;
  if (buffers == nullptr) {
    if (size != nullptr) *size = static_cast<LONG>(b.output.size());
    if (data != nullptr) *data = b.output.data();
    return S_OK;
  }
  if (!Grow(&buffers->output, b.output.size())) return S_OK;
  std::memcpy(buffers->output.data, b.output.data(), b.output.size());
  if (size != nullptr) *size = static_cast<LONG>(b.output.size());
  if (data != nullptr) *data = buffers->output.data;
  return S_OK;
}
