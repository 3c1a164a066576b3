// `nimbrel tile` of surfaces: elevation tiles of the geoid as a TIN surface
// checked against GDAL's reading of the same grid, and coverage tiles of
// 3D polygons made by ogr2ogr.
#include <gtest/gtest.h>

#include <gdal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace fs = std::filesystem;

namespace {

// Installed data files; a test that needs one is skipped when it is absent.
const char* kGeoid = "/usr/share/proj/egm96_15.gtx";
const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// The registry and the cache are kept in a folder made for each test, so no tile cached by an
// earlier test can be returned in place of a newly made one.
struct SurfaceTileFixture : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-tile-surface-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string Run(const std::string& arguments, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                          (folder / "cache").string() + "' '" + NIMBREL_PROGRAM_PATH + "' tile " + arguments,
                      status);
  }

  // Reads the file as 32-bit samples in the host's byte order. Bytes beyond a multiple of four are
  // dropped, and a missing file gives an empty vector, so callers check the count before indexing.
  std::vector<int32_t> Samples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }
};

// GDAL's bilinear value of the geoid at a longitude and latitude.
double GeoidAt(double lon, double lat) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(kGeoid, GA_ReadOnly);
  // The NAN returned on failure makes a later EXPECT_NEAR fail, so a missing reference value
  // cannot pass unnoticed.
  if (ds == nullptr) return NAN;
  double t[6] = {};
  GDALGetGeoTransform(ds, t);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_Bilinear;
  // Makes GDAL use the fractional window below for resampling in place of the whole-pixel one
  // passed to the call.
  extra.bFloatingPointWindowValidity = TRUE;
  // Centres a window of one pixel on the point. At pixel coordinate 10.5, the middle of pixel 10,
  // the offset is 10 and the window covers just that pixel; at 10.75 it is 10.25, and pixel 11
  // gets a quarter of the weight along this axis.
  extra.dfXOff = (lon - t[0]) / t[1] - 0.5;
  extra.dfYOff = (lat - t[3]) / t[5] - 0.5;
  extra.dfXSize = extra.dfYSize = 1;
  double value = NAN;
  // The call still needs a whole-pixel window that lies inside the raster, so it gets the pixel in
  // which the fractional window starts.
  const int x = static_cast<int>(std::floor(extra.dfXOff)), y = static_cast<int>(std::floor(extra.dfYOff));
  if (GDALRasterIOEx(GDALGetRasterBand(ds, 1), GF_Read, x, y, 1, 1, &value, 1, 1, GDT_Float64, 0, 0, &extra) !=
      CE_None)
    value = NAN;
  GDALClose(ds);
  return value;
}

