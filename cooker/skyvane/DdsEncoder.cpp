#include "cooker/skyvane/DdsEncoder.h"

#include <algorithm>
#include <cstring>

#include "platform/iconara/DXTC.h"
#include "tilecache/PixelHelpers.h"

namespace dds {

namespace {
constexpr int kMaxSide = 16384;
constexpr int kDxt1 = 11;
constexpr int kDxt5 = 13;

int32_t Get32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

int MipmapCount(int width, int height) {
  int n = std::min(std::max(width, height), 4096);
  int count = 0;
  while (n > 0) {
    ++count;
    n /= 2;
  }
  return count;
}

bool RawTexturePixels(const uint8_t* block, int64_t size, int* width, int* height, int* channels,
                      const uint8_t** pixels) {
  if (block == nullptr || size < 20) return false;
  const int32_t w = Get32(block), h = Get32(block + 4), c = Get32(block + 8);
  const int32_t kind = Get32(block + 12), byteCount = Get32(block + 16);
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || c < 1 || c > 4 || byteCount < 0) return false;
  const int64_t need = static_cast<int64_t>(w) * h * c;
  if (byteCount > size - 20) return false;
  const bool raw = kind == 2 || byteCount == need;
  if (!raw || byteCount < need) return false;
  *width = w;
  *height = h;
  *channels = c;
  *pixels = block + 20;
  return true;
}

bool EncodeWithMipmaps(const uint8_t* pixels, int width, int height, int channels, Scratch* scratch,
                       std::vector<uint8_t>* out) {
  if (pixels == nullptr || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || channels < 1 ||
      channels > 4) {
    return false;
  }
  const bool alpha = channels == 4;
  const int code = alpha ? kDxt5 : kDxt1;
  const int levels = MipmapCount(width, height);
  const size_t rgbaBytes = static_cast<size_t>(width) * height * 4;
  scratch->levelA.resize(rgbaBytes);
  scratch->levelB.resize(rgbaBytes);
  uint8_t* current = scratch->levelA.data();
  uint8_t* next = scratch->levelB.data();
  if (alpha) {
    std::memcpy(current, pixels, rgbaBytes);
  } else {
    ExpandToRGBA(pixels, width, height, channels, current);
  }
  int64_t total = kHeaderBytes;
  for (int l = 0, w = width, h = height; l < levels; ++l, w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    total += ImageByteSize(code, w, h);
  }
  out->assign(static_cast<size_t>(total), 0);
  uint8_t* header = out->data();
  DXTC::WriteDdsHeader(header, width, height, levels, alpha);
  uint8_t* at = header + kHeaderBytes;
  int w = width, h = height;
  for (int l = 0; l < levels; ++l) {
    if (l > 0) {
      HalveImage(w, h, current, next);
      std::swap(current, next);
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
    if (alpha) {
      DXTC::CompressImageDXT5SSE2(current, at, w, h, 0);
    } else {
      DXTC::CompressImageDXT1SSE2(current, at, w, h);
    }
    at += ImageByteSize(code, w, h);
  }
  return true;
}

}  // namespace dds
