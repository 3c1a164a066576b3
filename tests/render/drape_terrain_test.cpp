// Polygons and lines draped over raised terrain: an elevation layer of one
// cone-shaped rise, made as a GeoTIFF, lifts the globe's surface, and the
// drape must colour the surface the engine drew, not the bare sphere.
#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "display/ISkyvaneLayers2.h"
#include "display/ISkyvanePriv.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "tests/render/DrapeFrameSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A cone of `metres` over `radius` degrees of great-circle distance.
struct Rise {
  double lon, lat, radius, metres;
  double At(double lo, double la) const {
    const double c = std::sin(la * kDeg) * std::sin(lat * kDeg) +
                     std::cos(la * kDeg) * std::cos(lat * kDeg) * std::cos((lo - lon) * kDeg);
    const double angle = std::acos(std::clamp(c, -1.0, 1.0)) / kDeg;
    return angle >= radius ? 0.0 : metres * (1.0 - angle / radius);
  }
};

// Writes the rise as a whole-world float GeoTIFF of 0.25 degree cells.
bool WriteRise(const fs::path& file, const Rise& rise) {
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (!driver) return false;
  constexpr int kWidth = 1440, kHeight = 720;
  GDALDatasetH ds = GDALCreate(driver, file.c_str(), kWidth, kHeight, 1, GDT_Float32, nullptr);
  if (!ds) return false;
  double transform[6] = {-180.0, 0.25, 0.0, 90.0, 0.0, -0.25};
  GDALSetGeoTransform(ds, transform);
  GDALSetProjection(ds,
                    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                    "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
  std::vector<float> row(kWidth);
  bool ok = true;
  for (int j = 0; j < kHeight && ok; ++j) {
    const double lat = 90.0 - 0.25 * (j + 0.5);
    for (int i = 0; i < kWidth; ++i) row[size_t(i)] = float(rise.At(-180.0 + 0.25 * (i + 0.5), lat));
    ok = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, j, kWidth, 1, row.data(), kWidth, 1, GDT_Float32, 0,
                      0) == CE_None;
  }
  GDALClose(ds);
  return ok;
}

class DrapeTerrain : public drape_test::DrapeFrame {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("nimbrel-drape-terrain-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    setenv("NIMBREL_CACHE_DIR", (folder / "cache").c_str(), 1);
    DrapeFrame::SetUp();
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, reinterpret_cast<void**>(&globe)),
              S_OK);
    ASSERT_EQ(S()->putref_Globe(globe), S_OK);
  }
  void TearDown() override {
    if (layers) {
      if (layer) layers->RemoveLayer(layer);
      layers->Release();
    }
    if (layer) layer->Release();
    DrapeFrame::TearDown();
    if (globe) globe->Release();
    unsetenv("NIMBREL_CACHE_DIR");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // The rise as the display's elevation layer, exaggerated by the scale
  // (elevation tiles hold heights below 32 km).
  void Raise(const Rise& r, double scale) {
    rise = r;
    exaggeration = scale;
    ASSERT_EQ(sky->put_TerrainScale(scale), S_OK);
    const fs::path file = folder / "rise.tif";
    ASSERT_TRUE(WriteRise(file, r));
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), &layer), S_OK);
    ILayerGlobeProperties* properties = nullptr;
    ASSERT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER,
                                 ILayerGlobeProperties::kIID, reinterpret_cast<void**>(&properties)),
              S_OK);
    properties->put_DataType(1);
    ILayerExtensions* extensions = nullptr;
    ASSERT_EQ(layer->QueryInterface(__uuidof(ILayerExtensions), reinterpret_cast<void**>(&extensions)), S_OK);
    extensions->AddExtension(properties);
    extensions->Release();
    properties->Release();
    ASSERT_EQ(sky->GetNonDelegatingUnknown()->QueryInterface(__uuidof(ISkyvaneLayers2),
                                                             reinterpret_cast<void**>(&layers)),
              S_OK);
    IGlobeLayers* onGlobe = nullptr;
    ASSERT_EQ(globe->QueryInterface(__uuidof(IGlobeLayers), reinterpret_cast<void**>(&onGlobe)), S_OK);
    onGlobe->AddLayer(layer);
    onGlobe->Release();
    ASSERT_EQ(layers->AddLayer(layer), S_OK);
  }
  // Frames until the elevation tiles the view asks for have come from the
  // loader's thread (a generous budget of frames with pauses between them).
  void SettleTerrain() {
    HRESULT hr = S_FALSE;
    for (int i = 0; i < 3000 && hr == S_FALSE; ++i) {
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      if (hr == S_FALSE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hr, S_OK);
  }
  // The pixel of a place on the raised surface in the last frame's view.
  bool PixelOnRise(double lon, double lat, int* x, int* y) const {
    return PixelOf(lon, lat, x, y, exaggeration * rise.At(lon, lat));
  }

  fs::path folder;
  Rise rise{0, 0, 1, 0};
  double exaggeration = 1;
  IGlobeObject* globe = nullptr;
  ILayer* layer = nullptr;
  ISkyvaneLayers2* layers = nullptr;
};

