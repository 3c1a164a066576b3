/*
 * Works out the size and level count of a texture's mip chain. Both fitting functions round the
 * sides first, shrink them together through ScaleInto, then ask the driver through proxy textures
 * and halve on a refusal.
 */
#include "textures/MipmapFit.h"

#include <algorithm>
#include <cmath>

#include "platform/opengl/TextureLimits.h"

int MipmapBuilderSide(int n) {
  if (n < 1) return 1;
  int factor = 1;
  // 5 goes 5, 2, 1 and gives 4; 6 goes 6, 3 and gives 4 * 2 = 8.
  while (n != 1 && n != 3) {
    n /= 2;
    factor *= 2;
  }
  return n == 3 ? 4 * factor : factor;
}

namespace {

void ScaleInto(int limit, int* w, int* h) {
  const int larger = std::max(*w, *h);
  // Both sides shrink by one ratio, so 8192 x 2 with a limit of 4096 becomes 4096 x 1; a limit of
  // 0 or less changes nothing.
  if (limit <= 0 || larger <= limit) return;
  *w = std::max(1, static_cast<int>(int64_t(*w) * limit / larger));
  *h = std::max(1, static_cast<int>(int64_t(*h) * limit / larger));
}

}  // namespace

void FitMipmapBuilderSize(int width, int height, uint32_t internalFormat, int* fittedWidth, int* fittedHeight) {
  const int driverMax = MaxTextureSize();
  const int limit = std::max(driverMax, 4096);
  int w = MipmapBuilderSide(width), h = MipmapBuilderSide(height);
  ScaleInto(limit, &w, &h);
  bool fits = false;
  if (driverMax != 1024) {
    for (;;) {
      if (ProxyTextureFits(w, h, internalFormat, 0)) {
        fits = true;
        break;
      }
      if (w == 1 && h == 1) break;
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
    }
  }
  if (!fits) {
    // The fallback clamps each side by itself, so the aspect ratio may change here.
    w = std::min(MipmapBuilderSide(width), limit);
    h = std::min(MipmapBuilderSide(height), limit);
  }
  *fittedWidth = w;
  *fittedHeight = h;
}

void FitPowerOfTwo(int width, int height, uint32_t pixelFormat, int* fittedWidth, int* fittedHeight) {
  const auto round = [](int n) {
    if (n < 1) return 1;
    // 23 has a log2 of about 4.52, which rounds to 5 and gives 32, where MipmapBuilderSide gives
    // 16.
    const int exponent = static_cast<int>(std::floor(std::log2(double(n)) + 0.5));
    // The cap of 30 keeps the shifted value a positive int.
    return 1 << std::min(exponent, 30);
  };
  int w = round(width), h = round(height);
  int limit = MaxTextureSize();
  if (limit <= 0 || limit > 4096) limit = 4096;
  ScaleInto(limit, &w, &h);
  while (w >= 5 && h >= 5 && !ProxyTextureFits(w, h, pixelFormat, 0)) {
    w /= 2;
    h /= 2;
  }
  *fittedWidth = w;
  *fittedHeight = h;
}

int MipLevelCount(int width, int height) {
  int v = std::max(width, height), count = 0;
  while (v > 0) {
    ++count;
    v /= 2;
  }
  return count;
}
