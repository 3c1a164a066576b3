// `nimbrel render` of catalog:INDEX and custom:FILE layers: frames of four
// items cut from earth.jpg (indexed with gdaltindex, one more footprint
// naming a remote location) and of earth.jpg through a custom tile provider
// have the colours of the frames of the uncut image at the same places.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// The channels are int rather than bytes, so subtracting two of them can go negative.
struct Rgb {
  int r, g, b;
};

// Reads one pixel through libpng's simplified interface. x and y must lie inside the image, and
// out is left untouched on failure.
bool PngPixel(const fs::path& file, int x, int y, Rgb* out) {
  png_image image{};
  // libpng refuses the structure unless the version is filled in before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  // Rows are packed without padding, since the stride passed above is 0. In a 96-pixel-wide frame
  // the pixel 48, 48 starts at byte (48 * 96 + 48) * 3 = 13968.
  const size_t at = (size_t(y) * image.width + size_t(x)) * 3;
  *out = {pixels[at], pixels[at + 1], pixels[at + 2]};
  return true;
}

// Source files, registry and cache share one temporary folder, so the frames of one test build on
// the same cache while separate tests share nothing.
struct CatalogRenderTest : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-catalog-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }
  // Runs a command inside the folder, dropping its output. The status starts at -1 so that an
  // unset value cannot pass for success.
  int Shell(const std::string& command) {
    int status = -1;
    RunCommand("cd '" + folder.string() + "' && " + command, &status);
    return status;
  }
  // The program starts inside the folder, so arguments can name files there by relative path, as
  // in "catalog:index.gpkg".
  std::string Render(const std::string& arguments, int* status) {
    return RunCommand("cd '" + folder.string() + "' && NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() +
                          "' NIMBREL_CACHE_DIR='" + (folder / "cache").string() + "' '" +
                          std::string(NIMBREL_PROGRAM_PATH) + "' render " + arguments,
                      status);
  }
  // The centre pixel of a frame looking down at a place.
  bool Frame(const std::string& data, double lon, double lat, Rgb* centre, std::string* output) {
    char view[160];
    std::snprintf(view, sizeof view, "--width 96 --height 96 --lon %g --lat %g --alt 3000 --timeout 120", lon, lat);
    const fs::path out = folder / "frame.png";
    // Frames reuse one file name, so the old picture is removed first. Otherwise a run that wrote
    // nothing could be judged by the previous frame.
    fs::remove(out);
    int status = -1;
    *output = Render(std::string(view) + " --out '" + out.string() + "' " + data, &status);
    // 48, 48 is the middle of the 96 x 96 frame, the pixel under the camera. It is read after a
    // successful run, so centre keeps its old value on failure.
    return status == 0 && PngPixel(out, 48, 48, centre);
  }
};

// The largest difference in a single channel: 10,20,30 against 14,18,30 gives 4.
int Distance(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST_F(CatalogRenderTest, CatalogAndCustomLayersDrawTheColoursOfTheUncutImage) {
  if (!fs::exists(kEarth) || Shell("command -v gdaltindex") != 0) GTEST_SKIP() << "xplanet-images or gdal-bin missing";
  // Assigns the whole world's bounds in degrees without resampling, so pixel columns and rows map
  // evenly to longitude and latitude.
  ASSERT_EQ(Shell(std::string("gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 '") + kEarth +
                  "' earth.tif"),
            0);
  // The four cuts overlap. Columns 0 to 1099 meet columns 1000 to 2047, and rows 0 to 559 meet
  // rows 500 to 1023, so no gap is left at the seams.
  ASSERT_EQ(Shell("gdal_translate -q -srcwin 0 0 1100 560 earth.tif a.tif && "
                  "gdal_translate -q -srcwin 1000 0 1048 560 earth.tif b.tif && "
                  "gdal_translate -q -srcwin 0 500 1100 524 earth.tif c.tif && "
                  "gdal_translate -q -srcwin 1000 500 1048 524 earth.tif d.tif && "
                  "gdaltindex -f GPKG index.gpkg a.tif b.tif c.tif d.tif"),
            0);
  // A footprint over the whole world naming a remote file: skipped.
  Shell("ogrinfo -q index.gpkg -sql \"INSERT INTO \\\"index\\\" (location, geom) VALUES "
        "('/vsicurl/http://127.0.0.1:9/earth.tif', "
        "(SELECT geom FROM \\\"index\\\" WHERE location = 'a.tif'))\"");
  // The insert's own status is not looked at, so this query confirms that the row exists. It
  // borrows a.tif's footprint, roughly 180 W to 13 E and 90 N to 8 S, which takes in the first
  // place below.
  ASSERT_EQ(Shell("ogrinfo -q index.gpkg -sql \"SELECT location FROM \\\"index\\\"\" | grep -q vsicurl"), 0);
  // The Sahara, the Ionian Sea, the Amazon, Siberia: across all four items.
  const struct {
    double lon, lat;
    bool custom;  // on an equatorial face of the cube (the custom layer serves those)
  } places[] = {{10, 23, true}, {18, 38, true}, {-60, -10, true}, {100, 60, false}, {140, -25, true}};
  for (const auto& p : places) {
    SCOPED_TRACE(std::to_string(p.lon) + " " + std::to_string(p.lat));
    Rgb whole{}, catalog{}, custom{};
    std::string output;
    // The frame of the uncut image is the reference, drawn with the same view as the two it is
    // compared with.
    ASSERT_TRUE(Frame("earth.tif", p.lon, p.lat, &whole, &output)) << output;
    ASSERT_TRUE(Frame("catalog:index.gpkg", p.lon, p.lat, &catalog, &output)) << output;
    EXPECT_NE(output.find("complete"), std::string::npos) << output;
    EXPECT_LE(Distance(whole, catalog), 24) << catalog.r << "," << catalog.g << "," << catalog.b << " against "
                                            << whole.r << "," << whole.g << "," << whole.b;
    // The place at 100, 60 stops here, with its catalog frame checked but no custom one drawn.
    if (!p.custom) continue;
    ASSERT_TRUE(Frame("custom:earth.tif", p.lon, p.lat, &custom, &output)) << output;
    EXPECT_LE(Distance(whole, custom), 24) << custom.r << "," << custom.g << "," << custom.b;
  }
  // An elevation catalog draws too.
  int status = -1;
  // Only the exit status and the layer line are checked here, not a colour. The layer takes its
  // name from the index file, without the prefixes.
  const std::string output = Render("--width 32 --height 32 --timeout 120 --out '" + (folder / "e.png").string() +
                                        "' earth.tif elevation:catalog:index.gpkg",
                                    &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("layer index: elevation"), std::string::npos) << output;
}

// Both prefixes must report a missing file and exit with 1 instead of drawing a frame without the
// layer.
TEST_F(CatalogRenderTest, MissingFilesAreNotOpened) {
  for (const char* data : {"catalog:missing.gpkg", "custom:missing.tif"}) {
    SCOPED_TRACE(data);
    int status = -1;
    const std::string output =
        Render("--width 32 --height 32 --out '" + (folder / "x.png").string() + "' " + data, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("cannot open"), std::string::npos) << output;
  }
}

}  // namespace
