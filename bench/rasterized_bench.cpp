// Drawing the coastlines into texture tiles of one level (faces 0-3)
// through the rasterizing sources' area drawing, beside GDAL's own
// rasterizer filling the same tile grids in the same run.
//   bench_rasterized [grid level (default 2)] [tile size (default 256)]
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "datasources/rasterized/AreaDrawing.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"

namespace {
constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  const int level = argc > 1 ? std::atoi(argv[1]) : 2;
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  if (level < 0 || level > 8 || size < 16 || size > 2048) {
    std::fprintf(stderr, "grid level 0..8, tile size 16..2048\n");
    return 2;
  }
  if (!std::filesystem::exists(kLand)) {
    std::fprintf(stderr, "%s is missing (python-cartopy-data)\n", kLand);
    return 1;
  }
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  nimbrel::om::Ref<ILayer> layer;
  nimbrel::om::Ref<IUnknown> display;
  if (FAILED(nimbrel::om::OpenLayerFromFile(kLand, layer.put())) ||
      FAILED(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IID_IUnknown, display.put_void()))) {
    std::fprintf(stderr, "cannot open the layer\n");
    return 1;
  }
  GDALDataset* source = GDALDataset::Open(kLand, GDAL_OF_VECTOR);
  std::vector<OGRGeometryH> geometries;
  for (auto& feature : *source->GetLayer(0))
    if (OGRGeometry* g = feature->GetGeometryRef()) geometries.push_back(OGRGeometry::ToHandle(g->clone()));

  const int perSide = 1 << level;
  const double span = 90.0 / perSide;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  AreaDrawing how;
  how.layer = layer.get();
  how.display = display.get();
  LONG units = 0;
  how.lastUnits = &units;

  int tiles = 0, withData = 0;
  auto start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        const double xMin = -180.0 + face * 90.0 + col * span, yMin = -45.0 + row * span;
        uint8_t flags = 0;
        DrawLayerArea(how, pixels.data(), &flags, true, size, size, size, yMin, yMin + span, xMin, xMin + span);
        ++tiles;
        withData += flags & 1;
      }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();

  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  std::vector<int> bands = {1};
  std::vector<double> burn(geometries.size(), 1.0);
  start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        const double xMin = -180.0 + face * 90.0 + col * span, yMin = -45.0 + row * span;
        GDALDataset* target = mem->Create("", size, size, 1, GDT_Byte, nullptr);
        double geo[6] = {xMin, span / size, 0, yMin + span, 0, -span / size};
        target->SetGeoTransform(geo);
        GDALRasterizeGeometries(GDALDataset::ToHandle(target), 1, bands.data(), static_cast<int>(geometries.size()),
                                geometries.data(), nullptr, nullptr, burn.data(), nullptr, nullptr, nullptr);
        GDALClose(target);
      }
  const double gdal = std::chrono::duration<double>(Clock::now() - start).count();
  for (OGRGeometryH g : geometries) OGR_G_DestroyGeometry(g);
  GDALClose(source);

  std::printf("tiles %d (%d with data), %d x %d pixels, grid level %d\n", tiles, withData, size, size, level);
  std::printf("area drawing: %.1f tiles/s\n", tiles / ours);
  std::printf("GDALRasterizeGeometries: %.1f tiles/s\n", tiles / gdal);
  std::printf("ratio (area drawing / GDAL): %.2f\n", gdal / ours);
  return 0;
}
