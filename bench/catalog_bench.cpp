// Texture tiles per second of the raster catalog source over four
// overlapping items cut from earth.jpg (indexed with gdaltindex), beside
// the raster source over a gdalbuildvrt mosaic of the same items, on the
// same tiles in the same run, and their ratio.
//
//   bench_catalog [grid level, default 2] [folder, default a new one in /tmp]
//
// Every tile of the equatorial faces at that level is made once by each
// source (512-pixel tiles); the first pass of each warms its item reads.
#include <gdal.h>
#include <gdal_utils.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/raster/RasterCatalogSource.h"
#include "datasources/raster/RasterSource.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::om::Ref;

// GDAL first makes the items, their index and the mosaic; main then opens the index and the mosaic
// as layers and builds one source on each, leaving with exit code 1 if an input cannot be made or
// opened. The sources get layer properties through a host callback, installed before they are
// constructed, which fills the shared properties map on demand. TilesPerSecond then asks both
// sources for the same tiles, in one warming pass and one reported pass each.
class Display final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = iid == IID_IUnknown ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  // The counts are fixed because the object is a local of main and must not be deleted by a
  // release. It is declared before both sources, so it outlives them.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// Keyed by the layer's plain pointer, which adds no reference to the layer; the value does hold a
// reference to the properties object.
std::map<IUnknown*, Ref<IUnknown>> properties;

bool Translate(const std::string& from, const std::string& to, std::vector<std::string> args) {
  // GDAL takes writable strings, so the pointers refer to this function's own copy of args, and a
  // null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALDatasetH src = GDALOpen(from.c_str(), GA_ReadOnly);
  if (src == nullptr) return false;
  GDALTranslateOptions* options = GDALTranslateOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH out = GDALTranslate(to.c_str(), src, options, &failed);
  GDALTranslateOptionsFree(options);
  // Closing writes out what is still pending, so the next step can open the file by name.
  if (out != nullptr) GDALClose(out);
  GDALClose(src);
  return out != nullptr && !failed;
}

