// The factory's elevation rule: a surface layer asked for elevation gets the
// TIN elevation source, unless it is also a feature layer, which gets the
// feature elevation source; both are kept with the data set's origin and
// sample size.
#include <gtest/gtest.h>

#include <filesystem>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/elevation/ZyrRasterizedFeatureElevationSource.h"
#include "datasources/elevation/ZyrRasterizedTinElevationSource.h"
#include "platform/objectmodel/Surface.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

using namespace display_test;
using namespace layer_test;

namespace {

// Runs Skyvane's choice and creation of data sources for layers that carry heights, and compares
// the class, origin and sample size of the result with the expected ones. The fixture holds one
// Skyvane through two counted references and lends it a DataSourceManager that is a member of the
// fixture. The test asks ChooseDataSource for its decision first, then has CreateDataSource carry
// it out on a data set that covers the globe.
class ElevationFactoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    unknown = NewSkyvane();
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&sky3));
    sky = static_cast<Skyvane*>(sky3);
    sky->dataSourceManager = &manager;
  }
  void TearDown() override {
    // The manager belongs to the fixture, so its address is taken back before the releases; the
    // last Release can then no longer reach it through Skyvane.
    sky->dataSourceManager = nullptr;
    sky3->Release();
    unknown->Release();
  }
  ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  ISkyvane3* sky3 = nullptr;
  Skyvane* sky = nullptr;
  DataSourceManager manager;
};

TEST_F(ElevationFactoryFixture, SurfacesAndFeatureLayersWithHeightsGetTheirElevationSources) {
  const char* geoid = "/usr/share/proj/egm96_15.gtx";
  const char* coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(geoid) || !std::filesystem::exists(coast)) GTEST_SKIP() << "proj or cartopy data missing";
  nimbrel::om::Ref<ILayer> tin, features;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(geoid, tin.put()), S_OK);
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(coast, features.put()), S_OK);
  ASSERT_EQ(nimbrel::om::GiveFeatureLayerSurface(features.get()), S_OK);
  struct Case {
    const char* what;
    ILayer* layer;
    bool feature;
  } cases[] = {{"a TIN surface", tin.get(), false}, {"a feature layer with a surface", features.get(), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(sky->ChooseDataSource(1, c.layer),
              c.feature ? Skyvane::SourceChoice::kFeatureElevation : Skyvane::SourceChoice::kTinElevation)
        << c.what;
    ILayerOverlaySource* props = AttachGlobeProperties(c.layer, 1);
    vozDataSet ds(nullptr, u"");
    ds.SetDataType(1);
    // The order is south, north, west, east, low, high. The spans of 180 and 360 degrees are what
    // the pixel size checks divide: a source 1440 samples wide, for example, must report 0.25
    // degrees.
    ds.SetExtent(-90, 90, -180, 180, 0, 0);
    ZyrDataSource* source = nullptr;
    ASSERT_TRUE(sky->CreateDataSource(false, false, false, &ds, c.layer, &source)) << c.what;
    ASSERT_NE(source, nullptr) << c.what;
    if (c.feature) EXPECT_NE(dynamic_cast<ZyrRasterizedFeatureElevationSource*>(source), nullptr) << c.what;
    else EXPECT_NE(dynamic_cast<ZyrRasterizedTinElevationSource*>(source), nullptr) << c.what;
    EXPECT_EQ(source->GetErrorCode(), 0) << c.what;
    int width = 0, height = 0;
    source->GetSourceSize(&width, &height);
    double oy = 0, ox = 0, dy = 0, dx = 0;
    source->GetOrigin(&oy, &ox);
    source->GetPixelSize(&dy, &dx);
    EXPECT_EQ(oy, -90) << c.what;
    EXPECT_EQ(ox, -180) << c.what;
    EXPECT_DOUBLE_EQ(dx, 360.0 / width) << c.what;
    EXPECT_DOUBLE_EQ(dy, 180.0 / height) << c.what;
    // The caller owns the created source and deletes it directly, while the properties are a
    // counted reference.
    delete source;
    props->Release();
  }
}

}  // namespace
