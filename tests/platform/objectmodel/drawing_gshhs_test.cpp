// A feature layer of the world's coastlines drawn on the drawing display
// covers the same pixels as GDAL's own rasterizer filling the same extent.
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <vector>

#include "om_test_support.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/rendalia/PlinBitmap.h"

namespace {

using nimbrel::om::Ref;

constexpr const char* kLand = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
constexpr int kSize = 256;

struct Area {
  double xMin, yMin, xMax, yMax;
};

// GDAL's coverage of the area: row 0 at the top.
std::vector<uint8_t> GdalMask(GDALDataset* source, const Area& a) {
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDataset* target = mem->Create("", kSize, kSize, 1, GDT_Byte, nullptr);
  double geo[6] = {a.xMin, (a.xMax - a.xMin) / kSize, 0, a.yMax, 0, -(a.yMax - a.yMin) / kSize};
  target->SetGeoTransform(geo);
  int band = 1;
  double burn = 1;
  OGRLayerH layer = OGRLayer::ToHandle(source->GetLayer(0));
  EXPECT_EQ(GDALRasterizeLayers(GDALDataset::ToHandle(target), 1, &band, 1, &layer, nullptr, nullptr, &burn,
                                nullptr, nullptr, nullptr),
            CE_None);
  std::vector<uint8_t> mask(kSize * kSize);
  EXPECT_EQ(target->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, kSize, kSize, mask.data(), kSize, kSize, GDT_Byte, 0,
                                               0, nullptr),
            CE_None);
  GDALClose(target);
  return mask;
}

class DrawingGshhsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kLand)) GTEST_SKIP() << "python-cartopy-data is not installed";
    omtest::Register();
    GDALAllRegister();
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kLand, layer.put()), S_OK);
    source = GDALDataset::Open(kLand, GDAL_OF_VECTOR);
    ASSERT_TRUE(source);
  }
  void TearDown() override {
    if (source) GDALClose(source);
  }

  // The display's coverage of the area: pixels that are no longer the key.
  std::vector<uint8_t> DisplayMask(const Area& a) {
    nimbrel::rendalia::PlinBitmap bitmap;
    EXPECT_TRUE(bitmap.Create(kSize, kSize, 32));
    bitmap.Fill(0xFFFFFFFFu);
    Ref<IDrawingDisplay> drawing;
    EXPECT_EQ(PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IDrawingDisplay::kIID, drawing.put_void()),
              S_OK);
    Ref<IUnknown> t;
    drawing->get_DisplayTransformation(t.put());
    const RECT frame{0, 0, kSize, kSize};
    t.As<IDrawingTransformation>()->put_DeviceFrame(&frame);
    Ref<IEnvelope> visible;
    nimbrel::om::CreateEnvelope(a.xMin, a.yMin, a.xMax, a.yMax, nullptr, visible.put());
    t.As<IDisplayTransformation>()->put_VisibleBounds(visible.get());
    EXPECT_EQ(drawing->StartDrawing(static_cast<LONG>(reinterpret_cast<uintptr_t>(bitmap.CreateDCW())), 0), S_OK);
    EXPECT_EQ(layer->Draw(1, drawing.get(), nullptr), S_OK);
    drawing->FinishDrawing();
    std::vector<uint8_t> mask(kSize * kSize);
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) mask[y * kSize + x] = bitmap.Row(y)[x] != 0xFFFFFFFFu;
    return mask;
  }

  Ref<ILayer> layer;
  GDALDataset* source = nullptr;
};

TEST_F(DrawingGshhsTest, CoverageAgreesWithGdalOnTheEquatorialFaces) {
  // Whole faces 0-3, one tile of each face at grid levels 1 and 2.
  std::vector<Area> areas;
  for (int face = 0; face < 4; ++face) {
    const double x0 = -180.0 + face * 90.0;
    areas.push_back({x0, -45, x0 + 90, 45});
    areas.push_back({x0 + 45, 0, x0 + 90, 45});
    areas.push_back({x0 + 22.5, -22.5, x0 + 45, 0});
  }
  long oursTotal = 0, gdalTotal = 0;
  for (const Area& a : areas) {
    const std::vector<uint8_t> ours = DisplayMask(a);
    const std::vector<uint8_t> gdal = GdalMask(source, a);
    int agree = 0, covered = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      agree += ours[i] == gdal[i];
      covered += gdal[i];
      oursTotal += ours[i];
    }
    gdalTotal += covered;
    EXPECT_GE(agree, 0.99 * kSize * kSize) << a.xMin << " " << a.yMin << " covered " << covered;
  }
  // Land was drawn at all (agreement on empty tiles proves nothing).
  EXPECT_GT(gdalTotal, 100000);
  EXPECT_GT(oursTotal, 100000);
}

TEST_F(DrawingGshhsTest, KnownPlaces) {
  // One degree a pixel over the whole world band of face 2's longitudes.
  const Area a{0, -45, 90, 45};
  const std::vector<uint8_t> ours = DisplayMask(a);
  auto at = [&](double lon, double lat) {
    const int x = static_cast<int>((lon - a.xMin) / (a.xMax - a.xMin) * kSize);
    const int y = static_cast<int>((a.yMax - lat) / (a.yMax - a.yMin) * kSize);
    return ours[y * kSize + x] != 0;
  };
  EXPECT_TRUE(at(15, 25));   // the Sahara
  EXPECT_FALSE(at(17, 35));  // the Ionian Sea
  EXPECT_FALSE(at(80, -20)); // the Indian Ocean
}

}  // namespace
