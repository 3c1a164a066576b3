#pragma once
// CPU DXT block encoders of the image access library: RGBA pixels (4 bytes a
// pixel, rows from the top) into DXT1 (8 bytes a 4 x 4 block) or DXT5 (16
// bytes a block); sides that are not multiples of 4 are padded.
#include <cstdint>

namespace DXTC {

void CompressImageDXT1SSE2(const uint8_t* rgba, uint8_t* destination, int width, int height);
// alphaMode 0: the alpha channel as it is.
void CompressImageDXT5SSE2(const uint8_t* rgba, uint8_t* destination, int width, int height, int alphaMode);
// The reverse of the DXT5 encoder: 16-byte blocks into RGBA pixels.
void DecompressImageDXT5(const uint8_t* blocks, uint8_t* rgba, int width, int height);

// The colour fit of a block: the end points from the colour range (fast),
// from clusters of the block's colours (the SSE2 encoders' fit) or from
// clusters refined over several iterations (slowest, best).
enum class Fit { kRange, kCluster, kIterativeCluster };
// DXT1, or DXT5 with alpha, in the given fit; rows of rowPitch bytes.
void CompressImage(const uint8_t* rgba, int rowPitch, uint8_t* destination, int width, int height, bool alpha,
                   Fit fit);

// The bytes of a DXT1 or DXT5 image of that size.
uint32_t CompressedBytes(int width, int height, bool alpha);

// The 128-byte header of a DDS file of DXT1 (DXT5 with alpha) levels:
// "DDS ", 124, flags 0xA1007 (caps, height, width, pixel format, mipmap
// count, linear size), the linear size of level 0, the level count, a
// FourCC pixel format and caps 0x401008 (complex, texture, mipmap).
constexpr uint32_t kDdsHeaderBytes = 128;
void WriteDdsHeader(uint8_t* header, int width, int height, int levels, bool alpha);

}  // namespace DXTC
