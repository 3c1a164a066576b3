// Elevation tiles of the geoid (egm96_15.gtx) of one level on faces 0-3
// through the TIN elevation source, beside GDAL's bilinear resampling of
// the same grid onto the same tile grids in the same run.
//   bench_tin_elevation [grid level (default 2)] [tile size (default 256)]
#include <gdal_priv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "datasources/TileExtent.h"
#include "datasources/elevation/ZyrRasterizedTinElevationSource.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Surface.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

namespace {
// Both halves of the benchmark open this one grid, so their rates come from the same source data.
constexpr const char* kGeoid = "/usr/share/proj/egm96_15.gtx";
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
  const int level = argc > 1 ? std::atoi(argv[1]) : 2;
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  // Text that is not a number becomes 0 in atoi, which passes as a grid level but is refused as a
  // tile size. The upper limit of the level bounds a run at 4 x 256 x 256 = 262144 tiles.
  if (level < 0 || level > 8 || size < 16 || size > 2048) {
    std::fprintf(stderr, "grid level 0..8, tile size 16..2048\n");
    return 2;
  }
  if (!std::filesystem::exists(kGeoid)) {
    std::fprintf(stderr, "%s is missing (proj-data)\n", kGeoid);
    return 1;
  }
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  nimbrel::om::Ref<ILayer> layer;
  if (FAILED(nimbrel::om::OpenTinSurfaceLayer(kGeoid, layer.put()))) {
    std::fprintf(stderr, "cannot open the geoid\n");
    return 1;
  }
  DataSourceManager manager;
  ZyrRasterizedTinElevationSource source(false, false, &manager, nullptr, layer.get(), 1);
  vozDataSet dataSet(nullptr, u"");
  dataSet.SetDataType(1);
  dataSet.SetTileSize(size);
  int shift = 0;
  // Counts the bits of half the sample count, which is the base-2 logarithm of a power-of-two tile
  // size: 256 gives 257 >> 1 = 128 and a shift of 8, so grid level 2 is requested from the source
  // as level 10.
  for (int h = (size + 1) >> 1; h != 0; h >>= 1) ++shift;
  // A tile has one sample more than its size in each direction, 257 x 257 for size 256. Grid level
  // 2 splits a face into 4 x 4 tiles, which makes 64 over the four faces.
  const int n = size + 1, perSide = 1 << level;
  std::vector<uint8_t> tile(static_cast<size_t>(n) * n * 4);

  int tiles = 0, withData = 0;
  // The layer and the source exist before the clock starts, so only the GetTile calls and the
  // counting are timed.
  auto start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        int bytes = 0;
        bool hasData = false, uniform = false;
        source.GetTile(false, tile.data(), &bytes, &dataSet, face, level + shift, row, col, &hasData, &uniform);
        ++tiles;
        withData += hasData ? 1 : 0;
      }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();

  // GDAL: the window of each tile's extent read with bilinear resampling
  // into n x n samples.
  GDALDataset* geoid = GDALDataset::Open(kGeoid, GDAL_OF_RASTER);
  double gt[6];
  geoid->GetGeoTransform(gt);
  GDALRasterBand* band = geoid->GetRasterBand(1);
  std::vector<float> samples(static_cast<size_t>(n) * n);
  start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        double yMin, yMax, xMin, xMax;
        // The extent takes the grid level without the shift that GetTile needs, since n already
        // carries the tile size.
        ComputeTileExtent(face, level, row, col, n, kTileExtentElevation, yMin, yMax, xMin, xMax);
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        extra.eResampleAlg = GRIORA_Bilinear;
        extra.bFloatingPointWindowValidity = TRUE;
        // Turns map coordinates into fractional pixels with the geotransform: gt[0] and gt[3] are
        // the raster's corner, gt[1] the pixel width and gt[5] the row height, negative in a
        // north-up grid. The top row therefore comes from yMax, and the height divides by -gt[5].
        extra.dfXOff = std::max(0.0, (xMin - gt[0]) / gt[1]);
        extra.dfYOff = std::max(0.0, (yMax - gt[3]) / gt[5]);
        extra.dfXSize = std::min((xMax - xMin) / gt[1], band->GetXSize() - extra.dfXOff);
        extra.dfYSize = std::min((yMax - yMin) / -gt[5], band->GetYSize() - extra.dfYOff);
        // RasterIO also wants a whole-pixel window inside the raster. An offset of 10.6 with a
        // width of 4.2 becomes x0 = 10 and w = 5, and the limits keep at least one pixel.
        const int x0 = static_cast<int>(extra.dfXOff), y0 = static_cast<int>(extra.dfYOff);
        const int w = std::max(1, std::min(band->GetXSize() - x0, static_cast<int>(extra.dfXSize + 1)));
        const int h = std::max(1, std::min(band->GetYSize() - y0, static_cast<int>(extra.dfYSize + 1)));
        if (band->RasterIO(GF_Read, x0, y0, w, h, samples.data(), n, n, GDT_Float32, 0, 0, &extra) != CE_None) {
          std::fprintf(stderr, "GDAL failed on tile %d/%d/%d\n", face, row, col);
          return 1;
        }
      }
  const double gdal = std::chrono::duration<double>(Clock::now() - start).count();
  GDALClose(geoid);

  std::printf("tiles %d (%d with data), %d x %d samples, grid level %d\n", tiles, withData, n, n, level);
  std::printf("TIN elevation source: %.1f tiles/s\n", tiles / ours);
  std::printf("GDAL bilinear RasterIO: %.1f tiles/s\n", tiles / gdal);
  // Times are divided the other way round than rates, so a value above 1 means the TIN source is
  // faster: 2 s against 6 s prints 3.00.
  std::printf("ratio (TIN source / GDAL): %.2f\n", gdal / ours);
  return 0;
}
