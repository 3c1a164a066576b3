#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "RasterTestSupport.h"
#include "datasources/TileValues.h"
#include "platform/windows/Messages.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

struct Key {
  const char* name;
  int face, gridLevel, row, column;
};

// Every face at grid levels 0 and 2, and the seams: the date line on both
// sides, a face corner, both poles on faces 4 and 5.
const std::vector<Key> kTextureKeys = {
    {"face 0 L0", 0, 0, 0, 0}, {"face 1 L0", 1, 0, 0, 0}, {"face 2 L0", 2, 0, 0, 0},
    {"face 3 L0", 3, 0, 0, 0}, {"face 4 L0", 4, 0, 0, 0}, {"face 5 L0", 5, 0, 0, 0},
    {"face 0 L2", 0, 2, 1, 2}, {"face 1 L2", 1, 2, 2, 1}, {"face 2 L2", 2, 2, 0, 3},
    {"face 3 L2", 3, 2, 3, 0}, {"face 4 L2", 4, 2, 0, 3}, {"face 5 L2", 5, 2, 3, 0},
    {"date line west", 0, 2, 2, 0}, {"date line east", 3, 2, 1, 3}, {"corner of faces 0, 1, 4", 0, 2, 3, 3},
    {"north pole", 4, 2, 2, 2}, {"north pole, other quarter", 4, 2, 1, 1},
    {"south pole", 5, 2, 1, 2}, {"south pole, other quarter", 5, 2, 2, 1},
};

struct RasterSourceTest : RasterFixture {
  std::unique_ptr<RasterSource> Make(ILayer* layer, int kind) {
    return std::make_unique<RasterSource>(false, false, &manager, &display, layer, kind);
  }
};

// Fetches a texture tile; returns the pixels (bottom-up rows).
std::vector<uint32_t> TextureTile(RasterSource& source, vozDataSet* ds, const Key& k, bool* hasData, int* result) {
  const int n = ds->GetTileSize();
  std::vector<uint32_t> px(static_cast<size_t>(n) * n, 0xDEADBEEFu);
  int bytes = 0;
  bool uniform = true;
  *result = source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds, k.face, k.gridLevel + 9, k.row,
                           k.column, hasData, &uniform);
  EXPECT_EQ(bytes, n * n * 4);
  EXPECT_FALSE(uniform);
  return px;
}

TEST_F(RasterSourceTest, TextureTilesOfEarthMatchGdalAndTheGeoTiffGivesTheSameTiles) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  const std::string jpeg = EarthJpeg();
  const std::string tiff = Scratch("earth.tif").string();
  ASSERT_TRUE(Translate(jpeg, tiff, {"-of", "GTiff", "-a_srs", "EPSG:4326"}));
  GdalReference gdal(jpeg);
  ASSERT_TRUE(gdal.ok());
  auto jpegLayer = OpenLayer(jpeg), tiffLayer = OpenLayer(tiff);
  ASSERT_TRUE(jpegLayer && tiffLayer);
  auto a = Make(jpegLayer.get(), 0), b = Make(tiffLayer.get(), 0);
  ASSERT_EQ(a->GetErrorCode(), 0) << a->GetErrorText();
  ASSERT_EQ(b->GetErrorCode(), 0) << b->GetErrorText();
  auto ds = MakeDataSet(0, 512);
  for (const Key& k : kTextureKeys) {
    SCOPED_TRACE(k.name);
    bool hasData = false;
    int result = -1;
    const std::vector<uint32_t> px = TextureTile(*a, ds.get(), k, &hasData, &result);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(hasData);
    const TileFrame frame{k.face, k.gridLevel, k.row, k.column, 512, false};
    int checked = 0, wrong = 0;
    for (int r = 3; r < 512; r += 11) {
      for (int c = 5; c < 512; c += 11) {
        double lon, lat;
        frame.Geographic(r, c, lon, lat);
        if (gdal.BorderDistance(lon, lat) < 0.01) continue;
        const uint32_t p = px[static_cast<size_t>(r) * 512 + c];
        const uint32_t expected = static_cast<uint32_t>(gdal.At(0, lon, lat)) |
                                  static_cast<uint32_t>(gdal.At(1, lon, lat)) << 8 |
                                  static_cast<uint32_t>(gdal.At(2, lon, lat)) << 16 | 0xFF000000u;
        ++checked;
        if (p != expected) ++wrong;
      }
    }
    EXPECT_GT(checked, 1500);
    // Red in byte 0, rows bottom-up: every checked pixel has GDAL's colour;
    // polar faces allow a few pixels whose centre lies within rounding of a
    // raster pixel border through the polar projection.
    EXPECT_LE(wrong, orbicon::IsPolarFace(k.face) ? checked / 200 : 0) << wrong << " of " << checked;
    bool hasDataTiff = false;
    const std::vector<uint32_t> same = TextureTile(*b, ds.get(), k, &hasDataTiff, &result);
    EXPECT_TRUE(same == px) << "the GeoTIFF gives the same tile";
  }
}

