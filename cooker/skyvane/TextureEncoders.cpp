// The node texture encoders the multi-LOD tree library's writers call: DDS
// with DXT1 or DXT5 levels, KTX with ETC2.
//
// The writers call from their own threads, so the encoded result lives in
// a buffer of the calling thread: valid until that thread's next call, and
// never overwritten by another thread's call.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/skyvane/DdsEncoder.h"
#include "cooker/skyvane/TextureEncoders.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/TextureBuffers.h"
#include "platform/quenchel/Quenchel.h"

namespace {

struct ThreadBuffers {
  std::vector<uint8_t> staging;
  dds::Scratch scratch;
  std::vector<uint8_t> output;
  std::vector<float> floats;
  MLT::TextureBuffer ktx;
  ~ThreadBuffers() { std::free(ktx.data); }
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

namespace {

// The texture of an encoder call: the given one or the node's, as raw
// pixels in the thread's staging buffer; false when there is none.
bool TextureOf(SimpleSkyvane* display, int64_t id, const MLT::TextureInput* texture, ThreadBuffers* b, int* w, int* h,
               int* c, const uint8_t** pixels) {
  if (texture != nullptr && texture->data != nullptr) {
    const int32_t values[5] = {texture->width, texture->height, texture->channels, texture->kind,
                               static_cast<int32_t>(std::min<uint32_t>(texture->byteCount, INT32_MAX))};
    b->staging.resize(20);
    std::memcpy(b->staging.data(), values, 20);
    b->staging.insert(b->staging.end(), texture->data, texture->data + values[4]);
  } else {
    LONG blockSize = 0;
    const uint8_t* block = nullptr;
    if (FAILED(display->GetLODNodeTextureData(id, &blockSize, &block)) || block == nullptr) return false;
    b->staging.assign(block, block + std::max<LONG>(blockSize, 0));
  }
  return dds::RawTexturePixels(b->staging.data(), static_cast<int64_t>(b->staging.size()), w, h, c, pixels);
}

}  // namespace

bool EncodeETC2KTX(int width, int height, const float* rgba, int formatIndex, MLT::TextureBuffer* ktx,
                   uint32_t* size) {
  static const int kFormats[4] = {kEtcFormatRGB8, 10, kEtcFormatRGBA8, 0};
  *size = 0;
  if (formatIndex < 0 || formatIndex > 3) return false;
  etc_mip_image* image = nullptr;
  if (!etc_encode_mipmaps(rgba, width, height, kFormats[formatIndex], 2, cooker::CookerSettings::etc2Effort,
                          cooker::CookerSettings::etc2MaxThreads, 0, &image) ||
      image == nullptr) {
    return false;
  }
  const uint32_t bytes = etc_get_ktx_size(image);
  const bool written = bytes > 0 && Grow(ktx, bytes) && etc_write_ktx(image, ktx->data, ktx->capacity);
  etc_free_mip_image(image);
  if (written) *size = bytes;
  return written;
}

HRESULT SimpleSkyvane::CompressTextureETC2(int64_t id, LONG* size, const uint8_t** data,
                                           MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture) {
  NoOutput(size, data);
  ThreadBuffers& b = Buffers();
  int w = 0, h = 0, c = 0;
  const uint8_t* pixels = nullptr;
  // A compressed texture needs the image decoder.
  if (!TextureOf(this, id, texture, &b, &w, &h, &c, &pixels)) return E_FAIL;
  if (w > cooker::CookerSettings::maxTextureSize || h > cooker::CookerSettings::maxTextureSize) return E_FAIL;
  const int formatIndex = c == 1 || c == 3 ? 0 : c == 2 || c == 4 ? 2 : -1;
  if (formatIndex < 0) return E_FAIL;
  std::vector<float>& rgba = b.floats;
  rgba.assign(static_cast<size_t>(w) * h * 4, 0.0f);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    for (int k = 0; k < c; ++k) rgba[i * 4 + k] = pixels[i * c + k] * 0.003921569f;
    if (c < 4) rgba[i * 4 + 3] = 1.0f;
  }
  MLT::TextureBuffer& ktx = buffers != nullptr ? buffers->output : b.ktx;
  uint32_t bytes = 0;
  if (!EncodeETC2KTX(w, h, rgba.data(), formatIndex, &ktx, &bytes) || bytes == 0) return E_FAIL;
  if (size != nullptr) *size = static_cast<LONG>(bytes);
  if (data != nullptr) *data = ktx.data;
  return S_OK;
}

// Basis Universal has no encoder here: no KTX2 texture is written.
HRESULT SimpleSkyvane::CompressPBRTexturesBasis(int64_t, LONG* size, const uint8_t** data,
                                                MLT::TextureEncodeBuffers*, const MLT::TextureInput*, LONG) {
  NoOutput(size, data);
  return E_FAIL;
}
