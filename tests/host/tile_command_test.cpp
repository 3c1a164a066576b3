// `nimbrel tile`, run as a user runs it: one tile of a raster, an elevation
// raster and a feature file made by the layer's data source and written
// out, checked against GDAL's and OGR's own reading of the same files; bad
// arguments and data that give no tile.
#include <gtest/gtest.h>

#include <gdal.h>
#include <ogr_api.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace fs = std::filesystem;

namespace {

// Data files installed by system packages. Tests that need one are skipped when it is absent.
const char* kEarthJpg = "/usr/share/xplanet/images/earth.jpg";
const char* kGeoid = "/usr/share/proj/egm96_15.gtx";
const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// The world image as a georeferenced GeoTIFF of 2048 x 1024 pixels, made
// once; each process writes its own copy and renames it into place.
fs::path Earth() {
  // The converted file lies outside the fixture's folder and is not removed, so later tests and
  // later runs reuse it as it is.
  const fs::path tif = fs::temp_directory_path() / "nimbrel-tile-command-earth.tif";
  // When the JPEG is missing too, the path is returned although no file is there. Callers
  // therefore check for both an empty path and a missing file.
  if (!fs::exists(tif) && fs::exists(kEarthJpg)) {
    // The process ID keeps parallel test processes from writing to the same file. The rename stays
    // within one folder, so another process sees either no file or a complete one.
    const std::string made = tif.string() + "." + std::to_string(getpid());
    // The corners place the image over the whole globe, so one pixel covers 360 / 2048 =
    // 0.17578125 degrees each way.
    const std::string command = "gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 -outsize 2048 "
                                "1024 '" + std::string(kEarthJpg) + "' '" + made + "' && mv '" + made + "' '" +
                                tif.string() + "'";
    // The empty path reports that the conversion or the rename failed.
    if (std::system(command.c_str()) != 0) return {};
  }
  return tif;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Registry and cache both live in the test's own folder, so a tile cached by one test cannot
// answer another. Several runs within one test do share them.
struct TileFixture : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-tile-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The arguments are pasted into a shell command unchanged, so callers put quotes around paths
  // themselves.
  std::string Run(const std::string& arguments, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                          (folder / "cache").string() + "' '" + NIMBREL_PROGRAM_PATH + "' tile " + arguments,
                      status);
  }
};

// An RGBA PNG's pixels, rows from the top; empty when it is not one.
std::vector<uint8_t> ReadPng(const fs::path& file, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> pixels;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return pixels;
  // Set after the header has been read, because that step fills in the file's own format. The new
  // value asks libpng to convert to RGBA, and the buffer size on the next line is computed from
  // it.
  image.format = PNG_FORMAT_RGBA;
  pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) pixels.clear();
  *width = image.width;
  *height = image.height;
  return pixels;
}

// GDAL's pixel of a band at a longitude and latitude of a geographic raster.
double GdalValue(const fs::path& raster, int band, double lon, double lat) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(raster.c_str(), GA_ReadOnly);
  // NAN marks a failure. It compares as false with everything, so EXPECT_NEAR fails on it and a
  // failed read cannot pass as a match.
  if (ds == nullptr) return NAN;
  double t[6] = {};
  GDALGetGeoTransform(ds, t);
  // Divides the distance from the raster's corner by the pixel size; the height is negative in a
  // north-up raster, which makes rows count downwards. In the earth raster, longitude 15 gives (15
  // + 180) / 0.17578125 = 1109.3, column 1109, and latitude 25 gives (25 - 90) / -0.17578125 =
  // 369.8, row 369. The rotation terms are ignored, so the raster must not be rotated.
  const int x = static_cast<int>(std::floor((lon - t[0]) / t[1]));
  const int y = static_cast<int>(std::floor((lat - t[3]) / t[5]));
  double value = NAN;
  if (GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, x, y, 1, 1, &value, 1, 1, GDT_Float64, 0, 0) != CE_None)
    value = NAN;
  GDALClose(ds);
  return value;
}

