/*
 * Makes neighbouring elevation tiles agree on the samples they share and carries each change up to
 * the coarser levels. StitchElevationTile tags a tile, pushes its edges and corners into the
 * cached neighbours, then thins it into a quadrant of its parent and repeats the work there with
 * the parent's buffer. StitchNeighbourTile does one such push: it finds the file, reads it,
 * changes it, writes it back and asks the manager to reload it. The steps meet in the tile files,
 * so a missing or unreadable one just ends its branch. A tile has t + 1 samples per side because
 * neighbours share a border.
 */
#include "tilecache/ElevationStitch.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datasources/TileValues.h"
#include "platform/windows/Files.h"
#include "tilecache/TileFile.h"

namespace {

// Turns a single edge bit into a column of kCrossings; zero or combined bits give -1, which keeps
// CrossFaceEdge on the face.
int EdgeSlot(int edge) {
  switch (edge) {
    case kStitchEdgeRow0: return 0;
    case kStitchEdgeLastRow: return 1;
    case kStitchEdgeLastColumn: return 2;
    case kStitchEdgeColumn0: return 3;
    default: return -1;
  }
}

// Per face, per edge (1, 2, 4, 8): the neighbouring face, its receiving edge
// and whether the order reverses. Faces 0 to 3 meet side by side; their
// upper edges meet the edges of the north polar face (4) and their lower
// edges those of the south polar face (5), as the polar faces' ring mapping
// lays them out (platform/orbicon/CubeFaces.h).
constexpr FaceCrossing kCrossings[6][4] = {
    {{5, 8, false}, {4, 1, false}, {1, 8, false}, {3, 4, false}},
    {{5, 2, false}, {4, 4, false}, {2, 8, false}, {0, 4, false}},
    {{5, 4, true}, {4, 2, true}, {3, 8, false}, {1, 4, false}},
    {{5, 1, true}, {4, 8, true}, {0, 8, false}, {2, 4, false}},
    {{0, 2, false}, {2, 2, true}, {1, 2, false}, {3, 2, true}},
    {{3, 1, true}, {1, 1, false}, {2, 1, true}, {0, 1, false}},
};

bool IsRowEdge(int edge) { return edge == kStitchEdgeRow0 || edge == kStitchEdgeLastRow; }

int OppositeEdge(int edge) {
  switch (edge) {
    case kStitchEdgeRow0: return kStitchEdgeLastRow;
    case kStitchEdgeLastRow: return kStitchEdgeRow0;
    case kStitchEdgeLastColumn: return kStitchEdgeColumn0;
    default: return kStitchEdgeLastColumn;
  }
}

// The number of times t can be halved before it reaches 1.
int Log2TileSize(int t) {
  int bits = 0;
  while (t > 1) {
    t >>= 1;
    ++bits;
  }
  return bits;
}

// 2^level compared with t without overflow.
bool PowerBelow(int level, int t) { return level < 0 || (level < 31 && (1 << level) < t); }
bool PowerAtMost(int level, int t) { return level < 0 || (level < 31 && (1 << level) <= t); }

// Tiles per face side at a level (0 when the level is above the grid's range).
int TilesPerSide(int level, int t) {
  // A face is 2^level sample steps wide: at level 10 with t = 256 the grid is 2, so 4 tiles per
  // side; below level 8 one tile covers it.
  const int grid = level - Log2TileSize(t);
  if (grid < 0) return 1;
  if (grid > 30) return 0;
  return 1 << grid;
}

template <typename S>
struct Samples {
  static constexpr S kNoData = static_cast<S>(sizeof(S) == 4 ? kElevationNoData32 : kElevationNoData16);
  // Tagged heights are odd, so holes (0) and untagged even values fail and do not overwrite a
  // neighbour's sample in the edge and corner copies.
  static bool Valid(S s) { return s != kNoData && (s & 1) != 0; }
};

template <typename S>
class Grid {
 public:
  Grid(void* data, int w) : data_(static_cast<S*>(data)), w_(w) {}
  S& at(int row, int column) { return data_[static_cast<size_t>(row) * w_ + column]; }
  S at(int row, int column) const { return data_[static_cast<size_t>(row) * w_ + column]; }

