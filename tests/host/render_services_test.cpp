// `nimbrel render` of wms: and image: layers against the local service
// server: frames have earth.jpg's colours at known places, URLs of other
// schemes are refused, failed fetches leave no tile files and are fetched
// again once the server answers.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../datasources/ServiceServer.h"
#include "RunCommand.h"

namespace {

namespace fs = std::filesystem;

// Draws wms: and image: layers fetched from a local server and compares single pixels with the
// known colours of two places. One server is shared by the whole suite and is created only if it
// is available, so the tests that fetch ask Served first and skip without it; the refusal test
// needs none. Registry and cache lie in a folder made anew for each test, so the tile files
// counted there come from that test's own runs. ExpectColourAt renders with the place in the
// centre of the frame, whereas the last test works out where the place falls within one tile.
struct Rgb {
  int r, g, b;
};

// Returns false and leaves out untouched if the file cannot be decoded. The caller has to keep x
// and y inside the picture, as the index is not checked.
bool PngPixel(const fs::path& file, int x, int y, Rgb* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  const size_t at = (size_t(y) * image.width + size_t(x)) * 3;
  *out = {pixels[at], pixels[at + 1], pixels[at + 2]};
  return true;
}

struct ServicesRenderTest : ::testing::Test {
  static void SetUpTestSuite() {
    // Stays null when the server is not available, which Served reports and the tests turn into a
    // skip.
    if (serviceserver::Available()) server = new serviceserver::ServiceServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-services-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }
  // A server object alone is not enough: port 0 also counts as not served.
  bool Served() const { return server != nullptr && server->port() != 0; }
  std::string Render(const std::string& arguments, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                          (folder / "cache").string() + "' '" + std::string(NIMBREL_PROGRAM_PATH) + "' render " +
                          arguments,
                      status);
  }
  size_t TileFileCount() {
    size_t count = 0;
    std::error_code ec;
    // A run that made no cache directory counts as zero tiles; the recursive iterator would throw
    // on a missing path.
    if (!fs::exists(folder / "cache", ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(folder / "cache")) {
      const std::string name = e.path().filename().string();
      // Tile files are recognised by name alone: nine characters starting with C. A change to the
      // naming would make the count zero and the check for no cached failures meaningless.
      if (e.is_regular_file() && name.size() == 9 && name[0] == 'C') ++count;
    }
    return count;
  }
  // The frame's centre at a place, against earth.jpg's colour there.
  void ExpectColourAt(const std::string& data, double lon, double lat, Rgb expected) {
    char view[160];
    std::snprintf(view, sizeof view, "--width 128 --height 128 --lon %g --lat %g --alt 3000 --timeout 120", lon, lat);
    const fs::path out = folder / "frame.png";
    int status = -1;
    const std::string output = Render(std::string(view) + " --out '" + out.string() + "' '" + data + "'", &status);
    // A failed ASSERT leaves only this helper, so the calling test goes on with its next place.
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("complete"), std::string::npos) << output;
    Rgb drawn{};
    ASSERT_TRUE(PngPixel(out, 64, 64, &drawn));
    // The distance is the largest difference in one channel. Expected 248, 251, 180 against drawn
    // 230, 240, 150 gives 18, 11 and 30, so 30, which is within the limit of 40.
    const int distance =
        std::max({std::abs(drawn.r - expected.r), std::abs(drawn.g - expected.g), std::abs(drawn.b - expected.b)});
    EXPECT_LE(distance, 40) << drawn.r << "," << drawn.g << "," << drawn.b;
  }
  static inline serviceserver::ServiceServer* server = nullptr;
  fs::path folder;
};

// The Sahara and the Ionian Sea (GDAL's reading of earth.jpg, 3 x 3 mean).
const struct {
  // Degrees, longitude first, in the order ExpectColourAt takes them. Both places must stay inside
  // the single tile the last test fetches.
  double lon, lat;
  Rgb expected;
} kPlaces[] = {{10, 23, {248, 251, 180}}, {18, 38, {0, 0, 49}}};

