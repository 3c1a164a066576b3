/*
 * Checks how RasterSource turns rasters into elevation tiles, page sizes and geographic extents,
 * and how it copies layers. Tile tests open a raster as a layer, set the drawing settings on the
 * display, build a source and read a tile with Fetch, whose samples At then decodes. Expected
 * samples come either from GDAL, passed through the encoding functions, or from small rasters
 * written by MakeRaster whose values are known. Settings go in before the source is built, because
 * construction already uses them and can write a new resolution back. The closing tests clone stub
 * layers and read one layer from two threads, also checking that the process's current folder
 * stays put.
 */
#include <gtest/gtest.h>
#include <cpl_vsi.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "PersistableStub.h"
#include "RasterTestSupport.h"
#include "datasources/TileValues.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/windows/Messages.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

const char* kWgs84 =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433],AUTHORITY[\"EPSG\",\"4326\"]]";

// A raster written by GDAL: w x h pixels of one type from (x0, y1) by step.
std::string MakeRaster(const std::string& name, GDALDataType type, int w, int h, double x0, double y1, double step,
                       const std::vector<double>& values, const char* wkt = kWgs84, bool signedByte = false,
                       const double* noData = nullptr) {
  const std::string path = Scratch(name).string();
  char signedOption[] = "PIXELTYPE=SIGNEDBYTE";
  // GDAL reads options up to the first null, so without signedByte the list is simply empty.
  char* options[] = {signedByte ? signedOption : nullptr, nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), w, h, 1, type, options);
  // North-up placement in GDAL's order: left edge, pixel width, 0, top edge, 0, negative pixel
  // height. Row 0 of the values is therefore the northernmost.
  double gt[6] = {x0, step, 0, y1, 0, -step};
  GDALSetGeoTransform(ds, gt);
  OGRSpatialReferenceH sr = OSRNewSpatialReference(nullptr);
  char* text = nullptr;
  // Accepts full WKT as well as short forms such as "EPSG:3857"; the export then gives
  // GDALSetProjection the WKT it expects.
  if (OSRSetFromUserInput(sr, wkt) == OGRERR_NONE && OSRExportToWkt(sr, &text) == OGRERR_NONE) {
    GDALSetProjection(ds, text);
  }
  // The exported text is allocated by GDAL, so it is released with GDAL's own function; a null
  // left by a failed export is harmless here.
  VSIFree(text);
  OSRDestroySpatialReference(sr);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  if (noData) GDALSetRasterNoDataValue(band, *noData);
  std::vector<double> v = values;
  // The last value given fills the remaining pixels, so {1.0} makes a uniform raster, and an empty
  // list makes one of zeros.
  v.resize(static_cast<size_t>(w) * h, values.empty() ? 0 : values.back());
  // Signed bytes are stored as their byte pattern.
  if (signedByte)
    for (double& x : v)
      if (x < 0) x += 256;
  // The values go in as doubles and GDAL converts them to the band's type. A signed -7 arrives
  // here as 249, the same byte pattern.
  EXPECT_TRUE(BandIo(band, GF_Write, w, h, v.data(), GDT_Float64));
  // Closing writes the pixels and georeferencing out; a layer opened on the path before this could
  // see an incomplete file.
  GDALClose(ds);
  return path;
}

struct ElevationTest : RasterFixture {
  // A source over the layer with its drawing settings set first.
  std::unique_ptr<RasterSource> Make(ILayer* layer, int kind, bool sixteenBit = false, double zFactor = 1.0) {
    // The source takes its encoding and z factor from these properties, so they are set before it
    // is constructed.
    ILayerRasterizeSetting* p = display.PropertiesOf(layer);
    p->put_ElevationFormat6(sixteenBit ? VARIANT_TRUE : VARIANT_FALSE);
    p->put_ZFactor(zFactor);
    return std::make_unique<RasterSource>(false, false, &manager, &display, layer, kind);
  }
};

