#include "platform/orbicon/FeatureTiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/orbicon/CubeFaces.h"

namespace orbicon {

namespace {

uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

double ReadF64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

struct P {
  double x, y;
};
using Chain = std::vector<P>;

// Pixel space: the square is 0..S on both axes, y upwards.
class Canvas {
 public:
  Canvas(int size, std::vector<uint8_t>* rgba) : S_(size), rgba_(rgba), mask_(size_t(size) * size, 0) {}

  int Size() const { return S_; }

  // Marks the pixels whose centres lie inside the rings (even-odd). Each
  // edge goes only to the rows whose centre line it crosses.
  void MarkRings(const std::vector<Chain>& rings) {
    std::vector<std::vector<double>> rows(static_cast<size_t>(S_));
    for (const Chain& ring : rings) {
      const size_t n = ring.size();
      for (size_t i = 0; i < n; ++i) {
        const P& a = ring[i];
        const P& b = ring[(i + 1) % n];
        const double lo = std::min(a.y, b.y), hi = std::max(a.y, b.y);
        // Row j is crossed when lo <= j + 0.5 < hi.
        const double first = std::max(0.0, std::ceil(lo - 0.5)), last = std::min(double(S_ - 1), std::ceil(hi - 0.5) - 1);
        if (!(first <= last)) continue;
        for (int j = int(first); j <= int(last); ++j) {
          const double yc = j + 0.5;
          const double x = a.x + (yc - a.y) * (b.x - a.x) / (b.y - a.y);
          if (std::isfinite(x)) rows[size_t(j)].push_back(x);
        }
      }
    }
    for (int j = 0; j < S_; ++j) {
      std::vector<double>& xs = rows[size_t(j)];
      std::sort(xs.begin(), xs.end());
      for (size_t k = 0; k + 1 < xs.size(); k += 2) {
        const double from = std::max(0.0, std::ceil(xs[k] - 0.5)), to = std::min(double(S_ - 1), std::floor(xs[k + 1] - 0.5));
        for (int i = int(from); i <= int(to) && to >= from; ++i) Mark(i, j);
      }
    }
  }

  // Marks a square of side w about (x, y).
  void MarkSquare(double x, double y, double w) {
    const double h = std::max(0.5, w / 2);
    if (!(std::fabs(x) < 4.0 * S_ + h && std::fabs(y) < 4.0 * S_ + h)) return;  // far outside (or not a number)
    const int i0 = std::max(0, int(std::ceil(x - h - 0.5))), i1 = std::min(S_ - 1, int(std::floor(x + h - 0.5)));
    const int j0 = std::max(0, int(std::ceil(y - h - 0.5))), j1 = std::min(S_ - 1, int(std::floor(y + h - 0.5)));
    for (int j = j0; j <= j1; ++j)
      for (int i = i0; i <= i1; ++i) Mark(i, j);
  }

  void MarkSegment(P a, P b, double w);

  // Blends the look's colour over every marked pixel once and clears the marks.
  void Blend(const uint8_t rgba[4]) {
    const double alpha = rgba[3] / 255.0;
    for (size_t at : marked_) {
      mask_[at] = 0;
      uint8_t* d = rgba_->data() + at * 4;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::lround(rgba[c] * alpha + d[c] * (1 - alpha)));
      d[3] = uint8_t(std::lround(255.0 * (alpha + d[3] / 255.0 * (1 - alpha))));
    }
    marked_.clear();
  }

 private:
  void Mark(int i, int j) {
    const size_t at = size_t(j) * S_ + i;
    if (mask_[at]) return;
    mask_[at] = 1;
    marked_.push_back(at);
  }

