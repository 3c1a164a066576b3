#pragma once
// Where a tile lies in the cube frame, and snapping of geographic extents to
// the tile grid. The face layout itself is the engine's (CubeFaces.h).
#include <cstdint>

// ComputeTileExtent mode: elevation tiles are widened by one sample spacing
// where the face layout continues; any other mode is texture.
inline constexpr int kTileExtentElevation = 1;
inline constexpr int kTileExtentTexture = 0;

// The extent of the tile (face, grid level L, row, column) in the cube frame.
// A grid level below 0 counts as 0; levels above 30 are outside the
// supported range. With samples >= 1:
//  - elevation mode (1): xMax and yMax grow by span / (samples - 1) where the
//    neighbouring face continues the layout (not at the right edge of faces
//    3, 4 and 5, nor the upper edge of faces 1, 2, 3 and 4), so that the
//    widened square holds exactly `samples` samples per side;
//  - texture mode on the polar faces: the seam column is kept 0.51 pixel
//    inside the face (face 4: xMin at -180 moves to -180 + d; face 5: xMax
//    above -d becomes -d; d = 0.51 x span / samples).
// Note the order of the results: the y pair first, then the x pair.
void ComputeTileExtent(int32_t face, int32_t L, int32_t row, int32_t column, int32_t samples, int32_t mode,
                       double& yMin, double& yMax, double& xMin, double& xMax);

// Snaps a geographic extent (degrees) outward to the tile grid; false, and
// nothing changed, when the extent is empty (xmin >= xmax or ymin >= ymax).
bool SnapGeographicExtent(double& xmin, double& ymin, double& xmax, double& ymax);

// The edge rules of SnapGeographicExtent. For grid spacings 90 / 2^k, k = 0
// to 30, coarsest first: an upper edge on a grid line or within 1% of the
// spacing below one moves up by 1.1% of the spacing (never above limit); a
// lower edge within 1% of the spacing above a line, but not on it, moves
// down by 1.1% (never below limit). Otherwise the value is returned as is.
double SnapUpToGrid(double value, double limit);
double SnapDownToGrid(double value, double limit);
