/*
 * Turns RGBA pixels into DXT blocks and DXT5 blocks back into pixels through the squish library,
 * and writes the DDS header that goes before such blocks. The two SSE2 entry points take tightly
 * packed rows and call CompressImage with the cluster fit. CompressImage hands squish the whole
 * image when the rows are packed, and otherwise strips of up to four rows copied together.
 */
#include "platform/iconara/DXTC.h"

#include <squish.h>

#include <cstring>
#include <vector>

namespace DXTC {

void CompressImageDXT1SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height) {
  CompressImage(rgba, width * 4, blocks, width, height, false, Fit::kCluster);
}

void CompressImageDXT5SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height, int /*alphaMode: 0, the alpha channel as it is*/) {
  CompressImage(rgba, width * 4, blocks, width, height, true, Fit::kCluster);
}

void CompressImage(const uint8_t* rgba, int rowPitch, uint8_t* blocks, int width, int height, bool alpha, Fit fit) {
  // Unusable arguments leave blocks untouched, and the caller gets no sign of it.
  if (rgba == nullptr || blocks == nullptr || width < 1 || height < 1 || rowPitch < width * 4) return;
  const int fitFlag = fit == Fit::kRange              ? squish::kColourRangeFit
                      : fit == Fit::kIterativeCluster ? squish::kColourIterativeClusterFit
                                                      : squish::kColourClusterFit;
  const int flags = (alpha ? squish::kDxt5 : squish::kDxt1) | fitFlag;
  if (rowPitch == width * 4) {
    squish::CompressImage(rgba, width, height, blocks, flags);
    return;
  }
  // Padded rows: one block row at a time, packed.
  std::vector<uint8_t> rows(static_cast<size_t>(width) * 4 * 4);
  // A partial block takes the room of a whole one: width 10 gives (10 + 3) / 4 = 3 blocks, so 24
  // bytes a row in DXT1 and 48 in DXT5.
  const size_t blockRowBytes = static_cast<size_t>((width + 3) / 4) * (alpha ? 16 : 8);
  for (int y = 0; y < height; y += 4) {
    // The last strip may have fewer rows. Passing n as the height keeps squish from reading rows
    // left over from the strip before.
    const int n = height - y < 4 ? height - y : 4;
    for (int r = 0; r < n; ++r) {
      std::memcpy(rows.data() + static_cast<size_t>(r) * width * 4, rgba + static_cast<size_t>(y + r) * rowPitch,
                  static_cast<size_t>(width) * 4);
    }
    squish::CompressImage(rows.data(), width, n, blocks + static_cast<size_t>(y / 4) * blockRowBytes, flags);
  }
}

uint32_t CompressedBytes(int width, int height, bool alpha) {
  if (width < 1 || height < 1) return 0;
  return static_cast<uint32_t>((width + 3) / 4) * static_cast<uint32_t>((height + 3) / 4) * (alpha ? 16u : 8u);
}

namespace {
// Copies in the host's byte order and needs no alignment of p. DDS fields are little-endian, so
// the host has to be as well.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

void WriteDdsHeader(uint8_t* header, int width, int height, int levels, bool alpha) {
  std::memset(header, 0, kDdsHeaderBytes);
  std::memcpy(header, "DDS ", 4);
  Put32(header + 4, 124);
  Put32(header + 8, 0xA1007);
  Put32(header + 12, static_cast<uint32_t>(height));
  Put32(header + 16, static_cast<uint32_t>(width));
  Put32(header + 20, CompressedBytes(width, height, alpha));
  Put32(header + 28, static_cast<uint32_t>(levels));
  // The pixel format starts at byte 76 with its own size, then the flag saying that a FourCC
  // follows, then the FourCC.
  Put32(header + 76, 32);
  Put32(header + 80, 4);
  std::memcpy(header + 84, alpha ? "DXT5" : "DXT1", 4);
  Put32(header + 108, 0x401008);
}

void DecompressImageDXT5(const uint8_t* blocks, uint8_t* rgba, int width, int height) {
  if (rgba == nullptr || blocks == nullptr || width < 1 || height < 1) return;
  squish::DecompressImage(rgba, width, height, blocks, squish::kDxt5);
}

}  // namespace DXTC
