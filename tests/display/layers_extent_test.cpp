// The layer's extent: a raster's own, a group's union of its members' data
// sets, the elevation range of egm96's band statistics, and the data path.
#include <gtest/gtest.h>

#include "datasources/GroupSource.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/GroupSource.h"
#include "layers/LayerInfo.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

struct ExtentFixture : ::testing::Test {
  ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  Skyvane* sky = nullptr;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    unknown = NewSkyvane();
    ISkyvane3* s = nullptr;
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&s));
    sky = static_cast<Skyvane*>(s);
    s->Release();
  }
  void TearDown() override { unknown->Release(); }
  ILayer* Open(const fs::path& file) {
    ILayer* layer = nullptr;
    nimbrel::om::OpenLayerFromFile(file.c_str(), &layer);
    return layer;
  }
  static void Coords(IEnvelope* e, double* c) { e->QueryCoords(&c[0], &c[1], &c[2], &c[3]); }
};

TEST_F(ExtentFixture, ARastersOwnExtentWithAndWithoutGlobeProperties) {
  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) GTEST_SKIP() << "xplanet-images is not installed";
  const fs::path folder = fs::path(registry.folder) / "images";
  fs::create_directories(folder);
  fs::copy_file(earth, folder / "earth.jpg");
  std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  ILayer* layer = Open(folder / "earth.jpg");
  ASSERT_NE(layer, nullptr);
  IEnvelope* e = nullptr;
  EXPECT_EQ(sky->GetLayerExtent(layer, nullptr), E_POINTER);
  EXPECT_EQ(sky->GetLayerExtent(nullptr, &e), E_INVALIDARG);
  ILayerOverlaySource* props = AttachGlobeProperties(layer, 0);
  ASSERT_EQ(sky->GetLayerExtent(layer, &e), S_OK);
  double c[4];
  Coords(e, c);
  EXPECT_NEAR(c[0], -180, 1e-6);
  EXPECT_NEAR(c[1], -90, 1e-6);
  EXPECT_NEAR(c[2], 180, 1e-6);
  EXPECT_NEAR(c[3], 90, 1e-6);
  double zmin = 1, zmax = 1;
  e->get_ZMin(&zmin);
  e->get_ZMax(&zmax);
  EXPECT_EQ(zmin, 0.0);
  EXPECT_EQ(zmax, 0.0);
  e->Release();
  props->Release();
  layer->Release();
}

TEST_F(ExtentFixture, ElevationRangeFromTheFirstBandsStatistics) {
  const char* egm = "/usr/share/proj/egm96_15.gtx";
  if (!fs::exists(egm)) GTEST_SKIP() << "proj-data is not installed";
  ILayer* layer = Open(egm);
  ASSERT_NE(layer, nullptr);
  ILayerOverlaySource* props = AttachGlobeProperties(layer, 1);
  IEnvelope* e = nullptr;
  ASSERT_EQ(sky->GetLayerExtent(layer, &e), S_OK);
  double zmin = 0, zmax = 0;
  e->get_ZMin(&zmin);
  e->get_ZMax(&zmax);
  EXPECT_NEAR(zmin, -106.99, 0.01);
  EXPECT_NEAR(zmax, 85.39, 0.01);
  e->Release();
  props->Release();
  layer->Release();
}

TEST_F(ExtentFixture, AGroupIsTheUnionOfItsMembersDataSetsAndNoneWithoutThem) {
  IUnknown* groupObject = nullptr;
  PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                     reinterpret_cast<void**>(&groupObject));
  ASSERT_NE(groupObject, nullptr);
  IGroupLayerTag* group = Query<IGroupLayerTag>(groupObject);
  ASSERT_NE(group, nullptr);
  ILayerOverlaySource* groupProps = AttachGlobeProperties(group, 0);
  IEnvelope* e = nullptr;
  // No member with a data set: no extent at all.
  EXPECT_EQ(sky->GetLayerExtent(group, &e), E_FAIL);

  const double boxes[2][6] = {{-20, 10, 5, 30, 0, 100}, {-5, 40, -50, -10, -30, 20}};  // S N W E low high
  std::vector<LayerInfo*> records;
  for (const auto& b : boxes) {
    IUnknown* member = nullptr;
    PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                       reinterpret_cast<void**>(&member));
    ILayer* m = Query<ILayer>(member);
    group->Add(m);
    auto* record = new LayerInfo();
    record->FillFromLayer(m);
    record->dataSet = new vozDataSet(nullptr, u"");
    record->dataSet->SetExtent(b[0], b[1], b[2], b[3], b[4], b[5]);
    sky->layerRecords.Add(record);
    records.push_back(record);
    m->Release();
    member->Release();
  }
  ASSERT_EQ(sky->GetLayerExtent(group, &e), S_OK);
  double c[4];
  Coords(e, c);
  EXPECT_DOUBLE_EQ(c[0], -50);
  EXPECT_DOUBLE_EQ(c[1], -20);
  EXPECT_DOUBLE_EQ(c[2], 30);
  EXPECT_DOUBLE_EQ(c[3], 40);
  e->Release();
  sky->layerRecords.FreeMemory();
  for (LayerInfo* r : records) delete r;
  groupProps->Release();
  group->Release();
  groupObject->Release();
}

