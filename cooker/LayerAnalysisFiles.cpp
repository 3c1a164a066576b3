/*
 * Carries a feature layer's summary records from cached bytes to a per-tile point count. Records
 * are decoded and checked against the cube faces, then ExtentsOfRecords splits off the big
 * features and measures the rest; ComputeTileTotals needs those extents together with the same
 * records, and WriteTileList needs its result. The cube mapping produces the face coordinates that
 * the records carry, and the name helpers build and check cache file names. Nothing is kept
 * between calls: all state travels through the arguments.
 */
#include "cooker/LayerAnalysisFiles.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <new>

namespace cooker {
namespace {

// Writes v at the cursor and moves the cursor past it. T alone decides how many bytes the file
// gets, and the caller provides the room, as no end is checked.
template <class T>
void Put(uint8_t*& p, T v) {
  std::memcpy(p, &v, sizeof v);  // little-endian on the platforms we build for
  p += sizeof v;
}

// Reverse of Put. The caller has already proved that the bytes exist; memcpy lets p stand at any
// alignment.
template <class T>
T Get(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// NaN fails both comparisons, so a damaged coordinate counts as outside.
bool InUnit(double v) { return v >= 0.0 && v <= 1.0; }

// Units from 0xD800 up are compared exactly, because half of a surrogate pair has no lower case of
// its own.
char16_t Fold(char16_t c) { return c < 0xD800 ? static_cast<char16_t>(std::towlower(c)) : c; }

bool EqualWithoutCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Header fields of a cache file's bytes; false when the header itself does
// not fit.
bool ReadHeader(const uint8_t* data, size_t size, int32_t* count, std::u16string* text, size_t* recordsAt) {
  if (data == nullptr || size < 8) return false;
  const uint8_t* p = data;
  *count = Get<int32_t>(p);
  const int32_t length = Get<int32_t>(p);
  if (length < 0 || length > kFilterTextLimit) return false;
  // The length is limited first, so this stays small. A text of 3 units takes (3 + 1) x 2 = 8
  // bytes, which puts the records at byte 16.
  const size_t textBytes = (static_cast<size_t>(length) + 1) * 2;
  if (size - 8 < textBytes) return false;
  text->resize(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) (*text)[static_cast<size_t>(i)] = Get<char16_t>(p);
  *recordsAt = 8 + textBytes;
  return true;
}

// All or nothing: one record off its face empties the list. The offset must lie within size, which
// ReadHeader ensures.
bool ReadRecords(const uint8_t* data, size_t size, size_t at, int32_t count, std::vector<SymbolCacheRecord>* records) {
  // Dividing the bytes left avoids overflow from a huge count. With 200 bytes left, 200 / 64 = 3
  // records fit: count 3 passes and the 8 spare bytes are ignored, count 4 fails.
  if (count < 0 || (size - at) / kSymbolCacheRecordBytes < static_cast<size_t>(count)) return false;
  records->clear();
  records->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const SymbolCacheRecord r = DecodeSymbolCacheRecord(data + at + static_cast<size_t>(i) * kSymbolCacheRecordBytes);
    if (!IsOnCubeFace(r)) {
      records->clear();
      return false;
    }
    records->push_back(r);
  }
  return true;
}

int32_t TileIndex(double v, int32_t n) {
  const double scaled = std::floor(v * n);
  // Written as a negation so that NaN also lands on tile 0.
  if (!(scaled >= 0)) return 0;
  if (scaled >= n) return n - 1;
  return static_cast<int32_t>(scaled);
}

// Each used face's tile range at level L, and their total count.
int64_t TileRanges(const FaceExtents& e, int level, TileTotals::Face faces[6]) {
  const int32_t n = int32_t{1} << level;
  int64_t total = 0;
  for (int f = 0; f < 6; ++f) {
    faces[f] = TileTotals::Face{};
    if (!e.Has(f)) continue;
    faces[f].used = true;
    faces[f].c0 = TileIndex(e.minX[f], n);
    faces[f].c1 = TileIndex(e.maxX[f], n);
    faces[f].r0 = TileIndex(e.minY[f], n);
    faces[f].r1 = TileIndex(e.maxY[f], n);
    if (faces[f].c1 < faces[f].c0 || faces[f].r1 < faces[f].r0) {
      faces[f].used = false;
      continue;
    }
    // 64 bits are needed: one whole face at level 19 has 524288 x 524288 tiles.
    total += int64_t{faces[f].c1 - faces[f].c0 + 1} * (faces[f].r1 - faces[f].r0 + 1);
  }
  return total;
}

// Negative additions count as 0, so totals never shrink, and they stop at the largest int32
// instead of wrapping.
int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t s = int64_t{a} + std::max<int32_t>(b, 0);
  return s > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(s);
}

// After kDeeper the totals are only partial, and after kNoGrid there are none; only kDone leaves
// totals that may be read.
enum class Pass { kDone, kDeeper, kNoGrid };

// One pass of the totals at totals->level.
Pass TotalsAtLevel(const std::vector<SymbolCacheRecord>& records, const FaceExtents& extents, size_t cellLimit,
                   bool mayGoDeeper, TileTotals* totals) {
  const int64_t cells = TileRanges(extents, totals->level, totals->faces);
  // Checked before allocating, so an oversized level costs no memory.
  if (cells < 0 || static_cast<uint64_t>(cells) > cellLimit) return Pass::kNoGrid;
  try {
    for (auto& face : totals->faces) {
      if (!face.used) continue;
      const size_t n = static_cast<size_t>(face.c1 - face.c0 + 1) * static_cast<size_t>(face.r1 - face.r0 + 1);
      face.points.assign(n, 0);
      face.kilopixels.assign(n, 0);
    }
  } catch (const std::bad_alloc&) {
    // Frees the grids already made, which leaves room for the try one level up.
    for (auto& face : totals->faces) face = TileTotals::Face{};
    return Pass::kNoGrid;
  }
  const int32_t n = int32_t{1} << totals->level;
  for (const SymbolCacheRecord& r : records) {
    // Big features are left out here just as in ExtentsOfRecords; their positions did not widen
    // the extents.
    if (r.pointCount > kBigFeaturePoints || r.face < 0 || r.face > 5) continue;
    TileTotals::Face& face = totals->faces[r.face];
    if (!face.used) continue;
    // The clamp keeps the index inside the grid even for a record outside the given extents; such
    // a record counts in the border tile.
    const int32_t column = std::clamp(TileIndex(r.faceX, n), face.c0, face.c1);
    const int32_t row = std::clamp(TileIndex(r.faceY, n), face.r0, face.r1);
    const size_t at = static_cast<size_t>(row - face.r0) * static_cast<size_t>(face.c1 - face.c0 + 1) +
                      static_cast<size_t>(column - face.c0);
    face.points[at] = SaturatingAdd(face.points[at], r.pointCount);
    face.kilopixels[at] = SaturatingAdd(face.kilopixels[at], r.textureKilopixels);
    // Totals only grow, so a tile over the limit stays over it and the rest of the pass can be
    // dropped. At the last allowed level the pass runs to the end and keeps the overfull tile.
    if (mayGoDeeper && face.points[at] > kTilePointLimit) return Pass::kDeeper;
  }
  return Pass::kDone;
}

}  // namespace

