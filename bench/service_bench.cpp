// Tiles per second of the tiled internet source from a local tile server,
// beside plain libcurl fetches and libpng decodes of the same source tiles
// (the ratio is the cost of resampling and projection); and PngIO loads
// from memory beside libpng's simplified read API on the same pictures.
//
//   bench_services [scratch folder]
//
// Tiles: earth.jpg (xplanet-images) cut by gdal2tiles.py (gdal-bin) into
// geodetic XYZ tiles of levels 0-3, served by Python's static server on
// 127.0.0.1; the source reads the 4 x 4 tiles of grid level 2 on the four
// equatorial faces, 256 x 256 each, from a fresh source (no cache).
#include <curl/curl.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/raster/InMemoryIODataAccess.h"
#include "datasources/raster/InternetTiledSource.h"
#include "platform/com/ClassRegistry.h"
#include "platform/emissar/PngIO.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/TiledServiceLayer.h"
#include "platform/orbicon/DataSet.h"
#include "tests/datasources/TileServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed seconds on a clock that does not jump with the system time.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Offers no interface at all and keeps no real count. The instance is a local of main, so it has
// to outlive the source that receives its address.
struct Display final : IUnknown {
  HRESULT QueryInterface(REFIID, void** ppv) override { return (*ppv = nullptr), E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// The write callback for libcurl, which may deliver one body in several pieces, hence the
// appending. Returning a number other than the bytes received would make libcurl abort the
// transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The body is emptied first because Append only adds to it. Success needs both a completed
// transfer and status 200: libcurl by default treats an error page such as a 404 as a completed
// transfer.
bool Fetch(CURL* curl, const std::string& url, std::string* body) {
  body->clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  long status = 0;
  return curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
}

// The order is fixed by libpng: the first call reads the header, then the format is chosen, and
// only then is the buffer size known. With four bytes per pixel, a 256 x 256 tile needs 262144
// bytes. Row stride 0 means tightly packed rows.
bool SimplifiedDecode(const std::string& png, std::vector<uint8_t>* pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_BGRA;
  pixels->resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nimbrel-service-bench";
  if (!tileserver::CutEarthTiles(scratch)) {
    std::fprintf(stderr, "bench_services: cannot cut earth.jpg into tiles (xplanet-images, gdal-bin)\n");
    return 1;
  }
  tileserver::StaticServer server((scratch / "tiles").string());
  // Port 0 is the sign that the server is not running; the addresses below are built from this
  // port.
  if (server.port() == 0) {
    std::fprintf(stderr, "bench_services: the tile server did not start\n");
    return 1;
  }
  nimbrel::om::RegisterObjectModelClasses();
  DataSourceHostServices services;
  services.getLayerGlobeProperties = [](IUnknown*, IUnknown*, IUnknown** out) -> HRESULT {
    return PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(out));
  };
  // The services are installed before the source is constructed, so that it can obtain its globe
  // properties.
  SetDataSourceHostServices(services);

  // The source tiles of level 2 (8 x 4 in the geodetic scheme).
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all fetches, which lets libcurl reuse its connection where the server
  // permits.
  CURL* curl = curl_easy_init();
  std::vector<std::string> pngs;
  int sourceTiles = 0;
  const auto fetching = Clock::now();
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 4; ++y) {
      std::string body;
      const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/2/" + std::to_string(x) + "/" +
                              std::to_string(y) + ".png";
      // A tile that fails is left out of both the list and the count, so the plain rate covers
      // just those fetched, 32 when all succeed.
      if (Fetch(curl, url, &body)) pngs.push_back(body), ++sourceTiles;
    }
  const double fetchSeconds = Seconds(fetching);
  curl_easy_cleanup(curl);
  std::vector<uint8_t> pixels;
  const auto decoding = Clock::now();
  // The pixel buffer is reused, so pictures of the same size cost an allocation only the first
  // time.
  for (const std::string& p : pngs) SimplifiedDecode(p, &pixels);
  const double decodeSeconds = Seconds(decoding);
  // Fetching and decoding are timed apart and added, giving the rate of a client that does one
  // after the other.
  const double plainRate = sourceTiles / (fetchSeconds + decodeSeconds);

