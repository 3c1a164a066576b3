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

// The best block of the individual and differential modes (ETC1's).
uint64_t EncodeEtc1Modes(const Block& b, int radius, bool cube, int tables, int64_t* error) {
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
  *error = bestError;
  return bestBits;
}

// ---- the modes of ETC2 that a differential block's overflowing colour
// selects: T and H (two base colours painted with a distance) and planar
// (a colour gradient). ----

constexpr int kDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};

int Expand6(int c) { return (c << 2) | (c >> 4); }
int Expand7(int c) { return (c << 1) | (c >> 6); }

// The pixel bits of indices 0..3 (pixel (x, y) at idx[y * 4 + x]): msb at
// bit 16 + x * 4 + y, lsb at bit x * 4 + y.
uint64_t IndexBits(const int idx[16]) {
  uint64_t v = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int i = idx[y * 4 + x], j = x * 4 + y;
      v |= static_cast<uint64_t>(i >> 1) << (j + 16);
      v |= static_cast<uint64_t>(i & 1) << j;
    }
  return v;
}

// Each pixel's nearest of four paint colours: the error, indices in idx.
int64_t PaintError(const Block& b, const int paint[4][3], int idx[16], int64_t bound) {
  int64_t total = 0;
  for (int p = 0; p < 16; ++p) {
    const uint8_t* c = b.px[p / 4][p % 4];
    int64_t best = INT64_MAX;
    for (int i = 0; i < 4; ++i) {
      int64_t e = 0;
      for (int k = 0; k < 3; ++k) {
        const int d = paint[i][k] - c[k];
        e += d * d;
      }
      if (e < best) {
        best = e;
        idx[p] = i;
      }
    }
    total += best;
    if (total >= bound) return total;
  }
  return total;
}

// Sets the free bits (mask) of a 5-bit colour field and its 3-bit signed
// delta so that their sum leaves 0..31 (overflow) or stays inside it. low
// is the field's fixed low bits (lowBits of them) and deltaLow the delta's
// fixed low bits; high is where the field's free bits start, deltaFree the
// delta's free top bit.
uint64_t SteerField(uint64_t v, int fieldShift, int lowBits, int deltaShift, bool overflow) {
  const int fieldLow = static_cast<int>((v >> fieldShift) & ((1u << lowBits) - 1));
  const uint64_t freeField = ((1ull << (5 - lowBits)) - 1) << (fieldShift + lowBits);
  v &= ~freeField;
  if (!overflow) {
    // Only the field's top bit is free: 1 for a negative delta, else 0.
    const int delta = static_cast<int>((v >> deltaShift) & 7);
    if (delta >= 4) v |= freeField;
    return v;
  }
  // The field's top bits and the delta's top bit are free: all ones and 0
  // when the fixed bits reach 4 together (28 + low + delta > 31), else all
  // zeros and 1 (low + delta - 4 < 0).
  const int deltaLow = static_cast<int>((v >> deltaShift) & 3);
  const uint64_t deltaTop = 1ull << (deltaShift + 2);
  if (fieldLow + deltaLow >= 4) {
    v |= freeField;
    v &= ~deltaTop;
  } else {
    v |= deltaTop;
  }
  return v;
}

// Two clusters of the block's pixels: their mean colours.
void TwoClusters(const Block& b, double means[2][3]) {
  int a = 0, c = 0, far = -1;
  for (int i = 0; i < 16; ++i)
    for (int j = i + 1; j < 16; ++j) {
      int d = 0;
      for (int k = 0; k < 3; ++k) {
        const int e = b.px[i / 4][i % 4][k] - b.px[j / 4][j % 4][k];
        d += e * e;
      }
      if (d > far) {
        far = d;
        a = i;
        c = j;
      }
    }
  for (int k = 0; k < 3; ++k) {
    means[0][k] = b.px[a / 4][a % 4][k];
    means[1][k] = b.px[c / 4][c % 4][k];
  }
  for (int round = 0; round < 3; ++round) {
    double sum[2][3] = {};
    int count[2] = {0, 0};
    for (int p = 0; p < 16; ++p) {
      const uint8_t* px = b.px[p / 4][p % 4];
      double d[2] = {0, 0};
      for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 3; ++k) d[m] += (px[k] - means[m][k]) * (px[k] - means[m][k]);
      const int m = d[1] < d[0] ? 1 : 0;
      ++count[m];
      for (int k = 0; k < 3; ++k) sum[m][k] += px[k];
    }
    for (int m = 0; m < 2; ++m)
      if (count[m] > 0)
        for (int k = 0; k < 3; ++k) means[m][k] = sum[m][k] / count[m];
  }
}

int Quantize(double v, int maxQ) { return std::clamp(static_cast<int>(std::lround(v * maxQ / 255.0)), 0, maxQ); }