// The order of the Put calls is the file format and must match DecodeSymbolCacheRecord. The fields
// fill 16 + 40 + 4 = 60 bytes; the memset supplies the zero tail.
void EncodeSymbolCacheRecord(const SymbolCacheRecord& r, uint8_t out[kSymbolCacheRecordBytes]) {
  std::memset(out, 0, kSymbolCacheRecordBytes);
  uint8_t* p = out;
  Put(p, r.featureId);
  Put(p, r.pointCount);
  Put(p, r.textureKilopixels);
  Put(p, r.face);
  Put(p, r.faceX);
  Put(p, r.faceY);
  Put(p, r.centerX);
  Put(p, r.centerY);
  Put(p, r.centerZ);
  Put(p, r.radius);
}

SymbolCacheRecord DecodeSymbolCacheRecord(const uint8_t in[kSymbolCacheRecordBytes]) {
  SymbolCacheRecord r;
  const uint8_t* p = in;
  r.featureId = Get<int32_t>(p);
  r.pointCount = Get<int32_t>(p);
  r.textureKilopixels = Get<int32_t>(p);
  r.face = Get<int32_t>(p);
  r.faceX = Get<double>(p);
  r.faceY = Get<double>(p);
  r.centerX = Get<double>(p);
  r.centerY = Get<double>(p);
  r.centerZ = Get<double>(p);
  r.radius = Get<float>(p);
  return r;
}

