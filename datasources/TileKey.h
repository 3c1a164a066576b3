#pragma once
// TileKey: the address of one tile of the globe's cube-face pyramid.
//
// Four signed 32-bit integers, always passed in the order face, level, row,
// column:
//   face    0 to 3 the equatorial faces, 4 the northern and 5 the southern
//           polar face (the cube frame of platform/orbicon/CubeFaces.h);
//   level   the engine's level number; the grid level of the tile is the
//           level less the level shift of the data set (TileLevelShift);
//   row     tiles counted upward (increasing y) from the face's lower edge;
//   column  tiles counted rightward (increasing x) from its left edge.
#include <cstdint>

struct TileKey {
  int32_t face = 0;
  int32_t level = 0;
  int32_t row = 0;
  int32_t column = 0;

  friend bool operator==(const TileKey&, const TileKey&) = default;
};

// Samples per tile side: the tile size for texture data, the tile size plus
// one for elevation data (elevation tiles share their border samples).
constexpr int TileSamplesPerSide(int tileSize, bool elevation) { return elevation ? tileSize + 1 : tileSize; }

// The level shift s of a data set: the bit length of floor(n / 2), n the
// samples per tile side. Tile size 256 gives 8 for texture (n = 256) and
// elevation (n = 257) alike.
constexpr int TileLevelShift(int samplesPerSide) {
  int bits = 0;
  for (unsigned half = samplesPerSide > 0 ? static_cast<unsigned>(samplesPerSide) / 2 : 0; half != 0; half >>= 1) ++bits;
  return bits;
}

// The grid level of an engine level: level - s, where a result below 0
// counts as grid level 0 (the whole face is one tile).
constexpr int TileGridLevel(int level, int samplesPerSide) {
  const int grid = level - TileLevelShift(samplesPerSide);
  return grid < 0 ? 0 : grid;
}
