#pragma once
// The image files of a written node texture: JPEG for opaque pixels, PNG
// when the pixels carry alpha, from the raw pixels of a node texture block;
// textures above the maximum edge are halved until they fit.
#include <cstdint>
#include <vector>

namespace MLT {

// A node texture block read with every count bounded by its size: int32
// width, height, bytes per pixel, kind and byte count, then the bytes.
struct TextureBlockView {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  int32_t kind = 0;
  const uint8_t* bytes = nullptr;
  uint32_t byteCount = 0;
  bool Raw() const;    // pixels as they stand (kind 2, or a byte count of w x h x c)
  bool Jpeg() const;   // a JPEG file
  bool Png() const;    // a PNG file
};
bool ReadTextureBlock(const uint8_t* block, uint32_t size, TextureBlockView* view);

struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 to 4
  std::vector<uint8_t> bytes;
};

// Averages 2 x 2 pixels (an odd last row or column is kept as it is).
Pixels HalvePixels(const Pixels& in);
// Halves until both edges are at most maxEdge (maxEdge below 1: no limit).
void FitPixels(Pixels* pixels, int maxEdge);
// True when some pixel's alpha is below 255.
bool HasAlpha(const Pixels& pixels);

// Empty on failure.
std::vector<uint8_t> EncodeJpeg(const Pixels& pixels, int quality);
std::vector<uint8_t> EncodePng(const Pixels& pixels);

}  // namespace MLT