  int S_;
  std::vector<uint8_t>* rgba_;
  std::vector<uint8_t> mask_;
  std::vector<size_t> marked_;
};

// Liang-Barsky: the part t0..t1 of a -> b inside lo..hi on both axes.
bool ClipSegment(const P& a, const P& b, double lo, double hi, double* t0, double* t1) {
  double e = 0, f = 1;
  const double d[2] = {b.x - a.x, b.y - a.y}, s[2] = {a.x, a.y};
  for (int k = 0; k < 2; ++k) {
    for (int side = 0; side < 2; ++side) {
      const double p = side == 0 ? -d[k] : d[k];
      const double q = side == 0 ? s[k] - lo : hi - s[k];
      if (p == 0) {
        if (q < 0) return false;
        continue;
      }
      const double r = q / p;
      if (p < 0) e = std::max(e, r);
      else f = std::min(f, r);
    }
  }
  if (e > f) return false;
  *t0 = e;
  *t1 = f;
  return true;
}

P Lerp(const P& a, const P& b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

void Canvas::MarkSegment(P a, P b, double w) {
  double t0 = 0, t1 = 1;
  const double pad = w + 1;
  if (!ClipSegment(a, b, -pad, S_ + pad, &t0, &t1)) return;
  const P from = Lerp(a, b, t0), to = Lerp(a, b, t1);
  const double length = std::hypot(to.x - from.x, to.y - from.y);
  if (!(length <= 2 * (S_ + 2 * pad))) return;  // a clip that overflowed
  const int steps = std::max(1, int(std::ceil(length * 2)));
  for (int k = 0; k <= steps; ++k) {
    const P p = Lerp(from, to, double(k) / steps);
    MarkSquare(p.x, p.y, w);
  }
}

bool Near(const P& a, const P& b, double eps) { return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps; }

// Joins chains whose end meets another's start; closed chains stay apart.
void JoinChains(std::vector<Chain>& chains, double eps) {
  bool joined = true;
  while (joined) {
    joined = false;
    for (size_t i = 0; i < chains.size() && !joined; ++i) {
      if (chains[i].size() < 2 || Near(chains[i].front(), chains[i].back(), eps)) continue;
      for (size_t j = 0; j < chains.size(); ++j) {
        if (j == i || chains[j].empty() || !Near(chains[i].back(), chains[j].front(), eps)) continue;
        chains[i].insert(chains[i].end(), chains[j].begin() + 1, chains[j].end());
        chains.erase(chains.begin() + std::ptrdiff_t(j));
        joined = true;
        break;
      }
    }
  }
}

// The parts of a chain inside the square 0..S.
std::vector<Chain> ClipChain(const Chain& chain, double S) {
  std::vector<Chain> parts;
  Chain current;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    double t0 = 0, t1 = 1;
    if (!ClipSegment(chain[i], chain[i + 1], 0, S, &t0, &t1)) {
      if (!current.empty()) parts.push_back(std::move(current)), current.clear();
      continue;
    }
    if (t0 > 0 && !current.empty()) parts.push_back(std::move(current)), current.clear();
    if (current.empty()) current.push_back(Lerp(chain[i], chain[i + 1], t0));
    current.push_back(Lerp(chain[i], chain[i + 1], t1));
    if (t1 < 1) parts.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) parts.push_back(std::move(current));
  if (chain.size() == 1 && chain[0].x >= 0 && chain[0].x <= S && chain[0].y >= 0 && chain[0].y <= S)
    parts.push_back(chain);
  return parts;
}

// Clockwise position along the square's border, from the upper-left corner.
double BorderPosition(const P& p, double S) {
  const double x = std::clamp(p.x, 0.0, S), y = std::clamp(p.y, 0.0, S);
  const double top = S - y, right = S - x, bottom = y, left = x;
  const double nearest = std::min({top, right, bottom, left});
  if (nearest == top) return x;
  if (nearest == right) return S + (S - y);
  if (nearest == bottom) return 2 * S + (S - x);
  return 3 * S + y;
}

P BorderPoint(double position, double S) {
  position = std::fmod(position, 4 * S);
  if (position < S) return {position, S};
  if (position < 2 * S) return {S, S - (position - S)};
  if (position < 3 * S) return {S - (position - 2 * S), 0};
  return {0, position - 3 * S};
}

bool OnBorder(const P& p, double S, double eps) {
  return std::fabs(p.x) <= eps || std::fabs(p.y) <= eps || std::fabs(p.x - S) <= eps || std::fabs(p.y - S) <= eps;
}

// The rings of one polygon feature inside the square.
std::vector<Chain> PolygonRings(std::vector<Chain> runs, double S, double eps) {
  JoinChains(runs, eps);
  std::vector<Chain> rings, open;
  for (const Chain& chain : runs) {
    if (chain.size() < 2) continue;
    const bool closed = chain.size() >= 3 && Near(chain.front(), chain.back(), eps);
    std::vector<Chain> parts = ClipChain(chain, S);
    if (parts.empty()) continue;
    if (closed && parts.size() == 1 && parts[0].size() == chain.size() && !OnBorder(parts[0].front(), S, eps)) {
      rings.push_back(std::move(parts[0]));
      continue;
    }
    // A closed ring cut by the border that starts inside: its last stretch
    // runs on into its first.
    if (closed && parts.size() > 1 && !OnBorder(parts.front().front(), S, eps)) {
      Chain& last = parts.back();
      last.insert(last.end(), parts.front().begin() + 1, parts.front().end());
      parts.erase(parts.begin());
    }
    for (Chain& part : parts) {
      if (part.size() < 2) continue;
      // A ring whose closing stretch is missing (a ring cut at the date
      // line that ends on it, say) closes straight.
      if (!OnBorder(part.front(), S, eps) && !OnBorder(part.back(), S, eps)) {
        if (part.size() >= 3) rings.push_back(std::move(part));
        continue;
      }
      // One end inside the square (a run missing from the tile) goes straight to the border.
      if (!OnBorder(part.front(), S, eps)) part.insert(part.begin(), BorderPoint(BorderPosition(part.front(), S), S));
      if (!OnBorder(part.back(), S, eps)) part.push_back(BorderPoint(BorderPosition(part.back(), S), S));
      open.push_back(std::move(part));
    }
  }
  // Stretches that enter and leave: closed along the border, clockwise.
  const size_t n = open.size();
  std::vector<double> entry(n), exit(n);
  for (size_t i = 0; i < n; ++i) {
    entry[i] = BorderPosition(open[i].front(), S);
    exit[i] = BorderPosition(open[i].back(), S);
  }
  std::vector<bool> used(n, false);
  const double perimeter = 4 * S;
  for (size_t first = 0; first < n; ++first) {
    if (used[first]) continue;
    Chain ring;
    size_t current = first;
    for (size_t guard = 0; guard <= n; ++guard) {
      used[current] = true;
      ring.insert(ring.end(), open[current].begin(), open[current].end());
      size_t next = first;
      double best = std::fmod(entry[first] - exit[current] + perimeter, perimeter);
      for (size_t k = 0; k < n; ++k) {
        if (used[k]) continue;
        const double d = std::fmod(entry[k] - exit[current] + perimeter, perimeter);
        if (d < best) best = d, next = k;
      }
      // The corners passed on the way, in the order they are passed.
      std::vector<std::pair<double, double>> corners;
      for (double corner = S; corner <= perimeter; corner += S) {
        const double d = std::fmod(corner - exit[current] + perimeter, perimeter);
        if (d > 0 && d < best) corners.emplace_back(d, corner);
      }
      std::sort(corners.begin(), corners.end());
      for (const auto& c : corners) ring.push_back(BorderPoint(c.second, S));
      if (next == first) break;
      current = next;
    }
    rings.push_back(std::move(ring));
  }
  return rings;
}

}  // namespace

