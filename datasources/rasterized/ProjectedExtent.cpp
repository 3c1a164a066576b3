#include "datasources/rasterized/ProjectedExtent.h"

#include <cfloat>
#include <cmath>

void ExtendByProjectedPoint(IPoint* point, double x, double y, ISpatialReference* from, ISpatialReference* target,
                            double box[4]) {
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) {
      point->PutCoords(x + i * 0.00001, y + j * 0.00001);
      point->putref_SpatialReference(from);
      point->Project(target);
      double px = 0, py = 0;
      point->QueryCoords(&px, &py);
      if (std::isnan(px) || std::isnan(py)) continue;
      if (px < box[0]) box[0] = px;
      if (px > box[1]) box[1] = px;
      if (py < box[2]) box[2] = py;
      if (py > box[3]) box[3] = py;
    }
}

void ComputeProjectedExtent(IPoint* point, const double extent[4], ISpatialReference* from, ISpatialReference* target,
                            double out[4]) {
  out[0] = out[2] = DBL_MAX;
  out[1] = out[3] = -DBL_MAX;
  if (point == nullptr || target == nullptr) return;
  const double xmin = extent[0], xmax = extent[1], ymin = extent[2], ymax = extent[3];
  ExtendByProjectedPoint(point, xmin, ymin, from, target, out);
  ExtendByProjectedPoint(point, xmin, ymax, from, target, out);
  ExtendByProjectedPoint(point, xmax, ymax, from, target, out);
  ExtendByProjectedPoint(point, xmax, ymin, from, target, out);
  for (double m : {-180.0, -90.0, 0.0, 90.0, 180.0})
    if (m > xmin && m < xmax) {
      ExtendByProjectedPoint(point, m, ymin, from, target, out);
      ExtendByProjectedPoint(point, m, ymax, from, target, out);
    }
  for (double p : {-45.0, 0.0, 45.0})
    if (p > ymin && p < ymax) {
      ExtendByProjectedPoint(point, xmin, p, from, target, out);
      ExtendByProjectedPoint(point, xmax, p, from, target, out);
    }
}
