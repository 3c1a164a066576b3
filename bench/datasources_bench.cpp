// Tiles per second of the raster source beside GDAL's own warp of the same
// extents into buffers of the same size (nearest neighbour), and of the
// tile loader's workers beside plain fwrite of the same bytes.
//
//   bench_datasources [scratch folder]
//
// Raster: earth.jpg (xplanet-images) with a world file, texture tiles of
// 512 x 512 over grid level 2 of the four equatorial faces; the geoid
// egm96_15.gtx (proj-data), elevation tiles of 257 x 257. The polar faces
// have no GDAL counterpart (GDAL knows no cube projection): their rate is
// printed alone. Loader: a reader that hands out one fixed tile, written
// into a cache tree by 1, 4 and 12 workers.
#include <gdal.h>
#include <gdal_utils.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/IGlobeTileReader.h"
#include "datasources/TileLoader.h"
#include "datasources/raster/RasterSource.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ObjectStream.h"
#include "tests/datasources/PersistableStub.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The display as the sources see it: every layer gets globe properties.
struct Display final : IUnknown {
  HRESULT QueryInterface(REFIID, void** ppv) override { return (*ppv = nullptr), E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// Answers each request for a layer's globe properties with a new object, whichever layer is asked
// about. main calls it before the first RasterSource is made.
void InstallServices() {
  DataSourceHostServices s;
  s.getLayerGlobeProperties = [](IUnknown*, IUnknown*, IUnknown** out) -> HRESULT {
    return PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(out));
  };
  SetDataSourceHostServices(s);
}

// GDAL's warp of a geographic extent into a size x size buffer.
bool GdalWarp(GDALDatasetH src, double x0, double y0, double x1, double y1, int size, GDALDataType type,
              std::vector<uint8_t>& out) {
  // The MEM format keeps the result in memory, so no output file is timed. The extent goes in as
  // west, south, east, north.
  std::vector<std::string> args = {"-of", "MEM", "-te", std::to_string(x0), std::to_string(y0), std::to_string(x1),
                                   std::to_string(y1), "-ts", std::to_string(size), std::to_string(size), "-r", "near",
                                   "-t_srs", "EPSG:4326", "-q"};
  std::vector<char*> argv;
  // argv only points into the strings of args, so args must not change or go away before the
  // options have been parsed. The null added below ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GDALWarpAppOptions* options = GDALWarpAppOptionsNew(argv.data(), nullptr);
  int failed = 0;
  GDALDatasetH dst = GDALWarp("", nullptr, 1, &src, options, &failed);
  GDALWarpAppOptionsFree(options);
  if (dst == nullptr) return false;
  const int bands = GDALGetRasterCount(dst);
  const int bytes = GDALGetDataTypeSizeBytes(type);
  // The band count comes from the warped result: three byte bands at 512 x 512 need 786,432 bytes.
  // The caller passes the same vector each time, so later tiles reuse its memory.
  out.resize(static_cast<size_t>(size) * size * bands * bytes);
  // The spacings interleave the bands by pixel: one pixel is bands * bytes wide, and neighbouring
  // bands lie one sample apart.
  bool ok = GDALDatasetRasterIO(dst, GF_Read, 0, 0, size, size, out.data(), size, size, type, bands, nullptr,
                                bands * bytes, size * bands * bytes, bytes) == CE_None;
  GDALClose(dst);
  return ok && !failed;
}

// Tiles per second. A rate that could not be measured stays 0, and main then prints a ratio of 0
// instead of dividing by it.
struct Rates {
  double ours = 0, gdal = 0, polar = 0;
};

Rates RasterRates(const std::string& path, int kind, int tileSize, GDALDataType gdalType, int rounds) {
  Rates rates;
  nimbrel::om::Ref<ILayer> layer;
  if (FAILED(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put())) || !layer) return rates;
  Display display;
  DataSourceManager manager;
  // The source gets plain pointers to the manager, display and layer. They are declared before it
  // and so are destroyed after it.
  RasterSource source(false, false, &manager, &display, layer.get(), kind);
  if (source.GetErrorCode() != 0) return rates;
  vozDataSet ds(nullptr, u"");
  ds.SetDataType(kind);
  ds.SetTileSize(tileSize);
  // Elevation tiles have one more row and column than the nominal size: 256 becomes 257, and the
  // buffer 257 x 257 x 4 = 264,196 bytes.
  const int n = kind == 1 ? tileSize + 1 : tileSize;
  std::vector<uint8_t> buffer(static_cast<size_t>(n) * n * 4);
  // The base-2 logarithm of the tile size, for 512 and 256 only. GetTile is passed the grid level
  // plus this shift, so grid level 2 becomes 11 for texture and 10 for elevation.
  const int shift = tileSize == 512 ? 9 : 8;
  // Grid level 2 splits a face into 4 x 4 tiles, so two rounds over four faces make 128 tiles. The
  // rate is per tile, which lets runs over different numbers of faces be compared.
  auto run = [&](int firstFace, int lastFace) {
    int tiles = 0;
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
      for (int face = firstFace; face <= lastFace; ++face) {
        for (int row = 0; row < 4; ++row) {
          for (int col = 0; col < 4; ++col) {
            bool hasData = false, uniform = false;
            int bytes = 0;
            source.GetTile(false, buffer.data(), &bytes, &ds, face, 2 + shift, row, col, &hasData, &uniform);
            ++tiles;
          }
        }
      }
    }
    return tiles / Seconds(start);
  };
  rates.ours = run(0, 3);
  rates.polar = run(4, 5);
  // Opened before the clock starts, just as the RasterSource was constructed before its own runs.
  GDALDatasetH src = GDALOpen(path.c_str(), GA_ReadOnly);
  if (src == nullptr) return rates;
  std::vector<uint8_t> out;
  int tiles = 0;
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (int face = 0; face < 4; ++face) {
      for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
          const double span = 22.5;
          // The four faces lie side by side from -180 degrees, each 90 wide and reaching from -45
          // to 45 in latitude. Face 1, row 1, column 2 starts at longitude -45 and latitude -22.5.
          const double x0 = -180 + face * 90 + col * span, y0 = -45 + row * span;
          // With 257 samples the extent grows by 22.5 / 256 degrees, so the sample spacing stays
          // at 22.5 / 256 instead of shrinking.
          const double extra = kind == 1 ? span / (n - 1) : 0;  // elevation tiles are widened
          GdalWarp(src, x0, y0, x0 + span + extra, y0 + span + extra, n, gdalType, out);
          ++tiles;
        }
      }
    }
  }
  rates.gdal = tiles / Seconds(start);
  GDALClose(src);
  return rates;
}

