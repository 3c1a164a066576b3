// The channel textures of the tree's nodes and the material textures the
// node builds define: decoding (JPEG, PNG), PNG encoding and the texture
// definition of the current node.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "platform/arborell/MLTHandler.h"
#include "platform/fresk3d/Fresk3D.h"
#include "platform/tessaron/utl_image.h"

namespace MLT {

namespace {

// Upper bound in pixels for either side, checked by both the decoder and the PNG encoder. At the
// bound, four-channel pixels take 16384 * 16384 * 4 = 2^30 bytes, which still fits a signed 32-bit
// count.
constexpr int kMaxSide = 16384;

// Compares only the first four signature bytes. Data that does not match is handed to the JPEG
// decoder, which then has to refuse it.
bool IsPng(const uint8_t* d, size_t n) { return n >= 4 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G'; }

// The node data kind of a channel flag; -1 for other flags.
int ChannelKind(int channel) {
  // The base texture has channel 0, so it is not a bit that can be combined with others. A
  // combined value such as 4 | 8 = 12 matches no case and gives -1.
  switch (channel) {
    case 0: return kTextureData;
    case 4: return kNormalTexture;
    case 8: return kMetallicRoughnessTexture;
    case 16: return kEmissiveTexture;
    case 32: return kSpecularTexture;
    default: return -1;
  }
}

}  // namespace

HRESULT MLT_Handler::GetNodePBRTextureSizes(int64_t id, LONG* normal, LONG* occlusion, LONG* specular,
                                            LONG* emissive) {
  // The overload without specular stores the kMetallicRoughnessTexture size in its second output,
  // so that is the number occlusion receives.
  const HRESULT hr = GetNodePBRTextureSizes(id, normal, occlusion, emissive);
  if (specular != nullptr) *specular = SUCCEEDED(hr) ? static_cast<LONG>(data_.Size(id, kSpecularTexture)) : 0;
  return hr;
}

bool MLT_Handler::UncompressPBRTexture(const uint8_t* data, LONG size, std::vector<uint8_t>* pixels,
                                       uint64_t maxBytes, int* width, int* height, int* channels) {
  *width = *height = *channels = 0;
  // width, height and channels must not be null, since they are zeroed before this test. They stay
  // 0 on a false return, and only the return value tells whether pixels is valid.
  if (data == nullptr || size <= 0 || pixels == nullptr) return false;
  const size_t n = static_cast<size_t>(size);
  int w = 0, h = 0;
  if (IsPng(data, n)) {
    Fresk::FreskStream* stream = Fresk::CreateFreskMemoryStreamOnMemory(data, n);
    std::vector<uint8_t> bgra;
    bool alpha = false;
    // The decoder's B, G, R, A pixels take a third more than RGB.
    const uint64_t bgraLimit = maxBytes >= UINT64_MAX / 2 ? UINT64_MAX : maxBytes / 3 * 4 + 4;
    // The added 4 makes up for the division rounding down, and limits above half the range are
    // passed as UINT64_MAX so that the multiplication cannot overflow.
    const bool ok = Fresk3D::DecodeTexture(stream, u"", nullptr, 0, &bgra, &w, &h, &alpha, bgraLimit);
    stream->Release();
    if (!ok) return false;
    const int c = alpha ? 4 : 3;
    // The exact test on the packed size. With maxBytes 300 the decoder may use 404 bytes, so a 10
    // x 10 image (400 bytes of BGRA) gets this far: without alpha it needs 300 and passes, with
    // alpha 400 and is refused.
    const uint64_t bytes = static_cast<uint64_t>(w) * h * c;
    if (bytes > maxBytes) return false;
    pixels->resize(static_cast<size_t>(bytes));
    uint8_t* out = pixels->data();
    for (size_t i = 0, count = static_cast<size_t>(w) * h; i < count; ++i) {
      const uint8_t* p = &bgra[i * 4];
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      if (c == 4) out[3] = p[3];
      out += c;
    }
    *channels = c;
  } else {
    bool alpha = false;
    // The decoder takes a signed limit, so a value beyond INT64_MAX is passed as -1 instead of
    // being wrapped by the cast.
    const int64_t limit = maxBytes > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(maxBytes);
    if (!i3slib::utl::decompress_jpeg(data, n, pixels, &w, &h, &alpha, 3, 1, limit)) return false;
    *channels = 3;
  }
  if (w > kMaxSide || h > kMaxSide) {
    pixels->clear();
    *channels = 0;
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

HRESULT MLT_Handler::CompressTextureToPNG(const uint8_t* pixels, uint64_t byteCount, int channels, int width,
                                          int height, SAFEARRAY** png) {
  if (png == nullptr) return E_POINTER;
  *png = nullptr;
  // byteCount is a minimum: a 2 x 2 RGB image needs 12 bytes and a longer buffer is accepted. The
  // product is formed in 64 bits.
  if (pixels == nullptr || channels < 1 || channels > 4 || width < 1 || height < 1 || width > kMaxSide ||
      height > kMaxSide || byteCount < static_cast<uint64_t>(width) * height * channels) {
    return E_INVALIDARG;
  }
  // Indexed by the channel count. Entry 0 only fills the gap, as counts below 1 have been refused.
  static const png_uint_32 formats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = formats[channels];
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the encoded size. The upper limit keeps the size
  // within a signed 32-bit length.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr) || size == 0 || size > 0x7FFFFFFF) {
    return E_FAIL;
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size));
  if (array == nullptr) return E_OUTOFMEMORY;
  void* bytes = nullptr;
  if (FAILED(SafeArrayAccessData(array, &bytes))) {
    SafeArrayDestroy(array);
    return E_FAIL;
  }
  const bool written = png_image_write_to_memory(&image, bytes, &size, 0, pixels, 0, nullptr) != 0;
  // The array has to be unlocked before the failure path below, because SafeArrayDestroy refuses a
  // locked array.
  SafeArrayUnaccessData(array);
  if (!written) {
    SafeArrayDestroy(array);
    return E_FAIL;
  }
  *png = array;
  // The caller now owns the array and has to destroy it.
  return S_OK;
}

HRESULT MLT_Handler::DefineAndSetMaterialTexture(int width, int height, int bytesPerPixel, LONG byteSize, int kind,
                                                 const uint8_t* data, uint32_t* flags, int channel) {
  // flags is both input and output: the request is read before the zero is written, so a failing
  // call leaves 0 there.
  const uint32_t asked = flags != nullptr ? *flags : 0;
  if (flags != nullptr) *flags = 0;
  const int dataKind = ChannelKind(channel);
  if (dataKind < 0 || currentNodeId < 0 || GetLODNode(currentNodeId) == nullptr || byteSize <= 0 || data == nullptr || width < 1 || height < 1 ||
      bytesPerPixel < 1 || bytesPerPixel > 4 || (kind != 2 && kind != 3 && kind != 6)) {
    return E_INVALIDARG;
  }
  HRESULT hr;
  if (channel == 0) {
    // Only channel 0 stores a header, five 32-bit integers ahead of the pixels. A 2 x 2 texture
    // with 4 bytes per pixel has byteSize 16 and makes a block of 36 bytes.
    std::vector<uint8_t> block(20 + static_cast<size_t>(byteSize));
    const int32_t header[5] = {width, height, bytesPerPixel, kind, byteSize};
    std::memcpy(block.data(), header, 20);
    std::memcpy(block.data() + 20, data, static_cast<size_t>(byteSize));
    if (block.size() > 0x7FFFFFFF) return E_INVALIDARG;
    hr = SetNodeData(currentNodeId, dataKind, static_cast<LONG>(block.size()), block.data());
  } else {
    hr = SetNodeData(currentNodeId, dataKind, byteSize, data);
  }
  if (FAILED(hr)) return hr;
  // Counted only once the data is stored, and without the 20 header bytes. Defining the same
  // channel again counts again.
  definedTextureBytes += byteSize;
  ++definedTextureCount;
  const uint32_t applied = asked;
  if (applied != 0) {
    std::lock_guard<std::mutex> hold(markLock_);
    const size_t at = static_cast<size_t>(currentNodeId);
    if (at >= materialTextureFlags_.size()) materialTextureFlags_.resize(at + 1, 0);
    // Flags accumulate over the calls for a node: 1 followed by 4 gives 5.
    materialTextureFlags_[at] |= applied;
  }
  if (flags != nullptr) *flags = applied;
  return S_OK;
}

void MLT_Handler::SetNodeMark(int64_t id, bool marked) {
  if (id < 0) return;
  std::lock_guard<std::mutex> hold(markLock_);
  if (static_cast<uint64_t>(id) >= nodeMarks_.size()) {
    // An id beyond the end already reads as unmarked, so clearing it needs no growth.
    if (!marked) return;
    nodeMarks_.resize(static_cast<size_t>(id) + 1, 0);
  }
  nodeMarks_[static_cast<size_t>(id)] = marked ? 1 : 0;
}

uint32_t MLT_Handler::GetMaterialTextureFlags(int64_t id) const {
  std::lock_guard<std::mutex> hold(markLock_);
  return id >= 0 && static_cast<uint64_t>(id) < materialTextureFlags_.size()
             ? materialTextureFlags_[static_cast<size_t>(id)]
             : 0;
}

bool MLT_Handler::IsNodeMarked(int64_t id) const {
  std::lock_guard<std::mutex> hold(markLock_);
  return id >= 0 && static_cast<uint64_t>(id) < nodeMarks_.size() && nodeMarks_[static_cast<size_t>(id)] != 0;
}

}  // namespace MLT
