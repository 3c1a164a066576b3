// The layer's extent: a raster's own, a group's union of its members' data
// sets, the elevation range of egm96's band statistics, and the data path.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/GroupSource.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

// Checks what Skyvane reports as a layer's extent, height range, highest level and data path,
// using image, grid and feature files, group layers and a catalog class defined here. The extent
// tests attach globe properties to a layer, call GetLayerExtent and read the envelope it returns.
// Groups and data paths also depend on sky->layerRecords, so those tests first add LayerInfo
// records that tie a layer to a data set. The tests own these records: they empty the list before
// they delete them.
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
    // sky stays in use as a plain pointer after this release, because the reference in unknown
    // keeps the object alive until TearDown.
    s->Release();
  }
  void TearDown() override { unknown->Release(); }
  // The result code is dropped, so callers that need the layer check the pointer, and they release
  // it when done.
  ILayer* Open(const fs::path& file) {
    ILayer* layer = nullptr;
    nimbrel::om::OpenLayerFromFile(file.c_str(), &layer);
    return layer;
  }
  // Fills c as west, south, east, north. This differs from vozDataSet::SetExtent, which takes
  // south, north, west, east, so the indices must not be carried over from one to the other.
  static void Coords(IEnvelope* e, double* c) { e->QueryCoords(&c[0], &c[1], &c[2], &c[3]); }
};

TEST_F(ExtentFixture, ARastersOwnExtentWithAndWithoutGlobeProperties) {
  const char* earth = "/usr/share/xplanet/images/earth.jpg";
  if (!fs::exists(earth)) GTEST_SKIP() << "xplanet-images is not installed";
  const fs::path folder = fs::path(registry.folder) / "images";
  fs::create_directories(folder);
  // The image is copied because its world file has to lie beside it under the same base name.
  fs::copy_file(earth, folder / "earth.jpg");
  // A world file gives the pixel size and the centre of the top left pixel. 360 / 2048 is
  // 0.17578125, and half a pixel in from the corner (-180, 90) is (-179.912109375, 89.912109375).
  // An image of 2048 by 1024 pixels therefore spans the whole globe, as the checks below expect.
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
  // Both start at 1 so that the expected zeros prove that the getters wrote them.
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
  // Data type 1 is what makes the band statistics count: the image in the test above has type 0
  // and keeps a range of 0 to 0.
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
  // The group is created empty, and its globe properties are attached before it has members, so
  // the first call shows that properties alone do not give a group an extent.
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
    // The record links the member to its data set. The feature layers are created without any
    // data, so the boxes can reach GetLayerExtent only through these records.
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
  // Each side is the outermost of the two boxes: west min(5, -50) = -50, south min(-20, -5) = -20,
  // east max(30, -10) = 30, north max(10, 40) = 40.
  EXPECT_DOUBLE_EQ(c[0], -50);
  EXPECT_DOUBLE_EQ(c[1], -20);
  EXPECT_DOUBLE_EQ(c[2], 30);
  EXPECT_DOUBLE_EQ(c[3], 40);
  e->Release();
  // The list refers to records that this test deletes itself, so it has to let go of them first.
  sky->layerRecords.FreeMemory();
  for (LayerInfo* r : records) delete r;
  groupProps->Release();
  group->Release();
  groupObject->Release();
}

TEST_F(ExtentFixture, DataPathFollowsTheCacheFolder) {
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"path", 0, nullptr);
  // No record exists for the layer yet, which is reported as S_FALSE and not as an error.
  EXPECT_EQ(sky->ResetLayerDataPath(layer), S_FALSE);
  ILayer* asLayer = Query<ILayer>(layer);
  auto* record = new LayerInfo();
  record->FillFromLayer(asLayer);
  sky->layerRecords.Add(record);
  // A record that has not been given a data set is enough for S_OK, although there is no path to
  // change.
  EXPECT_EQ(sky->ResetLayerDataPath(asLayer), S_OK);
  // The data set starts with a path that differs from the later cache folder, so the final
  // comparison passes only if ResetLayerDataPath replaced it.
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

// Of the four members only the first two count: the one with level 20 is hidden and the one with
// level 22 has data type 1. The result is max(12, 15) = 15, with two data sets collected.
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
    // Every member comes from the same file, so only the level, type and visibility set below can
    // make a difference.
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
  // The drawing priorities run against the order of adding, so a list that merely kept that order
  // would fail the check of the children below.
  props[0]->put_DrawingPriority(1);
  props[1]->put_DrawingPriority(5);
  vozDataSet groupSet(nullptr, u"");
  Skyvane::GroupMemberDataSets collected;
  // This call has no group source and only collects; the later one passes the source and leaves
  // the collection out.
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
  // Priority 5 comes before priority 1, so the second record's data set is the first child.
  EXPECT_EQ(children[0], records[1]->dataSet);
  EXPECT_EQ(children[1], records[0]->dataSet);
  // The children are the records' own data sets, so the source is cleaned up while the records
  // still exist.
  source.CleanUp();
  sky->layerRecords.FreeMemory();
  for (LayerInfo* r : records) delete r;
  for (auto* p : props) p->Release();
  group->Release();
  groupObject->Release();
}

}  // namespace