bool ReadFeatureTile(const uint8_t* data, size_t size, std::vector<FeatureRecord>* out) {
  out->clear();
  if (data == nullptr) return false;
  if (size >= 8 && std::memcmp(data, "OVT1", 4) != 0 && std::memcmp(data + 4, "OVT1", 4) == 0) data += 4, size -= 4;
  if (size < 8 || std::memcmp(data, "OVT1", 4) != 0) return false;
  const uint32_t count = Read32(data + 4);
  size_t at = 8;
  if (count > (size - at) / 8) return false;
  out->reserve(count);
  for (uint32_t r = 0; r < count; ++r) {
    if (size - at < 8) return out->clear(), false;
    FeatureRecord rec;
    rec.kind = data[at];
    rec.geometry = data[at + 1];
    rec.symbol = uint16_t(data[at + 2] | data[at + 3] << 8);
    rec.id = int32_t(Read32(data + at + 4));
    at += 8;
    if (rec.kind == 1) {
      if (size - at < 24) return out->clear(), false;
      const uint32_t n = Read32(data + at), labelBytes = Read32(data + at + 20);
      at += 24;
      if (n > (size - at) / 24 || labelBytes > size - at - size_t(n) * 24) return out->clear(), false;
      rec.vertices.resize(size_t(n) * 3);
      for (size_t i = 0; i < rec.vertices.size(); ++i) rec.vertices[i] = ReadF64(data + at + i * 8);
      at += size_t(n) * 24 + labelBytes;
    } else if (rec.kind == 2) {
      if (size - at < 40) return out->clear(), false;
      for (int i = 0; i < 3; ++i) rec.vertices.push_back(ReadF64(data + at + size_t(i) * 8));
      const uint32_t objectBytes = Read32(data + at + 36);
      at += 40;
      if (objectBytes > size - at) return out->clear(), false;
      at += objectBytes;
    } else {
      return out->clear(), false;
    }
    out->push_back(std::move(rec));
  }
  return true;
}