bool IsOnCubeFace(const SymbolCacheRecord& r) { return r.face >= 0 && r.face <= 5 && InUnit(r.faceX) && InUnit(r.faceY); }

// u counts quarter turns from longitude -180, and v is 1 at the equator. Longitude 10, latitude 20
// gives u = 2.11 and v = 1.22, so column 2, row 1: face 2 at (0.11, 0.72).
void CubeFaceOf(double x, double y, int32_t* face, double* faceX, double* faceY) {
  *face = -1;
  *faceX = *faceY = 0;
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const double u = (x + 180.0) / 90.0;
  const double v = (y + 90.0) / 90.0;
  // Integer parts of values far outside the globe stay within int range.
  int32_t column = static_cast<int32_t>(std::clamp(std::trunc(u), -8.0, 8.0));
  // Longitude 180 gives u = 4; on column 3 it becomes s = 1, the face's right edge.
  if (column == 4) column = 3;
  // Latitude -45 still gives row 1, while 45 gives row 2 and belongs to the north cap.
  const int32_t row = static_cast<int32_t>(std::clamp(std::trunc(v + 0.5), -8.0, 8.0));
  const double s = u - column;
  const double t = v - 0.5;
  if (row == 1) {
    *face = column;
    *faceX = s;
    *faceY = t;
    return;
  }
  const bool north = row >= 2;
  *face = north ? 4 : 5;
  // tp is the distance from the cap's centre: 0 at the pole, 0.5 at the cap's edge. sp spreads s
  // over a width of 2 x tp, so each column narrows to a point at the pole.
  const double tp = north ? 1.5 - t : t + 0.5;
  const double sp = (2 * s - 1) * tp + 0.5;
  double fx = s, fy = t;
  if (north) {
    // Each column fills one triangle of the cap. Longitude 45, latitude 60 gives column 2, tp =
    // 0.33 and sp = 0.5, so the point is (0.5, 0.83).
    switch (column) {
      case 0: fx = sp, fy = 0.5 - tp; break;
      case 1: fx = tp + 0.5, fy = sp; break;
      case 2: fx = 1 - sp, fy = tp + 0.5; break;
      case 3: fx = 0.5 - tp, fy = 1 - sp; break;
      default: *face = -1; return;
    }
  } else {
    switch (column) {
      case 0: fx = 0.5 - tp, fy = sp; break;
      case 1: fx = sp, fy = tp + 0.5; break;
      case 2: fx = tp + 0.5, fy = 1 - sp; break;
      case 3: fx = 1 - sp, fy = 0.5 - tp; break;
      default: *face = -1; return;
    }
  }
  *faceX = fx;
  *faceY = fy;
}

std::vector<uint8_t> SymbolCacheHeader(std::u16string_view text) {
  std::vector<uint8_t> out(8 + (text.size() + 1) * 2);
  uint8_t* p = out.data();
  Put<int32_t>(p, 0);
  Put<int32_t>(p, static_cast<int32_t>(text.size()));
  for (char16_t c : text) Put(p, c);
  Put<char16_t>(p, 0);
  return out;
}