// T mode: one cluster painted with its own colour, the other with its
// colour and that colour plus and minus the distance.
// error: in, the error to beat; out, the block's when one was found (else
// unchanged, with 0 returned).
uint64_t EncodeT(const Block& b, const double means[2][3], int radius, int64_t* error) {
  uint64_t bestBits = 0;
  int idx[16];
  for (int single = 0; single < 2; ++single)
    for (int s = -radius; s <= radius; ++s)
      for (int t = -radius; t <= radius; ++t) {
        int q1[3], q2[3];
        for (int k = 0; k < 3; ++k) {
          q1[k] = std::clamp(Quantize(means[single][k], 15) + s, 0, 15);
          q2[k] = std::clamp(Quantize(means[1 - single][k], 15) + t, 0, 15);
        }
        for (int d = 0; d < 8; ++d) {
          int paint[4][3];
          for (int k = 0; k < 3; ++k) {
            const int c1 = Expand4(q1[k]), c2 = Expand4(q2[k]);
            paint[0][k] = c1;
            paint[1][k] = Clamp255(c2 + kDistances[d]);
            paint[2][k] = c2;
            paint[3][k] = Clamp255(c2 - kDistances[d]);
          }
          const int64_t e = PaintError(b, paint, idx, *error);
          if (e >= *error) continue;
          *error = e;
          uint64_t v = 0;
          v |= static_cast<uint64_t>(q1[0] >> 2) << 59;
          v |= static_cast<uint64_t>(q1[0] & 3) << 56;
          v |= static_cast<uint64_t>(q1[1]) << 52;
          v |= static_cast<uint64_t>(q1[2]) << 48;
          v |= static_cast<uint64_t>(q2[0]) << 44;
          v |= static_cast<uint64_t>(q2[1]) << 40;
          v |= static_cast<uint64_t>(q2[2]) << 36;
          v |= static_cast<uint64_t>(d >> 1) << 34;
          v |= 1ull << 33;
          v |= static_cast<uint64_t>(d & 1) << 32;
          v |= IndexBits(idx);
          // Red overflows: the block reads as T.
          bestBits = SteerField(v, 59, 2, 56, true);
        }
      }
  return bestBits;
}

// H mode: both clusters painted with their colour plus and minus the
// distance; the distance's lowest bit is the order of the two colours. error
// as for EncodeT.
uint64_t EncodeH(const Block& b, const double means[2][3], int radius, int64_t* error) {
  uint64_t bestBits = 0;
  int idx[16];
  for (int s = -radius; s <= radius; ++s)
    for (int t = -radius; t <= radius; ++t) {
      int q[2][3];
      for (int k = 0; k < 3; ++k) {
        q[0][k] = std::clamp(Quantize(means[0][k], 15) + s, 0, 15);
        q[1][k] = std::clamp(Quantize(means[1][k], 15) + t, 0, 15);
      }
      for (int d = 0; d < 8; ++d) {
        // The order that gives this distance's lowest bit; equal colours
        // give only odd distances.
        const int key0 = (q[0][0] << 8) | (q[0][1] << 4) | q[0][2];
        const int key1 = (q[1][0] << 8) | (q[1][1] << 4) | q[1][2];
        int first = 0;
        if ((d & 1) == 1) {
          first = key0 >= key1 ? 0 : 1;
        } else {
          if (key0 == key1) continue;
          first = key0 < key1 ? 0 : 1;
        }
        const int* c1q = q[first];
        const int* c2q = q[1 - first];
        int paint[4][3];
        for (int k = 0; k < 3; ++k) {
          const int c1 = Expand4(c1q[k]), c2 = Expand4(c2q[k]);
          paint[0][k] = Clamp255(c1 + kDistances[d]);
          paint[1][k] = Clamp255(c1 - kDistances[d]);
          paint[2][k] = Clamp255(c2 + kDistances[d]);
          paint[3][k] = Clamp255(c2 - kDistances[d]);
        }
        const int64_t e = PaintError(b, paint, idx, *error);
        if (e >= *error) continue;
        *error = e;
        uint64_t v = 0;
        v |= static_cast<uint64_t>(c1q[0]) << 59;
        v |= static_cast<uint64_t>(c1q[1] >> 1) << 56;
        v |= static_cast<uint64_t>(c1q[1] & 1) << 52;
        v |= static_cast<uint64_t>(c1q[2] >> 3) << 51;
        v |= static_cast<uint64_t>(c1q[2] & 7) << 47;
        v |= static_cast<uint64_t>(c2q[0]) << 43;
        v |= static_cast<uint64_t>(c2q[1]) << 39;
        v |= static_cast<uint64_t>(c2q[2]) << 35;
        v |= static_cast<uint64_t>(d >> 2) << 34;
        v |= 1ull << 33;
        v |= static_cast<uint64_t>((d >> 1) & 1) << 32;
        v |= IndexBits(idx);
        // Red stays inside its range, green overflows: the block reads as H.
        v = SteerField(v, 59, 4, 56, false);
        bestBits = SteerField(v, 51, 2, 48, true);
      }
    }
  return bestBits;
}

