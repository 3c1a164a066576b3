#pragma once
// Shared by the tests of the elevation sources over surfaces and features:
// GDAL's bilinear reading of a grid (the independent reference for TIN
// heights), the position of a tile's samples, and reading samples back.
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datasources/TileExtent.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/CubeFaces.h"

namespace elevationtest {

// The layer basics of the tests' layer doubles: visible, valid, without a
// scale range, drawing nothing (Draw may be overridden).
struct PlainLayer : ILayer {
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocString(u"layer"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return *e = nullptr, E_NOTIMPL; }
  HRESULT get_MinimumScale(double* s) override { return *s = 0, S_OK; }
  HRESULT put_MinimumScale(double) override { return S_OK; }
  HRESULT get_MaximumScale(double* s) override { return *s = 0, S_OK; }
  HRESULT put_MaximumScale(double) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = VARIANT_TRUE, S_OK; }
  HRESULT put_Visible(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* v) override { return *v = VARIANT_FALSE, S_OK; }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return S_OK; }
};

// GDAL's bilinear value of band 1 at (x, y) of a raster in its own
// reference (the window centred on the point, resampled to one pixel), and
// how strongly the grid bends in the cell around the point (the difference
// between its two diagonals' sums, which bounds how far a triangulation of
// the cell can lie from the bilinear surface: a quarter of it).
class GdalBilinear {
 public:
  explicit GdalBilinear(const std::string& path) {
    GDALAllRegister();
    ds_ = GDALOpen(path.c_str(), GA_ReadOnly);
    if (ds_ == nullptr) return;
    GDALGetGeoTransform(ds_, gt_);
    w_ = GDALGetRasterXSize(ds_);
    h_ = GDALGetRasterYSize(ds_);
    cells_.resize(static_cast<size_t>(w_) * h_);
    if (GDALRasterIO(GDALGetRasterBand(ds_, 1), GF_Read, 0, 0, w_, h_, cells_.data(), w_, h_, GDT_Float64, 0, 0) !=
        CE_None)
      cells_.clear();
  }
  ~GdalBilinear() {
    if (ds_) GDALClose(ds_);
  }
  GdalBilinear(const GdalBilinear&) = delete;
  GdalBilinear& operator=(const GdalBilinear&) = delete;
  bool ok() const { return ds_ != nullptr && !cells_.empty(); }

  // NaN where the point's cell of centres is not inside the grid.
  double At(double x, double y) const {
    double u, v;
    int i, j;
    if (!Cell(x, y, &u, &v, &i, &j)) return NAN;
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.eResampleAlg = GRIORA_Bilinear;
    extra.bFloatingPointWindowValidity = TRUE;
    extra.dfXOff = u;
    extra.dfYOff = v;
    extra.dfXSize = extra.dfYSize = 1;
    double value = NAN;
    const int x0 = std::max(0, std::min(w_ - 1, static_cast<int>(std::floor(u))));
    const int y0 = std::max(0, std::min(h_ - 1, static_cast<int>(std::floor(v))));
    if (GDALRasterIOEx(GDALGetRasterBand(ds_, 1), GF_Read, x0, y0, 1, 1, &value, 1, 1, GDT_Float64, 0, 0, &extra) !=
        CE_None)
      return NAN;
    return value;
  }
  double Bend(double x, double y) const {
    double u, v;
    int i, j;
    if (!Cell(x, y, &u, &v, &i, &j)) return NAN;
    auto z = [&](int a, int b) { return cells_[static_cast<size_t>(b) * w_ + a]; };
    return std::fabs(z(i, j) - z(i + 1, j) - z(i, j + 1) + z(i + 1, j + 1));
  }

 private:
  // (u, v): the window's corner; (i, j): the cell of centres holding the point.
  bool Cell(double x, double y, double* u, double* v, int* i, int* j) const {
    *u = (x - gt_[0]) / gt_[1] - 0.5;
    *v = (y - gt_[3]) / gt_[5] - 0.5;
    // The window's corner is the point's position among the cell centres.
    *i = static_cast<int>(std::floor(*u));
    *j = static_cast<int>(std::floor(*v));
    return *i >= 0 && *j >= 0 && *i + 1 < w_ && *j + 1 < h_;
  }
  GDALDatasetH ds_ = nullptr;
  double gt_[6] = {};
  int w_ = 0, h_ = 0;
  std::vector<double> cells_;
};

// The geographic position of sample (r from the bottom, c) of a request of
// n x n samples over a cube-frame extent: the centre of its cell, taken
// back to degrees by the face layout (a sample beyond the face's edge lies
// on the neighbouring face).
inline void SampleCentre(const double e[4], int n, int r, int c, double* lon, double* lat) {
  // e: yMin, yMax, xMin, xMax
  const double x = e[2] + (c + 0.5) * (e[3] - e[2]) / n, y = e[0] + (r + 0.5) * (e[1] - e[0]) / n;
  *lon = *lat = NAN;
  orbicon::LayoutToGeographic(x, y, *lon, *lat);
}

// The cube-frame extent of an elevation tile (yMin, yMax, xMin, xMax).
inline void TileExtentOf(int face, int level, int row, int col, int tileSize, double e[4]) {
  const int n = tileSize + 1;
  int shift = 0;
  for (unsigned h = static_cast<unsigned>(n >> 1); h != 0; h >>= 1) ++shift;
  ComputeTileExtent(face, std::max(level - shift, 0), row, col, n, kTileExtentElevation, e[0], e[1], e[2], e[3]);
}

inline double Sample(const std::vector<uint8_t>& tile, size_t i, int bytesPerSample) {
  if (bytesPerSample == 2) {
    int16_t v;
    std::memcpy(&v, tile.data() + i * 2, 2);
    return v;
  }
  int32_t v;
  std::memcpy(&v, tile.data() + i * 4, 4);
  return v / 65536.0;
}

inline bool IsNoData(const std::vector<uint8_t>& tile, size_t i, int bytesPerSample) {
  for (int b = 0; b < bytesPerSample; ++b)
    if (tile[i * bytesPerSample + b] != 0x80) return false;
  return true;
}

}  // namespace elevationtest
