#include "platform/iconara/DXTC.h"

#include <squish.h>

namespace DXTC {

void CompressImageDXT1SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height) {
  if (rgba == nullptr || blocks == nullptr || width < 1 || height < 1) return;
  squish::CompressImage(rgba, width, height, blocks, squish::kDxt1 | squish::kColourClusterFit);
}

void CompressImageDXT5SSE2(const uint8_t* rgba, uint8_t* blocks, int width, int height, int /*alphaMode: 0, the alpha channel as it is*/) {
  if (rgba == nullptr || blocks == nullptr || width < 1 || height < 1) return;
  squish::CompressImage(rgba, width, height, blocks, squish::kDxt5 | squish::kColourClusterFit);
}

void DecompressImageDXT5(const uint8_t* blocks, uint8_t* rgba, int width, int height) {
  if (rgba == nullptr || blocks == nullptr || width < 1 || height < 1) return;
  squish::DecompressImage(rgba, width, height, blocks, squish::kDxt5);
}

}  // namespace DXTC
