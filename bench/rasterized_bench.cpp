// Drawing the coastlines into texture tiles of one level (faces 0-3)
// through the rasterizing sources' area drawing and through the rasterized
// map source (single pass and two-pass), beside GDAL's own rasterizer
// filling the same tile grids in the same run; then the pixel conversion
// alone beside a copy of the same bytes.
//   bench_rasterized [grid level (default 2)] [tile size (default 256)]
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/rasterized/AreaDrawing.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/MapDrawing.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"

namespace {
// Both the object model's layer and GDAL's own data set are opened from this path, so the two
// sides draw the same polygons.
constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
using Clock = std::chrono::steady_clock;

// The globe properties the map source reads: with twoPass, a drawing with
// its own alpha, which the source draws in two passes.
bool g_twoPass = false;
// Ignores which layer or globe is asked about and creates a new properties object per call. The
// flag is read at the time of the call, so it must be set before a map source asks. Detaching
// hands the reference over to the caller.
HRESULT GlobePropertiesOf(IUnknown*, IUnknown*, IUnknown** out) {
  nimbrel::om::Ref<IUnknown> p;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, IID_IUnknown, p.put_void());
  if (auto alpha = nimbrel::om::QueryAs<ILayerDrawnAlpha>(p.get()); alpha && g_twoPass) alpha->put_DrawnAlpha(-1);
  *out = p.detach();
  return S_OK;
}

// The display the source holds: asked for nothing but its identity.
struct BareDisplay final : IUnknown {
  // Answers for IUnknown alone. No reference is added on success, which is harmless here because
  // the counts below are constants.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = iid == IID_IUnknown ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The counts are fixed and nothing is ever deleted: the one instance is a static local, which
  // outlives the sources that point at it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// Tiles per second of the map source over the grid.
double MapSourceRate(ILayer* layer, bool twoPass, int level, int size) {
  // Set before the source is constructed, so that the properties it asks for already carry the
  // wanted drawing mode.
  g_twoPass = twoPass;
  static BareDisplay display;
  ZyrRasterizedMapSource source(false, false, nullptr, &display, layer, 0, false);
  // A face spans 90 degrees and is cut into 2^level tiles a side: level 2 gives 4 tiles of 22.5
  // degrees, so 16 per face and 64 over the four faces.
  const int perSide = 1 << level;
  const double span = 90.0 / perSide;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  int tiles = 0;
  const auto start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        // The four faces run eastwards from -180 degrees and cover latitudes -45 to 45. At level
        // 2, face 1, row 1, column 2 starts at longitude -180 + 90 + 45 = -45 and latitude -45 +
        // 22.5 = -22.5.
        const double xMin = -180.0 + face * 90.0 + col * span, yMin = -45.0 + row * span;
        bool hasData = false, uniform = true;
        source.SetFace(face);
        // The latitude range comes before the longitude range in this call, as it does in
        // DrawLayerArea.
        source.RenderPage(pixels.data(), true, size, size, size, yMin, yMin + span, xMin, xMin + span, &hasData,
                          &uniform);
        ++tiles;
      }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked after the timing: a mismatch means that the rate belongs to the other mode. It is
  // reported as a warning and the rate is still returned.
  if (source.GetTwoPassAlpha() != twoPass) std::fprintf(stderr, "the map source did not take the drawing mode\n");
  return tiles / seconds;
}
}  // namespace

