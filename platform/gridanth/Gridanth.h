#pragma once
// Gridanth: the spatial reference comparison that chooses between the cube
// projection and geographic coordinates, and the projection of a cell size.
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

namespace gridanth {

// Non-zero when a and b are the same system ignoring names, with the same
// left longitude (prime meridian and, for the cube, the same option). Two
// null references are equal; null and non-null are not.
int IsEqualLeftLongitudeNoNames(ISpatialReference* a, ISpatialReference* b);

// The size of the cell (an envelope with its reference) in sr: the width and
// height of the projected cell. E_POINTER for null arguments, E_FAIL when
// the cell cannot be projected (the outputs are then NaN).
HRESULT ProjectCellSize(IEnvelope* cell, ISpatialReference* sr, double* x, double* y);

}  // namespace gridanth
