#pragma once
// The cube tiling the cache jobs walk: six faces of 90 x 90 cube degrees
// (the face origins of platform/orbicon/CubeFaces.h), 2^L x 2^L tiles per
// face at tile level L, rows upward from the face's y origin, columns to the
// right from its x origin. One place for the tile ranges of an area, used by
// the generator's walk and by the hosts that count the tiles it will visit.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::jobs {

// A rectangle in cube degrees.
struct CubeRect {
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

// The order in which the area generation visits the faces.
inline constexpr int kFaceWalkOrder[6] = {4, 5, 1, 2, 0, 3};

// Whether the rectangle overlaps the face's square (touching counts).
bool FaceOverlaps(int face, const CubeRect& rect);

// The tiles of a face at a tile level that meet the rectangle: floor of the
// lower and ceil of the upper edges in tile units, clamped to 0 and n - 1.
struct TileRange {
  int64_t firstRow = 0, lastRow = -1, firstColumn = 0, lastColumn = -1;
  bool Empty() const { return firstRow > lastRow || firstColumn > lastColumn; }
  int64_t Count() const { return Empty() ? 0 : (lastRow - firstRow + 1) * (lastColumn - firstColumn + 1); }
};
TileRange FaceTileRange(int face, int level, const CubeRect& rect);

// The tiles the walk visits over levels fromLevel to toLevel (tile levels),
// every face that the rectangle overlaps.
int64_t CountAreaTiles(const CubeRect& rect, int fromLevel, int toLevel);

// The distinct tiles the walk over several pieces visits (a tile met by
// more than one piece counts once).
int64_t CountVisitedTiles(const std::vector<CubeRect>& pieces, int fromLevel, int toLevel);

// The file of a tile: cachePath/T<face>/L<file level, 2 digits>/R<row, 8 hex
// digits>/C<column, 8 hex digits>.
std::string TilePath(const std::string& cachePath, int face, int fileLevel, int64_t row, int64_t column);

}  // namespace nimbrel::jobs
