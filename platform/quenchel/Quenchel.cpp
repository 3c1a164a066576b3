#include "platform/quenchel/Quenchel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

struct etc_mip_image {
  int width = 0;
  int height = 0;
  int format = 0;
  std::vector<std::vector<uint8_t>> levels;
};

namespace {

constexpr int kModifiers[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};
constexpr int kAlphaModifiers[16][8] = {
    {-3, -6, -9, -15, 2, 5, 8, 14}, {-3, -7, -10, -13, 2, 6, 9, 12}, {-2, -5, -8, -13, 1, 4, 7, 12},
    {-2, -4, -6, -13, 1, 3, 5, 12}, {-3, -6, -8, -12, 2, 5, 7, 11}, {-3, -7, -9, -11, 2, 6, 8, 10},
    {-4, -7, -8, -11, 3, 6, 7, 10}, {-3, -5, -8, -11, 2, 4, 7, 10}, {-2, -6, -8, -10, 1, 5, 7, 9},
    {-2, -5, -8, -10, 1, 4, 7, 9},  {-2, -4, -8, -10, 1, 3, 7, 9},  {-2, -5, -7, -10, 1, 4, 6, 9},
    {-3, -4, -7, -10, 2, 3, 6, 9},  {-1, -2, -3, -10, 0, 1, 2, 9},  {-4, -6, -8, -9, 3, 5, 7, 8},
    {-3, -5, -7, -9, 2, 4, 6, 8}};

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// One 4 x 4 block of 8-bit RGBA, pixel (x, y) at [y][x].
struct Block {
  uint8_t px[4][4][4];
};

// The best table and indices of a subblock for a base colour: error and the
// 2-bit index per pixel (msb: negative, lsb: large).
struct SubFit {
  int64_t error = INT64_MAX;
  int table = 0;
  int index[8] = {};
};

SubFit FitSub(const Block& b, const int (*pixels)[2], const int base[3], int tables) {
  SubFit best;
  for (int t = 0; t < 8; t += 8 / tables) {
    SubFit fit;
    fit.error = 0;
    fit.table = t;
    for (int p = 0; p < 8; ++p) {
      const uint8_t* c = b.px[pixels[p][1]][pixels[p][0]];
      int64_t bestE = INT64_MAX;
      for (int m = 0; m < 4; ++m) {
        const int d = (m & 1 ? kModifiers[t][1] : kModifiers[t][0]) * (m & 2 ? -1 : 1);
        int64_t e = 0;
        for (int k = 0; k < 3; ++k) {
          const int v = Clamp255(base[k] + d) - c[k];
          e += v * v;
        }
        if (e < bestE) {
          bestE = e;
          fit.index[p] = m;
        }
      }
      fit.error += bestE;
      if (fit.error >= best.error) break;
    }
    if (fit.error < best.error) best = fit;
  }
  return best;
}

int Expand4(int c) { return (c << 4) | c; }
int Expand5(int c) { return (c << 3) | (c >> 2); }

struct Candidate {
  int q[3];  // quantized
  SubFit fit;
};

// The best quantized base colour around the subblock's mean.
Candidate BestBase(const Block& b, const int (*pixels)[2], int bits, int radius, bool cube, int tables) {
  double mean[3] = {0, 0, 0};
  for (int p = 0; p < 8; ++p)
    for (int k = 0; k < 3; ++k) mean[k] += b.px[pixels[p][1]][pixels[p][0]][k];
  const int maxQ = (1 << bits) - 1;
  int q0[3];
  for (int k = 0; k < 3; ++k) q0[k] = std::clamp(static_cast<int>(std::lround(mean[k] / 8 * maxQ / 255.0)), 0, maxQ);
  Candidate best;
  best.fit.error = INT64_MAX;
  auto consider = [&](int dr, int dg, int db) {
    int q[3] = {q0[0] + dr, q0[1] + dg, q0[2] + db};
    for (int k = 0; k < 3; ++k)
      if (q[k] < 0 || q[k] > maxQ) return;
    int base[3];
    for (int k = 0; k < 3; ++k) base[k] = bits == 4 ? Expand4(q[k]) : Expand5(q[k]);
    SubFit fit = FitSub(b, pixels, base, tables);
    if (fit.error < best.fit.error) {
      std::memcpy(best.q, q, sizeof(q));
      best.fit = fit;
    }
  };
  for (int dr = -radius; dr <= radius; ++dr) {
    if (!cube) {
      consider(dr, dr, dr);
      continue;
    }
    for (int dg = -radius; dg <= radius; ++dg)
      for (int db = -radius; db <= radius; ++db) consider(dr, dg, db);
  }
  return best;
}

void PutBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// The ETC2 RGB block (individual or differential mode, no T, H or planar).
void EncodeColour(const Block& b, int radius, bool cube, int tables, uint8_t* out) {
  static const int kSides[2][2][8][2] = {
      // flip 0: left and right 2 x 4 halves
      {{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}},
       {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2}, {3, 3}}},
      // flip 1: top and bottom 4 x 2 halves
      {{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}},
       {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 2}, {3, 3}}}};
  uint64_t bestBits = 0;
  int64_t bestError = INT64_MAX;
  for (int flip = 0; flip < 2; ++flip) {
    for (int diff = 0; diff < 2; ++diff) {
      const int bits = diff ? 5 : 4;
      Candidate c1 = BestBase(b, kSides[flip][0], bits, radius, cube, tables);
      Candidate c2 = BestBase(b, kSides[flip][1], bits, radius, cube, tables);
      if (diff) {
        bool fits = true;
        for (int k = 0; k < 3; ++k) fits = fits && c2.q[k] - c1.q[k] >= -4 && c2.q[k] - c1.q[k] <= 3;
        if (!fits) continue;  // out of the delta range: that would read as another mode
      }
      const int64_t error = c1.fit.error + c2.fit.error;
      if (error >= bestError) continue;
      bestError = error;
      uint64_t v = 0;
      for (int k = 0; k < 3; ++k) {
        const int shift = 56 - 8 * k;
        if (diff) {
          v |= static_cast<uint64_t>(c1.q[k]) << (shift + 3);
          v |= static_cast<uint64_t>((c2.q[k] - c1.q[k]) & 7) << shift;
        } else {
          v |= static_cast<uint64_t>(c1.q[k]) << (shift + 4);
          v |= static_cast<uint64_t>(c2.q[k]) << shift;
        }
      }
      v |= static_cast<uint64_t>(c1.fit.table) << 37;
      v |= static_cast<uint64_t>(c2.fit.table) << 34;
      v |= static_cast<uint64_t>(diff) << 33;
      v |= static_cast<uint64_t>(flip) << 32;
      for (int s = 0; s < 2; ++s) {
        const Candidate& c = s == 0 ? c1 : c2;
        for (int p = 0; p < 8; ++p) {
          const int x = kSides[flip][s][p][0], y = kSides[flip][s][p][1];
          const int j = x * 4 + y;
          const int m = c.fit.index[p];
          // Index bits: msb 1 means negative, lsb 1 means the large modifier.
          const int msb = (m & 2) ? 1 : 0, lsb = (m & 1) ? 1 : 0;
          v |= static_cast<uint64_t>(msb) << (j + 16);
          v |= static_cast<uint64_t>(lsb) << j;
        }
      }
      bestBits = v;
    }
  }
  PutBE64(out, bestBits);
}

