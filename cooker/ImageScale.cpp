#include "cooker/ImageScale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The weights of target pixel i along one axis: source pixels and their
// share of a box around the target centre c = (i + 0.5) x s. Shrinking, the
// box is the target's footprint (width s); enlarging, it is one source
// pixel wide, which interpolates linearly between the two nearest source
// pixels. Like gluScaleImage, a box past an edge wraps to the other side.
struct Tap {
  int index;
  float weight;
};

std::vector<std::vector<Tap>> AxisTaps(int in, int out) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(out));
  const double s = static_cast<double>(in) / out;
  const double half = in > out ? s / 2 : 0.5;
  for (int i = 0; i < out; ++i) {
    std::vector<Tap>& t = taps[static_cast<size_t>(i)];
    const double c = s * (i + 0.5);
    const double lo = c - half, hi = c + half;
    double total = 0;
    for (double x = lo; x < hi;) {
      const double cell = std::floor(x);
      const double w = std::min(hi, cell + 1) - x;
      const int index = ((static_cast<int>(cell) % in) + in) % in;
      t.push_back({index, static_cast<float>(w)});
      total += w;
      x = cell + 1;
    }
    for (Tap& tap : t) tap.weight = static_cast<float>(tap.weight / total);
  }
  return taps;
}

}  // namespace

bool ScaleImage8(int channels, int width, int height, const uint8_t* in, int outWidth, int outHeight, uint8_t* out) {
  if (channels < 1 || channels > 4 || width < 1 || height < 1 || outWidth < 1 || outHeight < 1 || in == nullptr ||
      out == nullptr) {
    return false;
  }
  const auto xs = AxisTaps(width, outWidth);
  const auto ys = AxisTaps(height, outHeight);
  const size_t inPitch = static_cast<size_t>(width) * channels;
  for (int y = 0; y < outHeight; ++y) {
    for (int x = 0; x < outWidth; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (const Tap& ty : ys[static_cast<size_t>(y)]) {
        const uint8_t* row = in + static_cast<size_t>(ty.index) * inPitch;
        for (const Tap& tx : xs[static_cast<size_t>(x)]) {
          const float w = ty.weight * tx.weight;
          const uint8_t* px = row + static_cast<size_t>(tx.index) * channels;
          for (int c = 0; c < channels; ++c) sum[c] += w * px[c];
        }
      }
      uint8_t* o = out + (static_cast<size_t>(y) * outWidth + x) * channels;
      for (int c = 0; c < channels; ++c) o[c] = static_cast<uint8_t>(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
    }
  }
  return true;
}

int BakedTextureSide(int side) {
  if (side <= 1) return 1;
  int p = 1;
  while (p < side && p < 16384) p *= 2;
  if (side >= 16384) return 16384;
  return side * 4 <= p * 3 ? p / 2 : p;
}
