// The node texture encoders the multi-LOD tree library's writers call: DDS
// with DXT1 or DXT5 levels, KTX with ETC2; Basis (KTX2) is not available.
//
// The writers call from their own threads, so the encoded result lives in
// a buffer of the calling thread: valid until that thread's next call, and
// never overwritten by another thread's call. Each thread keeps its own
// texture decoder for compressed (JPEG, PNG) textures.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cooker/CookerSettings.h"
#include "cooker/SectionLock.h"
#include "cooker/TextureBlock.h"
#include "cooker/skyvane/DdsEncoder.h"
#include "cooker/skyvane/TextureEncoders.h"
#include "display/SimpleSkyvane.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/arborell/TextureBuffers.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/ImageCodec.h"
#include "platform/quenchel/Quenchel.h"
#include "platform/tessaron/utl_image.h"

namespace {

struct ThreadBuffers {
  std::vector<uint8_t> staging;
  std::vector<uint8_t> pixels;
  dds::Scratch scratch;
  std::vector<uint8_t> output;
  std::vector<float> floats;
  MLT::TextureBuffer ktx;
  // The texture decoder of this thread's calls (made on first need).
  IImageCodec* decoder = nullptr;
  ~ThreadBuffers() {
    std::free(ktx.data);
    if (decoder != nullptr) decoder->Release();
  }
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

constexpr int kMaxSide = TextureBlock::kMaxSide;
constexpr int kJpeg = 3;
using Texture = TextureBlock;

// The texture of an encoder call, the given one or the node's, copied into
// the thread's staging buffer; false when there is none or its values
// disagree with each other or with its size.
bool TextureOf(SimpleSkyvane* display, int64_t id, const MLT::TextureInput* input, ThreadBuffers* b, Texture* t) {
  if (input != nullptr && input->data != nullptr) {
    const int32_t values[5] = {input->width, input->height, input->channels, input->kind,
                               static_cast<int32_t>(std::min<uint32_t>(input->byteCount, INT32_MAX))};
    b->staging.resize(20);
    std::memcpy(b->staging.data(), values, 20);
    b->staging.insert(b->staging.end(), input->data, input->data + values[4]);
  } else {
    LONG blockSize = 0;
    const uint8_t* block = nullptr;
    if (FAILED(display->GetLODNodeTextureData(id, &blockSize, &block)) || block == nullptr) return false;
    b->staging.assign(block, block + std::max<LONG>(blockSize, 0));
  }
  return TextureBlock::Read(b->staging.data(), static_cast<int64_t>(b->staging.size()), t);
}

// The texture's pixels: raw ones in place, compressed ones decoded by the
// thread's texture decoder. False for channels outside 1..4, too few raw
// bytes or a decoding failure.
bool PixelsOf(const Texture& t, ThreadBuffers* b, const uint8_t** pixels) {
  if (t.channels < 1 || t.channels > 4) return false;
  const int64_t need = t.PixelBytes();
  if (t.raw) {
    *pixels = t.bytes;
    return true;
  }
  if (b->decoder == nullptr &&
      FAILED(PlinCreateInstance(CLSID_ImageCodec, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IImageCodec),
                                reinterpret_cast<void**>(&b->decoder)))) {
    b->decoder = nullptr;
    return false;
  }
  b->pixels.resize(static_cast<size_t>(need));
  if (FAILED(b->decoder->Decode(kJpeg, t.width, t.height, t.channels, t.byteCount, t.bytes, b->pixels.data()))) {
    return false;
  }
  *pixels = b->pixels.data();
  return true;
}

// The result of an encoder into the caller's output buffer (or, without
// buffers, the thread's own).
void Deliver(const std::vector<uint8_t>& result, MLT::TextureEncodeBuffers* buffers, LONG* size,
             const uint8_t** data) {
  if (buffers == nullptr) {
    if (size != nullptr) *size = static_cast<LONG>(result.size());
    if (data != nullptr) *data = result.data();
    return;
  }
  if (!Grow(&buffers->output, result.size())) return;
  std::memcpy(buffers->output.data, result.data(), result.size());
  if (size != nullptr) *size = static_cast<LONG>(result.size());
  if (data != nullptr) *data = buffers->output.data;
}

// The scene layer library's DDS of a JPEG texture (its own DXT levels);
// false when the texture is not a JPEG it can take.
bool LibraryDds(SimpleSkyvane* display, const Texture& t, std::vector<uint8_t>* out) {
  // Pixels of 16384 x 16384 RGBA at most: a larger image is not decoded.
  constexpr int64_t kMaxPixels = int64_t{kMaxSide} * kMaxSide * 4;
  SectionLock hold(&display->cookerLock);
  std::vector<uint8_t> pixels;
  int w = 0, h = 0;
  bool alpha = false;
  if (!i3slib::utl::decompress_jpeg(t.bytes, static_cast<size_t>(t.byteCount), &pixels, &w, &h, &alpha, 4, 16,
                                    kMaxPixels)) {
    return false;
  }
  const i3slib::utl::Image_2d image = i3slib::utl::Image_2d::wrap_aligned(pixels.data(), w, h, 4, 16);
  const auto encoder = i3slib::utl::create_tex_encoder_backend_rgbcx(display->ddsEncoderLevel);
  return encoder != nullptr && i3slib::utl::compress_to_dds_with_mips(*encoder, image, alpha, out, 1);
}

}  // namespace