 private:
  S* data_;
  int w_;
};

// Tags the tile in place: holes (no data) become 0, a height s becomes
// trunc(s + 0.5) x 2 + 1; then, when there were holes, samples with no
// non-zero neighbour are dropped. A tile without no-data and even non-zero
// samples counts as tagged already.
template <typename S>
void TagSamples(void* data, int w) {
  S* s = static_cast<S*>(data);
  const size_t count = static_cast<size_t>(w) * w;
  // Looks for proof that the tile is still untagged. A second pass would double the heights again:
  // 10 becomes 21, then 43.
  size_t first = 0;
  while (first < count && !(s[first] == Samples<S>::kNoData || (s[first] != 0 && (s[first] & 1) == 0))) ++first;
  if (first == count) return;
  constexpr double kMin = static_cast<double>(sizeof(S) == 4 ? INT32_MIN : INT16_MIN);
  constexpr double kMax = static_cast<double>(sizeof(S) == 4 ? INT32_MAX : INT16_MAX);
  bool hole = false;
  for (size_t i = 0; i < count; ++i) {
    if (s[i] == Samples<S>::kNoData) {
      // Height 0 becomes 1, so 0 is free to mean a hole.
      s[i] = 0;
      hole = true;
      continue;
    }
    // Heights from a data source lie within +-16383 units and always fit;
    // anything else read from a damaged file is kept in range.
    double v = std::trunc(static_cast<double>(s[i]) + 0.5) * 2.0 + 1.0;
    if (v < kMin + 1) v = kMin + 1;  // odd, as every tagged sample
    // The maximum is odd too, so the clamp keeps the tag: a 16-bit 20000 becomes 40001 and is
    // stored as 32767.
    if (v > kMax) v = kMax;
    s[i] = static_cast<S>(static_cast<int64_t>(v));
  }
  if (!hole) return;
  Grid<S> g(data, w);
  for (int r = 0; r < w; ++r) {
    for (int c = 0; c < w; ++c) {
      // Clearing in place does not depend on the order: a sample is dropped only when all its
      // neighbours are 0, so no kept sample relied on it.
      if (g.at(r, c) == 0) continue;
      bool neighbour = false;
      for (int dr = -1; dr <= 1 && !neighbour; ++dr) {
        for (int dc = -1; dc <= 1 && !neighbour; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr, cc = c + dc;
          if (rr >= 0 && rr < w && cc >= 0 && cc < w && g.at(rr, cc) != 0) neighbour = true;
        }
      }
      if (!neighbour) g.at(r, c) = 0;
    }
  }
}

// Reads a cached tile (file of at least 2 bytes) into a buffer of one tile
// in memory order. False, with the codec's status reset, when it is missing,
// short, or does not decode to exactly one elevation tile.
bool ReadCachedTile(const StitchContext& context, vozDataSet& dataSet, const std::u16string& path,
                    std::vector<uint8_t>& tile) {
  if (path.empty()) return false;
  int64_t length = -1;
  if (FILE* file = _wfopen(path.c_str(), u"rb")) {
    if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    std::fclose(file);
  }
  if (length < 2) return false;
  DataLibrary& codec = *context.codec;
  codec.PutVersion(dataSet.GetVersion());
  // data and size go in as the buffer offered and come back as what was read; an answer in another
  // block is copied below.
  void* data = tile.data();
  int size = static_cast<int>(tile.size());
  if (!codec.ReadTileFile(path.c_str(), &data, &size, dataSet.GetCompressionType(), false) ||
      size != static_cast<int>(tile.size()) || !data) {
    codec.ResetStatus();
    return false;
  }
  if (data != tile.data()) std::memcpy(tile.data(), data, tile.size());
  Tile::SwapTileLN(tile.data(), size, &dataSet);
  return true;
}

bool WriteCachedTile(const StitchContext& context, vozDataSet& dataSet, const std::u16string& path,
                     std::vector<uint8_t>& tile) {
  DataLibrary& codec = *context.codec;
  codec.PutVersion(dataSet.GetVersion());
  codec.PutCompressionQuality(dataSet.GetCompressionQuality());
  // Swapped to file order in place, then back after the write, so the caller's tile is in memory
  // order again whether or not the write worked.
  Tile::SwapTileNL(tile.data(), static_cast<int>(tile.size()), &dataSet);
  const bool ok = codec.WriteTileFile(path.c_str(), tile.data(), static_cast<int>(tile.size()),
                                      dataSet.GetCompressionType(), false);
  Tile::SwapTileLN(tile.data(), static_cast<int>(tile.size()), &dataSet);
  if (!ok) codec.ResetStatus();
  return ok;
}

// The sample at index i along an edge of a tile (i = 0 .. t).
struct EdgeCell {
  int row, column;
};
EdgeCell CellOnEdge(int edge, int i, int t, bool reversed) {
  const int k = reversed ? t - i : i;
  switch (edge) {
    case kStitchEdgeRow0: return {0, k};
    case kStitchEdgeLastRow: return {t, k};
    case kStitchEdgeLastColumn: return {k, t};
    default: return {k, 0};
  }
}

template <typename S>
void CopyEdge(const void* source, void* target, int t, int sourceEdge, int targetEdge, bool reversed) {
  const Grid<S> from(const_cast<void*>(source), t + 1);
  Grid<S> to(target, t + 1);
  // Runs through t, both end corners included. The source walk is forward, and only the target
  // order reverses.
  for (int i = 0; i <= t; ++i) {
    const EdgeCell s = CellOnEdge(sourceEdge, i, t, false);
    const EdgeCell d = CellOnEdge(targetEdge, i, t, reversed);
    const S v = from.at(s.row, s.column);
    if (Samples<S>::Valid(v)) to.at(d.row, d.column) = v;
  }
}

// The target is the diagonal neighbour, so the corner flips in both directions: code 1 sends the
// sample at row 0, column t to row t, column 0. The lowest of the four bits set wins, and 0 copies
// nothing.
template <typename S>
void CopyCorner(const void* source, void* target, int t, int cornerCode) {
  const Grid<S> from(const_cast<void*>(source), t + 1);
  Grid<S> to(target, t + 1);
  int sr = 0, sc = 0, dr = 0, dc = 0;
  if (cornerCode & 1) {
    sr = 0, sc = t, dr = t, dc = 0;
  } else if (cornerCode & 2) {
    sr = 0, sc = 0, dr = t, dc = t;
  } else if (cornerCode & 4) {
    sr = t, sc = t, dr = 0, dc = 0;
  } else if (cornerCode & 8) {
    sr = t, sc = 0, dr = 0, dc = t;
  } else {
    return;
  }
  const S v = from.at(sr, sc);
  if (Samples<S>::Valid(v)) to.at(dr, dc) = v;
}

// The quadrant's first row and column in the parent.
void QuadrantOrigin(int quadrant, int h, int& row0, int& column0) {
  // Quadrants use the corner codes: 1 upper right, 2 upper left, 4 lower right, 8 lower left, with
  // row 0 as the upper row.
  row0 = (quadrant == 4 || quadrant == 8) ? h : 0;
  column0 = (quadrant == 1 || quadrant == 4) ? h : 0;
}

template <typename S>
void Decimate(const void* source, void* target, int w, int row0, int column0) {
  const Grid<S> from(const_cast<void*>(source), w);
  Grid<S> to(target, w);
  // For w = 257, h is 128: samples 0, 2 .. 256 land in 129 rows and columns, so adjacent quadrants
  // share row or column 128. Unlike the edge copies this takes holes over too.
  const int h = w / 2;
  for (int r = 0; r <= h; ++r)
    for (int c = 0; c <= h; ++c) to.at(row0 + r, column0 + c) = from.at(2 * r, 2 * c);
}

// A tile at row 5, column 2 is quadrant 8 of its parent at row 2, column 1.
int QuadrantOf(int row, int column) {
  const bool rowOdd = (row & 1) != 0, columnOdd = (column & 1) != 0;
  if (!rowOdd && columnOdd) return 1;
  if (!rowOdd && !columnOdd) return 2;
  if (rowOdd && columnOdd) return 4;
  return 8;
}

// The upper limit keeps a tile's byte count in an int: 8193 x 8193 x 4 is 268500996.
bool UsableContext(const StitchContext& context, vozDataSet& dataSet) {
  const int t = dataSet.GetTileSize();
  return context.codec && t >= 2 && t <= 8192 && dataSet.GetDataPath();
}

}  // namespace