// The EAC block of the alpha channel.
void EncodeAlpha(const Block& b, bool full, uint8_t* out) {
  int lo = 255, hi = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      lo = std::min<int>(lo, b.px[y][x][3]);
      hi = std::max<int>(hi, b.px[y][x][3]);
    }
  int64_t bestError = INT64_MAX;
  uint64_t bestBits = 0;
  const int mid = (lo + hi + 1) / 2;
  for (int base = std::max(0, mid - (full ? 4 : 0)); base <= std::min(255, mid + (full ? 4 : 0)); ++base) {
    for (int t = 0; t < 16; ++t) {
      const int spread = kAlphaModifiers[t][3] * -1;
      // Multipliers near what the range needs.
      const int want = std::max(1, (hi - lo + spread) / (2 * spread));
      for (int mul = std::max(1, want - 2); mul <= std::min(15, want + 2); ++mul) {
        int64_t error = 0;
        uint64_t indices = 0;
        for (int x = 0; x < 4; ++x)
          for (int y = 0; y < 4; ++y) {
            const int a = b.px[y][x][3];
            int bestI = 0, bestE = INT_MAX;
            for (int i = 0; i < 8; ++i) {
              const int e = std::abs(Clamp255(base + kAlphaModifiers[t][i] * mul) - a);
              if (e < bestE) {
                bestE = e;
                bestI = i;
              }
            }
            error += static_cast<int64_t>(bestE) * bestE;
            const int j = x * 4 + y;
            indices |= static_cast<uint64_t>(bestI) << (45 - 3 * j);
          }
        if (error < bestError) {
          bestError = error;
          bestBits = (static_cast<uint64_t>(base) << 56) | (static_cast<uint64_t>(mul) << 52) |
                     (static_cast<uint64_t>(t) << 48) | indices;
        }
      }
    }
  }
  PutBE64(out, bestBits);
}