namespace {

// A raster catalog layer of the test's own over a plain layer (for its name
// and globe properties): its items are rasters opened from files, an id the
// table cannot give and an item that is no raster.
class CatalogLayer final : public LayerForwarder<IRasterCatalogLayer>,
                           public IRasterCatalogItems,
                           public ILayerExtentSource {
 public:
  // Starts with one reference, held by the creator. The queried extensions interface is a second
  // reference on the inner layer, given back in the destructor.
  explicit CatalogLayer(IUnknown* inner) : LayerForwarder(inner), extensions_(Query<ILayerExtensions>(inner)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The class reaches its interfaces through several bases, so each cast names the one whose
    // pointer is handed out; IUnknown has to give the same pointer every time. ILayerExtensions is
    // answered by the inner layer, which counts its own reference, so that branch returns before
    // the AddRef below. Extensions asked of the catalog are thus those of the inner layer.
    if (riid == IID_IUnknown || riid == ILayer::kIID || riid == IRasterCatalogLayer::kIID)
      *ppv = static_cast<IRasterCatalogLayer*>(this);
    else if (riid == IRasterCatalogItems::kIID)
      *ppv = static_cast<IRasterCatalogItems*>(this);
    else if (riid == ILayerExtentSource::kIID)
      *ppv = static_cast<ILayerExtentSource*>(this);
    else if (riid == ILayerExtensions::kIID)
      return extensions_->QueryInterface(riid, ppv);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The new count is kept in a local because the object, and refs_ with it, is gone after the
    // delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return get_Extent(e); }
  // The catalog.
  HRESULT get_ItemTable(IRasterCatalogItems** items) override {
    if (items == nullptr) return E_POINTER;
    *items = this;
    // The item table is this same object, so a caller's reference to it also keeps the layer
    // alive.
    AddRef();
    return S_OK;
  }
  HRESULT get_ItemCount(LONG* count) override { return count ? (*count = LONG(ids.size()), S_OK) : E_POINTER; }
  HRESULT get_ItemId(LONG index, LONG* id) override {
    if (id == nullptr) return E_POINTER;
    // The negative check comes first because the cast to size_t would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= ids.size()) return E_INVALIDARG;
    *id = ids[size_t(index)];
    return S_OK;
  }
  HRESULT GetItem(LONG id, IUnknown** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    // An id beyond the items fails, while a null entry inside the range succeeds with a null item.
    if (id < 0 || size_t(id) >= items.size()) return E_INVALIDARG;
    *item = items[size_t(id)];
    if (*item) (*item)->AddRef();
    return S_OK;
  }
  // The world, without heights.
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return sr ? (*sr = nullptr, S_FALSE) : E_POINTER; }
  // Each call makes a new envelope that the caller releases. It is given no height range, so a
  // range other than zero in the test below can come only from the items.
  HRESULT get_Extent(IEnvelope** e) override {
    if (e == nullptr) return E_POINTER;
    *e = MakeEnvelope(-180, -90, 180, 90);
    return *e ? S_OK : E_FAIL;
  }

  std::vector<LONG> ids;         // the table's ids by index
  std::vector<IUnknown*> items;  // by id, counted

 private:
  // Private, so that the object can end only through Release. The items are released here because
  // the vector took over their references.
  ~CatalogLayer() override {
    for (IUnknown* item : items)
      if (item) item->Release();
    extensions_->Release();
  }
  ILayerExtensions* extensions_;
  std::atomic<ULONG> refs_{1};
};

TEST_F(ExtentFixture, AnElevationCatalogSpansTheFirstBandsOfItsItems) {
  const char* egm = "/usr/share/proj/egm96_15.gtx";
  if (!fs::exists(egm)) GTEST_SKIP() << "proj-data is not installed";
  // A second item of known values, lower than egm96's lowest.
  const fs::path grid = fs::path(registry.folder) / "low.asc";
  // The -9999 cell is declared as no data, so this grid spans -300 to 50. Joined with egm96's
  // -106.99 to 85.39 it gives -300 to 85.39; a counted no data cell would pull the minimum down to
  // -9999.
  std::ofstream(grid) << "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n"
                         "-300 10\n-9999 50\n";
  struct Case {
    const char* what;
    std::vector<const char*> files;  // items by id; null: an item that is no raster
    std::vector<LONG> ids;           // the table's ids by index (7: no such item)
    double zmin, zmax;
  } cases[] = {
      {"both items", {egm, grid.c_str()}, {0, 1}, -300, 85.39},
      {"one item", {egm}, {0}, -106.99, 85.39},
      {"unknown ids and items without bands are passed over", {egm, nullptr}, {7, 1, 0}, -106.99, 85.39},
      {"no items: the range stays", {}, {}, 0, 0},
      {"no item with statistics: the range stays", {nullptr}, {0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IUnknown* inner = nullptr;
    PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                       reinterpret_cast<void**>(&inner));
    auto* catalog = new CatalogLayer(inner);
    // The catalog keeps the inner layer alive from here on.
    inner->Release();
    for (const char* file : c.files) {
      IRaster* raster = nullptr;
      if (file != nullptr) {
        ASSERT_EQ(nimbrel::om::OpenRaster(file, &raster), S_OK);
      }
      // The reference from OpenRaster or MakeEnvelope passes to the vector. An envelope serves as
      // the item that is no raster: a valid object, but without bands.
      catalog->items.push_back(file ? static_cast<IUnknown*>(raster) : MakeEnvelope(0, 0, 1, 1));
    }
    // With the ids 7, 1, 0 and two items, GetItem refuses 7, id 1 is the envelope and id 0 is
    // egm96. The good item comes last, so a walk that stopped at the first failure would leave the
    // range at zero.
    catalog->ids = c.ids;
    ILayerOverlaySource* props = AttachGlobeProperties(static_cast<IRasterCatalogLayer*>(catalog), 1);
    IEnvelope* e = nullptr;
    ASSERT_EQ(sky->GetLayerExtent(static_cast<IRasterCatalogLayer*>(catalog), &e), S_OK);
    double zmin = 1, zmax = 1;
    e->get_ZMin(&zmin);
    e->get_ZMax(&zmax);
    EXPECT_NEAR(zmin, c.zmin, 0.01);
    EXPECT_NEAR(zmax, c.zmax, 0.01);
    e->Release();
    props->Release();
    catalog->Release();
  }
}

TEST_F(ExtentFixture, FeaturesWithHeightsRecomputeTheirClassesExtentForItsZRange) {
  const fs::path folder = fs::path(registry.folder) / "features";
  fs::create_directories(folder);
  // The two points have the heights -12.5 and 340, which become the expected range when the layer
  // is z-aware and uses its z values.
  std::ofstream(folder / "towers.geojson")
      << R"({"type":"FeatureCollection","features":[)"
      << R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[10,45,-12.5]}},)"
      << R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[12,47,340]}}]})";
  // The point has no third coordinate, so the range stays 0 to 0 even with both flags set.
  std::ofstream(folder / "flat.geojson")
      << R"({"type":"FeatureCollection","features":[)"
      << R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[10,45]}}]})";
  struct Case {
    const char* what;
    const char* file;
    VARIANT_BOOL zAware, useZ;
    double offset, factor;
    double zmin, zmax;
  } cases[] = {
      {"z-aware and using z", "towers.geojson", VARIANT_TRUE, VARIANT_TRUE, 0, 1, -12.5, 340},
      {"shifted and scaled after the recompute", "towers.geojson", VARIANT_TRUE, VARIANT_TRUE, 10, 2, -5, 700},
      {"not z-aware", "towers.geojson", VARIANT_FALSE, VARIANT_TRUE, 0, 1, 0, 0},
      {"z not used", "towers.geojson", VARIANT_TRUE, VARIANT_FALSE, 0, 1, 0, 0},
      {"features without z", "flat.geojson", VARIANT_TRUE, VARIANT_TRUE, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ILayer* layer = Open(folder / c.file);
    ASSERT_NE(layer, nullptr);
    ILayerOverlaySource* props = AttachGlobeProperties(layer, 2);
    ILayerGlobeProperties* globe = Query<ILayerGlobeProperties>(props);
    ILayerHeightProperties* heights = nullptr;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerHeightProperties::kIID,
                       reinterpret_cast<void**>(&heights));
    ASSERT_NE(heights, nullptr);
    // The height object is attached first and filled in afterwards, so its settings must reach
    // GetLayerExtent through the object that the globe properties refer to.
    globe->putref_HeightProperties(heights);
    heights->put_FeatureZAware(c.zAware);
    heights->put_UseFeatureZ(c.useZ);
    // The offset is added before the factor is applied: (-12.5 + 10) * 2 = -5 and (340 + 10) * 2 =
    // 700. The other order would give -15 and 690.
    heights->put_BaseHeight(c.offset);
    heights->put_HeightFactor(c.factor);
    IEnvelope* e = nullptr;
    ASSERT_EQ(sky->GetLayerExtent(layer, &e), S_OK);
    double zmin = 1, zmax = 1, c4[4];
    e->get_ZMin(&zmin);
    e->get_ZMax(&zmax);
    EXPECT_DOUBLE_EQ(zmin, c.zmin);
    EXPECT_DOUBLE_EQ(zmax, c.zmax);
    Coords(e, c4);
    // Both files have their lowest x and y at the point (10, 45), so one check of the south-west
    // corner serves every case.
    EXPECT_DOUBLE_EQ(c4[0], 10);
    EXPECT_DOUBLE_EQ(c4[1], 45);
    e->Release();
    heights->Release();
    globe->Release();
    props->Release();
    layer->Release();
  }
}

}  // namespace