// Returns tiles per second and sets withData to the number of tiles for which the source reported
// data, starting from zero on each call.
double TilesPerSecond(ZyrDataSource& source, int gridLevel, int* withData) {
  auto ds = std::make_unique<vozDataSet>(nullptr, u"");
  ds->SetDataType(0);
  ds->SetTileSize(512);
  // One buffer of 4 bytes a pixel serves all tiles; each request may overwrite the previous tile.
  std::vector<uint8_t> buffer(512 * 512 * 4);
  // Tiles along one side of a face: level 2 gives 4, so 16 tiles a face and 64 over the four
  // faces.
  const int per = 1 << gridLevel;
  int tiles = 0;
  *withData = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int face = 0; face < 4; ++face) {
    for (int row = 0; row < per; ++row) {
      for (int column = 0; column < per; ++column) {
        bool hasData = false, uniform = false;
        int bytes = 0;
        // 512 is 2 to the power 9, so grid level 2 is requested as level 11.
        source.GetTile(false, buffer.data(), &bytes, ds.get(), face, gridLevel + 9, row, column, &hasData, &uniform);
        ++tiles;
        *withData += hasData;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return tiles / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, which is one tile a face.
  const int gridLevel = argc > 1 ? std::atoi(argv[1]) : 2;
  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) {
    std::fprintf(stderr, "bench_catalog: %s is missing (xplanet-images)\n", earth);
    return 1;
  }
  std::string folderText;
  if (argc > 2) {
    folderText = argv[2];
    fs::create_directories(folderText);
  } else {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/nimbrel-bench-catalog-XXXXXX";
    folderText = mkdtemp(pattern);
  }
  const fs::path folder = folderText;
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  const std::string whole = (folder / "earth.tif").string();
  // The corners are only assigned, with no resampling: the image is taken to span the whole globe
  // in degrees.
  bool ok = Translate(earth, whole, {"-of", "GTiff", "-a_srs", "EPSG:4326", "-a_ullr", "-180", "90", "180", "-90"});
  // Each row is a file name, then the window's left, top, width and height in pixels. a.tif ends
  // at column 1100 and b.tif starts at 1000, an overlap of 100 columns; the upper and lower items
  // share rows 500 to 559.
  const char* cuts[4][5] = {{"a.tif", "0", "0", "1100", "560"},
                            {"b.tif", "1000", "0", "1048", "560"},
                            {"c.tif", "0", "500", "1100", "524"},
                            {"d.tif", "1000", "500", "1048", "524"}};
  std::vector<std::string> items;
  for (const auto& c : cuts) {
    items.push_back((folder / c[0]).string());
    // After a failure the remaining cuts are skipped, and the single check below reports it.
    ok = ok && Translate(whole, items.back(), {"-of", "GTiff", "-srcwin", c[1], c[2], c[3], c[4]});
  }
  // gdaltindex adds to an index that already exists, so one left in a reused folder has to go
  // first.
  fs::remove(folder / "index.gpkg");
  const std::string index = (folder / "index.gpkg").string();
  // Running inside the folder lets the items be given by their bare file names.
  ok = ok && std::system(("cd '" + folder.string() +
                          "' && gdaltindex -f GPKG index.gpkg a.tif b.tif c.tif d.tif > /dev/null").c_str()) == 0;
  // The mosaic: the first item last, so that it wins as in the catalog.
  std::vector<const char*> names;
  for (auto it = items.rbegin(); it != items.rend(); ++it) names.push_back(it->c_str());
  const std::string vrt = (folder / "mosaic.vrt").string();
  int failed = 0;
  GDALDatasetH built = ok ? GDALBuildVRT(vrt.c_str(), 4, nullptr, names.data(), nullptr, &failed) : nullptr;
  // Closing the mosaic writes the file that is opened as a layer further down.
  if (built != nullptr) GDALClose(built);
  if (!ok || built == nullptr || failed) {
    std::fprintf(stderr, "bench_catalog: the items could not be made in %s\n", folder.c_str());
    return 1;
  }

  DataSourceHostServices services;
  // The first request for a layer creates its properties object and later ones get the same
  // object; if creation fails the entry stays empty and the answer is S_FALSE.
  services.getLayerGlobeProperties = [](IUnknown*, IUnknown* layer, IUnknown** out) -> HRESULT {
    Ref<IUnknown>& p = properties[layer];
    if (!p) PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, IID_IUnknown, p.put_void());
    p.CopyTo(out);
    return p ? S_OK : S_FALSE;
  };
  SetDataSourceHostServices(services);
  Display display;
  DataSourceManager manager;
  Ref<ILayer> catalogLayer, mosaicLayer;
  nimbrel::om::OpenRasterCatalogLayer(index.c_str(), catalogLayer.put());
  nimbrel::om::OpenLayerFromFile(vrt.c_str(), mosaicLayer.put());
  if (!catalogLayer || !mosaicLayer) {
    std::fprintf(stderr, "bench_catalog: cannot open the catalog or the mosaic\n");
    return 1;
  }
  RasterCatalogSource catalog(false, false, &manager, &display, catalogLayer.get(), 0);
  RasterSource mosaic(false, false, &manager, &display, mosaicLayer.get(), 0);
  // The constructors return nothing, so a source that failed to open shows it only through its
  // error code.
  if (catalog.GetErrorCode() != 0 || mosaic.GetErrorCode() != 0) {
    std::fprintf(stderr, "bench_catalog: %s %s\n", catalog.GetErrorText().c_str(), mosaic.GetErrorText().c_str());
    return 1;
  }
  int a = 0, b = 0;
  TilesPerSecond(catalog, gridLevel, &a);  // warm: items read once
  TilesPerSecond(mosaic, gridLevel, &b);
  // These passes overwrite the counts a and b of the warming passes, so the printed values belong
  // to the reported passes.
  const double catalogRate = TilesPerSecond(catalog, gridLevel, &a);
  const double mosaicRate = TilesPerSecond(mosaic, gridLevel, &b);
  // Four faces of 4 to the power gridLevel tiles, matching the loops in TilesPerSecond: level 2
  // gives 4 << 4 = 64.
  const int tiles = 4 << (2 * gridLevel);
  std::printf("%-40s %10s %12s\n", "source (grid level, 512-pixel tiles)", "tiles/s", "with data");
  std::printf("%-40s %10.1f %7d of %d\n", "RasterCatalogSource, 4 items", catalogRate, a, tiles);
  std::printf("%-40s %10.1f %7d of %d\n", "RasterSource over a gdalbuildvrt mosaic", mosaicRate, b, tiles);
  std::printf("ratio catalog / mosaic: %.2f\n", catalogRate / mosaicRate);
  SetDataSourceHostServices(DataSourceHostServices{});
  // Only a folder made by this run is deleted; one named on the command line keeps its files.
  if (argc <= 2) fs::remove_all(folder);
  return 0;
}
