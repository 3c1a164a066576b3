// Invalidating a region of a layer's tile cache: exactly the tile files of
// the faces and levels the extent meets go, the engine retires the region,
// the layer's data source is dropped; and per-feature transforms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/CubeWkt.h"
#include "datasources/ZyrDataSource.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

// Metres per degree on a sphere of radius 6378137 m (6378137 * pi / 180), so test extents can be
// written in degrees and scaled once.
constexpr double kM = 111319.49079327357;

// Each test gets a display with one registered layer record whose data set keeps its tiles under
// the scratch folder. The record ties asLayer, the tile folder and the data source together.
// DeleteLayerCacheTiles is given only the layer, so a layer without such a record is refused. The
// call log has to be enabled here, because the tests read the engine calls back from it.
struct CacheTilesFixture : ::testing::Test {
  ScratchRegistry registry;
  Skyvane* sky = nullptr;
  IGlobeObject* globe = nullptr;
  TestLayer* layer = nullptr;
  ILayer* asLayer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  fs::path folder;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->engineManager->GetCallLog()->Enable(true);
    PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID,
                       reinterpret_cast<void**>(&globe));
    sky->globe = globe;
    layer = MakeTestLayer(CLSID_RasterLayer, u"tiles", 0, &props);
    asLayer = Query<ILayer>(layer);
    folder = fs::path(registry.folder) / "cache";
    fs::create_directories(folder);
    record = new LayerInfo();
    record->FillFromLayer(asLayer);
    record->dataSet = new vozDataSet(sky->engineManager, nimbrel::win::Utf8ToUtf16(folder.string()).c_str());
    record->dataSet->SetTileSize(512);
    // Levels in the data set are offset by 9, and 2^9 is the tile size of 512 set above. The tests
    // count levels from 0, so the highest one they can reach is 4.
    record->dataSet->SetMaxLevel(9 + 4);
    sky->layerRecords.Add(record);
    props->put_KeepCache(VARIANT_TRUE);
  }
  void TearDown() override {
    // The list is emptied before its record is deleted, and the display's globe pointer is cleared
    // before the globe is released, so the display does not hold either one when it goes itself.
    sky->layerRecords.FreeMemory();
    delete record;
    sky->globe = nullptr;
    props->Release();
    asLayer->Release();
    layer->Release();
    globe->Release();
    sky->GetNonDelegatingUnknown()->Release();
  }
  fs::path Tile(int face, int level, int row, int col) {
    // Takes a level counted from 0 and adds the offset of 9, so callers must not add it
    // themselves.
    return fs::path(String(FormatTilePath(record->dataSet->GetDataPath(), face, level + 9, row, col)).ToUtf8());
  }
  // Writes a full pyramid for the six faces: level n has 2^n rows and 2^n columns. Five levels
  // give 1 + 4 + 16 + 64 + 256 = 341 files per face.
  void MakeTiles(int levels) {
    for (int face = 0; face < 6; ++face)
      for (int level = 0; level < levels; ++level)
        for (int r = 0; r < (1 << level); ++r) {
          // The folders must exist first, since an ofstream does not create them and would fail
          // without a word.
          MakeTileFolders(record->dataSet->GetDataPath(), face, level + 9, r, true);
          for (int c = 0; c < (1 << level); ++c) std::ofstream(Tile(face, level, r, c)) << "t";
        }
  }
  // An extent in the cube reference, in face units.
  IEnvelope* CubeExtent(double x0, double y0, double x1, double y1) {
    // The caller owns the returned envelope and must release it; the factory and the reference are
    // released here.
    IEnvelope* e = MakeEnvelope(x0 * kM, y0 * kM, x1 * kM, y1 * kM);
    ISpatialReferenceFactory* factory = nullptr;
    PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                       ISpatialReferenceFactory::kIID, reinterpret_cast<void**>(&factory));
    ISpatialReference* cube = nullptr;
    BSTR wkt = SysAllocString(kWorldCubeWktW);
    factory->CreateESRISpatialReference(wkt, &cube, nullptr);
    SysFreeString(wkt);
    e->putref_SpatialReference(cube);
    cube->Release();
    factory->Release();
    return e;
  }
  // Lists the absent tiles as face/level/row/column, the notation of the expected sets. It is only
  // meaningful after MakeTiles with at least as many levels, as a tile never written counts as
  // gone too.
  std::set<std::string> Missing(int levels) {
    std::set<std::string> gone;
    for (int face = 0; face < 6; ++face)
      for (int level = 0; level < levels; ++level)
        for (int r = 0; r < (1 << level); ++r)
          for (int c = 0; c < (1 << level); ++c)
            if (!fs::exists(Tile(face, level, r, c)))
              gone.insert(std::to_string(face) + "/" + std::to_string(level) + "/" + std::to_string(r) + "/" +
                          std::to_string(c));
    return gone;
  }
};

