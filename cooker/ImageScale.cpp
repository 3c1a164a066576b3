#include "cooker/ImageScale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The weights of target pixel i along one axis: source pixels and their
// share. Shrinking averages the footprint [i x s, (i + 1) x s); enlarging
// interpolates between the two source pixels around the target centre.
struct Tap {
  int index;
  float weight;
};

std::vector<std::vector<Tap>> AxisTaps(int in, int out) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(out));
  const double s = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    std::vector<Tap>& t = taps[static_cast<size_t>(i)];
    if (s > 1.0) {
      const double lo = i * s, hi = (i + 1) * s;
      for (int k = static_cast<int>(std::floor(lo)); k < hi && k < in; ++k) {
        const double w = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
        if (w > 0) t.push_back({k, static_cast<float>(w / s)});
      }
    } else {
      const double c = (i + 0.5) * s - 0.5;
      const int k0 = static_cast<int>(std::floor(c));
      const double f = c - k0;
      const int a = std::clamp(k0, 0, in - 1), b = std::clamp(k0 + 1, 0, in - 1);
      t.push_back({a, static_cast<float>(1.0 - f)});
      t.push_back({b, static_cast<float>(f)});
    }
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
