// Raster layers over real data, checked against GDAL's own answers.
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include "om_test_support.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::Ref;

namespace {

// Both data files come from system packages, so the tests that read them look for the file first
// and skip when it is absent.
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";
constexpr const char* kGeoid = "/usr/share/proj/egm96_15.gtx";

class RasterLayerTest : public ::testing::Test {
 protected:
  // GDAL finds no driver for a file until GDALAllRegister has run, so this must precede both the
  // layer opening and the direct GDAL calls used for comparison.
  void SetUp() override {
    omtest::Register();
    GDALAllRegister();
    // The process id keeps test processes that run side by side out of each other's directory.
    // TearDown removes the whole directory, so each test starts with an empty one.
    m_dir = std::filesystem::temp_directory_path() / ("om_raster_" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // earth.jpg copied beside a world file: the whole world in degrees.
  std::string EarthWithWorldFile(int& w, int& h) {
    // An ASSERT cannot be used in a function that returns a value. A failure is therefore recorded
    // with EXPECT and reported as an empty path, which the caller asserts on. On success w and h
    // receive the image size.
    GDALDataset* ds = GDALDataset::Open(kEarth, GDAL_OF_RASTER);
    EXPECT_NE(ds, nullptr) << "GDAL cannot read " << kEarth;
    if (!ds) return {};
    w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    GDALClose(ds);
    const auto jpg = m_dir / "earth.jpg";
    std::filesystem::copy_file(kEarth, jpg);
    // A world file lists the cell width, two rotation terms, the negative cell height, and the
    // centre of the top left pixel. For a 3600 x 1800 image that is 0.1, 0, 0, -0.1, -179.95 and
    // 89.95. Seventeen digits preserve the doubles for the 1e-9 extent checks, and the temporary
    // stream closes the file at the end of the statement.
    std::ofstream(m_dir / "earth.jgw") << std::setprecision(17) << 360.0 / w << "\n0\n0\n" << -180.0 / h << "\n" << -180 + 180.0 / w << "\n"
                                       << 90 - 90.0 / h << "\n";
    return jpg.string();
  }
  std::filesystem::path m_dir;
};

TEST_F(RasterLayerTest, EarthImageReadsTheSamePixelsAsGdal) {
  if (!std::filesystem::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  int w = 0, h = 0;
  const std::string path = EarthWithWorldFile(w, h);
  ASSERT_FALSE(path.empty());
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK);
  BSTR name = nullptr;
  layer->get_Name(&name);
  EXPECT_EQ(std::u16string(name), u"earth");
  SysFreeString(name);
  Ref<IRasterLayer> rl = layer.As<IRasterLayer>();
  ASSERT_TRUE(rl);
  EXPECT_FALSE(layer.As<IFeatureLayer>());
  Ref<IRaster> raster;
  ASSERT_EQ(rl->get_Raster(raster.put()), S_OK);
  // This is another interface of the same raster object, so a size set through props decides the
  // grid that raster->Read fills later.
  Ref<IRasterProps> props = raster.As<IRasterProps>();
  LONG pw = 0, ph = 0, type = 0;
  props->get_Width(&pw), props->get_Height(&ph), props->get_PixelType(&type);
  EXPECT_EQ(pw, w); EXPECT_EQ(ph, h); EXPECT_EQ(type, 3);
  Ref<IEnvelope> extent;
  // The world file gives pixel centres, while the extent runs along the outer pixel edges. Half a
  // cell, 180 / w, is taken off the first centre, which brings the left side back to -180.
  layer.As<ILayerExtentSource>()->get_Extent(extent.put());
  double a, b, c, d;
  extent->QueryCoords(&a, &b, &c, &d);
  EXPECT_NEAR(a, -180, 1e-9); EXPECT_NEAR(b, -90, 1e-9); EXPECT_NEAR(c, 180, 1e-9); EXPECT_NEAR(d, 90, 1e-9);

  // Resample onto a 36 x 18 grid of 10-degree cells: the cell centre pixel of GDAL.
  props->put_Width(36), props->put_Height(18);
  Ref<IPixelBlock> block;
  ASSERT_EQ(raster->CreatePixelBlock(36, 18, block.put()), S_OK);
  Ref<IPoint> origin;
  nimbrel::om::CreatePoint(0, 0, nullptr, origin.put());
  ASSERT_EQ(raster->Read(origin.get(), block.get()), S_OK);
  GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
  ASSERT_TRUE(ds);
  void* samples = nullptr;
  BYTE* mask = nullptr;
  // Planes of the block count from 0 and GDAL bands from 1, so plane 1 is compared with band 2
  // below.
  block->get_PixelData(1, &samples, &mask);  // green
  for (auto [col, row] : {std::pair{0, 0}, {17, 9}, {35, 17}, {20, 4}}) {
    // The centre of cell (17, 9) is lon -5, lat -5. In an image 3600 pixels wide, that longitude
    // falls in column 175 / 360 * 3600 = 1750. Floor picks the pixel that contains the point,
    // which is the one the raster must have sampled.
    const double lon = -180 + (col + 0.5) * 10, lat = 90 - (row + 0.5) * 10;
    const int px = static_cast<int>(std::floor((lon + 180) / 360 * w));
    const int py = static_cast<int>(std::floor((90 - lat) / 180 * h));
    uint8_t expected = 0;
    ASSERT_EQ(ds->GetRasterBand(2)->RasterIO(GF_Read, px, py, 1, 1, &expected, 1, 1, GDT_Byte, 0, 0), CE_None);
    // Samples lie row by row, and the mask holds one bit per sample with the highest bit first.
    // Cell (17, 9) gives k = 341, which is byte 42 and bit 0x80 >> 5 = 0x04.
    const int k = row * 36 + col;
    EXPECT_EQ(static_cast<uint8_t*>(samples)[k], expected) << col << "," << row;
    EXPECT_TRUE(mask[k / 8] & (0x80 >> (k % 8)));
  }

  // The renderer draws RGB colours with full alpha.
  Ref<IRasterRenderer> renderer;
  ASSERT_EQ(rl->get_Renderer(renderer.put()), S_OK);
  Ref<IPixelBlock> colours;
  raster->CreatePixelBlock(36, 18, colours.put());
  // The pixel type has to be set before Draw, because plane 0 is read afterwards as one 32-bit
  // word per pixel rather than as separate colour planes.
  colours->put_PixelType(0, 7);
  ASSERT_EQ(renderer->Draw(raster.get(), origin.get(), colours.get()), S_OK);
  colours->get_PixelData(0, &samples, nullptr);
  // The word carries alpha in the top byte, then red, green and blue: full alpha with 16, 32, 48
  // is 0xFF102030. The cell is (17, 9) again, with its centre at -5, -5, and the cast below equals
  // floor because both values are positive.
  const uint32_t px = static_cast<uint32_t*>(samples)[9 * 36 + 17];
  uint8_t rgb[3];
  const int gx = static_cast<int>((-5.0 + 180) / 360 * w), gy = static_cast<int>((90 - -5.0) / 180 * h);
  for (int bnd = 0; bnd < 3; ++bnd)
    ASSERT_EQ(ds->GetRasterBand(bnd + 1)->RasterIO(GF_Read, gx, gy, 1, 1, &rgb[bnd], 1, 1, GDT_Byte, 0, 0), CE_None);
  EXPECT_EQ(px >> 24, 255u);
  EXPECT_EQ((px >> 16) & 255, rgb[0]); EXPECT_EQ((px >> 8) & 255, rgb[1]); EXPECT_EQ(px & 255, rgb[2]);
  GDALClose(ds);
}

TEST_F(RasterLayerTest, GeoidGridResamplesIntoTheCubeWithAMask) {
  if (!std::filesystem::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kGeoid, layer.put()), S_OK);
  Ref<IRaster> raster;
  layer.As<IRasterLayer>()->get_Raster(raster.put());
  Ref<IRasterProps> props = raster.As<IRasterProps>();
  LONG type = 0;
  props->get_PixelType(&type);
  EXPECT_EQ(type, 9);
  // Band statistics as GDAL computes them.
  Ref<IRasterBand> band;
  ASSERT_EQ(raster.As<IRasterBandCollection>()->Item(0, band.put()), S_OK);
  Ref<IRasterStatistics> stats;
  ASSERT_EQ(band->get_Statistics(stats.put()), S_OK);
  double mn = 0, mx = 0;
  stats->get_Minimum(&mn), stats->get_Maximum(&mx);
  GDALDataset* ds = GDALDataset::Open(kGeoid, GDAL_OF_RASTER);
  double gmin = 0, gmax = 0, gmean = 0, gsd = 0;
  // FALSE forbids approximate statistics, so GDAL scans the whole band and the result can be held
  // against the layer's figures within 1e-4.
  ASSERT_EQ(ds->GetRasterBand(1)->ComputeStatistics(FALSE, &gmin, &gmax, &gmean, &gsd, nullptr, nullptr), CE_None);
  EXPECT_NEAR(mn, gmin, 1e-4); EXPECT_NEAR(mx, gmax, 1e-4);

  // Face 2 of the cube (0..90 E, 45 S..45 N) as a 4 x 4 block in cube metres.
  const double k = nimbrel::om::kCubeMetresPerDegree;
  Ref<ISpatialReference> cube = omtest::Sr(nimbrel::om::kWorldCubeWkt);
  Ref<IEnvelope> area;
  // Between 45 S and 45 N the cube keeps longitude and latitude in proportion, so degrees times k
  // give its coordinates. Four cells across 90 degrees make each one 22.5 degrees wide and high.
  nimbrel::om::CreateEnvelope(0, -45 * k, 90 * k, 45 * k, cube.get(), area.put());
  // Reference, size and extent are all set before the block is created and read, since together
  // they define the grid that Read resamples onto.
  props->put_SpatialReference(cube.get());
  props->put_Width(4), props->put_Height(4);
  props->put_Extent(area.get());
  Ref<IPixelBlock> block;
  raster->CreatePixelBlock(4, 4, block.put());
  Ref<IPoint> origin;
  nimbrel::om::CreatePoint(0, 0, nullptr, origin.put());
  ASSERT_EQ(raster->Read(origin.get(), block.get()), S_OK);
  VARIANT v;
  ASSERT_EQ(block->get_SafeArray(0, &v), S_OK);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_R4);
  float* values = nullptr;
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&values));
  double gt[6];
  ds->GetGeoTransform(gt);
  // Cell (1, 2): centre at lon 33.75, lat -11.25.
  const int gx = static_cast<int>(std::floor((33.75 - gt[0]) / gt[1]));
  // gt[3] is the top edge and gt[5] the negative cell height, so the quotient counts rows
  // downwards. The latitude comes from 45 - 2.5 * 22.5 = -11.25, and the longitude from 1.5 * 22.5
  // = 33.75.
  const int gy = static_cast<int>(std::floor((-11.25 - gt[3]) / gt[5]));
  float expected = 0;
  ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, gx, gy, 1, 1, &expected, 1, 1, GDT_Float32, 0, 0), CE_None);
  EXPECT_FLOAT_EQ(values[2 * 4 + 1], expected);
  // The access lock has to be released before VariantClear, because a locked array cannot be
  // destroyed. v is then free to be used again for the mask.
  SafeArrayUnaccessData(v.parray);
  VariantClear(&v);
  ASSERT_EQ(block->get_Mask(0, &v), S_OK);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  BYTE* m = nullptr;
  SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&m));
  // The 16 cells take one mask bit each, so two bytes of 0xFF mean that every cell received a
  // value.
  EXPECT_EQ(m[0], 0xFF); EXPECT_EQ(m[1], 0xFF);
  SafeArrayUnaccessData(v.parray);
  VariantClear(&v);
  GDALClose(ds);
}