HRESULT SimpleSkyvane::CompressTextureDXT(int64_t id, LONG* size, const uint8_t** data) {
  NoOutput(size, data);
  LONG textureSize = 0;
  GetLODNodeSizes(id, nullptr, &textureSize, nullptr, nullptr, nullptr);
  if (textureSize <= 0) return S_OK;
  ThreadBuffers& b = Buffers();
  Texture t;
  const uint8_t* pixels = nullptr;
  if (!TextureOf(this, id, nullptr, &b, &t) || !PixelsOf(t, &b, &pixels)) return S_OK;
  if (!dds::EncodeWithMipmaps(pixels, t.width, t.height, t.channels, &b.scratch, &b.output)) return S_OK;
  Deliver(b.output, nullptr, size, data);
  return S_OK;
}

HRESULT SimpleSkyvane::CompressTextureToDDS(int64_t id, LONG* size, const uint8_t** data,
                                            MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture) {
  NoOutput(size, data);
  LONG textureSize = 0;
  GetLODNodeSizes(id, nullptr, &textureSize, nullptr, nullptr, nullptr);
  if (textureSize <= 0) return S_OK;
  ThreadBuffers& b = Buffers();
  Texture t;
  if (!TextureOf(this, id, texture, &b, &t)) return S_OK;
  if (t.width >= 4 && t.height >= 4 && t.channels >= 3 && !t.raw && LibraryDds(this, t, &b.output)) {
    Deliver(b.output, buffers, size, data);
    return S_OK;
  }
  const uint8_t* pixels = nullptr;
  if (!PixelsOf(t, &b, &pixels)) return S_OK;
  if (!dds::EncodeWithMipmaps(pixels, t.width, t.height, t.channels, &b.scratch, &b.output)) return S_OK;
  Deliver(b.output, buffers, size, data);
  return S_OK;
}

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
  Texture t;
  if (!TextureOf(this, id, texture, &b, &t)) return E_FAIL;
  if (t.width > cooker::CookerSettings::maxTextureSize || t.height > cooker::CookerSettings::maxTextureSize) {
    return E_FAIL;
  }
  const int c = t.channels;
  const int formatIndex = c == 1 || c == 3 ? 0 : c == 2 || c == 4 ? 2 : -1;
  const uint8_t* pixels = nullptr;
  if (formatIndex < 0 || !PixelsOf(t, &b, &pixels)) return E_FAIL;
  const int w = t.width, h = t.height;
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

HRESULT SimpleSkyvane::CompressPBRTexturesBasis(int64_t id, LONG* size, const uint8_t** data,
                                                MLT::TextureEncodeBuffers* buffers, const MLT::TextureInput* texture,
                                                LONG channel) {
  NoOutput(size, data);
  ThreadBuffers& b = Buffers();
  const uint8_t* pixels = nullptr;
  int w = 0, h = 0, c = 0;
  auto semantic = i3slib::i3s::Texture_semantic::Base_color;
  if (channel == 0) {
    Texture t;
    if (!TextureOf(this, id, texture, &b, &t) || t.width > cooker::CookerSettings::maxTextureSize ||
        t.height > cooker::CookerSettings::maxTextureSize || !PixelsOf(t, &b, &pixels)) {
      return E_FAIL;
    }
    w = t.width;
    h = t.height;
    c = t.channels;
  } else if (channel >= 1 && channel <= 3) {
    MLT::MLT_Handler* handler = Handler();
    if (handler == nullptr) return E_FAIL;
    LONG normal = 0, occlusion = 0, specular = 0, emissive = 0;
    handler->GetNodePBRTextureSizes(id, &normal, &occlusion, &specular, &emissive);
    const LONG sizes[4] = {0, normal, occlusion, emissive};
    if (sizes[channel] <= 0) return E_FAIL;
    LONG fileSize = 0;
    const uint8_t* file = nullptr;
    const HRESULT hr = channel == 1   ? handler->GetLODNodeNormalTextureData(id, &fileSize, &file)
                       : channel == 2 ? handler->GetLODNodeOcclusionTextureData(id, &fileSize, &file)
                                      : handler->GetLODNodeEmissiveTextureData(id, &fileSize, &file);
    if (FAILED(hr) || file == nullptr || fileSize < 4) return E_FAIL;
    b.staging.assign(file, file + fileSize);
    if (b.staging[0] == 0x89 && b.staging[1] == 'P' && b.staging[2] == 'N' && b.staging[3] == 'G') {
      semantic = i3slib::i3s::Texture_semantic::Linear_data;
    }
    constexpr uint64_t kMaxBytes = uint64_t{kMaxSide} * kMaxSide * 4;
    if (!handler->UncompressPBRTexture(b.staging.data(), fileSize, &b.pixels, kMaxBytes, &w, &h, &c)) return E_FAIL;
    pixels = b.pixels.data();
  } else {
    return E_FAIL;
  }
  // No Basis Universal encoder is available: this answers false, and no
  // KTX2 texture is written.
  if (!i3slib::utl::compress_to_basis_with_mips(pixels, w, h, c, &b.output, semantic)) return E_FAIL;
  Deliver(b.output, buffers, size, data);
  return S_OK;
}
