/*
 * Samples the border of a box, projects the samples in place and takes their bounds. Corners alone
 * would miss a border that bulges between them, so crossing meridians and parallels add samples.
 */
#include "datasources/rasterized/ProjectedExtent.h"

#include <cfloat>
#include <cmath>

void AddPointCluster(double x, double y, std::vector<double>& xs, std::vector<double>& ys) {
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) {
      xs.push_back(x + i * 0.00001);
      ys.push_back(y + j * 0.00001);
    }
}

void ComputeProjectedExtent(const double extent[4], ISpatialReference* from, ISpatialReference* target,
                            double out[4]) {
  out[0] = out[2] = DBL_MAX;
  out[1] = out[3] = -DBL_MAX;
  if (target == nullptr) return;
  const double xmin = extent[0], xmax = extent[1], ymin = extent[2], ymax = extent[3];
  std::vector<double> xs, ys;
  AddPointCluster(xmin, ymin, xs, ys);
  AddPointCluster(xmin, ymax, xs, ys);
  AddPointCluster(xmax, ymax, xs, ys);
  AddPointCluster(xmax, ymin, xs, ys);
  // The comparison is strict because the corners already cover the edges: a box from -90 to 100
  // adds 0 and 90, not -90.
  for (double m : {-180.0, -90.0, 0.0, 90.0, 180.0})
    if (m > xmin && m < xmax) {
      AddPointCluster(m, ymin, xs, ys);
      AddPointCluster(m, ymax, xs, ys);
    }
  for (double p : {-45.0, 0.0, 45.0})
    if (p > ymin && p < ymax) {
      AddPointCluster(xmin, p, xs, ys);
      AddPointCluster(xmax, p, xs, ys);
    }
  nimbrel::om::ProjectPoints(from, target, xs.size(), xs.data(), ys.data(), nullptr);
  for (size_t k = 0; k < xs.size(); ++k) {
    const double px = xs[k], py = ys[k];
    // A point with one NaN coordinate is dropped whole, so its other coordinate cannot widen the
    // bounds.
    if (std::isnan(px) || std::isnan(py)) continue;
    if (px < out[0]) out[0] = px;
    if (px > out[1]) out[1] = px;
    if (py < out[2]) out[2] = py;
    if (py > out[3]) out[3] = py;
  }
}
