#pragma once
// Elevation tile stitching: keeps the elevation tiles of the disk cache
// consistent around a new tile. Elevation tiles share their border samples
// with their neighbours, and every level is a decimated copy of the level
// below; so a new tile is tagged, its border samples are written into the
// cached neighbour tiles (across cube faces too), it can be rebuilt from its
// cached children, and a decimated copy of it goes into its cached parent,
// level by level up to the top. Every tile file changed is written back in
// place and the engine is told to reload it.
//
// Tagged samples: a valid sample is odd and holds twice the height plus
// one; 0 is a hole. A sample is valid for copying when it is not the no-data
// word (0x80808080, or 0x8080 for 16-bit samples) and its lowest bit is set.
//
// Edge codes: 1 the row-0 side (neighbour at row - 1), 2 the last-row side
// (row + 1), 4 the last-column side (column + 1), 8 the column-0 side
// (column - 1). Corner codes: 1 row 0 and last column (row - 1, column + 1),
// 2 row 0 and column 0 (row - 1, column - 1), 4 last row and last column
// (row + 1, column + 1), 8 last row and column 0 (row + 1, column - 1).
// A child's quadrant in its parent, by row and column parity: row even and
// column odd 1, both even 2, both odd 4, row odd and column even 8.
#include <cstdint>

#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"

enum : int {
  kStitchEdgeRow0 = 1,
  kStitchEdgeLastRow = 2,
  kStitchEdgeLastColumn = 4,
  kStitchEdgeColumn0 = 8,
};

// The callbacks pass these masks (only bits 1, 2, 4 and 8 of the edge mask
// are used).
inline constexpr int kStitchAllEdges = 0x3f;
inline constexpr int kStitchAllCorners = 0xf;

// The display's engine manager and tile codec.
struct StitchContext {
  vozManager* manager = nullptr;
  DataLibrary* codec = nullptr;
};

// Where the neighbour across an edge lies when it leaves the face: the face,
// the edge of that face that receives the samples, and whether they arrive
// in reversed order.
struct FaceCrossing {
  int face;
  int edge;
  bool reversed;
};
FaceCrossing CrossFaceEdge(int face, int edge);

// The neighbour tile across an edge of (face, row, column) with n tiles per
// face side, and the edge on which it receives the source's samples.
struct StitchTarget {
  int face, row, column;
  int edge;
  bool reversed;
};
StitchTarget NeighbourAcrossEdge(int face, int row, int column, int edge, int tilesPerSide);

// Tags, stitches and propagates the tile (face, level, row, column) whose
// samples are in `samples` ((t + 1)^2 samples of 4 bytes, or 2 for data
// format 6); the buffer is changed in place by tagging and refinement.
void StitchElevationTile(const StitchContext& context, vozDataSet& dataSet, void* samples, int face, int level,
                         int row, int column, int edgeMask, int cornerMask, int dataFormat, bool refineFromChildren,
                         bool tag);

// Edge mode: writes the source's edge (edgeCode) or, with edgeCode 0, the
// corner (cornerCode) into the cached tile at (face, level, row, column),
// which is the plain neighbour address (row or column one beyond the
// source); an address beyond the face is first moved across to the
// neighbouring face. Returns null.
// Parent mode: writes the decimated source into the quadrant cornerCode of
// the cached parent at the address and returns a copy of the changed parent
// (the caller frees it with delete[]), or null when no parent was changed.
uint8_t* StitchNeighbourTile(const StitchContext& context, vozDataSet& dataSet, const void* source, int face,
                             int level, int row, int column, int edgeCode, int cornerCode, bool edgeMode,
                             int dataFormat);