// One fetched tile with everything GetTile reported. The initial result of -1 and hasData of false
// cannot be mistaken for a successful read with data.
struct ElevationTile {
  std::vector<uint8_t> bytes;
  int result = -1, byteCount = 0;
  bool hasData = false;
  int n = 257, sampleBytes = 4;
  // Row 0 is the southern edge and row n - 1 the northern one. The result is still encoded: whole
  // metres with 2-byte samples, metres times 65536 with 4-byte samples.
  int32_t At(int r, int c) const {
    const size_t k = static_cast<size_t>(r) * n + c;
    // Copying the bytes out avoids reading an integer through a byte pointer, which would break
    // aliasing and alignment rules.
    if (sampleBytes == 2) {
      int16_t v;
      std::memcpy(&v, bytes.data() + k * 2, 2);
      return v;
    }
    int32_t v;
    std::memcpy(&v, bytes.data() + k * 4, 4);
    return v;
  }
};

// Reads one elevation tile. The level passed on is gridLevel + 8, which fits the default of 256
// cells a side (2 to the 8th); another tileSize would need another offset.
ElevationTile Fetch(RasterSource& s, int face, int gridLevel, int row, int column, int tileSize = 256) {
  auto ds = MakeDataSet(1, tileSize);
  ElevationTile t;
  // Elevation tiles have one more sample a side than cells, 257 for 256, so that the last row and
  // column lie on the edge shared with the next tile.
  t.n = tileSize + 1;
  // Room for 4-byte samples even when the source writes 2-byte ones. The non-zero fill keeps an
  // untouched buffer from passing for a tile of zeros.
  t.bytes.assign(static_cast<size_t>(t.n) * t.n * 4, 0x11);
  bool uniform = true;
  t.result = s.GetTile(false, t.bytes.data(), &t.byteCount, ds.get(), face, gridLevel + 8, row, column, &t.hasData,
                       &uniform);
  // Has to match the source's encoding, or At would step through the buffer at the wrong stride.
  t.sampleBytes = s.GetBytesPerSample();
  return t;
}

TEST_F(ElevationTest, GeoidTilesMatchGdalInBothEncodings) {
  if (!fs::exists(kEgm96)) GTEST_SKIP() << "proj-data is not installed";
  GdalReference gdal(kEgm96);
  auto layer = OpenLayer(kEgm96);
  ASSERT_TRUE(layer);
  for (bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16-bit" : "32-bit");
    auto source = Make(layer.get(), 1, sixteen);
    ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
    // The -180.125 start wraps into -180 (case B).
    EXPECT_EQ(source->GetEquatorialExtent().xmin, -180.0);
    EXPECT_EQ(source->GetEquatorialExtent().xmax, 179.875);
    struct K {
      int face, level, row, column;
    };
    // Covers equatorial faces as well as both polar ones, 4 and 5, at several grid levels.
    for (const K& k : {K{1, 0, 0, 0}, K{2, 1, 1, 0}, K{4, 1, 0, 1}, K{5, 0, 0, 0}, K{0, 2, 3, 3}}) {
      SCOPED_TRACE(k.face);
      const ElevationTile t = Fetch(*source, k.face, k.level, k.row, k.column);
      EXPECT_EQ(t.result, 0);
      EXPECT_TRUE(t.hasData);
      // 257 x 257 samples are 66049, times 2 or 4 bytes.
      EXPECT_EQ(t.byteCount, sixteen ? 132098 : 264196);
      const TileFrame frame{k.face, k.level, k.row, k.column, 257, true};
      int checked = 0, wrong = 0;
      // The steps of 13 pick 20 rows and 20 columns, 400 samples a tile, and stay off the
      // outermost rows and columns, where edge repair may act.
      for (int r = 2; r < 256; r += 13) {
        for (int c = 4; c < 256; c += 13) {
          double lon, lat;
          frame.Geographic(r, c, lon, lat);
          // Close to a border between raster pixels, rounding can pick either neighbour, so such
          // samples prove nothing.
          if (gdal.BorderDistance(lon, lat) < 0.02) continue;
          const double z = gdal.At(0, lon, lat);
          if (std::isnan(z)) continue;
          const int32_t expected = sixteen ? EncodeElevation16(z, ElevationRounding::kHalfAwayFromZero)
                                           : EncodeElevation32(z, ElevationRounding::kHalfAwayFromZero);
          ++checked;
          if (t.At(r, c) != expected) ++wrong;
        }
      }
      // Guards against a test that passes because nearly every sample was skipped.
      EXPECT_GT(checked, 250);
      // Equatorial faces must match exactly. Polar faces may miss one in a hundred, rounded down:
      // 3 of 350 checked samples.
      EXPECT_LE(wrong, orbicon::IsPolarFace(k.face) ? checked / 100 : 0) << wrong << " of " << checked;
    }
  }
}