// ---- the loader ----

constexpr CLSID kFixedReaderClass = MakeGuid("E5B1C0A2-6D3F-4A9E-8B71-0C2D4E6F8A13");
// Filled once in main before the loader and fwrite runs and only read afterwards, so reader calls
// on worker threads need no lock for it.
std::vector<uint8_t> g_tile;

class FixedReader final : public PersistableStub<FixedReader, IGlobeTileReader> {
 public:
  FixedReader() : PersistableStub(kFixedReaderClass) {}
  HRESULT putref_TileSource(IUnknown*, uint32_t, uint32_t) override { return S_OK; }
  // Ignores the tile address and returns a new copy of g_tile each time. The array passes to the
  // caller inside the VARIANT.
  HRESULT ReadTile(uint32_t, uint32_t, int32_t, uint32_t, VARIANT* tile) override {
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(g_tile.size()));
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    std::memcpy(data, g_tile.data(), g_tile.size());
    SafeArrayUnaccessData(a);
    tile->vt = VT_ARRAY | VT_UI1;
    tile->parray = a;
    return S_OK;
  }
  HRESULT get_Param1(uint32_t* v) override { return *v = 0, S_OK; }
  HRESULT get_Param2(uint32_t* v) override { return *v = 0, S_OK; }
};

// The notifications do nothing, because LoaderRate learns about progress by asking each tile
// whether it is loaded.
struct Owner : TileOwner {
  void SetNodeQueued(Tile*, bool) override {}
  void SetNodeLoaded(Tile*, bool) override {}
};