TEST_F(TileFixture, ATextureTileIsTheRastersPixelsNorthernRowFirst) {
  const fs::path tif = Earth();
  if (tif.empty() || !fs::exists(tif)) GTEST_SKIP() << "no earth.jpg";
  // Face 2, level 11 (grid level 2): longitudes 0 to 22.5, latitudes 22.5 to 45.
  const fs::path out = folder / "t.png";
  int status = -1;
  const std::string output = Run("--face 2 --level 11 --row 3 --col 0 --out '" + out.string() + "' '" +
                                     tif.string() + "'",
                                 &status);
  ASSERT_EQ(status, 0) << output;
  // 1048576 bytes are 512 x 512 pixels of 4 bytes.
  EXPECT_NE(output.find("tile 2/11/3/0 texture bytes=1048576 hasData=1 uniform=0"), std::string::npos) << output;
  uint32_t width = 0, height = 0;
  const std::vector<uint8_t> pixels = ReadPng(out, &width, &height);
  ASSERT_EQ(width, 512u);
  ASSERT_EQ(height, 512u);
  struct Place {
    const char* name;
    double lon, lat;
  } places[] = {{"Sahara", 15, 25}, {"Ionian Sea", 17, 35}, {"Alps", 10, 44.5}};
  for (const Place& p : places) {
    // Rows are counted down from the northern edge at 45 degrees. The Sahara point lands at column
    // 15 / 22.5 * 512 = 341 and row 20 / 22.5 * 512 = 455. A tile with its rows turned over would
    // show a latitude of about 42.5 there.
    const int x = static_cast<int>((p.lon - 0) / 22.5 * 512), y = static_cast<int>((45 - p.lat) / 22.5 * 512);
    const uint8_t* px = &pixels[(static_cast<size_t>(y) * 512 + x) * 4];
    // The tile has four pixels for each raster pixel in both directions, so its colours need not
    // equal those of the raster pixel underneath. The margin of 40 leaves room for that.
    for (int band = 1; band <= 3; ++band)
      EXPECT_NEAR(px[band - 1], GdalValue(tif, band, p.lon, p.lat), 40) << p.name << " band " << band;
    EXPECT_EQ(px[3], 255) << p.name;
  }
}

// A vector file as graphics, or on its own (laid on the globe as a map):
// the fill colour over the Sahara, transparency over the Ionian Sea.
TEST_F(TileFixture, VectorFilesAreDrawnIntoATextureTileWithTransparency) {
  const std::string coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!fs::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // The two forms differ in fill colour. Both write to the same output file, so the colour also
  // shows that the second run replaced the first one's picture.
  const struct {
    const char* prefix;
    std::vector<uint8_t> fill;
  } forms[] = {{"graphics:", {46, 139, 87, 255}}, {"", {200, 200, 200, 255}}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.prefix);
    const fs::path out = folder / "g.png";
    int status = -1;
    const std::string output = Run(
        "--face 2 --level 11 --row 3 --col 0 --out '" + out.string() + "' '" + form.prefix + coast + "'", &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("tile 2/11/3/0 texture bytes=1048576 hasData=1 uniform=0"), std::string::npos) << output;
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> pixels = ReadPng(out, &width, &height);
    ASSERT_EQ(width, 512u);
    ASSERT_EQ(height, 512u);
    // Finds the RGBA pixel of a place in this one tile, whose north-western corner is at longitude
    // 0 and latitude 45. There is no range check: longitudes must lie from 0 to below 22.5 and
    // latitudes above 22.5 up to 45.
    auto at = [&](double lon, double lat) {
      const int x = static_cast<int>(lon / 22.5 * 512), y = static_cast<int>((45 - lat) / 22.5 * 512);
      return &pixels[(static_cast<size_t>(y) * 512 + x) * 4];
    };
    const uint8_t* sahara = at(15, 25);
    // All four channels must match exactly, as the point lies inside a flat fill and not on an
    // edge.
    EXPECT_EQ(std::vector<uint8_t>(sahara, sahara + 4), form.fill);
    EXPECT_EQ(at(17, 35)[3], 0);  // the Ionian Sea
  }
}