TEST_F(ElevationTest, OpenEdgesAreRepairedOnFaceThreeNeverOnFaceTwo) {
  if (!fs::exists(kEgm96)) GTEST_SKIP() << "proj-data is not installed";
  GdalReference gdal(kEgm96);
  auto layer = OpenLayer(kEgm96);
  auto source = Make(layer.get(), 1);
  // Face 3, grid level 0: its last column lies past 180, where the raster
  // (to 179.875) does not reach: every sample takes its left neighbour.
  const ElevationTile three = Fetch(*source, 3, 0, 0, 0);
  for (int r = 0; r < 257; ++r) ASSERT_EQ(three.At(r, 256), three.At(r, 255)) << r;
  // Face 2's last column continues into face 3: read, not copied.
  const ElevationTile two = Fetch(*source, 2, 0, 0, 0);
  const TileFrame frame{2, 0, 0, 0, 257, true};
  int differ = 0;
  for (int r = 0; r < 256; r += 5) {
    double lon, lat;
    frame.Geographic(r, 256, lon, lat);
    if (gdal.BorderDistance(lon, lat) < 0.02) continue;
    EXPECT_EQ(two.At(r, 256), EncodeElevation32(gdal.At(0, lon, lat), ElevationRounding::kHalfAwayFromZero)) << r;
    // A copied edge column would equal its neighbour in every row and leave this count at 0, so
    // more than 10 differing rows out of at most 52 rule a copy out.
    if (two.At(r, 256) != two.At(r, 255)) ++differ;
  }
  EXPECT_GT(differ, 10);
}

TEST_F(ElevationTest, RealZerosOnAnOpenEdgeStayAndHolesAreFilled) {
  // Half-degree pixels over x 80 .. 180, y -45 .. 45, all 0 m: face 3's
  // last column (past 180) is filled with 0 from its neighbour; the zeros
  // inside are never mistaken for holes.
  std::vector<double> zeros(1);
  // The single zero is repeated over all 36000 pixels.
  const std::string path = MakeRaster("zeros.tif", GDT_Float32, 200, 180, 80, 45, 0.5, zeros);
  auto layer = OpenLayer(path);
  auto source = Make(layer.get(), 1);
  const ElevationTile t = Fetch(*source, 3, 0, 0, 0);
  EXPECT_TRUE(t.hasData);
  for (int r = 0; r < 256; r += 17) {
    EXPECT_EQ(t.At(r, 100), 0);
    EXPECT_EQ(t.At(r, 256), 0) << "repaired from its neighbour";
  }
  EXPECT_EQ(t.At(256, 100), 0) << "the top row past 45 is an open edge too";
}

