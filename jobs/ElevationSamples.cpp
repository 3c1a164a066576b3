/*
 * Works in place on n x n sample buffers owned by the caller. Encoding rewrites a tile for
 * storage, stitching copies lines from neighbour tiles on other faces, and downsampling fills one
 * quadrant of a parent tile. EdgeStitchesOf only describes the copies; its targetLine, sourceLine
 * and mode are the d, s and mode that CopyEdgeLine takes. The copying functions move whole samples
 * without looking at their values, so both tiles must be in the same encoding.
 */
#include "jobs/ElevationSamples.h"

#include <cmath>
#include <cstring>

namespace nimbrel::jobs {

namespace {

template <class T>
void Encode(T* s, int n, T noData) {
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
  bool encoded = true;
  // Both no-data values are even and nonzero, so a single one shows that the tile is still raw.
  // Encoding leaves only zeros and odd values, so a second pass changes nothing.
  for (size_t i = 0; i < count && encoded; ++i) encoded = s[i] != noData && (s[i] == 0 || (s[i] & 1) != 0);
  if (encoded) return;
  size_t noDataCount = 0;
  for (size_t i = 0; i < count; ++i) {
    if (s[i] == noData) {
      s[i] = 0;
      ++noDataCount;
    } else {
      const double v = static_cast<double>(s[i]);
      // The low bit keeps a real height of 0 apart from no-data: 0 becomes 1 and 100 becomes 201.
      s[i] = static_cast<T>(2 * static_cast<int64_t>(std::trunc(v + 0.5)) + 1);
    }
  }
  if (noDataCount <= 7) return;
  std::vector<T> before(s, s + count);
  // Border samples are left out because their eight neighbours do not all lie in this tile.
  for (int r = 1; r + 1 < n; ++r)
    for (int c = 1; c + 1 < n; ++c) {
      if (before[static_cast<size_t>(r) * n + c] == 0) continue;
      bool isolated = true;
      for (int dr = -1; dr <= 1 && isolated; ++dr)
        for (int dc = -1; dc <= 1 && isolated; ++dc)
          if ((dr != 0 || dc != 0) && before[static_cast<size_t>(r + dr) * n + (c + dc)] != 0) isolated = false;
      if (isolated) s[static_cast<size_t>(r) * n + c] = 0;
    }
}

}  // namespace

void EncodeElevationSamples(void* samples, int n, int bytesPerSample) {
  if (samples == nullptr || n <= 0) return;
  if (bytesPerSample == 2) Encode(static_cast<int16_t*>(samples), n, static_cast<int16_t>(0x8080));
  else if (bytesPerSample == 4) Encode(static_cast<int32_t*>(samples), n, static_cast<int32_t>(0x80808080u));
}

void CopyEdgeLine(void* target, const void* source, int n, int bytesPerSample, int d, int s, int mode) {
  if (target == nullptr || source == nullptr || n <= 0 || d < 0 || d >= n || s < 0 || s >= n) return;
  auto* t = static_cast<uint8_t*>(target);
  const auto* src = static_cast<const uint8_t*>(source);
  const size_t b = static_cast<size_t>(bytesPerSample);
  auto at = [&](int row, int column) { return (static_cast<size_t>(row) * n + column) * b; };
  for (int k = 0; k < n; ++k) {
    size_t to = 0, from = 0;
    // An unknown mode leaves on the first pass, before anything is copied.
    switch (mode) {
      case 1: to = at(d, k); from = at(s, n - 1 - k); break;
      case 2: to = at(d, k); from = at(k, s); break;
      case 3: to = at(d, k); from = at(n - 1 - k, s); break;
      case 4: to = at(k, d); from = at(k, s); break;
      default: return;
    }
    std::memcpy(t + to, src + from, b);
  }
}

std::vector<EdgeStitch> EdgeStitchesOf(int face, int64_t row, int64_t column, int64_t last, int n) {
  std::vector<EdgeStitch> out;
  const int e = n - 1;
  switch (face) {
    case 0:
      if (row == 0) out.push_back({5, column, 0, 0, 0, 2});
      // Only the corner tile, as the table has it.
      if (row == last && column == last) out.push_back({1, row, 0, e, 0, 4});
      break;
    case 1:
      if (row == last) out.push_back({4, column, last, e, e, 2});
      break;
    case 2:
      if (row == last) out.push_back({4, last, last - column, e, e, 1});
      if (row == 0) out.push_back({5, last - column, last, 0, e, 3});
      break;
    case 3:
      // With last = 3 and column 1, the target's last row takes column 0 of tile (2, 0) on face 4,
      // read backwards.
      if (row == last) out.push_back({4, last - column, 0, e, 0, 3});
      // At level 0 the row is both 0 and last, so one tile gets both entries.
      if (row == 0) out.push_back({5, 0, last - column, 0, 0, 1});
      if (column == last) out.push_back({0, row, 0, e, 0, 4});
      break;
    default:
      break;
  }
  return out;
}

void DownsampleChildTile(void* target, const void* child, int n, int qy, int qx, int bytesPerSample) {
  if (target == nullptr || child == nullptr || n <= 0 || qy < 0 || qy > 1 || qx < 0 || qx > 1) return;
  const int h = n / 2;
  auto* t = static_cast<uint8_t*>(target);
  const auto* c = static_cast<const uint8_t*>(child);
  const size_t b = static_cast<size_t>(bytesPerSample);
  for (int i = 0; i <= h && 2 * i < n && h * qy + i < n; ++i)
    for (int j = 0; j <= h && 2 * j < n && h * qx + j < n; ++j)
      std::memcpy(t + ((static_cast<size_t>(h) * qy + i) * n + static_cast<size_t>(h) * qx + j) * b,
                  c + ((2 * static_cast<size_t>(i)) * n + 2 * static_cast<size_t>(j)) * b, b);
}

}  // namespace nimbrel::jobs