FaceCrossing CrossFaceEdge(int face, int edge) {
  const int slot = EdgeSlot(edge);
  if (face < 0 || face > 5 || slot < 0) return {face, OppositeEdge(edge), false};
  return kCrossings[face][slot];
}

// On a 4 x 4 grid, crossing edge 1 from face 2, row 0, column 1 leaves the face: the table gives
// face 5, edge 4, reversed, so position 1 becomes 2 and the target is row 2, column 3.
StitchTarget NeighbourAcrossEdge(int face, int row, int column, int edge, int tilesPerSide) {
  const int n = tilesPerSide;
  const int m = n - 1;
  StitchTarget target{face, row, column, OppositeEdge(edge), false};
  switch (edge) {
    case kStitchEdgeRow0: target.row = row - 1; break;
    case kStitchEdgeLastRow: target.row = row + 1; break;
    case kStitchEdgeLastColumn: target.column = column + 1; break;
    case kStitchEdgeColumn0: target.column = column - 1; break;
    default: return target;
  }
  if (target.row >= 0 && target.row < n && target.column >= 0 && target.column < n) return target;
  const FaceCrossing crossing = CrossFaceEdge(face, edge);
  target.face = crossing.face;
  target.edge = crossing.edge;
  target.reversed = crossing.reversed;
  // Along a row edge the position is the column, along a column edge the row.
  const int along = IsRowEdge(edge) ? column : row;
  const int position = crossing.reversed ? m - along : along;
  if (IsRowEdge(crossing.edge)) {
    target.row = crossing.edge == kStitchEdgeRow0 ? 0 : m;
    target.column = position;
  } else {
    target.row = position;
    target.column = crossing.edge == kStitchEdgeColumn0 ? 0 : m;
  }
  return target;
}