TEST_F(TileFixture, AnElevationTileIsTheSourcesSamplesBottomRowFirst) {
  if (!fs::exists(kGeoid)) GTEST_SKIP() << "no egm96_15.gtx";
  // Face 2, level 8: grid level 0 (the whole face), 257 x 257 samples of
  // 16.16 metres, longitudes 0 to 90, latitudes -45 to 45.
  const fs::path out = folder / "e.raw";
  int status = -1;
  const std::string output = Run("--face 2 --level 8 --row 0 --col 0 --out '" + out.string() + "' elevation:" +
                                     std::string(kGeoid),
                                 &status);
  ASSERT_EQ(status, 0) << output;
  // 264196 bytes are 257 x 257 samples of 4 bytes.
  EXPECT_NE(output.find("tile 2/8/0/0 elevation bytes=264196 hasData=1 uniform=0"), std::string::npos) << output;
  const std::string bytes = ReadFile(out);
  ASSERT_EQ(bytes.size(), 264196u);
  // Three places spread over the face: row 128, column 128 is longitude 45 on the equator; row 8,
  // column 32 is 11.25 east, 42.1875 south; row 240, column 200 is 70.3125 east, 39.375 north.
  struct Sample {
    int row, column;
  } samples[] = {{128, 128}, {8, 32}, {240, 200}};
  for (const Sample& s : samples) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + (static_cast<size_t>(s.row) * 257 + s.column) * 4, 4);
    // 257 samples span 256 steps, so the first and last samples lie on the edges of the face. Row
    // 0 is the southern edge.
    const double lon = s.column * 90.0 / 256, lat = -45 + s.row * 90.0 / 256;
    // Dividing by 65536 turns the fixed-point sample into metres. GdalValue takes the nearest grid
    // cell without interpolating, hence the margin of 2 metres.
    EXPECT_NEAR(v / 65536.0, GdalValue(kGeoid, 1, lon, lat), 2.0) << lon << ", " << lat;
  }
}

// OGR's vertex count of the features whose extent meets a box.
uint64_t OgrVertices(const char* file, double west, double south, double east, double north, int* features) {
  // Walks through the whole layer and tests each extent itself instead of setting a spatial
  // filter. Extents that just touch the box count as meeting it.
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(file, GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  uint64_t vertices = 0;
  *features = 0;
  if (ds == nullptr) return 0;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  OGR_L_ResetReading(layer);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    OGREnvelope e{};
    if (g != nullptr) OGR_G_GetEnvelope(g, &e);
    if (g != nullptr && e.MaxX >= west && e.MinX <= east && e.MaxY >= south && e.MinY <= north) {
      ++*features;
      // Goes one level down, which suits polygons, whose parts are rings holding the points. The
      // parts of a multipolygon are polygons without points of their own, so they would add
      // nothing.
      for (int i = 0; i < OGR_G_GetGeometryCount(g); ++i) vertices += OGR_G_GetPointCount(OGR_G_GetGeometryRef(g, i));
    }
    // The caller owns each feature it reads. The geometry belongs to the feature and goes with it,
    // so it is not destroyed separately.
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return vertices;
}

TEST_F(TileFixture, AVectorTileHoldsTheFeaturesOfItsSquareAndIsTheSameEveryRun) {
  if (!fs::exists(kLakes)) GTEST_SKIP() << "no GSHHS_l_L2.shp";
  // Face 2, level 14 (grid level 6, squares of 1.40625 degrees): Lake
  // Victoria's square north of the equator west of 33.75 degrees east.
  const double west = 23 * 1.40625, south = -45 + 31 * 1.40625;
  int features = 0;
  // The box runs from longitude 32.34375 to 33.75 and from latitude -1.40625 to 0.
  const uint64_t vertices = OgrVertices(kLakes, west, south, west + 1.40625, south + 1.40625, &features);
  // Without at least one lake in the box, the comparison of counts below would prove nothing.
  ASSERT_GE(features, 1);
  std::string first;
  // Both runs use the same registry and cache folders but write separate files, whose bytes are
  // then compared.
  for (int run = 0; run < 2; ++run) {
    const fs::path out = folder / ("v" + std::to_string(run) + ".bin");
    int status = -1;
    const std::string output = Run("--face 2 --level 14 --row 31 --col 23 --out '" + out.string() + "' vector:" +
                                       std::string(kLakes),
                                   &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("tile 2/14/31/23 vector bytes="), std::string::npos) << output;
    // OgrVertices counts the full outline of each feature that meets the box. The totals agree
    // only if the tile keeps features whole, including vertices outside its square.
    EXPECT_NE(output.find("hasData=1 uniform=0 records=" + std::to_string(features) +
                          " vertices=" + std::to_string(vertices)),
              std::string::npos)
        << output;
    const std::string bytes = ReadFile(out);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes.compare(4, 4, "OVT1"), 0);  // the lead word, then the feature tile
    if (run == 0) first = bytes;
    else EXPECT_EQ(bytes, first);
  }
  // The South Atlantic: no lake.
  const fs::path sea = folder / "s.bin";
  int status = -1;
  const std::string output =
      Run("--face 1 --level 14 --row 7 --col 39 --out '" + sea.string() + "' vector:" + std::string(kLakes), &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("tile 1/14/7/39 vector bytes=0 hasData=0 uniform=0 records=0 vertices=0"), std::string::npos)
      << output;
  // A tile without data still counts as success and leaves an empty file, unlike the refused
  // requests in the next test, which leave no file.
  EXPECT_TRUE(fs::exists(sea));
  EXPECT_EQ(fs::file_size(sea), 0u);
}