double LoaderRate(int workers, const fs::path& folder, int count) {
  // Clears the tiles of the previous run, so every worker count starts with an empty cache.
  fs::remove_all(folder);
  fs::create_directories(folder);
  CRITICAL_SECTION lock;
  InitializeCriticalSection(&lock);
  std::atomic<uint8_t> redraw{0};
  double rate = 0;
  {
    // The loader keeps the addresses of lock and redraw. The inner block destroys it before the
    // critical section is deleted.
    MultithreadedGlobeTileLoader loader(&lock, &redraw, workers);
    if (!loader.Start()) return 0;
    loader.Resume();
    auto* reader = new FixedReader();
    const int32_t id = loader.RegisterSource(reader, 1);
    reader->Release();
    while (loader.GetLoadCountForTests() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Owner owner;
    std::vector<std::unique_ptr<Tile>> nodes;
    // Requests carry plain pointers to these nodes, so they must live until all are loaded. Rows
    // hold 64 tiles: i = 130 is row 2, column 2, and each request below repeats its node's
    // position.
    for (int i = 0; i < count; ++i) nodes.push_back(std::make_unique<Tile>(nullptr, &owner, 2, 10, i / 64, i % 64));
    // By now the wait on the load count is over and the nodes exist, so start-up is not timed.
    // Queueing is, since the workers already load while requests are still being added.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      TileLoadRequest r;
      r.tileNode = nodes[static_cast<size_t>(i)].get();
      r.compressionType = 9;
      r.version = 5;
      r.sourceId = id;
      r.face = 2;
      r.level = 10;
      r.row = i / 64;
      r.column = i % 64;
      r.SetDataPath(folder.u16string());
      while (!loader.QueueRequest(r)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // The display's queue limit keeps the queue short.
      while (loader.GetQueueLength() > 1000) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (;;) {
      int loaded = 0;
      // Tile states are read under the lock that was given to the loader. It is released before
      // the sleep so that the workers are not held up between polls.
      EnterCriticalSection(&lock);
      for (auto& n : nodes) loaded += n->IsLoaded() ? 1 : 0;
      LeaveCriticalSection(&lock);
      if (loaded == count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken inside the block, so shutting the loader down does not count.
    rate = count / Seconds(start);
  }
  DeleteCriticalSection(&lock);
  return rate;
}

double FwriteRate(const fs::path& folder, int count) {
  fs::remove_all(folder);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    char part[64];
    // Row and column are written as eight hex digits: i = 100 is row 1, column 36, which gives
    // R00000001 and C00000024. Creating the folders is part of the measured time.
    std::snprintf(part, sizeof part, "T2/L10/R%08x", i / 64);
    const fs::path dir = folder / part;
    fs::create_directories(dir);
    std::snprintf(part, sizeof part, "C%08x", i % 64);
    FILE* f = std::fopen((dir / part).c_str(), "wb");
    if (f == nullptr) return 0;
    // Leaves out the first four bytes of g_tile, so each file holds exactly 65,536 bytes.
    std::fwrite(g_tile.data() + 4, 1, g_tile.size() - 4, f);
    std::fclose(f);
  }
  return count / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nimbrel_datasources_bench";
  fs::create_directories(scratch);
  nimbrel::om::RegisterObjectModelClasses();
  GDALAllRegister();
  InstallServices();

  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  const char* geoid = "/usr/share/proj/egm96_15.gtx";
  if (fs::exists(earth)) {
    // The image is copied because GDAL looks for the world file beside it under the same base
    // name.
    const fs::path jpeg = scratch / "earth.jpg";
    if (!fs::exists(jpeg)) fs::copy_file(earth, jpeg);
    // The lines are pixel width, two rotations, negative pixel height and the centre of the top
    // left pixel. 0.17578125 is 360 / 2048, and half of it added to -180 gives -179.912109375, so
    // the values fit a 2048 x 1024 image of the whole globe. The temporary stream closes at the
    // end of the statement, before the layer is opened.
    std::ofstream(scratch / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    const Rates t = RasterRates(jpeg.string(), 0, 512, GDT_Byte, 2);
    std::printf("texture 512x512, earth.jpg grid level 2: RasterSource %.1f tiles/s, GDAL warp %.1f tiles/s, "
                "ratio %.2f; polar faces %.1f tiles/s\n",
                t.ours, t.gdal, t.gdal > 0 ? t.ours / t.gdal : 0, t.polar);
  } else {
    std::printf("texture: earth.jpg missing (xplanet-images)\n");
  }
  if (fs::exists(geoid)) {
    const Rates e = RasterRates(geoid, 1, 256, GDT_Float32, 2);
    std::printf("elevation 257x257, egm96 grid level 2: RasterSource %.1f tiles/s, GDAL warp %.1f tiles/s, "
                "ratio %.2f; polar faces %.1f tiles/s\n",
                e.ours, e.gdal, e.gdal > 0 ? e.ours / e.gdal : 0, e.polar);
  } else {
    std::printf("elevation: egm96_15.gtx missing (proj-data)\n");
  }

  // Makes the reader class creatable by its id, and has to come before the first LoaderRate call.
  FixedReader::Register(kFixedReaderClass, [] { return new FixedReader(); });
  g_tile.assign(4 + 64 * 1024, 0x5A);
  std::memset(g_tile.data(), 0, 4);
  const int count = 4096;
  // Measured once and used as the divisor for all three worker counts.
  const double plain = FwriteRate(scratch / "fwrite", count);
  std::printf("loader, %d tiles of 64 KiB: fwrite from one thread %.0f tiles/s\n", count, plain);
  for (int workers : {1, 4, 12}) {
    const double r = LoaderRate(workers, scratch / "loader", count);
    std::printf("  %2d workers: %.0f tiles/s, ratio to fwrite %.2f\n", workers, r, plain > 0 ? r / plain : 0);
  }
  // Only the generated tile trees are removed. The copied image stays in the scratch folder, so
  // the next run can skip the copy.
  fs::remove_all(scratch / "loader");
  fs::remove_all(scratch / "fwrite");
  return 0;
}
