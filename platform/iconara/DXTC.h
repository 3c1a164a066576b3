#pragma once
// DXT block compression of RGBA images (4 bytes per pixel, rows without
// padding) into DXT1 (8 bytes per 4 x 4 block) or DXT5 (16 bytes), over
// libsquish. Partial blocks at the right and bottom edges are padded from
// the image.
#include <cstdint>

namespace DXTC {

void CompressImageDXT1SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height);
// alphaOnly is kept for the callers' signature; 0 compresses colour and alpha.
void CompressImageDXT5SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height, int alphaOnly);

}  // namespace DXTC