TEST_F(CacheTilesFixture, ExactlyTheFilesOfTheMetFacesAndLevelsGo) {
  // The expected tiles follow from 90-degree faces, with face 2 starting at x = 0 and rows counted
  // up from y = -45. At level 3 a tile spans 11.25 degrees, so x 10 to 20 meets columns 0 and 1,
  // and y 5 to 15, which is 50 to 60 above the edge, meets rows 4 and 5. In the third case y ends
  // exactly on the edge at 45 and no tile of a further face goes.
  struct Case {
    const char* what;
    double x0, y0, x1, y1;
    LONG from, to;
    std::set<std::string> gone;
  } cases[] = {
      {"inside face 2, level 3", 10, 5, 20, 15, 3, 3, {"2/3/4/0", "2/3/4/1", "2/3/5/0", "2/3/5/1"}},
      {"across longitude 0, level 2", -10, -40, 10, -30, 2, 2, {"1/2/0/3", "2/2/0/0"}},
      {"levels 3 and 4 across faces 2 and 3, the highest allowed 4", 80, 40, 95, 45, 3, 10,
       {"2/3/7/7", "2/4/15/14", "2/4/15/15", "3/3/7/0", "3/4/15/0"}},
      {"a negative first level counts from 0", 1, 1, 2, 2, -3, 0, {"2/0/0/0"}},
  };
  for (const Case& c : cases) {
    // All levels are rebuilt for each case because the folder is wiped at the end of the loop.
    // Tiles outside the asked levels are there to show that they stay.
    MakeTiles(5);
    IEnvelope* e = CubeExtent(c.x0, c.y0, c.x1, c.y1);
    ZyrDataSource* source = new ZyrDataSource(false, false, nullptr, nullptr, 0);
    record->dataSource = source;
    // Without this, the retire entry of an earlier case could satisfy the check below.
    sky->engineManager->GetCallLog()->Clear();
    EXPECT_EQ(sky->DeleteLayerCacheTiles(asLayer, e, c.from, c.to, VARIANT_FALSE, VARIANT_FALSE), S_OK) << c.what;
    EXPECT_EQ(Missing(5), c.gone) << c.what;
    EXPECT_EQ(record->dataSource, nullptr) << "the source is dropped";
    bool retired = false;
    for (const std::string& entry : sky->engineManager->GetCallLog()->Entries())
      retired = retired || entry.rfind("RetireDataSetExtent(1,0,", 0) == 0;
    EXPECT_TRUE(retired) << c.what;
    e->Release();
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
}

TEST_F(CacheTilesFixture, RefusedLevelsAndNoRecord) {
  IEnvelope* e = CubeExtent(10, 5, 20, 15);
  // First level above last.
  EXPECT_EQ(sky->DeleteLayerCacheTiles(asLayer, e, 4, 3, VARIANT_FALSE, VARIANT_FALSE), S_FALSE);
  // Both levels lie above the highest allowed 4. A range that merely ends above it is cut back
  // instead, as the 3 to 10 case of the previous test shows.
  EXPECT_EQ(sky->DeleteLayerCacheTiles(asLayer, e, 5, 6, VARIANT_FALSE, VARIANT_FALSE), S_FALSE);
  TestLayer* other = MakeTestLayer(CLSID_RasterLayer, u"other", 0, nullptr);
  EXPECT_EQ(sky->DeleteLayerCacheTiles(other, e, 0, 1, VARIANT_FALSE, VARIANT_FALSE), S_FALSE);
  other->Release();
  // Without the keep flag the files stay, the region still retires.
  props->put_KeepCache(VARIANT_FALSE);
  MakeTiles(2);
  EXPECT_EQ(sky->DeleteLayerCacheTiles(asLayer, e, 0, 1, VARIANT_FALSE, VARIANT_FALSE), S_OK);
  EXPECT_TRUE(Missing(2).empty());
  e->Release();
}

TEST_F(CacheTilesFixture, FeatureTransformsAndVisibilityRoundTrip) {
  IVector3D* offset = nullptr;
  PlinCreateInstance(CLSID_Vector3D, nullptr, CLSCTX_INPROC_SERVER, IVector3D::kIID,
                     reinterpret_cast<void**>(&offset));
  offset->PutComponents(1, 2, 3);
  EXPECT_EQ(sky->put_LayerFeatureTransformation(asLayer, 7, offset, nullptr, nullptr), S_FALSE) << "not 3D features";
  // The data type is still not 4 here, so the missing offset is reported before the type is looked
  // at.
  EXPECT_EQ(sky->put_LayerFeatureTransformation(asLayer, 7, nullptr, nullptr, nullptr), E_INVALIDARG);
  record->dataSet->SetDataType(4);
  EXPECT_EQ(sky->put_LayerFeatureTransformation(asLayer, 7, offset, nullptr, nullptr), S_OK);
  IUnknown *o = nullptr, *s = nullptr, *r = nullptr;
  EXPECT_EQ(sky->get_LayerFeatureTransformation(asLayer, 7, nullptr, nullptr, nullptr), E_POINTER);
  ASSERT_EQ(sky->get_LayerFeatureTransformation(asLayer, 7, &o, &s, &r), S_OK);
  // Only the offset was put; the scale and rotation passed as null read back as the neutral 1,1,1
  // and 0,0,0.
  const double expected[3][3] = {{1, 2, 3}, {1, 1, 1}, {0, 0, 0}};
  IUnknown* got[3] = {o, s, r};
  for (int i = 0; i < 3; ++i) {
    IVector3D* v = Query<IVector3D>(got[i]);
    ASSERT_NE(v, nullptr);
    double x, y, z;
    v->QueryComponents(&x, &y, &z);
    EXPECT_EQ(x, expected[i][0]);
    EXPECT_EQ(y, expected[i][1]);
    EXPECT_EQ(z, expected[i][2]);
    v->Release();
    got[i]->Release();
  }
  // Both start at values that differ from the expected defaults, so the call has to write them.
  // Feature 8 has had nothing put yet.
  VARIANT_BOOL visible = VARIANT_FALSE;
  LONG value = 99;
  EXPECT_EQ(sky->get_LayerFeatureVisibility(asLayer, 8, &visible, nullptr), E_POINTER);
  ASSERT_EQ(sky->get_LayerFeatureVisibility(asLayer, 8, &visible, &value), S_OK);
  EXPECT_EQ(visible, VARIANT_TRUE);
  EXPECT_EQ(value, 0) << "-1 reads as 0";
  EXPECT_EQ(sky->put_LayerFeatureVisibility(asLayer, 8, VARIANT_FALSE, 5), S_OK);
  ASSERT_EQ(sky->get_LayerFeatureVisibility(asLayer, 8, &visible, &value), S_OK);
  EXPECT_EQ(visible, VARIANT_FALSE);
  EXPECT_EQ(value, 5);
  offset->Release();
}

}  // namespace