TEST_F(SurfaceTileFixture, AGeoidTileHoldsItsHeightsAs1616SamplesBottomRowFirst) {
  if (!fs::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  const fs::path out = folder / "e.raw";
  int status = -1;
  const std::string output =
      Run("--face 2 --level 8 --row 0 --col 0 --out '" + out.string() + "' elevation:surface:" + kGeoid, &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("tile 2/8/0/0 elevation bytes=264196 hasData=1 uniform=0"), std::string::npos) << output;
  const std::vector<int32_t> v = Samples(out);
  ASSERT_EQ(v.size(), 257u * 257u);
  // Face 2 spans longitudes 0 to 90 (widened by a sample towards face 3)
  // and latitudes -45 to 45 (not widened: face 4 does not continue it).
  const double dx = 90.0 * 257 / 256 / 257, dy = 90.0 / 257;
  // Samples are taken at the middle of their cells, hence the added half. Row 128 falls exactly on
  // the equator, as 128.5 * 90 / 257 = 45, and column 128 lies at 128.5 * 90 / 256 = 45.18 degrees
  // east.
  for (int r : {0, 128, 200}) {
    const double lat = -45 + (r + 0.5) * dy, lon = (128 + 0.5) * dx;
    EXPECT_NEAR(v[static_cast<size_t>(r) * 257 + 128] / 65536.0, GeoidAt(lon, lat), 2.0) << r;
  }
}

// The last column of this tile reaches the 180 degree meridian, where the surface has to go on
// from the other side of the seam instead of ending.
TEST_F(SurfaceTileFixture, TheAntimeridianTileHasNoNoDataColumn) {
  if (!fs::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  const fs::path out = folder / "a.raw";
  int status = -1;
  // Face 3, level 9 (grid level 1), column 1: longitudes 135 to 180.
  const std::string output =
      Run("--face 3 --level 9 --row 1 --col 1 --out '" + out.string() + "' elevation:surface:" + kGeoid, &status);
  ASSERT_EQ(status, 0) << output;
  const std::vector<int32_t> v = Samples(out);
  ASSERT_EQ(v.size(), 257u * 257u);
  // Goes through the full height of the column, because a gap could show in some rows and not in
  // others.
  for (int r = 0; r < 257; ++r) {
    // Needed beside the comparison with the neighbour: if columns 255 and 256 both held this value
    // they would agree with each other, and only this check would fail. The cast gives the
    // unsigned literal the type of the samples.
    EXPECT_NE(v[static_cast<size_t>(r) * 257 + 256], static_cast<int32_t>(0x80808080)) << r;
    // Across the seam the heights run on: the last column is near its neighbour.
    EXPECT_NEAR(v[static_cast<size_t>(r) * 257 + 256] / 65536.0, v[static_cast<size_t>(r) * 257 + 255] / 65536.0, 3.0);
  }
}

TEST_F(SurfaceTileFixture, PolygonsWithAConstantHeightGiveTwoSampleValues) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const fs::path land = folder / "land3d.gpkg";
  // Adds a constant column to each coastline polygon and lets ogr2ogr use it as the height of the
  // geometry, which turns the flat outlines into 3D polygons.
  const std::string make = "ogr2ogr -q -f GPKG '" + land.string() + "' '" + kCoast +
                           "' -dialect sqlite -sql \"SELECT *, 12.7 AS z FROM GSHHS_c_L1\" -zfield z -nln land3d "
                           "2>/dev/null";
  // Error output is discarded in the command, so the exit status is what reveals a failed
  // conversion.
  ASSERT_EQ(std::system(make.c_str()), 0);
  const fs::path out = folder / "f.raw";
  int status = -1;
  const std::string output =
      Run("--face 2 --level 8 --row 0 --col 0 --out '" + out.string() + "' elevation:surface:" + land.string(),
          &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("tile 2/8/0/0 elevation bytes=264196 hasData=1 uniform=0"), std::string::npos) << output;
  const std::vector<int32_t> v = Samples(out);
  ASSERT_EQ(v.size(), 257u * 257u);
  // Collecting the samples in a set shows the whole tile at once. Heights blended along the coast,
  // or a value for missing data, would add a third member.
  EXPECT_EQ(std::set<int32_t>(v.begin(), v.end()), (std::set<int32_t>{0, 25 * 65536}));
  // The Sahara is land, the Indian Ocean is not.
  const double dx = 90.0 * 257 / 256 / 257, dy = 90.0 / 257;
  // Finds the sample whose cell contains the place, with row 0 in the south. Longitude 20,
  // latitude 22 gives row 67 / 0.3502 = 191 and column 20 / 0.3516 = 56. The casts cut off the
  // fraction and there is no range check, so places must lie within the face.
  auto at = [&](double lon, double lat) {
    return v[static_cast<size_t>((lat + 45) / dy) * 257 + static_cast<size_t>(lon / dx)];
  };
  EXPECT_EQ(at(20, 22), 25 * 65536);
  EXPECT_EQ(at(70, -20), 0);
}

// The file is readable but is neither a raster nor a vector file. The test accepts any non-zero
// exit code and requires that no output file is left behind.
TEST_F(SurfaceTileFixture, ASurfaceFileThatIsNeitherGivesAnError) {
  const fs::path junk = folder / "junk.txt";
  std::ofstream(junk) << "not a surface\n";
  int status = -1;
  const std::string output =
      Run("--face 2 --level 8 --row 0 --col 0 --out '" + (folder / "x.raw").string() + "' elevation:surface:" +
              junk.string(),
          &status);
  EXPECT_NE(status, 0) << output;
  EXPECT_FALSE(fs::exists(folder / "x.raw"));
}

}  // namespace