// With edgeMode set this updates one neighbour's edge, or its corner when edgeCode is 0, and
// returns null even on success. Without it the target is the parent, cornerCode names the
// quadrant, edgeCode is not used, and the updated tile comes back in a new[] block the caller must
// delete. Null then means the parent was missing, did not fit the format or could not be written.
uint8_t* StitchNeighbourTile(const StitchContext& context, vozDataSet& dataSet, const void* source, int face,
                             int level, int row, int column, int edgeCode, int cornerCode, bool edgeMode,
                             int dataFormat) {
  if (!source || !UsableContext(context, dataSet)) return nullptr;
  const int t = dataSet.GetTileSize();
  const int w = t + 1;
  const int n = TilesPerSide(level, t);
  if (n <= 0) return nullptr;

  StitchTarget target{face, row, column, 0, false};
  if (edgeMode && edgeCode) {
    // The caller gives the plain neighbour address; step back to the source
    // to find where the neighbour really lies.
    int sourceRow = row, sourceColumn = column;
    switch (edgeCode) {
      case kStitchEdgeRow0: sourceRow = row + 1; break;
      case kStitchEdgeLastRow: sourceRow = row - 1; break;
      case kStitchEdgeLastColumn: sourceColumn = column - 1; break;
      case kStitchEdgeColumn0: sourceColumn = column + 1; break;
      default: return nullptr;
    }
    target = NeighbourAcrossEdge(face, sourceRow, sourceColumn, edgeCode, n);
  }
  // Corners and parents stay on the face: an address beyond it has no file.
  if (target.face < 0 || target.face > 5 || target.row < 0 || target.row >= n || target.column < 0 ||
      target.column >= n)
    return nullptr;

  const std::u16string path = FormatTilePath(dataSet.GetDataPath(), target.face, level, target.row, target.column);
  const size_t bytes = static_cast<size_t>(w) * w * static_cast<size_t>(ElevationSampleBytes(dataFormat));
  if (static_cast<int>(bytes) != dataSet.GetTileBytes()) return nullptr;  // format and data set disagree
  std::vector<uint8_t> tile(bytes);
  if (!ReadCachedTile(context, dataSet, path, tile)) return nullptr;

  const bool wide = ElevationSampleBytes(dataFormat) == 4;
  uint8_t* copy = nullptr;
  if (edgeMode) {
    if (edgeCode) {
      if (wide)
        CopyEdge<int32_t>(source, tile.data(), t, edgeCode, target.edge, target.reversed);
      else
        CopyEdge<int16_t>(source, tile.data(), t, edgeCode, target.edge, target.reversed);
    } else {
      if (wide)
        CopyCorner<int32_t>(source, tile.data(), t, cornerCode);
      else
        CopyCorner<int16_t>(source, tile.data(), t, cornerCode);
    }
  } else {
    int row0 = 0, column0 = 0;
    QuadrantOrigin(cornerCode, w / 2, row0, column0);
    if (wide)
      Decimate<int32_t>(source, tile.data(), w, row0, column0);
    else
      Decimate<int16_t>(source, tile.data(), w, row0, column0);
    copy = new uint8_t[bytes];
    std::memcpy(copy, tile.data(), bytes);
  }
  if (WriteCachedTile(context, dataSet, path, tile)) {
    if (context.manager) context.manager->ReloadTile(&dataSet, target.face, level, target.row, target.column);
  } else {
    // The parent on disk did not change, so nothing above it may change either.
    delete[] copy;
    copy = nullptr;
  }
  return copy;
}