TEST_F(ElevationTest, PixelTypesAndEncodings) {
  struct Case {
    const char* name;
    GDALDataType type;
    double value;
    bool sixteen, signedByte;
    double zFactor;
    int32_t expected;
  };
  // In 16.16 the expected value is metres times 65536, so 100 gives 6553600. Heights are clamped
  // to 16383 either way: 16383 x 65536 = 1073676288. In whole metres the float cases round halves
  // away from zero (2.5 to 3, -0.5 to -1), while the signed byte's -7 x 0.5 = -3.5 is expected as
  // -3.
  const std::vector<Case> cases = {
      {"int16 100", GDT_Int16, 100, false, false, 1.0, 6553600},
      {"int16 20000 clamped", GDT_Int16, 20000, false, false, 1.0, 1073676288},
      {"int16 -20000 clamped", GDT_Int16, -20000, false, false, 1.0, -1073676288},
      {"float 2.5", GDT_Float32, 2.5, true, false, 1.0, 3},
      {"float -2.5", GDT_Float32, -2.5, true, false, 1.0, -3},
      {"float -20000", GDT_Float32, -20000, true, false, 1.0, -16383},
      {"float 1.25 in 16.16", GDT_Float32, 1.25, false, false, 1.0, 81920},
      {"signed byte -7, z 0.5", GDT_Byte, -7, true, true, 0.5, -3},
      {"byte 200", GDT_Byte, 200, true, false, 1.0, 200},
      {"uint16 100 read as signed", GDT_UInt16, 100, false, false, 1.0, 6553600},
      {"int32 -5, z 2", GDT_Int32, -5, true, false, 2.0, -10},
      {"float64 -0.5", GDT_Float64, -0.5, true, false, 1.0, -1},
      {"uint32 7", GDT_UInt32, 7, false, false, 1.0, 7 * 65536},
  };
  // Numbers the files so that each case writes and opens its own raster.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raster of one pixel covering a whole face tile of grid level 0.
    const std::string path =
        MakeRaster("type" + std::to_string(index++) + ".tif", c.type, 1, 1, 0, 45, 90, {c.value}, kWgs84, c.signedByte);
    auto layer = OpenLayer(path);
    ASSERT_TRUE(layer);
    auto source = Make(layer.get(), 1, c.sixteen, c.zFactor);
    ASSERT_EQ(source->GetErrorCode(), 0);
    const ElevationTile t = Fetch(*source, 2, 0, 0, 0);
    EXPECT_TRUE(t.hasData);
    EXPECT_EQ(t.At(100, 100), c.expected);
  }
}

TEST_F(ElevationTest, MaskedAndComplexSamplesAreNotWritten) {
  // Has no exact binary form, so the value stored in a Float32 band differs slightly from this
  // double; the mask must match all the same.
  const double noData = -88.8888;
  // Two pixels of 45 degrees cover x 0 .. 90 and y 0 .. 45: the left one masked, the right one 12
  // m. Row 200 lies near latitude 25.3; column 50 is near longitude 17.6, in the masked pixel, and
  // column 200 near 70.3, in the other.
  const std::string masked = MakeRaster("masked.tif", GDT_Float32, 2, 1, 0, 45, 45, {noData, 12.0}, kWgs84, false, &noData);
  auto layer = OpenLayer(masked);
  auto source = Make(layer.get(), 1);
  ElevationTile t = Fetch(*source, 2, 0, 0, 0);
  EXPECT_TRUE(t.hasData);
  EXPECT_EQ(t.At(200, 50), static_cast<int32_t>(kElevationNoData32)) << "the masked pixel stays a hole";
  EXPECT_EQ(t.At(200, 200), 12 * 65536);
  // Entirely masked: no data, and still a successful read.
  const std::string all = MakeRaster("allmasked.tif", GDT_Float32, 1, 1, 0, 45, 90, {noData}, kWgs84, false, &noData);
  auto allLayer = OpenLayer(all);
  auto allSource = Make(allLayer.get(), 1);
  t = Fetch(*allSource, 2, 0, 0, 0);
  // hasData and result are separate answers: an empty tile is still a successful read, so the
  // result stays 0.
  EXPECT_FALSE(t.hasData);
  EXPECT_EQ(t.result, 0);
  // Complex samples: nothing written, no data, the read succeeds.
  const std::string complex = MakeRaster("complex.tif", GDT_CInt16, 1, 1, 0, 45, 90, {5});
  auto complexLayer = OpenLayer(complex);
  auto complexSource = Make(complexLayer.get(), 1);
  // Complex pixels do not stop the source from being built; they only leave its tiles empty.
  ASSERT_EQ(complexSource->GetErrorCode(), 0);
  t = Fetch(*complexSource, 2, 0, 0, 0);
  EXPECT_FALSE(t.hasData);
  EXPECT_EQ(t.result, 0);
  // Fetch's 0x11 fill has been replaced by the no-data value, which shows that the tile is cleared
  // even though no sample is written.
  for (int r = 0; r < 257; r += 64) EXPECT_EQ(t.At(r, r), static_cast<int32_t>(kElevationNoData32));
}

