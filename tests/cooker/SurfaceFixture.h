#pragma once
// Meshes for the reduction tests and benchmarks: triangle soups (three own
// vertices per triangle, as in a node's mesh block) built from absolute
// points, and a height surface read from the EGM96 geoid grid cut into four
// children that share their borders.
#include <gdal.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cooker/TriangleReduction.h"
#include "platform/plinthos/Geometry.h"

namespace surface {

constexpr const char* kGeoid = "/usr/share/proj/egm96_15.gtx";
constexpr double kMetresPerDegree = 111319.49079327357;

struct SoupMesh {
  std::vector<float> vertices;  // 8 floats per vertex
  std::vector<uint32_t> ids;    // three per triangle, for the welded variant
  double centre[3] = {};

  void Add(const WKSPointZ& a, const WKSPointZ& b, const WKSPointZ& c, float u = 0.5f, float v = 0.5f) {
    for (const WKSPointZ* p : {&a, &b, &c}) {
      vertices.insert(vertices.end(), {u, v, 0, 0, 1, static_cast<float>(p->X - centre[0]),
                                       static_cast<float>(p->Y - centre[1]), static_cast<float>(p->Z - centre[2])});
    }
  }
  uint32_t Triangles() const { return static_cast<uint32_t>(vertices.size() / 24); }
  TriangleReduction::Child AsChild(bool withIds = false) {
    TriangleReduction::Child c;
    c.vertices = vertices.data();
    c.triangles = Triangles();
    if (withIds) {
      ids.assign(3ull * c.triangles, 0);
      c.ids = ids.data();
    }
    for (int k = 0; k < 3; ++k) c.centre[k] = centre[k];
    return c;
  }
  WKSPointZ Absolute(uint32_t t, int corner) const {
    const float* v = &vertices[(3ull * t + corner) * 8];
    return {v[5] + centre[0], v[6] + centre[1], v[7] + centre[2]};
  }
  bool Live(uint32_t t) const { return vertices[24ull * t] != TriangleReduction::kDeleted; }
};

// The geoid heights (metres) of the EGM96 grid, bilinear between its posts.
class Geoid {
 public:
  bool Load() {
    GDALAllRegister();
    GDALDatasetH ds = GDALOpen(kGeoid, GA_ReadOnly);
    if (ds == nullptr) return false;
    width_ = GDALGetRasterXSize(ds);
    height_ = GDALGetRasterYSize(ds);
    GDALGetGeoTransform(ds, transform_);
    heights_.resize(static_cast<size_t>(width_) * height_);
    const CPLErr err = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, width_, height_, heights_.data(), width_,
                                    height_, GDT_Float32, 0, 0);
    GDALClose(ds);
    return err == CE_None;
  }
  double At(double lon, double lat) const {
    const double px = (lon - transform_[0]) / transform_[1] - 0.5;
    const double py = (lat - transform_[3]) / transform_[5] - 0.5;
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    auto h = [&](int x, int y) {
      x = x < 0 ? 0 : x >= width_ ? width_ - 1 : x;
      y = y < 0 ? 0 : y >= height_ ? height_ - 1 : y;
      return static_cast<double>(heights_[static_cast<size_t>(y) * width_ + x]);
    };
    return (h(x0, y0) * (1 - fx) + h(x0 + 1, y0) * fx) * (1 - fy) + (h(x0, y0 + 1) * (1 - fx) + h(x0 + 1, y0 + 1) * fx) * fy;
  }

 private:
  int width_ = 0, height_ = 0;
  double transform_[6] = {};
  std::vector<float> heights_;
};

// A height mesh over [lon0, lon0 + cells x step] x [lat0, ...] cut into four
// quadrant children; x and y in degrees, z in metres.
struct Region {
  double lon0 = 10.0, lat0 = 40.0, step = 0.05;
  int cells = 200;  // per side; each child holds (cells / 2)^2 x 2 triangles
  double Lon(int i) const { return lon0 + i * step; }
  double Lat(int j) const { return lat0 + j * step; }
  bool OnOuterBorder(const WKSPointZ& p) const {
    const double eps = step * 1e-3;
    return std::fabs(p.X - Lon(0)) < eps || std::fabs(p.X - Lon(cells)) < eps || std::fabs(p.Y - Lat(0)) < eps ||
           std::fabs(p.Y - Lat(cells)) < eps;
  }
};

inline std::vector<SoupMesh> CutIntoChildren(const Region& region, const std::function<double(double, double)>& height) {
  std::vector<SoupMesh> children(4);
  const int half = region.cells / 2;
  for (int q = 0; q < 4; ++q) {
    const int i0 = (q % 2) * half, j0 = (q / 2) * half;
    SoupMesh& m = children[q];
    m.centre[0] = region.Lon(i0) + half * region.step / 2;
    m.centre[1] = region.Lat(j0) + half * region.step / 2;
    m.centre[2] = height(m.centre[0], m.centre[1]);
    for (int j = j0; j < j0 + half; ++j) {
      for (int i = i0; i < i0 + half; ++i) {
        auto p = [&](int a, int b) {
          return WKSPointZ{region.Lon(a), region.Lat(b), height(region.Lon(a), region.Lat(b))};
        };
        m.Add(p(i, j), p(i + 1, j), p(i + 1, j + 1));
        m.Add(p(i, j), p(i + 1, j + 1), p(i, j + 1));
      }
    }
  }
  return children;
}

}  // namespace surface