TEST_F(ExtentFixture, DataPathFollowsTheCacheFolder) {
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"path", 0, nullptr);
  EXPECT_EQ(sky->ResetLayerDataPath(layer), S_FALSE);
  ILayer* asLayer = Query<ILayer>(layer);
  auto* record = new LayerInfo();
  record->FillFromLayer(asLayer);
  sky->layerRecords.Add(record);
  EXPECT_EQ(sky->ResetLayerDataPath(asLayer), S_OK);
  record->dataSet = new vozDataSet(nullptr, u"/old");
  ILayerGlobeProperties* props = nullptr;
  sky->GetLayerGlobeProperties(asLayer, &props);
  ASSERT_NE(props, nullptr);
  BSTR folder = SysAllocString(u"/new/folder");
  props->put_CacheFolder(folder);
  SysFreeString(folder);
  EXPECT_EQ(sky->ResetLayerDataPath(asLayer), S_OK);
  EXPECT_EQ(std::u16string(record->dataSet->GetDataPath()), u"/new/folder");
  sky->layerRecords.FreeMemory();
  delete record;
  props->Release();
  asLayer->Release();
  layer->Release();
}

}  // namespace

namespace {

TEST_F(ExtentFixture, AGroupsMaximumLevelIsItsVisibleTextureMembersHighest) {
  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) GTEST_SKIP() << "xplanet-images is not installed";
  const fs::path folder = fs::path(registry.folder) / "members";
  fs::create_directories(folder);
  fs::copy_file(earth, folder / "earth.jpg");
  std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  IUnknown* groupObject = nullptr;
  PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                     reinterpret_cast<void**>(&groupObject));
  IGroupLayerTag* group = Query<IGroupLayerTag>(groupObject);
  struct Member {
    int maxLevel, type;
    bool visible;
  } members[] = {{12, 0, true}, {15, 0, true}, {20, 0, false}, {22, 1, true}};
  std::vector<LayerInfo*> records;
  std::vector<ILayerOverlaySource*> props;
  for (const Member& m : members) {
    ILayer* layer = Open(folder / "earth.jpg");
    ASSERT_NE(layer, nullptr);
    layer->put_Visible(m.visible ? VARIANT_TRUE : VARIANT_FALSE);
    props.push_back(AttachGlobeProperties(layer, m.type));
    group->Add(layer);
    auto* record = new LayerInfo();
    record->FillFromLayer(layer);
    record->dataSet = new vozDataSet(nullptr, u"");
    record->dataSet->SetDataType(m.type);
    record->dataSet->SetMaxLevel(m.maxLevel);
    sky->layerRecords.Add(record);
    records.push_back(record);
    layer->Release();
  }
  props[0]->put_DrawingPriority(1);
  props[1]->put_DrawingPriority(5);
  vozDataSet groupSet(nullptr, u"");
  Skyvane::GroupMemberDataSets collected;
  sky->UpdateGroupMaxLevel(nullptr, &groupSet, group, &collected);
  EXPECT_EQ(groupSet.GetMaxLevel(), 15);
  EXPECT_EQ(collected.dataSets.size(), 2u);

  // A group source receives the counted members, highest key first.
  DataSourceManager manager;
  GroupSource source(false, false, &manager, static_cast<ISkyvane3*>(sky), group);
  sky->UpdateGroupMaxLevel(&source, &groupSet, group);
  int count = 0;
  vozDataSet** children = source.GetChildrenDatasets(&count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(children[0], records[1]->dataSet);
  EXPECT_EQ(children[1], records[0]->dataSet);
  source.CleanUp();
  sky->layerRecords.FreeMemory();
  for (LayerInfo* r : records) delete r;
  for (auto* p : props) p->Release();
  group->Release();
  groupObject->Release();
}

}  // namespace