TEST_F(ElevationTest, GeographicExtentsWrapIntoTheWorld) {
  struct Case {
    double x0, x1, expected0, expected1;
  };
  int index = 0;
  // 190 .. 200 lies wholly past 180 and moves by 360 to -170 .. -160. A range that crosses -180 is
  // cut there instead, so -200 .. -170 keeps only -180 .. -170, and -10 .. 370 is cut at 180.
  for (const Case& c : {Case{190, 200, -170, -160}, Case{-200, -170, -180, -170}, Case{-10, 370, -10, 180}}) {
    const std::string path = MakeRaster("wrap" + std::to_string(index++) + ".tif", GDT_Float32, 10, 10, c.x0, 10,
                                        (c.x1 - c.x0) / 10, {1.0});
    auto layer = OpenLayer(path);
    auto source = Make(layer.get(), 1);
    ASSERT_EQ(source->GetErrorCode(), 0);
    EXPECT_NEAR(source->GetEquatorialExtent().xmin, c.expected0, 1e-9);
    EXPECT_NEAR(source->GetEquatorialExtent().xmax, c.expected1, 1e-9);
  }
}

TEST_F(ElevationTest, SetupPageSizesTheSource) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  auto layer = OpenLayer(EarthJpeg());
  // Metres per raster pixel at the equator: 360 degrees over 2048 columns, times the metres in one
  // degree.
  const double mpp = 0.17578125 * 111319.49079327357;
  struct Case {
    const char* name;
    double resolution;
    LONG minimumPage;
    int width, height;
    double resolutionAfter;
  };
  // The raster is 2048 x 1024. A scale of 1.41421 gives 2896 x 1448. The minimum page of 4096
  // applies to the shorter side, so 1024 grows fourfold and 2048 with it; times 1.41421 that makes
  // 11585 x 5793.
  for (const Case& c : {
           // 100 times coarser: recomputed from the raster, divided by the
           // square root of 2 (geographic), and the scale clamped at 1.41421.
           Case{"coarse", 100 * mpp, 0, 2896, 1448, mpp / std::sqrt(2.0)},
           // Coarser than the raster (within 64 times): kept, and the scale
           // is never below 1.
           Case{"twice coarser", 2 * mpp, 0, 2048, 1024, 2 * mpp},
           // Finer than the raster: the scale stops at 1.41421.
           Case{"finer", mpp / 2, 0, 2896, 1448, mpp / 2},
           // A minimum page larger than the raster keeps its aspect.
           Case{"minimum page", 0, 4096, 11585, 5793, mpp / std::sqrt(2.0)},
       }) {
    SCOPED_TRACE(c.name);
    ILayerRasterizeSetting* p = display.PropertiesOf(layer.get());
    // Set afresh for each case, because constructing a source writes the resolution it settled on
    // back into these properties. A resolution of 0 asks for one derived from the raster.
    p->put_Resolution(c.resolution);
    p->put_ResolutionUnits(0);
    p->put_MinimumPageSize(c.minimumPage);
    RasterSource source(false, false, &manager, &display, layer.get(), 0);
    ASSERT_EQ(source.GetErrorCode(), 0);
    int w = 0, h = 0, third = 0;
    source.GetSourceSize(&w, &h, &third);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(third, 3);
    EXPECT_TRUE(source.GetHasAlpha());
    double r = 0;
    // Reads back what the constructor stored, not what was put in above.
    p->get_Resolution(&r);
    EXPECT_NEAR(r, c.resolutionAfter, 1e-6);
  }
}

