// Drawing a layer into an area: the coastlines come out south row first,
// opaque where GDAL's rasterizer covers and transparent elsewhere.
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <vector>

#include "datasources/rasterized/AreaDrawing.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"

namespace {

using nimbrel::om::Ref;

constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
// The side of the square area in pixels: 45 degrees over 128 pixels gives 0.3515625 degrees a
// pixel.
constexpr int kT = 128;

// AreaDrawing is given raw pointers to the display and the units held here, so both must outlive
// the drawing calls. The object model's classes are registered first because the display is
// created by class id.
class AreaDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    ASSERT_EQ(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IID_IUnknown, display.put_void()), S_OK);
  }
  Ref<IUnknown> display;
  // DrawLayerArea updates this through lastUnits, so it carries the units of one draw into the
  // next.
  LONG units = 0;
};

TEST_F(AreaDrawingTest, CoastlinesSouthRowFirstAgainstGdal) {
  if (!std::filesystem::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
  GDALAllRegister();
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLand, layer.put()), S_OK);
  AreaDrawing how;
  how.layer = layer.get();
  how.display = display.get();
  how.lastUnits = &units;
  const double xMin = 0, xMax = 45, yMin = 0, yMax = 45;  // Africa's north and the Mediterranean
  // The filler 0xAB is neither 0 nor 255, so a pixel the drawing leaves alone fails the alpha
  // check below.
  std::vector<uint8_t> out(kT * kT * 4, 0xAB);
  uint8_t flags = 0xFF;
  ASSERT_EQ(DrawLayerArea(how, out.data(), &flags, true, kT, kT, kT, yMin, yMax, xMin, xMax), AreaDrawingResult::kDrawn);
  EXPECT_EQ(flags, velmar::rasterized::kFlagHasData | velmar::rasterized::kFlagNotUniform);
  EXPECT_EQ(units, 11);

  GDALDataset* source = GDALDataset::Open(kLand, GDAL_OF_VECTOR);
  ASSERT_TRUE(source);
  GDALDataset* target = GetGDALDriverManager()->GetDriverByName("MEM")->Create("", kT, kT, 1, GDT_Byte, nullptr);
  // The origin is the top left corner and the row step is negative, -45 / 128, so GDAL's row 0 is
  // the northernmost.
  double geo[6] = {xMin, (xMax - xMin) / kT, 0, yMax, 0, -(yMax - yMin) / kT};
  target->SetGeoTransform(geo);
  int band = 1;
  double burn = 1;
  OGRLayerH ogr = OGRLayer::ToHandle(source->GetLayer(0));
  // Without options GDAL burns 1 into the pixels whose centre lies in a polygon; the others keep
  // the 0 of a new in-memory band.
  ASSERT_EQ(GDALRasterizeLayers(GDALDataset::ToHandle(target), 1, &band, 1, &ogr, nullptr, nullptr, &burn, nullptr,
                                nullptr, nullptr),
            CE_None);
  std::vector<uint8_t> mask(kT * kT);
  ASSERT_EQ(target->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, kT, kT, mask.data(), kT, kT, GDT_Byte, 0, 0, nullptr),
            CE_None);
  GDALClose(target);
  GDALClose(source);
  int agree = 0;
  for (int line = 0; line < kT; ++line)
    for (int x = 0; x < kT; ++x) {
      const uint8_t alpha = out[(static_cast<size_t>(line) * kT + x) * 4 + 3];
      EXPECT_TRUE(alpha == 0 || alpha == 255);
      agree += (alpha == 255) == (mask[static_cast<size_t>(kT - 1 - line) * kT + x] != 0);
    }
  // Of 16384 pixels at least 16221 must agree, which leaves up to 163 for shorelines where the two
  // rasterizers differ.
  EXPECT_GE(agree, 0.99 * kT * kT);
  // Known places: the Sahara (15, 25) opaque, the Ionian Sea (17, 35) transparent.
  auto alphaAt = [&](double lon, double lat) {
    // Lines count up from yMin: (15, 25) gives x = 42.67, cut to 42, and line = 71.1, cut to 71.
    const int x = static_cast<int>((lon - xMin) / (xMax - xMin) * kT);
    const int line = static_cast<int>((lat - yMin) / (yMax - yMin) * kT);
    return out[(static_cast<size_t>(line) * kT + x) * 4 + 3];
  };
  EXPECT_EQ(alphaAt(15, 25), 255);
  EXPECT_EQ(alphaAt(17, 35), 0);

  // Units are given again only when the scale changes them.
  how.scale = 111319.49079327357;
  ASSERT_EQ(DrawLayerArea(how, out.data(), &flags, true, kT, kT, kT, yMin, yMax, xMin, xMax), AreaDrawingResult::kDrawn);
  EXPECT_EQ(units, 9);
}

TEST_F(AreaDrawingTest, FailuresClearOrReportWithoutWriting) {
  Ref<ILayer> group;  // a layer kind that cannot draw itself here
  ASSERT_EQ(PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_ALL, ILayer::kIID, group.put_void()), S_OK);
  AreaDrawing how;
  how.layer = group.get();
  how.display = display.get();
  std::vector<uint8_t> out(4 * 4 * 4, 0xAB);
  uint8_t flags = 0xFF;
  EXPECT_EQ(DrawLayerArea(how, out.data(), &flags, false, 4, 4, 4, 0, 1, 0, 1), AreaDrawingResult::kDrawingFailed);
  EXPECT_EQ(flags, 0);
  // A failed drawing zeroes the flags but keeps the 64 bytes as they were, unlike the cleared
  // answers below.
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAB));
  // An area wider than its stride is refused: cleared, never drawn past the rows.
  EXPECT_EQ(DrawLayerArea(how, out.data(), &flags, false, 1, 1 << 30, 4, 0, 1, 0, 1), AreaDrawingResult::kCleared);
  EXPECT_EQ(out[0], 0);
  // No drawing display: cleared.
  out.assign(out.size(), 0xAB);
  // The filler was put back first, so the zeros found afterwards can only come from this call.
  how.display = nullptr;
  EXPECT_EQ(DrawLayerArea(how, out.data(), &flags, false, 4, 4, 4, 0, 1, 0, 1), AreaDrawingResult::kCleared);
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
}

}  // namespace