TEST_F(RasterSourceTest, TheSixFacesAreWrittenAsPictures) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  auto layer = OpenLayer(EarthJpeg());
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  auto ds = MakeDataSet(0, 512);
  const fs::path out = fs::path(NIMBREL_BINARY_DIR) / "tests" / "output";
  fs::create_directories(out);
  GDALDriverH mem = GDALGetDriverByName("MEM"), png = GDALGetDriverByName("PNG");
  ASSERT_TRUE(mem && png);
  for (int face = 0; face < 6; ++face) {
    bool hasData = false;
    int result = 0;
    const std::vector<uint32_t> px = TextureTile(*source, ds.get(), Key{"", face, 0, 0, 0}, &hasData, &result);
    GDALDatasetH image = GDALCreate(mem, "", 512, 512, 4, GDT_Byte, nullptr);
    for (int band = 0; band < 4; ++band) {
      std::vector<uint8_t> plane(512 * 512);
      // Pictures have their top row first; tiles their bottom row.
      for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 512; ++c) plane[static_cast<size_t>(511 - r) * 512 + c] = (px[r * 512 + c] >> (8 * band)) & 0xFF;
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(image, band + 1), GF_Write, 0, 0, 512, 512, plane.data(), 512, 512,
                             GDT_Byte, 0, 0),
                CE_None);
    }
    const std::string name = (out / ("earth_face" + std::to_string(face) + ".png")).string();
    GDALDatasetH written = GDALCreateCopy(png, name.c_str(), image, FALSE, nullptr, nullptr, nullptr);
    ASSERT_NE(written, nullptr);
    GDALClose(written);
    GDALClose(image);
    EXPECT_TRUE(fs::file_size(name) > 10000);
  }
}

TEST_F(RasterSourceTest, PagesKeepTheObjectModelByteOrder) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  const std::string jpeg = EarthJpeg();
  GdalReference gdal(jpeg);
  auto layer = OpenLayer(jpeg);
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  source->SetOrigin(-90, -180);
  source->SetPixelSize(0.17578125, 0.17578125);
  std::vector<uint32_t> px(256 * 256);
  EXPECT_EQ(source->GetPage(reinterpret_cast<uint8_t*>(px.data()), 2, 3, 256), 0);
  for (int r = 10; r < 256; r += 40) {
    for (int c = 10; c < 256; c += 40) {
      const double lon = -180 + (3 * 256 + c + 0.5) * 0.17578125;
      const double lat = -90 + (2 * 256 + (255 - r) + 0.5) * 0.17578125;
      const uint32_t expected = static_cast<uint32_t>(gdal.At(2, lon, lat)) |
                                static_cast<uint32_t>(gdal.At(1, lon, lat)) << 8 |
                                static_cast<uint32_t>(gdal.At(0, lon, lat)) << 16 | 0xFF000000u;
      // The page's rows are bottom-up too; blue stays in byte 0.
      EXPECT_EQ(px[static_cast<size_t>(255 - r) * 256 + c], expected) << r << "," << c;
    }
  }
}