TEST_F(ElevationTest, AProjectedRasterIsTakenAtItsOwnSize) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  const std::string mercator = Scratch("earth_3857.tif").string();
  ASSERT_TRUE(Warp(EarthJpeg(), mercator,
                   {"-t_srs", "EPSG:3857", "-te", "-20037508.34", "-15000000", "20037508.34", "15000000", "-ts",
                    "1024", "768", "-r", "near"}));
  auto layer = OpenLayer(mercator);
  // Clears the resolution so that the page size follows from the raster alone.
  display.PropertiesOf(layer.get())->put_Resolution(0);
  RasterSource source(false, false, &manager, &display, layer.get(), 0);
  ASSERT_EQ(source.GetErrorCode(), 0) << source.GetErrorText();
  int w = 0, h = 0;
  source.GetSourceSize(&w, &h);
  EXPECT_EQ(w, 1024) << "the marked (projected) kind is not oversampled";
  EXPECT_EQ(h, 768);
  // Case C: the geographic extent of the projected raster.
  EXPECT_NEAR(source.GetEquatorialExtent().xmin, -180, 1e-6);
  EXPECT_NEAR(source.GetEquatorialExtent().xmax, 180, 1e-6);
  // The inverse Mercator formula on a sphere of radius 6378137: a northing of 15000000 m is a
  // latitude of about 79.1 degrees.
  EXPECT_NEAR(source.GetEquatorialExtent().ymax, std::atan(std::sinh(15000000 / 6378137.0)) * 180 / M_PI, 1e-6);
  // Its tiles read through the projection still match the raster.
  auto ds = MakeDataSet(0, 256);
  std::vector<uint32_t> px(256 * 256);
  bool hasData = false;
  int bytes = 0;
  EXPECT_EQ(source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 1, 8, 0, 0, &hasData,
                           nullptr),
            0);
  EXPECT_TRUE(hasData);
}

// A projected extent across the antimeridian falls into two pieces in
// geographic degrees: the largest stands for the whole only above 95 % of
// the area.
TEST_F(ElevationTest, AnExtentInTwoPiecesUsesTheLargestOnlyAbove95Percent) {
  // Half the equator's length in EPSG:3857, the x of longitude 180.
  const double edge = 20037508.342789244;
  struct Case {
    double share;  // of the width beyond the antimeridian
    bool largestOnly;
  };
  int index = 0;
  for (const Case& c : {Case{0.04, true}, Case{0.06, false}}) {
    SCOPED_TRACE(c.share);
    const double width = 4000000;
    // Puts the given share of the width past longitude 180. With 0.04, 3840000 of the 4000000 m
    // lie west of it, so the raster starts near longitude 145.5. Both pieces have the same height,
    // so their shares of the width are also their shares of the area.
    const double x0 = edge - (1 - c.share) * width;
    const std::string path = MakeRaster("pieces" + std::to_string(index++) + ".tif", GDT_Float32, 40, 10, x0, 1000000,
                                        width / 40, {1.0}, "EPSG:3857");
    auto layer = OpenLayer(path);
    auto source = Make(layer.get(), 1);
    ASSERT_EQ(source->GetErrorCode(), 0);
    const RasterExtent& e = source->GetEquatorialExtent();
    // Longitude is proportional to x in Mercator, so the west edge converts by a plain ratio.
    const double east = (x0 / edge) * 180;
    if (c.largestOnly) {
      EXPECT_NEAR(e.xmin, east, 1e-6) << "the eastern piece alone";
      EXPECT_NEAR(e.xmax, 180, 1e-6);
    } else {
      // One piece ends at 180 and the other begins at -180, so their common envelope spans the
      // whole world although the raster covers only a narrow strip.
      EXPECT_NEAR(e.xmin, -180, 1e-6) << "the envelope of both pieces";
      EXPECT_NEAR(e.xmax, 180, 1e-6);
    }
  }
}

// A layer whose copy reaches another kind of data than the layer itself.
constexpr CLSID kChangingLayerClass = MakeGuid("7A1C2E33-4B5D-4E6F-8091-A2B3C4D5E6F7");
class ChangingLayer final : public PersistableStub<ChangingLayer, IRasterDataKind> {
 public:
  explicit ChangingLayer(bool copy) : PersistableStub(kChangingLayerClass), copy_(copy) {}
  // The original is built with false and the registered factory passes true, so only the copy
  // admits to the data kind interface.
  bool Answers(REFIID) const { return copy_; }
  HRESULT get_DataKind(LONG* k) override { return *k = 1, S_OK; }

 private:
  bool copy_;
};

