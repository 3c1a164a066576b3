// The tile-loading callback over every tile of grid levels 0 to 2 of
// earth.jpg on the four equatorial faces: cold (each tile produced through
// the raster source, compressed and written) and warm (read and decoded
// from its file), in tiles per second. Baselines measured in the same run:
// GDAL's warp of the same geographic extents into buffers of the same size,
// zlib compression and a plain fwrite (cold), and a plain fread of the same
// tile files (warm). Prints both ratios.
//
//   tile_loading_bench [earth.jpg]
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <gdal_utils.h>

#include "display/EngineCallbacks.h"
#include "display/Skyvane.h"
#include "framework/ClassFactory.h"
#include "framework/GlobeAdvancedOptions.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// gridLevel counts from 0 for a whole face, and row and column run from 0 to 2^gridLevel - 1. The
// data set's tile log size is added wherever a level is passed on.
struct Key {
  int face, gridLevel, row, column;
};

// Each face gives 1 + 4 + 16 = 21 tiles, so the four faces give 84, from coarse to fine within a
// face.
std::vector<Key> Keys() {
  std::vector<Key> keys;
  for (int face = 0; face < 4; ++face)
    for (int level = 0; level <= 2; ++level)
      for (int r = 0; r < (1 << level); ++r)
        for (int c = 0; c < (1 << level); ++c) keys.push_back({face, level, r, c});
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string earth = argc > 1 ? argv[1] : "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) {
    std::fprintf(stderr, "tile_loading_bench: %s is missing (xplanet-images)\n", earth.c_str());
    return 1;
  }
  // Registry, cache, images and baseline output all go under this one folder, so a single
  // remove_all at the end clears them.
  char pattern[] = "/tmp/nimbrel-tile-loading-bench-XXXXXX";
  const fs::path base = mkdtemp(pattern);
  // Both variables are set before the registry is reset and the classes are registered, so later
  // lookups find the temporary folders.
  setenv("NIMBREL_REGISTRY_DIR", (base / "registry").c_str(), 1);
  setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  auto* factory = new velmar::ClassFactory<GlobeAdvancedOptions>();
  nimbrel::com::RegisterClassFactory(CLSID_GlobeAdvancedOptions, factory);
  // Drops only the local reference. The registration itself is taken back near the end of main,
  // after the objects that may need the class are released.
  factory->Release();

  const fs::path images = base / "images";
  fs::create_directories(images);
  // The image is copied so that a world file can be put beside it under the same base name, which
  // is how readers find one.
  fs::copy_file(earth, images / "earth.jpg");
  // The lines are pixel width, two rotations, pixel height and the centre of the top left pixel.
  // For 2048 x 1024 pixels, 360 / 2048 = 0.17578125 degrees, and half a pixel in from -180 and 90
  // gives -179.912109375 and 89.912109375. An image of another size would not cover the whole
  // globe with these values.
  std::ofstream(images / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  const fs::path root = base / "GlobeCache";
  fs::create_directories(root / "earth");

  // Stays 1 if the layer, its properties or the data set cannot be made, so a run that measured
  // nothing does not report success.
  int status = 1;
  {
    Skyvane* sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    sky->globeRadius = 6371008.77;
    ILayer* layer = nullptr;
    // The result is read from the pointer: layer stays null if the file could not be opened, and
    // the test below then skips the measurement.
    nimbrel::om::OpenLayerFromFile((images / "earth.jpg").c_str(), &layer);
    ILayerGlobeProperties* props = nullptr;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       reinterpret_cast<void**>(&props));
    if (layer != nullptr && props != nullptr) {
      props->put_DataType(0);
      // The properties are attached to the layer before the data set is created from it, so they
      // are in place when CreateDataSetForLayer runs.
      ILayerExtensions* extensions = nullptr;
      layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions));
      if (extensions) {
        extensions->AddExtension(props);
        extensions->Release();
      }
      BString folder{std::u16string_view(nimbrel::win::Utf8ToUtf16((root / "earth").string()))};
      vozDataSet* ds = nullptr;
      if (sky->CreateDataSetForLayer(layer, true, false, false, folder, ds) == 0 && ds != nullptr) {
        auto* record = new LayerInfo();
        record->FillFromLayer(layer);
        record->dataSet = ds;
        ds->SetInternalGlobeLayer(record);
        const std::vector<Key> keys = Keys();
        // The same pass runs twice over the same keys. The first run finds no tile files and has
        // to produce them; the second finds those the first one wrote. It returns how many calls
        // reported success.
        auto pass = [&]() {
          int ok = 0;
          for (const Key& k : keys) {
            void* data = nullptr;
            int size = 0;
            bool refreshable = false, hasData = false, uniform = false;
            // The level passed on is the grid level plus the tile log size: with a log size of 8,
            // grid levels 0 to 2 become 8 to 10.
            if (TileLoadingCallback(false, static_cast<SimpleSkyvane*>(sky), ds, nullptr, &data, &size, k.face,
                                    k.gridLevel + ds->GetTileLogSize(), k.row, k.column, &refreshable, &hasData,
                                    &uniform, false))
              ++ok;
          }
          return ok;
        };
        // Writes out what the setup left pending, so that disk work does not fall into the timed
        // pass.
        sync();
        auto start = Clock::now();
        const int cold = pass();
        const double coldSeconds = Seconds(start);
        // Flushes the tiles just written, so their write-back is not charged to the warm pass.
        // sync does not empty the page cache, so warm reads may be served from memory, and the
        // same holds for the fread baseline.
        sync();
        start = Clock::now();
        const int warm = pass();
        const double warmSeconds = Seconds(start);

        // Baseline, cold: GDAL's warp of each tile's geographic box, zlib, fwrite.
        const int n = ds->GetTileSize();
        GDALDatasetH source = GDALOpen((images / "earth.jpg").c_str(), GA_ReadOnly);
        // compressBound gives the worst case for one RGBA tile, so one buffer is enough for each
        // tile.
        std::vector<uint8_t> compressed(compressBound(uLong(n) * n * 4));
        std::vector<uint8_t> pixels(size_t(n) * n * 4);
        const fs::path plain = base / "plain";
        fs::create_directories(plain);
        sync();
        start = Clock::now();
        int index = 0;
        for (const Key& k : keys) {
          // A face spans 90 degrees, so the box sides are 90, 45 and 22.5 degrees for grid levels
          // 0 to 2.
          const double step = 90.0 / (1 << k.gridLevel);
          // Example: face 1, level 2, row 3, column 1 gives west = -180 + 90 + 22.5 = -67.5 and
          // south = -45 + 67.5 = 22.5, so the box ends at -45 east and 45 north.
          const double west = -180.0 + 90.0 * k.face + k.column * step, south = -45.0 + k.row * step;
          const std::string te[] = {std::to_string(west), std::to_string(south), std::to_string(west + step),
                                    std::to_string(south + step)};
          const std::string ts = std::to_string(n);
          // The alpha band added by -dstalpha makes four bands out of an RGB source, which is what
          // the read below asks for.
          std::vector<std::string> args = {"-of", "MEM", "-te", te[0], te[1], te[2], te[3], "-ts", ts, ts,
                                           "-r", "near", "-dstalpha"};
          // These pointers refer to the strings in args, which must stay alive and unchanged until
          // the options are built. The null at the end marks the end of the list for GDAL.
          std::vector<char*> argp;
          for (auto& a : args) argp.push_back(a.data());
          argp.push_back(nullptr);
          GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argp.data(), nullptr);
          int failed = 0;
          GDALDatasetH warped = GDALWarp("", nullptr, 1, &source, options, &failed);
          GDALWarpAppOptionsFree(options);
          if (warped != nullptr) {
            int bands[4] = {1, 2, 3, 4};
            // The spacings of 4, 4 * n and 1 bytes interleave the bands, so band b of pixel (x, y)
            // lands at y * 4n + 4x + b - 1.
            if (GDALDatasetRasterIO(warped, GF_Read, 0, 0, n, n, pixels.data(), n, n, GDT_Byte, 4, bands, 4, 4 * n, 1) !=
                CE_None)
              std::fprintf(stderr, "tile_loading_bench: the warped tile could not be read\n");
            GDALClose(warped);
          }
          // compress2 takes the buffer's capacity here and replaces it with the compressed size,
          // so it has to be set afresh for each tile.
          uLongf length = compressed.size();
          compress2(compressed.data(), &length, pixels.data(), pixels.size(), Z_DEFAULT_COMPRESSION);
          FILE* f = std::fopen((plain / std::to_string(index++)).c_str(), "wb");
          if (f) {
            std::fwrite(compressed.data(), 1, length, f);
            std::fclose(f);
          }
        }
        const double gdalSeconds = Seconds(start);
        GDALClose(source);

        // Baseline, warm: fread of the same tile files.
        sync();
        start = Clock::now();
        std::vector<uint8_t> buffer(size_t(n) * n * 8);
        for (const Key& k : keys) {
          // Uses the same level sum as the callback's argument, so the path names the tile that
          // the passes above wrote and read.
          const std::u16string path =
              FormatTilePath(ds->GetDataPath(), k.face, k.gridLevel + ds->GetTileLogSize(), k.row, k.column);
          FILE* f = std::fopen(nimbrel::win::Utf16ToUtf8(path.c_str()).c_str(), "rb");
          if (f) {
            // Reads on until a read comes back short, so a file larger than the buffer is still
            // read to its end.
            while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
            }
            std::fclose(f);
          }
        }
        const double freadSeconds = Seconds(start);

        const double tiles = static_cast<double>(keys.size());
        std::printf("tiles: %zu (grid levels 0-2, faces 0-3, %d x %d)\n", keys.size(), n, n);
        std::printf("cold: callback %.1f tiles/s (%d produced), GDAL warp + zlib + fwrite %.1f tiles/s\n",
                    tiles / coldSeconds, cold, tiles / gdalSeconds);
        std::printf("warm: callback %.1f tiles/s (%d read), plain fread %.1f tiles/s\n", tiles / warmSeconds, warm,
                    tiles / freadSeconds);
        // Seconds of the baseline over seconds of the callback equal the ratio of their tile
        // rates: 4 s against 5 s gives 0.8, and a value above 1 means the callback is faster.
        std::printf("ratio cold (callback / baseline): %.3f\n", gdalSeconds / coldSeconds);
        std::printf("ratio warm (callback / baseline): %.3f\n", freadSeconds / warmSeconds);
        // Success needs all 84 tiles in both passes. A rate that includes failed tiles is still
        // printed, but the exit code is then 1.
        status = cold == int(keys.size()) && warm == int(keys.size()) ? 0 : 1;
        delete record;
      }
    }
    if (props) props->Release();
    if (layer) layer->Release();
    sky->GetNonDelegatingUnknown()->Release();
  }
  // Comes after the block above has released the display, the layer and its properties, so the
  // class stays available while they are in use.
  nimbrel::com::UnregisterClassFactory(CLSID_GlobeAdvancedOptions);
  fs::remove_all(base);
  return status;
}