TEST_F(RasterSourceTest, PartialCoverageWritesOnlyTheBlock) {
  if (!fs::exists(kMiriamJpg)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const fs::path p = Scratch("miriam.jpg");
  if (!fs::exists(p)) fs::copy_file(kMiriamJpg, p);
  WriteWorldFile(p, 0.019140739692, -0.017986411845, -120.667029630154, 30.757906794077);
  GdalReference gdal(p.string());
  auto layer = OpenLayer(p.string());
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0) << source->GetErrorText();
  auto ds = MakeDataSet(0, 256);
  // Face 0, grid level 2, row 2 (y 0 .. 22.5), column 2 (x -135 .. -112.5):
  // the raster covers x -120.68 .. -112.5 and y 13.23 .. 22.5.
  std::vector<uint32_t> px(256 * 256, 0xDEADBEEFu);
  bool hasData = false, uniform = true;
  int bytes = 0;
  ASSERT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 0, 10, 2, 2, &hasData,
                            &uniform),
            0);
  EXPECT_TRUE(hasData);
  const TileFrame frame{0, 2, 2, 2, 256, false};
  int inside = 0;
  for (int r = 0; r < 256; ++r) {
    for (int c = 0; c < 256; ++c) {
      double lon, lat;
      frame.Geographic(r, c, lon, lat);
      const uint32_t v = px[static_cast<size_t>(r) * 256 + c];
      const bool covered = lon > -120.6766 && lat > 13.2302;
      const bool clear = lon < -120.6766 - 0.09 || lat < 13.2302 - 0.09;
      if (clear) {
        ASSERT_EQ(v, 0u) << "outside the raster the tile stays clear: " << r << "," << c;
      } else if (covered && (r % 9 == 0) && (c % 9 == 0) && gdal.BorderDistance(lon, lat) > 0.05) {
        const uint32_t expected = static_cast<uint32_t>(gdal.At(0, lon, lat)) |
                                  static_cast<uint32_t>(gdal.At(1, lon, lat)) << 8 |
                                  static_cast<uint32_t>(gdal.At(2, lon, lat)) << 16 | 0xFF000000u;
        EXPECT_EQ(v, expected) << r << "," << c;
        ++inside;
      }
    }
  }
  EXPECT_GT(inside, 50);

  // A tile that misses the raster: no data, untouched zeros, result 0.
  std::fill(px.begin(), px.end(), 0xDEADBEEFu);
  ASSERT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 2, 10, 1, 1, &hasData,
                            &uniform),
            0);
  EXPECT_FALSE(hasData);
  for (uint32_t v : px) ASSERT_EQ(v, 0u);
}

// The small-block rule: a block of fewer pixels than four tile rows counts
// as data whatever its alpha, a larger fully transparent one does not.
TEST_F(RasterSourceTest, SmallBlocksCountAsDataWhateverTheirAlpha) {
  // A transparent raster (alpha band 0) of 8 x 8 pixels of one degree.
  const std::string path = Scratch("transparent.tif").string();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 8, 8, 4, GDT_Byte, nullptr);
  double gt[6] = {10, 1, 0, 18, 0, -1};
  GDALSetGeoTransform(ds, gt);
  GDALSetProjection(ds, "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
  std::vector<uint8_t> zeros(64, 0), full(64, 200);
  for (int b = 1; b <= 3; ++b) ASSERT_TRUE(BandIo(GDALGetRasterBand(ds, b), GF_Write, 8, 8, full.data(), GDT_Byte));
  ASSERT_TRUE(BandIo(GDALGetRasterBand(ds, 4), GF_Write, 8, 8, zeros.data(), GDT_Byte));
  GDALClose(ds);
  auto layer = OpenLayer(path);
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  struct Case {
    int tileSize, gridLevel, row, column;
    bool expected;
  };
  // Grid level 0 of face 2: 8 degrees are 8/90 of 256 pixels: about 23 x 23
  // pixels, fewer than 4 x 256. Grid level 3 (11.25 degrees a tile): the
  // block is about 182 x 182 pixels.
  for (const Case& c : {Case{256, 0, 0, 0, true}, Case{256, 3, 5, 0, false}}) {
    auto dataSet = MakeDataSet(0, c.tileSize);
    std::vector<uint32_t> px(static_cast<size_t>(c.tileSize) * c.tileSize);
    bool hasData = !c.expected;
    int bytes = 0;
    EXPECT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, dataSet.get(), 2,
                              c.gridLevel + 8, c.row, c.column, &hasData, nullptr),
              0);
    EXPECT_EQ(hasData, c.expected) << c.gridLevel;
  }
}