// Seen from above, a line along the equator over a high rise stays on the
// raised surface instead of disappearing under it.
TEST_F(DrapeTerrain, ALineOverTheRiseIsDrawnOnItsSurface) {
  Raise({0, 0, 45, 8000}, 10);
  Place(0, 0, 10000);
  SettleTerrain();
  IGeometry* line = nullptr;
  ASSERT_EQ(nimbrel::om::CreateGeometry(3, {{{-40, 0, 0}, {-20, 0, 0}, {0, 0, 0}, {20, 0, 0}, {40, 0, 0}}}, false,
                                        nullptr, &line),
            S_OK);
  HRESULT hr = E_FAIL;
  const render_test::Pixels p = Frame(
      [&] {
        sky->SetGLColor(1, 1, 0, 1);
        sky->SetGLLineWidth(3);
        hr = static_cast<ISkyvanePriv*>(sky)->DrawPolylineGeometry(line, VARIANT_FALSE, VARIANT_TRUE);
      },
      "drape-terrain-equator");
  line->Release();
  EXPECT_EQ(hr, S_OK);
  for (double lon : {-30.0, 0.0, 30.0}) {
    SCOPED_TRACE(lon);
    int x = 0, y = 0;
    ASSERT_TRUE(PixelOnRise(lon, 0, &x, &y));
    EXPECT_TRUE(IsYellow(p.At(x, y)));
    EXPECT_FALSE(IsYellow(p.At(x, y - 6)));
    EXPECT_FALSE(IsYellow(p.At(x, y + 6)));
  }
}

// A rise standing at the limb lifts the globe's outline; a polygon draped
// over it colours that silhouette above where the bare sphere ends.
TEST_F(DrapeTerrain, APolygonOverARiseAtTheLimbColoursItsSilhouette) {
  // From three globe radii away the limb lies at about 70.5 degrees.
  Raise({72, 0, 10, 8000}, 15);
  Place(0, 0, 2 * 6378.137);
  SettleTerrain();
  const std::vector<double> ring = {50, -20, 100, -20, 100, 20, 50, 20, 50, -20};
  HRESULT hr = E_FAIL;
  const render_test::Pixels p =
      Frame([&] { hr = sky->FillDrapedPolygonPart(int32_t(ring.size() / 2), ring.data()); }, "drape-terrain-limb");
  EXPECT_EQ(hr, S_OK);
  // The bare sphere's limb on the equator's row: the last globe pixel of
  // 70.5 degrees; the rise at 72 degrees stands above it.
  int limbX = 0, limbY = 0;
  ASSERT_TRUE(PixelOf(70.5, 0, &limbX, &limbY));
  int top = 0, topY = 0;
  ASSERT_TRUE(PixelOnRise(72, 0, &top, &topY));
  ASSERT_GT(top, limbX + 3) << "the rise must stand clear of the bare limb";
  int red = 0;
  for (int x = limbX + 2; x <= top - 1; ++x) red += IsRed(p.At(x, limbY));
  EXPECT_GT(red, 0) << "no silhouette pixel beyond the bare limb is coloured";
  // Well beyond the rise's top there is only sky.
  for (int x = top + 6; x < kSide; ++x) ASSERT_FALSE(IsRed(p.At(x, limbY))) << x;
}

}  // namespace