bool ReadReusableSymbolCache(const uint8_t* data, size_t size, std::u16string_view filterText,
                             std::vector<SymbolCacheRecord>* records) {
  records->clear();
  int32_t count = 0;
  std::u16string text;
  size_t at = 0;
  if (!ReadHeader(data, size, &count, &text, &at)) return false;
  // Also turns away a negative count and a file that still has the count 0 of SymbolCacheHeader.
  if (count < kSymbolCacheReuseCount) return false;
  if (!EqualWithoutCase(text, filterText)) return false;
  return ReadRecords(data, size, at, count, records);
}

// Unlike ReadReusableSymbolCache, this takes any filter text and any count the bytes hold; a count
// of 0 succeeds with no records.
bool ReadSymbolCacheRecords(const uint8_t* data, size_t size, std::vector<SymbolCacheRecord>* records) {
  records->clear();
  int32_t count = 0;
  std::u16string text;
  size_t at = 0;
  if (!ReadHeader(data, size, &count, &text, &at)) return false;
  return ReadRecords(data, size, at, count, records);
}

// Replaces unit for unit, so the length stays, but different parts can become equal: "a:b" and
// "a?b" both give "a_b".
std::u16string SymbolCacheNamePart(std::u16string_view part) {
  std::u16string out(part);
  for (char16_t& c : out) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
        c == u'>' || c == u'|')
      c = u'_';
  }
  return out;
}

// Only the data set part loses its dots. "roads.gdb", class "Main", 500 features and a text length
// of 12 give "roads_gdb_FC_Main_500_12_2.dat".
std::u16string SymbolCacheFileName(std::u16string_view dataSetFile, std::u16string_view className,
                                   int64_t featureCount, int32_t filterTextLength) {
  std::u16string first;
  if (dataSetFile.empty()) {
    first = u"FC";
  } else {
    first = SymbolCacheNamePart(dataSetFile);
    std::replace(first.begin(), first.end(), u'.', u'_');
    first += u"_FC";
  }
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "_%lld_%d_%d.dat", static_cast<long long>(featureCount), filterTextLength,
                kSymbolCacheVersion);
  std::u16string out = first + u"_" + SymbolCacheNamePart(className);
  for (const char* c = numbers; *c != 0; ++c) out.push_back(static_cast<char16_t>(*c));
  return out;
}

bool StaysInsideFolder(std::u16string_view name) {
  if (name.empty() || name[0] == u'/' || name[0] == u'\\' || (name.size() > 1 && name[1] == u':')) return false;
  size_t start = 0;
  // The <= gives a trailing separator one more, empty component, so "a/" is refused just like
  // "a//b".
  while (start <= name.size()) {
    size_t end = name.find_first_of(u"/\\", start);
    if (end == std::u16string_view::npos) end = name.size();
    const std::u16string_view part = name.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    start = end + 1;
  }
  return true;
}

// Starts inside out, so the first Widen sets both ends and an untouched face fails Has.
FaceExtents::FaceExtents() {
  for (int f = 0; f < 6; ++f) {
    minX[f] = minY[f] = DBL_MAX;
    maxX[f] = maxY[f] = -DBL_MAX;
  }
}

void FaceExtents::Widen(int32_t face, double x, double y) {
  if (face < 0 || face > 5) return;
  // The stored bound comes first on purpose: std::min and std::max then keep it when x or y is
  // NaN.
  minX[face] = std::min(minX[face], x);
  maxX[face] = std::max(maxX[face], x);
  minY[face] = std::min(minY[face], y);
  maxY[face] = std::max(maxY[face], y);
}

void ExtentsOfRecords(const std::vector<SymbolCacheRecord>& records, FaceExtents* extents,
                      std::vector<int32_t>* bigFeatures) {
  *extents = FaceExtents{};
  bigFeatures->clear();
  for (const SymbolCacheRecord& r : records) {
    if (r.pointCount > kBigFeaturePoints) {
      bigFeatures->push_back(r.featureId);
    } else {
      extents->Widen(r.face, r.faceX, r.faceY);
    }
  }
}