TEST_F(ServicesRenderTest, MapAndImageServicesAreDrawnWithTheImageColours) {
  if (!Served()) GTEST_SKIP() << "xplanet-images or python3-gdal missing";
  for (const std::string& data : {"wms:" + server->Url("/wms#layers=earth"), "image:" + server->Url("/image/earth")}) {
    for (const auto& p : kPlaces) {
      SCOPED_TRACE(data + " " + std::to_string(p.lon) + " " + std::to_string(p.lat));
      ExpectColourAt(data, p.lon, p.lat, p.expected);
    }
  }
  // Shows that TileFileCount does find tiles after good fetches, which gives the zero expected
  // after failed ones its meaning.
  EXPECT_GT(TileFileCount(), 0u);
}

TEST_F(ServicesRenderTest, OtherSchemesAreRefused) {
  for (const char* data : {"wms:file:///etc/passwd", "image:ftp://127.0.0.1/svc", "wms:gopher://x/"}) {
    SCOPED_TRACE(data);
    int status = -1;
    const std::string output =
        Render("--width 32 --height 32 --out '" + (folder / "x.png").string() + "' '" + data + "'", &status);
    EXPECT_EQ(status, 1) << output;
    std::string rest = std::string(data).substr(std::string(data).find(':') + 1);
    const std::string scheme = rest.substr(0, rest.find(':'));
    EXPECT_NE(output.find("refused URL scheme '" + scheme + "'"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(folder / "x.png"));
  }
}

TEST_F(ServicesRenderTest, FailedFetchesAreNotCachedAndAreFetchedAgain) {
  if (!Served()) GTEST_SKIP() << "xplanet-images or python3-gdal missing";
  int status = -1;
  // The exit status is left unchecked; what matters is that answers from the fault address leave
  // no tile file.
  const std::string output = Render("--width 64 --height 64 --frames 20 --out '" + (folder / "down.png").string() +
                                        "' 'wms:" + server->Url("/fault/500/wms#layers=earth") + "'",
                                    &status);
  // Has to come before the next render, which uses the same cache directory and may fill it with
  // good tiles.
  EXPECT_EQ(TileFileCount(), 0u) << output;
  // The first GetMap requests of this address fail, the later ones succeed:
  // the frame still comes out complete with the image's colours.
  ExpectColourAt("wms:" + server->Url("/flaky/4/wms#layers=earth"), kPlaces[0].lon, kPlaces[0].lat,
                 kPlaces[0].expected);
}

// One tile through `nimbrel tile`: face 2, level 11, row 3, column 0 spans
// 0..22.5 degrees east and 22.5..45 north, the Sahara and the Ionian Sea.
TEST_F(ServicesRenderTest, OneTileOfEachServiceHasTheImageColours) {
  if (!Served()) GTEST_SKIP() << "xplanet-images or python3-gdal missing";
  for (const std::string& data : {"wms:" + server->Url("/wms#layers=earth"), "image:" + server->Url("/image/earth")}) {
    SCOPED_TRACE(data);
    const fs::path out = folder / "tile.png";
    int status = -1;
    // Builds the command itself because Render is fixed to the render subcommand, but uses the
    // same registry and cache directories.
    const std::string output =
        RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                       (folder / "cache").string() + "' '" + std::string(NIMBREL_PROGRAM_PATH) +
                       "' tile --face 2 --level 11 --row 3 --col 0 --out '" + out.string() + "' '" + data + "'",
                   &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("hasData=1"), std::string::npos) << output;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, out.c_str()));
    const int n = static_cast<int>(image.width);
    // Only the header was read, to learn the width. As no finishing read follows, the image has to
    // be released by hand; PngPixel opens the file again.
    png_image_free(&image);
    for (const auto& p : kPlaces) {
      SCOPED_TRACE(p.lon);
      Rgb drawn{};
      // Columns count from the west edge at 0 degrees, rows from the north edge at 45, and the
      // tile is taken as square. With n = 256, 10 E 23 N gives 10 / 22.5 * 256 = 113 and 22 / 22.5
      // * 256 = 250 after truncation.
      const int x = static_cast<int>(p.lon / 22.5 * n), y = static_cast<int>((45 - p.lat) / 22.5 * n);
      ASSERT_TRUE(PngPixel(out, x, y, &drawn));
      const int distance = std::max({std::abs(drawn.r - p.expected.r), std::abs(drawn.g - p.expected.g),
                                     std::abs(drawn.b - p.expected.b)});
      EXPECT_LE(distance, 40) << drawn.r << "," << drawn.g << "," << drawn.b;
    }
  }
}

}  // namespace