void RasterizeFeatures(const std::vector<FeatureRecord>& records, int face, const FrameSquare& tile,
                       const FrameSquare& image, const std::function<FeatureLook(uint16_t)>& lookOf, int size,
                       std::vector<uint8_t>* rgba) {
  rgba->assign(size_t(std::max(0, size)) * std::max(0, size) * 4, 0);
  const double span = tile.x1 - tile.x0;
  if (size <= 0 || !(image.x1 > image.x0) || !(image.y1 > image.y0) || !(span > 0)) return;
  const double sx = size / (image.x1 - image.x0), sy = size / (image.y1 - image.y0);
  // Where a ring crosses between regions, one run ends just before the
  // border and the next begins just after it (the crossing is found to a
  // 65536th of its segment), so ends that close count as meeting, and as
  // lying on the tile's border.
  const double eps = std::min(1e-3, span * 1e-3);
  // Frame points relative to the tile's lower-left corner.
  auto toTile = [&](const FeatureRecord& r) {
    Chain chain;
    chain.reserve(r.vertices.size() / 3);
    for (size_t i = 0; i + 2 < r.vertices.size(); i += 3) {
      const double lat = r.vertices[i], lon = r.vertices[i + 1];
      // The writer keeps latitudes within 90 and longitudes within 180.
      if (!(std::fabs(lat) <= 90.0 && std::fabs(lon) <= 360.0)) continue;
      double x = 0, y = 0;
      GeographicToFrame(face, lon, lat, x, y);
      chain.push_back({x - tile.x0, y - tile.y0});
    }
    return chain;
  };
  auto toPixels = [&](Chain chain) {
    for (P& p : chain) p = {(p.x + tile.x0 - image.x0) * sx, (p.y + tile.y0 - image.y0) * sy};
    return chain;
  };
  Canvas canvas(size, rgba);
  // Polygons: the runs of one feature are consecutive records.
  for (size_t i = 0; i < records.size();) {
    const FeatureRecord& r = records[i];
    if (r.kind != 1 || r.geometry != 4) {
      ++i;
      continue;
    }
    std::vector<Chain> runs;
    size_t j = i;
    for (; j < records.size() && records[j].kind == 1 && records[j].geometry == 4 && records[j].id == r.id &&
           records[j].symbol == r.symbol;
         ++j)
      runs.push_back(toTile(records[j]));
    const FeatureLook look = lookOf(r.symbol);
    if (look.rgba[3] != 0) {
      std::vector<Chain> rings = PolygonRings(std::move(runs), span, eps);
      for (Chain& ring : rings) ring = toPixels(std::move(ring));
      canvas.MarkRings(rings);
      canvas.Blend(look.rgba);
    }
    i = j;
  }
  // Lines, then points.
  for (int pass = 0; pass < 2; ++pass) {
    for (const FeatureRecord& r : records) {
      if (r.kind != 1) continue;
      const bool point = r.geometry == 1 || r.geometry == 2;
      if (r.geometry == 4 || point != (pass == 1)) continue;
      const FeatureLook look = lookOf(r.symbol);
      if (look.rgba[3] == 0) continue;
      const Chain chain = toPixels(toTile(r));
      if (point) {
        for (const P& p : chain) canvas.MarkSquare(p.x, p.y, std::max(1.0f, look.pointSize));
      } else {
        for (size_t k = 0; k + 1 < chain.size(); ++k)
          canvas.MarkSegment(chain[k], chain[k + 1], std::max(1.0f, look.lineWidth));
        if (chain.size() == 1) canvas.MarkSquare(chain[0].x, chain[0].y, std::max(1.0f, look.lineWidth));
      }
      canvas.Blend(look.rgba);
    }
  }
}

}  // namespace orbicon