std::vector<uint8_t> EncodeLevel(const std::vector<uint8_t>& rgba, int w, int h, bool alpha, float effort,
                                 int threads) {
  const int bw = (w + 3) / 4, bh = (h + 3) / 4;
  const int blockBytes = alpha ? 16 : 8;
  std::vector<uint8_t> out(static_cast<size_t>(bw) * bh * blockBytes);
  const int radius = effort < 20 ? 0 : 1;
  const bool cube = effort >= 60;
  const int tables = effort < 10 ? 4 : 8;
  auto work = [&](int firstRow, int lastRow) {
    for (int by = firstRow; by < lastRow; ++by)
      for (int bx = 0; bx < bw; ++bx) {
        Block b;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // Edge blocks repeat the last row and column.
            const int sx = std::min(bx * 4 + x, w - 1), sy = std::min(by * 4 + y, h - 1);
            std::memcpy(b.px[y][x], &rgba[(static_cast<size_t>(sy) * w + sx) * 4], 4);
          }
        uint8_t* o = &out[(static_cast<size_t>(by) * bw + bx) * blockBytes];
        if (alpha) {
          EncodeAlpha(b, effort >= 50, o);
          o += 8;
        }
        EncodeColour(b, radius, cube, tables, o);
      }
  };
  const int n = std::clamp(threads, 1, std::max(1, bh));
  if (n == 1) {
    work(0, bh);
  } else {
    std::vector<std::thread> pool;
    for (int i = 0; i < n; ++i) pool.emplace_back(work, bh * i / n, bh * (i + 1) / n);
    for (auto& t : pool) t.join();
  }
  return out;
}

}  // namespace

bool etc_encode_mipmaps(const float* rgba, int width, int height, int format, int, float effort, int threads, int,
                        etc_mip_image** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (rgba == nullptr || width < 1 || height < 1 || width > 16384 || height > 16384) return false;
  if (format != kEtcFormatRGB8 && format != kEtcFormatRGBA8) return false;
  if (!(effort >= 0.0f && effort <= 100.0f)) return false;
  const bool alpha = format == kEtcFormatRGBA8;
  std::vector<uint8_t> level(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < level.size(); ++i) {
    const float v = rgba[i];
    level[i] = static_cast<uint8_t>(std::isfinite(v) ? std::clamp(std::lround(v * 255.0f), 0L, 255L) : 0);
  }
  auto* image = new etc_mip_image;
  image->width = width;
  image->height = height;
  image->format = format;
  int w = width, h = height;
  for (;;) {
    image->levels.push_back(EncodeLevel(level, w, h, alpha, effort, threads));
    if (w == 1 && h == 1) break;
    const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
    std::vector<uint8_t> next(static_cast<size_t>(nw) * nh * 4);
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x)
        for (int k = 0; k < 4; ++k) {
          const int x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
          const int y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
          const int sum = level[(static_cast<size_t>(y0) * w + x0) * 4 + k] +
                          level[(static_cast<size_t>(y0) * w + x1) * 4 + k] +
                          level[(static_cast<size_t>(y1) * w + x0) * 4 + k] +
                          level[(static_cast<size_t>(y1) * w + x1) * 4 + k];
          next[(static_cast<size_t>(y) * nw + x) * 4 + k] = static_cast<uint8_t>((sum + 2) / 4);
        }
    level.swap(next);
    w = nw;
    h = nh;
  }
  *out = image;
  return true;
}

uint32_t etc_get_ktx_size(const etc_mip_image* image) {
  if (image == nullptr) return 0;
  uint64_t size = 64;
  for (const auto& l : image->levels) size += 4 + ((l.size() + 3) & ~size_t{3});
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

bool etc_write_ktx(const etc_mip_image* image, uint8_t* out, uint32_t capacity) {
  const uint32_t size = etc_get_ktx_size(image);
  if (size == 0 || out == nullptr || capacity < size) return false;
  static const uint8_t kIdentifier[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
  const bool alpha = image->format == kEtcFormatRGBA8;
  const uint32_t header[13] = {0x04030201u,
                               0,  // glType: compressed
                               1,  // glTypeSize
                               0,  // glFormat: compressed
                               alpha ? 0x9278u : 0x9274u,
                               alpha ? 0x1908u : 0x1907u,
                               static_cast<uint32_t>(image->width),
                               static_cast<uint32_t>(image->height),
                               0,
                               0,
                               1,
                               static_cast<uint32_t>(image->levels.size()),
                               0};
  std::memcpy(out, kIdentifier, 12);
  std::memcpy(out + 12, header, sizeof(header));
  uint8_t* at = out + 64;
  for (const auto& l : image->levels) {
    const uint32_t n = static_cast<uint32_t>(l.size());
    std::memcpy(at, &n, 4);
    std::memcpy(at + 4, l.data(), l.size());
    const size_t padded = (l.size() + 3) & ~size_t{3};
    std::memset(at + 4 + l.size(), 0, padded - l.size());
    at += 4 + padded;
  }
  return true;
}

void etc_free_mip_image(etc_mip_image* image) { delete image; }