bool ComputeTileTotals(const std::vector<SymbolCacheRecord>& records, const FaceExtents& extents, int reportedLevel,
                       size_t cellLimit, TileTotals* totals) {
  *totals = TileTotals{};
  int candidate = 0;
  TileTotals::Face faces[6];
  // Deepest first, so the first level that fits is the deepest. One whole face has 16777216 tiles
  // at level 12, too many, and 4194304 at level 11, which becomes the candidate.
  for (int level = kDeepestTileLevel; level >= 0; --level) {
    const int64_t tiles = TileRanges(extents, level, faces);
    if (tiles >= 1 && tiles <= kTileLevelTileLimit) {
      candidate = level;
      break;
    }
  }
  const int upper = std::max(candidate, kShallowestUpperLevel);
  int level = reportedLevel >= 0 ? std::min(upper, reportedLevel) : upper;
  // Without this mark the loop could swing forever between an overfull level and a deeper one
  // whose grids fail.
  int failedFrom = kDeepestTileLevel + 1;  // levels this deep and deeper could not be made
  for (;;) {
    totals->level = level;
    totals->upperLevel = upper;
    const bool mayGoDeeper = level < upper && level + 1 < failedFrom;
    const Pass pass = TotalsAtLevel(records, extents, cellLimit, mayGoDeeper, totals);
    if (pass == Pass::kDone) break;
    if (pass == Pass::kDeeper) {
      ++level;
      continue;
    }
    // For one whole face and kTileGridCellLimit, level 13 needs 67108864 cells and fails; level 12
    // needs exactly 16777216, is made, and may not go deeper again.
    failedFrom = std::min(failedFrom, level);
    if (level == 0) return false;
    --level;
  }
  for (const auto& face : totals->faces) {
    if (!face.used) continue;
    for (int32_t p : face.points) {
      // Empty tiles count in both totals, so withinTiles + otherTiles is the number of all tiles,
      // which WriteTileList uses as its entry count.
      if (p == 0) {
        ++totals->emptyTiles;
        ++totals->otherTiles;
      } else if (p <= kTilePointLimit) {
        ++totals->withinTiles;
      } else {
        ++totals->otherTiles;
      }
    }
  }
  return true;
}

bool WriteTileList(const std::string& path, const TileTotals& totals) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const int64_t entries = totals.withinTiles + totals.otherTiles;
  bool ok = entries <= std::numeric_limits<int32_t>::max();
  // After the first failure further calls write nothing, so ok needs checking only in the loops
  // and at the end.
  auto put = [&](int32_t v) { ok = ok && std::fwrite(&v, sizeof v, 1, file) == 1; };
  put(static_cast<int32_t>(entries));
  for (int f = 0; f < 6 && ok; ++f) {
    const auto& face = totals.faces[f];
    if (!face.used) continue;
    const int32_t width = face.c1 - face.c0 + 1;
    for (int32_t row = face.r0; row <= face.r1 && ok; ++row) {
      for (int32_t column = face.c0; column <= face.c1 && ok; ++column) {
        const size_t at = static_cast<size_t>(row - face.r0) * static_cast<size_t>(width) +
                          static_cast<size_t>(column - face.c0);
        const int32_t points = face.points[at];
        // Same test as the counting in ComputeTileTotals. An empty tile on face 2 is written with
        // face 8.
        const bool other = points == 0 || points > kTilePointLimit;
        put(other ? f + 6 : f);
        put(totals.level);
        put(column);
        put(row);
        put(points);
        put(face.kilopixels[at]);
      }
    }
  }
  // Buffered data may fail only on closing, so that result counts too. fclose stands first so that
  // it runs even after an earlier failure, and before the file is removed.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}

}  // namespace cooker
