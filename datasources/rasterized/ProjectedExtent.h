#pragma once
// The extent of a geographic box once projected: the rasterizing sources
// project the corners, the meridians -180, -90, 0, 90, 180 and the parallels
// -45, 0, 45 that cross the box, each as a cluster of nine points 0.00001
// degrees apart, and keep the bounds of what projects (NaN points are left
// out).
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

// extent: xmin, xmax, ymin, ymax in the degrees of `from`; out in the same
// order in the units of target (minima at the largest double and maxima at
// its negative when nothing projects; untouched work with a null target).
void ComputeProjectedExtent(IPoint* point, const double extent[4], ISpatialReference* from, ISpatialReference* target,
                            double out[4]);
// Widens box (same order) by the nine points around (x, y).
void ExtendByProjectedPoint(IPoint* point, double x, double y, ISpatialReference* from, ISpatialReference* target,
                            double box[4]);