// A raster edge 0.6 pixel inside a tile: the rounding of the offsets and
// sizes would give one pixel past the row (and a write before the buffer);
// the block is clamped to the tile.
TEST_F(RasterSourceTest, AnEdgeJustInsideTheTileWritesNothingOutsideIt) {
  const int n = 256;
  const double pixel = 90.0 / n;  // face 2, grid level 0
  const std::string path = Scratch("edge.tif").string();
  // Starts 0.6 pixel right of x = 0 and ends 0.6 pixel below y = 45, and
  // runs on past the tile's right and lower edges.
  const double x0 = 0.6 * pixel, y1 = 45 - 0.6 * pixel;
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), 400, 400, 3, GDT_Byte, nullptr);
  double gt[6] = {x0, pixel, 0, y1, 0, -pixel};
  GDALSetGeoTransform(ds, gt);
  GDALSetProjection(ds, "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
  std::vector<uint8_t> v(400 * 400, 99);
  for (int b = 1; b <= 3; ++b) ASSERT_TRUE(BandIo(GDALGetRasterBand(ds, b), GF_Write, 400, 400, v.data(), GDT_Byte));
  GDALClose(ds);
  auto layer = OpenLayer(path);
  auto source = Make(layer.get(), 0);
  ASSERT_EQ(source->GetErrorCode(), 0);
  int columnOffset = -1, rowOffset = -1, w = n, h = n;
  ASSERT_TRUE(source->PrepareAreaRead(0, 0, 90, 45, &columnOffset, &rowOffset, &w, &h, true));
  EXPECT_EQ(columnOffset, 1);
  EXPECT_LE(columnOffset + w, n);
  EXPECT_LE(rowOffset + h, n);
  // The whole tile through GetTile, with guard words around the buffer.
  auto dataSet = MakeDataSet(0, n);
  std::vector<uint32_t> guarded(static_cast<size_t>(n) * n + 2 * n, 0xABABABABu);
  bool hasData = false;
  int bytes = 0;
  EXPECT_EQ(source->GetTile(false, reinterpret_cast<uint8_t*>(guarded.data() + n), &bytes, dataSet.get(), 2, 8, 0, 0,
                            &hasData, nullptr),
            0);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(guarded[i], 0xABABABABu);
    ASSERT_EQ(guarded[guarded.size() - 1 - i], 0xABABABABu);
  }
}

// A read that fails is no empty tile: GetTile reports it (1) so that the
// cache stores nothing and asks again; a tile that misses the raster is an
// empty tile (0).
class FailingSource : public RasterSource {
 public:
  using RasterSource::RasterSource;
  bool ReadPixelBlock(IEnvelope*, int, int) override { return false; }
};

TEST_F(RasterSourceTest, AFailedReadIsReportedAMissIsNot) {
  if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
  auto layer = OpenLayer(EarthJpeg());
  FailingSource source(false, false, &manager, &display, layer.get(), 0);
  ASSERT_EQ(source.GetErrorCode(), 0);
  auto ds = MakeDataSet(0, 256);
  std::vector<uint32_t> px(256 * 256, 7);
  bool hasData = true;
  int bytes = 0;
  EXPECT_EQ(source.GetTile(false, reinterpret_cast<uint8_t*>(px.data()), &bytes, ds.get(), 1, 8, 0, 0, &hasData,
                           nullptr),
            1);
  EXPECT_FALSE(hasData);
  for (uint32_t v : px) ASSERT_EQ(v, 0u) << "the pre-fill stays";
  // No buffer: a failure, nothing written.
  EXPECT_EQ(source.GetTile(false, nullptr, &bytes, ds.get(), 1, 8, 0, 0, &hasData, nullptr), 1);
}

TEST_F(RasterSourceTest, ConstructionErrorsInTheirOrder) {
  auto layer = OpenLayer(fs::exists(kEarthJpg) ? EarthJpeg() : std::string());
  struct Case {
    bool display, manager;
    int kind;
    bool layer;
    const char* text;
  };
  for (const Case& c : {Case{false, true, 0, true, "RasterSource: Invalid argument(s)"},
                        Case{true, false, 2, true, "RasterSource: Invalid argument(s)"},
                        Case{true, true, 2, false, "RasterSource: Unsupported data type"},
                        Case{true, true, 0, false, "RasterSource: Bad data source"}}) {
    RasterSource source(false, false, c.manager ? &manager : nullptr, c.display ? &display : nullptr,
                        c.layer ? layer.get() : nullptr, c.kind);
    EXPECT_EQ(source.GetErrorCode(), 1);
    EXPECT_EQ(source.GetErrorText(), c.text);
  }
  // A file that is no raster gives no layer, and so a bad data source.
  const std::string junk = Scratch("junk.tif").string();
  std::ofstream(junk) << "not a raster";
  auto none = OpenLayer(junk);
  RasterSource source(false, false, &manager, &display, none.get(), 0);
  EXPECT_EQ(source.GetErrorText(), "RasterSource: Bad data source");
}

}  // namespace
