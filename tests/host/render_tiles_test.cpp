// `nimbrel render` of tiles: layers: a frame of tiles served over HTTP has
// earth.jpg's colours at known places, a URL of another scheme is refused,
// and tiles that could not be fetched leave no tile files in the cache.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../datasources/TileServer.h"
#include "RunCommand.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

struct ProgramRun {
  std::string output;
  int status = -1;
};

struct TilesRenderTest : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-tiles-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }
  ProgramRun Render(const std::string& arguments) {
    ProgramRun run;
    run.output = RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                                (folder / "cache").string() + "' '" + std::string(NIMBREL_PROGRAM_PATH) +
                                "' render " + arguments,
                            &run.status);
    return run;
  }
  size_t TileFileCount() {
    size_t count = 0;
    std::error_code ec;
    if (!fs::exists(folder / "cache", ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(folder / "cache")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.size() == 9 && name[0] == 'C') ++count;
    }
    return count;
  }
};

struct Rgb {
  int r, g, b;
};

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

TEST_F(TilesRenderTest, ServedTilesAreDrawnWithTheImageColours) {
  if (!fs::exists(kEarth) || !fs::exists("/usr/bin/gdal2tiles.py")) GTEST_SKIP() << "xplanet-images or gdal-bin missing";
  ASSERT_TRUE(tileserver::CutEarthTiles(folder / "served"));
  tileserver::StaticServer server((folder / "served" / "tiles").string());
  ASSERT_GT(server.port(), 0);
  // The Sahara, the Ionian Sea, the Amazon, Siberia: the colours of earth.jpg
  // there (GDAL's reading of the image, 3 x 3 mean).
  const struct {
    double lon, lat;
    Rgb expected;
  } places[] = {{10, 23, {248, 251, 180}}, {18, 38, {0, 0, 49}}, {-60, -10, {26, 49, 0}}, {100, 60, {42, 66, 8}}};
  for (const auto& p : places) {
    SCOPED_TRACE(std::to_string(p.lon) + " " + std::to_string(p.lat));
    char view[160];
    std::snprintf(view, sizeof view, "--width 128 --height 128 --lon %g --lat %g --alt 3000 --timeout 120", p.lon,
                  p.lat);
    const fs::path out = folder / "frame.png";
    const ProgramRun run =
        Render(std::string(view) + " --out '" + out.string() + "' '" + "tiles:" + server.TileTemplate() + "#levels=0-3'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    Rgb drawn{};
    ASSERT_TRUE(PngPixel(out, 64, 64, &drawn));
    const int distance = std::max({std::abs(drawn.r - p.expected.r), std::abs(drawn.g - p.expected.g),
                                   std::abs(drawn.b - p.expected.b)});
    EXPECT_LE(distance, 40) << drawn.r << "," << drawn.g << "," << drawn.b;
  }
  // Tiles that were fetched are cached.
  EXPECT_GT(TileFileCount(), 0u);
}

TEST_F(TilesRenderTest, OtherSchemesAreRefused) {
  for (const char* data : {"tiles:file:///etc/passwd", "tiles:ftp://127.0.0.1/{z}/{x}/{y}.png"}) {
    SCOPED_TRACE(data);
    const ProgramRun run = Render("--width 32 --height 32 --out '" + (folder / "x.png").string() + "' '" + data + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string scheme = std::string(data).substr(6, std::string(data).find(':', 6) - 6);
    EXPECT_NE(run.output.find("refused URL scheme '" + scheme + "'"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(folder / "x.png"));
  }
}

// Nothing listens on the discard port: every fetch fails, and no tile is
// stored for an address that could not be fetched.
TEST_F(TilesRenderTest, TilesOfAServerThatIsDownAreNotCached) {
  const ProgramRun run = Render("--width 64 --height 64 --frames 20 --out '" + (folder / "down.png").string() +
                         "' 'tiles:http://127.0.0.1:9/{z}/{x}/{y}.png#levels=0-3'");
  EXPECT_EQ(TileFileCount(), 0u) << run.output;
}

}  // namespace
