#pragma once
// The extent of a geographic box once projected: the rasterizing sources
// project the corners, the meridians -180, -90, 0, 90, 180 and the parallels
// -45, 0, 45 that cross the box, each as a cluster of nine points 0.00001
// degrees apart, and keep the bounds of what projects (NaN points are left
// out). The points go through the projection in one batch.
#include <vector>

#include "platform/objectmodel/SpatialReference.h"

// extent: xmin, xmax, ymin, ymax in the degrees of `from`; out in the same
// order in the units of target (minima at the largest double and maxima at
// its negative when nothing projects or there is no target).
void ComputeProjectedExtent(const double extent[4], ISpatialReference* from, ISpatialReference* target,
                            double out[4]);
// Appends the nine points around (x, y) to xs and ys.
void AddPointCluster(double x, double y, std::vector<double>& xs, std::vector<double>& ys);
