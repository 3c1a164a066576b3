// `nimbrel render --drape SHAPES`: the land polygons of GSHHS draped in red
// over the bare globe; a file that cannot be opened refused.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/RunCommand.h"

namespace {

// Runs the render program as a separate process and judges it by its exit status, its printed text
// and the decoded PNG. The fixture gives each test a temporary folder that also holds the registry
// and cache directories passed in the environment, so a run starts without state from an earlier
// one. The first test needs the shapefile at this path and is skipped when it does not exist; the
// second test does without it.
const std::filesystem::path kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

struct RenderDrape : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/nimbrel-render-drape-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::string Run(const std::string& arguments, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                          (folder / "cache").string() + "' '" + NIMBREL_PROGRAM_PATH + "' render " + arguments,
                      status);
  }
  // Whether the centre pixel of a PNG is the drape's red.
  static bool CentreIsRed(const std::filesystem::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    // Set between the two read calls so that libpng converts to three bytes per pixel, which the
    // index below counts on.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
    // For 512 x 512 this is row 256, column 256: (256 * 512 + 256) * 3 = 393984.
    const unsigned char* p = &pixels[(size_t(image.height / 2) * image.width + image.width / 2) * 3];
    return p[0] > 200 && p[1] < 60 && p[2] < 60;
  }
};

TEST_F(RenderDrape, LandPolygonsAreRedWhereTheLandIs) {
  if (!std::filesystem::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // The same place with and without the drape shows that the red comes from the drape; the draped
  // view at 90 degrees shows that it does not simply cover everything.
  struct Case {
    double lon;
    bool drape, red;
  } cases[] = {{134, true, true}, {90, true, false}, {134, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lon " << c.lon << (c.drape ? " draped" : " bare"));
    const std::filesystem::path out = folder / "frame.png";
    int status = -1;
    const std::string output = Run("--width 512 --height 512 --lon " + std::to_string(c.lon) +
                                       " --lat -25 --alt 9000 --out '" + out.string() + "'" +
                                       (c.drape ? " --drape '" + kLand.string() + "'" : std::string()),
                                   &status);
    ASSERT_EQ(status, 0) << output;
    // Compares two truth values: the count has to be printed with the drape and has to be absent
    // without it.
    EXPECT_EQ(output.find("790 polygons, 0 polylines") != std::string::npos, c.drape) << output;
    EXPECT_EQ(CentreIsRed(out), c.red);
  }
}

TEST_F(RenderDrape, AFileThatCannotBeOpenedFails) {
  int status = -1;
  const std::string missing = (folder / "none.shp").string();
  const std::string output = Run("--width 64 --height 64 --out '" + (folder / "x.png").string() + "' --drape '" +
                                     missing + "'",
                                 &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("nimbrel render: " + missing + ": cannot open"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

}  // namespace
