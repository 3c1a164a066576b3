/*
 * Turns raw pixels into a DDS image with its whole mipmap chain, DXT5 for four channels and DXT1
 * for fewer. RawTexturePixels takes the pixels out of a texture block, and EncodeWithMipmaps sizes
 * the output, writes the header and compresses level after level, using the caller's scratch for
 * the two RGBA images it alternates between.
 */
#include "cooker/skyvane/DdsEncoder.h"

#include <algorithm>
#include <cstring>

#include "cooker/TextureBlock.h"
#include "platform/iconara/DXTC.h"
#include "tilecache/PixelHelpers.h"

namespace dds {

namespace {
constexpr int kMaxSide = 16384;
constexpr int kDxt1 = 11;
constexpr int kDxt5 = 13;

}  // namespace

// The longer side is capped at 4096, so there are at most 13 levels. A side of 1024 gives 11
// levels down to 1, while 16384 also gives 13 and ends at 4.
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
  TextureBlock t;
  if (!TextureBlock::Read(block, size, &t) || !t.raw) return false;
  *width = t.width;
  *height = t.height;
  *channels = t.channels;
  *pixels = t.bytes;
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
  // Must halve the sides exactly as the encoding loop does, or the levels would not fit the
  // buffer.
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
      // HalveImage needs the size of the larger level, so w and h are halved only after it.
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