TEST_F(RasterLayerTest, LayerPersistsAndReopensItsData) {
  if (!std::filesystem::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kGeoid, layer.put()), S_OK);
  // Visibility is switched off so that the saved state differs from the true value the check
  // starts with. Likewise valid starts as false, so a getter that writes nothing would be noticed.
  layer->put_Visible(VARIANT_FALSE);
  Ref<IStream> s(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(s.get(), layer.get()), S_OK);
  LARGE_INTEGER zero{};
  s->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> copy;
  ASSERT_EQ(LoadObject(s.get(), ILayer::kIID, copy.put_void()), S_OK);
  EXPECT_NE(copy.get(), layer.get());
  VARIANT_BOOL visible = VARIANT_TRUE, valid = VARIANT_FALSE;
  copy->get_Visible(&visible), copy->get_Valid(&valid);
  EXPECT_EQ(visible, VARIANT_FALSE); EXPECT_EQ(valid, VARIANT_TRUE);
  // The load asks only for ILayer, so this shows that the stream itself restored an object of the
  // raster kind.
  EXPECT_TRUE(copy.As<IRasterLayer>());
}

TEST_F(RasterLayerTest, MissingAndUnreadableFilesFailWithoutALayer) {
  const auto junk = m_dir / "junk.tif";
  std::ofstream(junk) << "II*\0 this is not a TIFF";
  // Three ways to fail: an empty path, a file that does not exist, and one that exists but has no
  // readable raster in it. Any failure code is accepted, but the output must stay null.
  for (const std::string& p : {std::string(""), (m_dir / "missing.tif").string(), junk.string()}) {
    Ref<ILayer> layer;
    EXPECT_FALSE(SUCCEEDED(nimbrel::om::OpenLayerFromFile(p.c_str(), layer.put()))) << p;
    EXPECT_FALSE(layer);
  }
}

}  // namespace
