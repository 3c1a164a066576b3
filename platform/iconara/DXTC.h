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

}  // namespace DXTC