  nimbrel::om::Ref<ILayer> layer;
  std::string why;
  // The level range appended to the template matches the levels that were cut.
  nimbrel::om::CreateTiledServiceLayer(server.TileTemplate() + "#levels=0-3", layer.put(), &why);
  Display display;
  DataSourceManager manager;
  int tiles = 0;
  double sourceSeconds = 0;
  {
    // The source lives in this inner block, so it is destroyed before the display, the manager and
    // the layer it was given.
    InternetTiledSource source(false, false, &manager, &display, layer.get(), 0);
    if (source.GetErrorCode() != 0) {
      std::fprintf(stderr, "bench_services: %s\n", source.GetErrorText().c_str());
      return 1;
    }
    vozDataSet ds(nullptr, u"");
    ds.SetDataType(0);
    ds.SetTileSize(256);
    // Room for 256 x 256 pixels of four bytes, matching the tile size set on the data set.
    std::vector<uint8_t> buffer(256 * 256 * 4);
    const auto start = Clock::now();
    for (int face = 0; face < 4; ++face)
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
          bool hasData = false, uniform = false;
          int bytes = 0;
          // Return value 0 is counted as a delivered tile; four faces of 4 x 4 make 64 at most.
          if (source.GetTile(false, buffer.data(), &bytes, &ds, face, 2 + 8, row, col, &hasData, &uniform) == 0) ++tiles;
        }
    // Taken before the block ends, so the source's destruction is not measured.
    sourceSeconds = Seconds(start);
  }
  const double sourceRate = tiles / sourceSeconds;
  std::printf("%-46s %10s %10s\n", "row", "tiles", "tiles/s");
  std::printf("%-46s %10d %10.1f\n", "tiled internet source, level 2, 256 x 256", tiles, sourceRate);
  std::printf("%-46s %10d %10.1f\n", "libcurl fetch + libpng decode of source tiles", sourceTiles, plainRate);
  // Compares rates per tile, not total times: 64 tiles in 2 s beside 32 fetched and decoded in 0.5
  // s would be 32 against 64 tiles/s, a ratio of 0.5.
  std::printf("ratio source / plain: %.3f (the cost of resampling and projection)\n\n", sourceRate / plainRate);

  // PNG loads from memory: PngIO through the in-memory data access against
  // libpng's simplified API, over the same pictures.
  size_t bytes = 0;
  // The compressed sizes are added up, so both MB/s figures count PNG bytes read and not pixels
  // produced.
  for (const std::string& p : pngs) bytes += p.size();
  const int rounds = 20;
  nimbrel::rendalia::PlinBitmap bitmap;
  nimbrel::emissar::PngIO png(0, 128);
  png.SetDrawingSurfaceRef(&bitmap);
  // Alpha is kept because the simplified read it is compared with also delivers an alpha channel.
  png.PreserveAlphaOnLoad(true);
  const auto ours = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (std::string& p : pngs) {
      // A new access object per load lets each one start at the beginning of its picture. It is
      // given the string's own memory, so the list must stay unchanged during the loop.
      InMemoryIODataAccess access(reinterpret_cast<uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
      png.Load(&access);
    }
  // The clock is read within this expression, so the line has to stay ahead of the second
  // measurement. With 2 MB of pictures, 20 rounds make 40 MB, and 0.5 s would give 80 MB/s.
  const double oursMBs = bytes * rounds / 1e6 / Seconds(ours);
  const auto simple = Clock::now();
  for (int r = 0; r < rounds; ++r)
    for (const std::string& p : pngs) SimplifiedDecode(p, &pixels);
  const double simpleMBs = bytes * rounds / 1e6 / Seconds(simple);
  std::printf("%-46s %10s %10s\n", "row", "MB", "MB/s");
  std::printf("%-46s %10.2f %10.1f\n", "PngIO from memory", bytes * rounds / 1e6, oursMBs);
  std::printf("%-46s %10.2f %10.1f\n", "libpng simplified read", bytes * rounds / 1e6, simpleMBs);
  std::printf("ratio PngIO / simplified: %.3f\n", oursMBs / simpleMBs);
  return 0;
}
