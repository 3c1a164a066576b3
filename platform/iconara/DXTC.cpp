#include "platform/iconara/DXTC.h"

#include <squish.h>

namespace DXTC {

void CompressImageDXT1SSE2(const uint8_t* rgba, uint8_t* destination, int width, int height) {
  if (!rgba || !destination || width <= 0 || height <= 0) return;
  squish::CompressImage(rgba, width, height, destination, squish::kDxt1 | squish::kColourRangeFit);
}

void CompressImageDXT5SSE2(const uint8_t* rgba, uint8_t* destination, int width, int height, int alphaMode) {
  (void)alphaMode;
  if (!rgba || !destination || width <= 0 || height <= 0) return;
  squish::CompressImage(rgba, width, height, destination, squish::kDxt5 | squish::kColourRangeFit);
}

}  // namespace DXTC