// Planar mode: the colour at (x, y) is O + x (H - O) / 4 + y (V - O) / 4,
// fitted by least squares.
uint64_t EncodePlanar(const Block& b, int radius, int64_t* error) {
  static const int kBits[3] = {6, 7, 6};
  int best[3][3];  // channel: O, H, V
  int64_t total = 0;
  for (int k = 0; k < 3; ++k) {
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const double c = b.px[y][x][k];
        sum += c;
        sx += (x - 1.5) * c;
        sy += (y - 1.5) * c;
      }
    const double gx = sx / 20.0, gy = sy / 20.0;
    const double o = sum / 16.0 - 1.5 * gx - 1.5 * gy;
    const double corners[3] = {o, o + 4 * gx, o + 4 * gy};
    const int maxQ = (1 << kBits[k]) - 1;
    int q0[3];
    for (int c = 0; c < 3; ++c) q0[c] = Quantize(corners[c], maxQ);
    int64_t channelBest = INT64_MAX;
    for (int a = -radius; a <= radius; ++a)
      for (int h = -radius; h <= radius; ++h)
        for (int v = -radius; v <= radius; ++v) {
          const int q[3] = {std::clamp(q0[0] + a, 0, maxQ), std::clamp(q0[1] + h, 0, maxQ),
                            std::clamp(q0[2] + v, 0, maxQ)};
          int e8[3];
          for (int c = 0; c < 3; ++c) e8[c] = kBits[k] == 7 ? Expand7(q[c]) : Expand6(q[c]);
          int64_t e = 0;
          for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
              const int value = Clamp255((x * (e8[1] - e8[0]) + y * (e8[2] - e8[0]) + 4 * e8[0] + 2) >> 2);
              const int d = value - b.px[y][x][k];
              e += d * d;
            }
          if (e < channelBest) {
            channelBest = e;
            std::memcpy(best[k], q, sizeof(q));
          }
        }
    total += channelBest;
  }
  *error = total;
  const int ro = best[0][0], rh = best[0][1], rv = best[0][2];
  const int go = best[1][0], gh = best[1][1], gv = best[1][2];
  const int bo = best[2][0], bh = best[2][1], bv = best[2][2];
  uint64_t v = 0;
  v |= static_cast<uint64_t>(ro) << 57;
  v |= static_cast<uint64_t>(go >> 6) << 56;
  v |= static_cast<uint64_t>(go & 63) << 49;
  v |= static_cast<uint64_t>(bo >> 5) << 48;
  v |= static_cast<uint64_t>((bo >> 3) & 3) << 43;
  v |= static_cast<uint64_t>(bo & 7) << 39;
  v |= static_cast<uint64_t>(rh >> 1) << 34;
  v |= 1ull << 33;
  v |= static_cast<uint64_t>(rh & 1) << 32;
  v |= static_cast<uint64_t>(gh) << 25;
  v |= static_cast<uint64_t>(bh) << 19;
  v |= static_cast<uint64_t>(rv) << 13;
  v |= static_cast<uint64_t>(gv) << 6;
  v |= static_cast<uint64_t>(bv);
  // Red and green stay inside their ranges, blue overflows: planar.
  v = SteerField(v, 59, 4, 56, false);
  v = SteerField(v, 51, 4, 48, false);
  return SteerField(v, 43, 2, 40, true);
}

// The ETC2 RGB block of the least error over every mode. Blocks that the
// individual and differential modes already render within about 2 levels
// per channel are not searched further.
void EncodeColour(const Block& b, int radius, bool cube, int tables, uint8_t* out) {
  constexpr int64_t kGoodEnough = 16 * 3 * 4;
  int64_t best = INT64_MAX;
  uint64_t bits = EncodeEtc1Modes(b, radius, cube, tables, &best);
  if (best > kGoodEnough) {
    int64_t e = INT64_MAX;
    const uint64_t planar = EncodePlanar(b, radius > 0 ? 1 : 0, &e);
    if (e < best) {
      best = e;
      bits = planar;
    }
  }
  if (best > kGoodEnough) {
    double means[2][3];
    TwoClusters(b, means);
    int64_t e = best;
    const uint64_t t = EncodeT(b, means, radius, &e);
    if (e < best) {
      best = e;
      bits = t;
    }
    const uint64_t h = EncodeH(b, means, radius, &e);
    if (e < best) {
      best = e;
      bits = h;
    }
  }
  PutBE64(out, bits);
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