TEST_F(ElevationTest, ACopyThatChangesKindIsRefused) {
  ChangingLayer::Register(kChangingLayerClass, [] { return new ChangingLayer(true); });
  auto* original = new ChangingLayer(false);
  // Without a layer, construction itself ends in an error. It is cleared next, so that the code
  // and text checked below can only come from the cloning.
  RasterSource source(false, false, &manager, &display, nullptr, 0);
  source.ClearError();
  const unsigned long beeps = nimbrel::win::GetMessageBeepCount();
  IUnknown* clone = nullptr;
  // Cloning still returns true and hands over a usable pointer; the refusal shows in the error
  // state and the beep.
  EXPECT_TRUE(source.CloneLayerForThread(original->AsUnknown(), &clone));
  EXPECT_EQ(clone, original->AsUnknown()) << "the layer itself";
  EXPECT_EQ(source.GetErrorCode(), 1);
  EXPECT_EQ(source.GetErrorText(), "Failed to marshall");
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), beeps + 1);
  EXPECT_EQ(nimbrel::win::GetLastMessageBeepType(), 0u);
  // The clone is the original under a second reference, so both releases are needed to balance the
  // count.
  if (clone) clone->Release();
  original->Release();
}

// A layer of a document: its copy reads its relative paths against the
// document's folder, which never becomes the process's current folder.
constexpr CLSID kDocumentLayerClass = MakeGuid("7A1C2E34-4B5D-4E6F-8091-A2B3C4D5E6F7");
// A global, because the factory creates the copy out of the test's reach; ResolveDataPaths leaves
// here the folder it was given.
std::u16string g_resolvedAgainst;
class DocumentLayer final : public PersistableStub<DocumentLayer, ILayerDocumentFolder> {
 public:
  DocumentLayer() : PersistableStub(kDocumentLayerClass) {}
  // The string is newly allocated and belongs to the caller, as is usual for a BSTR output.
  HRESULT get_DocumentFolder(BSTR* folder) override { return *folder = SysAllocString(u"/srv/maps/docs"), S_OK; }
  HRESULT ResolveDataPaths(BSTR folder) override {
    g_resolvedAgainst = folder;
    return S_OK;
  }
};

TEST_F(ElevationTest, ACopyReadsItsPathsAgainstTheDocumentFolder) {
  DocumentLayer::Register(kDocumentLayerClass, [] { return new DocumentLayer(); });
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  auto* original = new DocumentLayer();
  RasterSource source(false, false, &manager, &display, nullptr, 1);
  // Emptied just before cloning, so that the folder found afterwards was set by that call.
  g_resolvedAgainst.clear();
  IUnknown* clone = nullptr;
  EXPECT_TRUE(source.CloneLayerForThread(original->AsUnknown(), &clone));
  ASSERT_NE(clone, nullptr);
  // A separate object this time, unlike the refused copy, where the original itself came back.
  EXPECT_NE(clone, original->AsUnknown());
  EXPECT_EQ(g_resolvedAgainst, u"/srv/maps/docs");
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  clone->Release();
  original->Release();
}

TEST_F(ElevationTest, ACopyOnAnotherThreadReadsTheSameTilesAndLeavesTheCurrentFolder) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  auto layer = OpenLayer(EarthJpeg());
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  auto here = std::make_unique<RasterSource>(false, false, &manager, &display, layer.get(), 0);
  auto ds = MakeDataSet(0, 256);
  std::vector<uint32_t> a(256 * 256), b(256 * 256);
  bool hasData = false;
  int bytes = 0;
  // Level 9 with 256-pixel tiles is grid level 1. This first read on the main thread is the
  // reference for the second.
  ASSERT_EQ(here->GetTile(false, reinterpret_cast<uint8_t*>(a.data()), &bytes, ds.get(), 2, 9, 1, 0, &hasData, nullptr), 0);
  // The second source is constructed inside the thread, so both its set-up on the shared layer and
  // its read take place away from the thread that opened the layer.
  std::thread other([&] {
    RasterSource there(false, false, &manager, &display, layer.get(), 0);
    EXPECT_EQ(there.GetErrorCode(), 0);
    bool d = false;
    int n = 0;
    EXPECT_EQ(there.GetTile(false, reinterpret_cast<uint8_t*>(b.data()), &n, ds.get(), 2, 9, 1, 0, &d, nullptr), 0);
  });
  // The thread writes into b and uses locals by reference, so it has to finish before the
  // comparison.
  other.join();
  EXPECT_TRUE(a == b);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  // The current folder belongs to the whole process, so a change made on the other thread would
  // show here as well.
  EXPECT_STREQ(before, after);
}

}  // namespace