int main(int argc, char** argv) {
  const int level = argc > 1 ? std::atoi(argv[1]) : 2;
  const int size = argc > 2 ? std::atoi(argv[2]) : 256;
  // The tile count grows fourfold per level: level 8 already means 4 x 256 x 256 = 262144 tiles
  // for each of the timed passes. Text that is not a number reads as 0, which is accepted as a
  // level but refused as a size.
  if (level < 0 || level > 8 || size < 16 || size > 2048) {
    std::fprintf(stderr, "grid level 0..8, tile size 16..2048\n");
    return 2;
  }
  if (!std::filesystem::exists(kLand)) {
    std::fprintf(stderr, "%s is missing (python-cartopy-data)\n", kLand);
    return 1;
  }
  nimbrel::om::RegisterObjectModelClasses();
  // The drivers have to be registered before the data set is opened and before the MEM driver is
  // looked up.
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
  // The geometry belongs to its feature, which does not outlive its step of the loop, so a clone
  // is kept. The clones are destroyed after the GDAL timing; features without a geometry are
  // skipped.
  for (auto& feature : *source->GetLayer(0))
    if (OGRGeometry* g = feature->GetGeometryRef()) geometries.push_back(OGRGeometry::ToHandle(g->clone()));

  const int perSide = 1 << level;
  const double span = 90.0 / perSide;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  AreaDrawing how;
  // Raw pointers borrowed from the two references above, which stay alive until main returns.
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
        // Bit 0 of the flags adds one to the number printed as tiles with data.
        withData += flags & 1;
      }
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();

  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  std::vector<int> bands = {1};
  // GDAL expects one burn value per geometry and band; with a single band that is one entry per
  // geometry.
  std::vector<double> burn(geometries.size(), 1.0);
  start = Clock::now();
  for (int face = 0; face < 4; ++face)
    for (int row = 0; row < perSide; ++row)
      for (int col = 0; col < perSide; ++col) {
        const double xMin = -180.0 + face * 90.0 + col * span, yMin = -45.0 + row * span;
        // Creating and closing the in-memory target is part of the timed work of each tile, so
        // GDAL starts on an empty raster each time.
        GDALDataset* target = mem->Create("", size, size, 1, GDT_Byte, nullptr);
        // The origin is the top left corner, hence the northern edge and a negative row step: a
        // 22.5 degree tile of 256 pixels has steps of about 0.0879 degrees.
        double geo[6] = {xMin, span / size, 0, yMin + span, 0, -span / size};
        target->SetGeoTransform(geo);
        GDALRasterizeGeometries(GDALDataset::ToHandle(target), 1, bands.data(), static_cast<int>(geometries.size()),
                                geometries.data(), nullptr, nullptr, burn.data(), nullptr, nullptr, nullptr);
        GDALClose(target);
      }
  const double gdal = std::chrono::duration<double>(Clock::now() - start).count();
  for (OGRGeometryH g : geometries) OGR_G_DestroyGeometry(g);
  GDALClose(source);

  // The map source, without a display: its globe properties come from here.
  DataSourceHostServices services;
  services.getLayerGlobeProperties = GlobePropertiesOf;
  SetDataSourceHostServices(services);
  // The tile count of the first loop serves here too, since both loops walk the same grid.
  const double gdalRate = tiles / gdal;
  const double single = MapSourceRate(layer.get(), false, level, size);
  const double twoPass = MapSourceRate(layer.get(), true, level, size);

  // The conversion pass alone over drawn-looking pixels, beside a memcpy.
  const size_t n = static_cast<size_t>(size) * size;
  std::vector<uint32_t> first(n), second(n);
  // Runs of seven pixels alternate, one of background and two of grey: pixels 0 to 6 are
  // background, 7 to 20 grey, 21 to 27 background again. Grey is the same in both buffers, while
  // the background is kPlainBackground in the first and 0 in the second.
  for (size_t i = 0; i < n; ++i) {
    first[i] = (i / 7) % 3 == 0 ? ZyrRasterizedMapSource::kPlainBackground : 0x00C8C8C8u;
    second[i] = (i / 7) % 3 == 0 ? 0u : 0x00C8C8C8u;
  }
  const velmar::rasterized::DrawnPixelRules singleRules = ZyrRasterizedMapSource::PixelRules(false, false, false, false);
  const velmar::rasterized::DrawnPixelRules twoPassRules = ZyrRasterizedMapSource::PixelRules(false, false, true, false);
  const int rounds = 200;
  // Returns the time of all 200 rounds together, not of one.
  auto timeIt = [&](auto&& pass) {
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) pass();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Reading one converted pixel byte into a volatile after each pass keeps the optimizer from
  // dropping the writes.
  volatile uint8_t sink = 0;
  const double convertSingle = timeIt([&] {
    // The single pass has one drawn picture only, so the second buffer is null; the two-pass call
    // below supplies both.
    velmar::rasterized::ConvertDrawnPixels(first.data(), nullptr, size, size, singleRules, true, pixels.data(), size);
    sink = sink + pixels[n / 2];
  });
  const double convertTwo = timeIt([&] {
    velmar::rasterized::ConvertDrawnPixels(first.data(), second.data(), size, size, twoPassRules, true, pixels.data(),
                                           size);
    sink = sink + pixels[n / 2];
  });
  const double copy = timeIt([&] {
    std::memcpy(pixels.data(), first.data(), n * 4);
    sink = sink + pixels[n / 2];
  });

  std::printf("tiles %d (%d with data), %d x %d pixels, grid level %d\n", tiles, withData, size, size, level);
  std::printf("area drawing: %.1f tiles/s\n", tiles / ours);
  std::printf("GDALRasterizeGeometries: %.1f tiles/s\n", gdalRate);
  // Dividing GDAL's time by ours equals dividing our rate by GDAL's, so above 1 means that the
  // area drawing is faster.
  std::printf("ratio (area drawing / GDAL): %.2f\n", gdal / ours);
  std::printf("map source, single pass: %.1f tiles/s, ratio to GDAL %.2f\n", single, single / gdalRate);
  std::printf("map source, two-pass: %.1f tiles/s, ratio to GDAL %.2f\n", twoPass, twoPass / gdalRate);
  // These ratios are times over times, so here a larger number means slower, the opposite of the
  // tile ratios above. The rounds cancel, as all three passes ran the same number.
  std::printf("conversion, single pass: %.3f ms a tile, ratio to memcpy %.2f\n", convertSingle / rounds * 1e3,
              convertSingle / copy);
  std::printf("conversion, two-pass: %.3f ms a tile, ratio to memcpy %.2f\n", convertTwo / rounds * 1e3,
              convertTwo / copy);
  std::printf("memcpy: %.3f ms a tile\n", copy / rounds * 1e3);
  return 0;
}