// The exit code tells the kinds of refusal apart: 2 for arguments that are wrong in themselves, 3
// for a level below the first one the layer has, and 1 for data that cannot be used.
TEST_F(TileFixture, BadArgumentsAndDataWithoutTheTileAreRefused) {
  const fs::path tif = Earth();
  if (tif.empty() || !fs::exists(tif) || !fs::exists(kLakes)) GTEST_SKIP() << "no earth.jpg or GSHHS_l_L2.shp";
  const std::string out = " --out '" + (folder / "x.png").string() + "' ";
  const std::string earth = "'" + tif.string() + "'";
  // One request, the exit code it must give and a piece of text its output must contain. The row
  // limits follow from the level: textures start at level 9 with one tile for a face, so level 10
  // has rows and columns 0 to 1 and level 11 has 0 to 3.
  struct Case {
    std::string arguments;
    int status;
    const char* says;
  } cases[] = {
      {"--face 2 --level 11 --row 3" + out + earth, 2, "are required"},
      {"--face 6 --level 11 --row 3 --col 0" + out + earth, 2, "--face takes a whole number from 0 to 5"},
      {"--face 2 --level 11 --row -1 --col 0" + out + earth, 2, "--row takes"},
      {"--face 2 --level 11 --row 3 --col 0" + out + earth + " " + earth, 2, "bad argument"},
      {"--face 2 --level 10 --row 2 --col 0" + out + earth, 2, "rows and columns of level 10 go from 0 to 1"},
      {"--face 2 --level 5 --row 0 --col 0" + out + earth, 3, "tile 2/5/0/0 texture below cut level 9"},
      {"--face 2 --level 11 --row 3 --col 0" + out + "'" + (folder / "missing.tif").string() + "'", 1,
       "cannot open"},
      {"--face 2 --level 11 --row 3 --col 0" + out + "vector:" + earth, 1, "not a feature file"},
  };
  for (const Case& c : cases) {
    int status = -1;
    const std::string output = Run(c.arguments, &status);
    EXPECT_EQ(status, c.status) << c.arguments << "\n" << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.arguments << "\n" << output;
  }
  // The cases share one output path, so this single check covers them together.
  EXPECT_FALSE(fs::exists(folder / "x.png"));
}

}  // namespace
