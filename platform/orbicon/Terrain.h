#pragma once
// The layers of a globe and the tile look-ups the drawing and the surface
// queries share: which loaded tile stands for a place, and the terrain height
// its elevation samples give there.
#include <cstdint>
#include <vector>

#include "platform/orbicon/EngineTypes.h"

namespace orbicon {

// The enabled data views of a globe by role, in drawing order (texture
// drawing priority ascending, then the order the views were made).
struct GlobeLayers {
  std::vector<vozDataView*> images;      // data type 0 (not the companions)
  std::vector<vozDataView*> elevations;  // data type 1
  std::vector<vozDataView*> custom;      // companions of OpenGL-drawn sets (kind 6)
  std::vector<vozDataView*> objects;     // sets with 3D objects
  std::vector<vozDataView*> containers;  // sets whose graphics set has kind 7
  std::vector<vozDataView*> features;    // data types 2 to 5 (feature tiles)
};
GlobeLayers CollectLayers(const vozGlobe* globe);

// The grid levels (engine level minus the tile log size) a data set may be
// drawn at, from its level limits and maximum level.
void GridLevelRange(vozDataSet* dataSet, int* minGrid, int* maxGrid);

// The tile holding a frame point at a grid level.
void TileOfFramePoint(int face, int gridLevel, double x, double y, int* row, int* col);

// The deepest loaded tile of a data set at or above (face, grid level, row,
// col), not deeper than the given grid level. Null when none is loaded;
// *gridFound receives its grid level. A loaded tile without data ends the
// search too (it answers for the place: nothing there). Call under the
// manager's render lock; the node stays valid while it is held.
Tile* FindLoadedTile(vozManager* manager, vozDataSet* dataSet, int face, int gridLevel, int row, int col,
                     int* gridFound);

// The height (metres, unexaggerated) an elevation tile gives at a frame
// point of its face (bilinear between the sample posts; no-data posts are
// left out). False when the tile has no usable sample there.
bool ElevationFromTile(const Tile* tile, vozDataSet* dataSet, int gridLevel, double x, double y, double* metres);

// The terrain height at a frame point from the first elevation layer that
// answers, using tiles up to maxGrid; 0 when none does (*engineLevel -1).
double SampleTerrain(vozManager* manager, const std::vector<vozDataView*>& elevations, int face, double x,
                     double y, int maxGrid, int* engineLevel);

// The highest terrain the drawing allows for (metres), for culling.
inline constexpr double kMaxTerrainMetres = 9000.0;

}  // namespace orbicon