// Changes samples in place by tagging and by refinement, but does not write this tile's own file.
void StitchElevationTile(const StitchContext& context, vozDataSet& dataSet, void* samples, int face, int level,
                         int row, int column, int edgeMask, int cornerMask, int dataFormat, bool refineFromChildren,
                         bool tag) {
  if (!samples || !UsableContext(context, dataSet)) return;
  const int t = dataSet.GetTileSize();
  const int w = t + 1;
  const bool wide = ElevationSampleBytes(dataFormat) == 4;
  if (tag) {
    if (wide)
      TagSamples<int32_t>(samples, w);
    else
      TagSamples<int16_t>(samples, w);
  }
  // Below 2^level = t no stitching is done: with t = 256, levels 0 to 7 are at most tagged.
  if (PowerBelow(level, t)) return;

  static constexpr int kBits[4] = {1, 2, 4, 8};
  for (int edge : kBits) {
    if (!(edgeMask & edge)) continue;
    int r = row, c = column;
    switch (edge) {
      case 1: r = row - 1; break;
      case 2: r = row + 1; break;
      case 4: c = column + 1; break;
      default: c = column - 1; break;
    }
    StitchNeighbourTile(context, dataSet, samples, face, level, r, c, edge, 0, true, dataFormat);
  }
  for (int corner : kBits) {
    if (!(cornerMask & corner)) continue;
    const int r = (corner == 1 || corner == 2) ? row - 1 : row + 1;
    const int c = (corner == 1 || corner == 4) ? column + 1 : column - 1;
    StitchNeighbourTile(context, dataSet, samples, face, level, r, c, 0, corner, true, dataFormat);
  }

  const size_t bytes = static_cast<size_t>(w) * w * static_cast<size_t>(ElevationSampleBytes(dataFormat));
  // In the recursion this brings all four quadrants up to date from the finer level, not just the
  // one that led here. The size test makes sure dataFormat and the data set agree on the buffer
  // length.
  if (refineFromChildren && level < dataSet.GetMaxLevel() && static_cast<int>(bytes) == dataSet.GetTileBytes()) {
    std::vector<uint8_t> child(bytes);
    const int h = w / 2;
    for (int k = 0; k < 4; ++k) {
      // k runs 0 to 3 over the children in row order: for row 5, column 2 they are (10,4), (10,5),
      // (11,4) and (11,5). A child that cannot be read leaves its quadrant as it was.
      const int childRow = 2 * row + (k >= 2 ? 1 : 0);
      const int childColumn = 2 * column + (k & 1);
      const std::u16string path = FormatTilePath(dataSet.GetDataPath(), face, level + 1, childRow, childColumn);
      if (!ReadCachedTile(context, dataSet, path, child)) continue;
      const int row0 = k >= 2 ? h : 0;
      const int column0 = (k & 1) ? h : 0;
      if (wide)
        Decimate<int32_t>(child.data(), samples, w, row0, column0);
      else
        Decimate<int16_t>(child.data(), samples, w, row0, column0);
    }
  }

  // An edge goes up only where the tile lies on the same side of its parent. Row 4, column 7 with
  // all four edges set gives 1 and 4, so 5: its other two edges fall inside the parent.
  int parentEdges = 0;
  if ((row & 1) == 0) {
    if (edgeMask & 1) parentEdges |= 1;
  } else if (edgeMask & 2) {
    parentEdges |= 2;
  }
  if (column & 1) {
    if (edgeMask & 4) parentEdges |= 4;
  } else if (edgeMask & 8) {
    parentEdges |= 8;
  }
  const int quadrant = QuadrantOf(row, column);
  // At 2^level = t one tile covers the face, so neighbours are stitched but no parent step
  // follows: with t = 256, level 9 still updates level 8, and level 8 stops here.
  if (PowerAtMost(level, t)) return;
  std::unique_ptr<uint8_t[]> parent(StitchNeighbourTile(context, dataSet, samples, face, level - 1, row / 2,
                                                        column / 2, parentEdges, quadrant, false, dataFormat));
  if (parent) {
    // The quadrant doubles as the corner mask, since the one parent corner this tile covers has
    // the same code. Tagging is off and refinement on for the higher tiles; each call goes one
    // level lower in number, so the recursion ends.
    StitchElevationTile(context, dataSet, parent.get(), face, level - 1, row / 2, column / 2, parentEdges, quadrant,
                        dataFormat, true, false);
  }
}
