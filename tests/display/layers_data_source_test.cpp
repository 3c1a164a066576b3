// The display's data source factory and the filling of a layer's data set.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/GroupSource.h"
#include "datasources/ZyrCustomRasterTileSource.h"
#include "datasources/ZyrDataSource.h"
#include "datasources/raster/RasterSource.h"
#include "framework/SettingsKey.h"
#include "platform/com/ErrorInfo.h"
#include "platform/windows/Utf.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;
using Choice = Skyvane::SourceChoice;

namespace {

constexpr char16_t kCatalogValue[] = u"Use Generic Rasterization for RasterCatalogs";

// Holds a display wired to a data source manager that belongs to the fixture. Tests of the static
// ChooseDataSource need only the object model classes and the registry, while CreateDataSource and
// ConfigureDataSet go through sky.
class DataSourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    unknown = NewSkyvane();
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&sky3));
    // The tests reach members outside the interface, so the interface pointer is cast back to the
    // class. This adds no reference; sky lives as long as sky3 and unknown.
    sky = static_cast<Skyvane*>(sky3);
    sky->dataSourceManager = &manager;
  }
  void TearDown() override {
    // The manager is a member of the fixture, not of the display, so the pointer is taken back
    // before the last references go.
    sky->dataSourceManager = nullptr;
    sky3->Release();
    unknown->Release();
  }
  // The registry value of the catalog switch (-1: missing or not a DWORD).
  long CatalogValue() {
    HKEY key = nullptr;
    // A key that cannot be opened gives -2, so that it is not mistaken for the -1 of a missing
    // value.
    if (velmar::OpenSettingsKey(&key, true) != ERROR_SUCCESS) return -2;
    DWORD v = 0;
    const bool ok = velmar::ReadRegistryDword(key, kCatalogValue, &v);
    RegCloseKey(key);
    return ok ? static_cast<long>(v) : -1;
  }
  void SetCatalogValue(const BYTE* data, DWORD type, DWORD size) {
    HKEY key = nullptr;
    // A failing ASSERT leaves only this helper, not the calling test, which then goes on with the
    // old value.
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(kCatalogValue), 0, type, data, size);
    RegCloseKey(key);
  }

  ScratchRegistry registry;
  IUnknown* unknown = nullptr;
  ISkyvane3* sky3 = nullptr;
  Skyvane* sky = nullptr;
  DataSourceManager manager;
};

// Layers answering chosen interfaces pick the first rule that holds.
TEST_F(DataSourceFixture, RulesDecideInTheirOrder) {
  // A row lists the interfaces the layer answers besides its basic ones, and the data type. Types
  // 3, 6 and 7 decide without any extra interface. The row with tiled, map service and tile
  // service together shows precedence: the map service alone would give kMapServer, but the tiled
  // rule is met first.
  struct Case {
    const char* what;
    std::vector<IID> extra;
    int dataType;
    Choice expected;
  } cases[] = {
      {"vector data", {}, 3, Choice::kVector},
      {"self-drawing", {}, 6, Choice::kNone},
      {"unsupported type", {}, 7, Choice::kUnsupported},
      {"tiled and map service: the tiled rule", {IID_TiledLayer, IID_MapServiceLayer, IID_TileServiceLayer}, 0,
       Choice::kInternetTiled},
      {"tiled without a service", {IID_TiledLayer2}, 0, Choice::kRasterizedMap},
      {"TIN elevation", {IID_TinLayer}, 1, Choice::kTinElevation},
      {"TIN texture", {IID_TinLayer2}, 0, Choice::kRasterizedVectors},
      {"catalog", {IID_RasterCatalogLayer}, 0, Choice::kRasterCatalog},
      {"raster", {IRasterLayer::kIID}, 0, Choice::kRaster},
      {"image service", {IRasterLayer::kIID, IID_ImageServiceLayer}, 1, Choice::kImageServer},
      {"map service", {IID_MapServiceLayer}, 0, Choice::kMapServer},
      {"tile service", {IID_TileServiceLayer}, 0, Choice::kInternetTiled},
      {"graphics", {IID_GraphicsLayer3}, 0, Choice::kRasterizedVectors},
      {"group", {IGroupLayerTag::kIID}, 0, Choice::kGroup},
      {"anything else", {}, 0, Choice::kRasterizedMap},
  };
  for (const Case& c : cases) {
    TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"layer", 0, nullptr);
    ASSERT_NE(layer, nullptr);
    // The wrapped object is a real raster layer, so IRasterLayer has to be hidden or the raster
    // rule could claim rows meant for others. A row that names IRasterLayer lifts the hiding
    // instead of adding the interface.
    layer->hidden = {IRasterLayer::kIID};
    for (const IID& iid : c.extra) {
      if (iid == IRasterLayer::kIID) layer->hidden.clear();
      else layer->extra.push_back(iid);
    }
    EXPECT_EQ(Skyvane::ChooseDataSource(c.dataType, layer), c.expected) << c.what;
    layer->Release();
  }
}

// Walks one layer through three states of the switch: missing gives the catalog source and writes
// 0; a DWORD of 1 gives rasterized vectors and stays; a string counts as missing and is
// overwritten with 0.
TEST_F(DataSourceFixture, CatalogSwitchIsWrittenBackWhenMissingOrOfAnotherType) {
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"catalog", 0, nullptr);
  layer->extra = {IID_RasterCatalogLayer2};
  EXPECT_EQ(CatalogValue(), -1);
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kRasterCatalog);
  EXPECT_EQ(CatalogValue(), 0);
  const DWORD one = 1;
  SetCatalogValue(reinterpret_cast<const BYTE*>(&one), REG_DWORD, 4);
  EXPECT_EQ(Skyvane::ChooseDataSource(1, layer), Choice::kRasterizedVectors);
  EXPECT_EQ(CatalogValue(), 1);
  // The text with its terminator takes 4 bytes, the same as a DWORD, so only the value's type can
  // tell the two apart.
  const char16_t text[] = u"1";
  SetCatalogValue(reinterpret_cast<const BYTE*>(text), REG_SZ, sizeof text);
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kRasterCatalog);
  EXPECT_EQ(CatalogValue(), 0);
  layer->Release();
}

TEST_F(DataSourceFixture, SelfDrawingTypeGivesNoSourceAndOtherTypesFail) {
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"x", 0, nullptr);
  vozDataSet ds(nullptr, u"");
  // A non-null start value shows that the call itself clears the pointer, both when it succeeds
  // without a source and when it fails.
  ZyrDataSource* source = reinterpret_cast<ZyrDataSource*>(1);
  ds.SetDataType(6);
  EXPECT_TRUE(sky->CreateDataSource(false, false, false, &ds, layer, &source));
  EXPECT_EQ(source, nullptr);
  // The same null pointer now comes with false, so callers must look at the return value to tell a
  // self-drawing layer from a failure.
  ds.SetDataType(9);
  EXPECT_FALSE(sky->CreateDataSource(false, false, false, &ds, layer, &source));
  EXPECT_EQ(source, nullptr);
  layer->Release();
}

TEST_F(DataSourceFixture, ASourceThatCannotBeBuiltLeavesItsStatusTextAsTheThreadsError) {
  vozDataSet ds(nullptr, u"");
  // Type 2 leads to the vector source, and the null layer passed below is what it cannot be built
  // from.
  ds.SetDataType(2);
  ZyrDataSource* source = reinterpret_cast<ZyrDataSource*>(1);
  // Clears any error left on this thread, so the one read below must come from this call.
  SetErrorInfo(0, nullptr);
  EXPECT_FALSE(sky->CreateDataSource(true, false, false, &ds, nullptr, &source));
  EXPECT_EQ(source, nullptr);
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the object and clears the thread's slot. With nothing set it returns
  // S_FALSE, which this assertion would catch.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR text = nullptr;
  info->GetDescription(&text);
  EXPECT_EQ(nimbrel::win::Utf16ToUtf8(text ? text : u""), "ZyrVectorSource: No feature layer");
  SysFreeString(text);
  info->Release();
}

TEST_F(DataSourceFixture, GroupLayerGetsAGroupSourceWithTheDisplayAsCallbackContext) {
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"group", 0, nullptr);
  layer->hidden = {IRasterLayer::kIID};
  layer->extra = {IGroupLayerTag::kIID};
  vozDataSet ds(nullptr, u"");
  ds.SetDataType(0);
  ZyrDataSource* source = nullptr;
  ASSERT_TRUE(sky->CreateDataSource(false, false, false, &ds, layer, &source));
  auto* group = dynamic_cast<GroupSource*>(source);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetErrorCode(), 0);
  // The context is a bare void*, so it has to be the address of the SimpleSkyvane part. With
  // several base classes the address of sky itself may differ, hence the cast through that base
  // before the comparison.
  EXPECT_EQ(group->GetCallbackContext(), static_cast<void*>(static_cast<SimpleSkyvane*>(sky)));
  EXPECT_EQ(group->GetGroupLayer(), static_cast<IUnknown*>(layer));
  delete source;
  layer->Release();
}

TEST_F(DataSourceFixture, CustomRasterTilesAreSizedFromResolutionAndExtent) {
  ILayerOverlaySource* props = nullptr;
  TestLayer* layer = MakeTestLayer(CLSID_RasterLayer, u"custom", 0, &props);
  layer->hidden = {IRasterLayer::kIID};
  // With drawingKind set, the flags decide: 0 fails, 1 alone gives the rasterized map, 3 the
  // custom tile source and 8 the vector source.
  layer->drawingKind = true;
  layer->drawingFlags = 0;
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kFail);
  layer->drawingFlags = 3;
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kCustomRasterTile);
  layer->drawingFlags = 1;
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kRasterizedMap);
  layer->drawingFlags = 8;
  EXPECT_EQ(Skyvane::ChooseDataSource(0, layer), Choice::kVector);
  layer->Release();
  props->Release();
}

// Adds one current layer with its globe properties to the display. Layer() overwrites both
// pointers without releasing the old ones, so a test that loops must release them and set them to
// null at the end of each pass. The null also keeps TearDown from releasing them a second time.
struct ConfigureFixture : DataSourceFixture {
  // A layer of the class and kind with its globe properties; both released
  // by the fixture.
  TestLayer* Layer(LONG kind, const char16_t* name = u"layer", REFCLSID clsid = CLSID_RasterLayer) {
    layer = MakeTestLayer(clsid, name, kind, &props);
    // A stored extent is needed for ConfigureDataSet to succeed on this layer; tests about extents
    // put their own over it.
    IEnvelope* e = MakeEnvelope(-10, -20, 30, 40);
    props->put_LayerExtent(e);
    e->Release();
    return layer;
  }
  void TearDown() override {
    // The layer and its properties go before the base class releases the display.
    if (layer) layer->Release();
    if (props) props->Release();
    DataSourceFixture::TearDown();
  }
  TestLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  vozDataSet ds{nullptr, u""};
};

TEST_F(ConfigureFixture, DataTypeFromKindHeightsAndDraping) {
  // Kind 2 shows how the inputs combine: draped gives 0, neither gives 2, and feature heights give
  // 4 even when draping was asked for, because they switch it off first. Kind 5 follows the same
  // pattern with 0, 5 and 2. Kind 3 drops to 0 only when draped without feature heights, and kind
  // 4 stays 4 when draped.
  struct Case {
    LONG kind;
    bool featureHeights, draped;
    int expected;  // -1: refused
  } cases[] = {
      {0, false, false, 0}, {1, true, false, 1},  {2, false, true, 0}, {2, false, false, 2},
      {2, true, true, 4},   {3, false, true, 0},  {3, true, true, 3},  {3, false, false, 3},
      {4, false, true, 4},  {5, false, true, 0},  {5, true, false, 2}, {5, false, false, 5},
      {6, false, false, -1}, {-1, false, false, -1},
  };
  for (const Case& c : cases) {
    Layer(c.kind, u"layer", CLSID_FeatureLayer);
    ILayerHeightProperties* heights = nullptr;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerHeightProperties::kIID,
                       reinterpret_cast<void**>(&heights));
    ASSERT_NE(heights, nullptr);
    heights->put_FeatureHeightMode(c.featureHeights ? 1 : 0);
    props->putref_HeightProperties(heights);
    heights->Release();
    props->put_Draped(c.draped ? VARIANT_TRUE : VARIANT_FALSE);
    // 77 and the name are markers: after a refusal they must still be there, after a success the
    // type must have been replaced.
    ds.SetDataType(77);
    ds.SetName(u"kept");
    const bool ok = sky->ConfigureDataSet(&ds, layer);
    EXPECT_EQ(ok, c.expected >= 0) << "kind " << c.kind;
    // A refused kind leaves the data set to its owner, untouched.
    EXPECT_EQ(ds.GetDataType(), c.expected >= 0 ? c.expected : 77) << "kind " << c.kind;
    if (c.expected < 0) { EXPECT_EQ(ds.GetName(), String(u"kept")); }
    VARIANT_BOOL draped = 0;
    props->get_Draped(&draped);
    if (c.featureHeights) { EXPECT_EQ(draped, 0) << "feature heights turn draping off"; }
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
}

TEST_F(ConfigureFixture, SelfDrawingCustomLayerAndOpenGLFlag) {
  Layer(2);
  layer->drawingKind = true;
  // Flag 4 alone turns the layer into self-drawing type 6. With 5, the added 1 keeps the type that
  // follows from kind 2. Both report OpenGL.
  layer->drawingFlags = 4;
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
  EXPECT_EQ(ds.GetDataType(), 6);
  EXPECT_TRUE(ds.GetIsOpenGL());
  // A new data set, so that the OpenGL flag set by the first call cannot pass for the result of
  // the second.
  vozDataSet other(nullptr, u"");
  layer->drawingFlags = 5;
  ASSERT_TRUE(sky->ConfigureDataSet(&other, layer));
  EXPECT_EQ(other.GetDataType(), 2);
  EXPECT_TRUE(other.GetIsOpenGL());
}

TEST_F(ConfigureFixture, NamesAndCacheId) {
  // Each character outside letters becomes one underscore in these names and runs are not merged:
  // the space and bracket in "Lakes (west)" give two.
  struct Case {
    const char16_t* name;
    const char16_t* expected;
  } cases[] = {{u"Lakes (west).shp", u"Lakes__west__shp"}, {u"a/b:c\\d-e", u"a_b_c_d_e"}, {u"", u""}};
  for (const Case& c : cases) {
    Layer(0, c.name);
    ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
    EXPECT_EQ(ds.GetName(), String(c.expected));
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
  Layer(0);
  // The cache id is taken as it is; its hyphen survives, unlike the one in a name.
  BSTR id = SysAllocString(u"shared-id");
  props->put_CacheId(id);
  SysFreeString(id);
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
  EXPECT_EQ(ds.GetCacheID(), String(u"shared-id"));
}

TEST_F(ConfigureFixture, FormatsCompressionAndTileSizes) {
  // For kind 0 the columns build on each other: format2or6 moves the format from 1 to 2, lossy
  // then moves the compression from 9 to 10 with quality 70, and mode 4 on top of both gives
  // format 5 with compression 11. Mode 4 without the other two changes nothing. Kind 1 chooses
  // between formats 7 and 6 and has tiles of 256. A 0 for tileSize or quality means that the value
  // is not checked.
  struct Case {
    LONG kind;
    bool format2or6, lossy;
    LONG mode;  // 0: never put
    int format, compression, tileSize;
    int16_t quality;
  } cases[] = {
      {0, false, false, 0, 1, 9, 512, 0}, {0, true, false, 0, 2, 9, 512, 0},  {0, true, true, 0, 2, 10, 512, 70},
      {0, true, true, 3, 2, 10, 512, 70}, {0, true, true, 4, 5, 11, 512, 70}, {0, false, false, 4, 1, 9, 512, 0},
      {1, false, false, 0, 7, 9, 256, 0}, {1, true, false, 0, 6, 9, 256, 0},  {2, false, false, 0, 7, 9, 0, 0},
  };
  for (const Case& c : cases) {
    Layer(c.kind);
    // The one flag of the row stands for a different property depending on the kind.
    if (c.kind == 1) props->put_ElevationFormat6(c.format2or6);
    else props->put_TextureFormat2(c.format2or6);
    props->put_LossyCompression(c.lossy, 70);
    if (c.mode) props->put_TextureCompressionMode(c.mode);
    props->put_MaxVertexCount(1000);
    vozDataSet set(nullptr, u"");
    // Reset on each pass, as the manager is shared by all rows and would otherwise still hold the
    // 256 of the row before.
    manager.SetPageSize(0);
    ASSERT_TRUE(sky->ConfigureDataSet(&set, layer));
    EXPECT_EQ(set.GetDataFormat(), c.format) << c.kind << " " << c.mode;
    EXPECT_EQ(set.GetCompressionType(), c.compression) << c.kind << " " << c.mode;
    if (c.tileSize) { EXPECT_EQ(set.GetTileSize(), c.tileSize); }
    if (c.quality) { EXPECT_EQ(set.GetCompressionQuality(), c.quality); }
    if (c.kind < 2) { EXPECT_EQ(manager.GetPageSize(), 256); }
    if (c.kind == 2) {
      EXPECT_EQ(set.GetMaxSegments(), 1000);
      EXPECT_EQ(set.GetMaxVertexes(), 1000);
    }
    // Compression 11 also switches the stored TextureFormat2 property off, though the row had put
    // it on.
    if (c.compression == 11) {
      VARIANT_BOOL f2 = 1;
      props->get_TextureFormat2(&f2);
      EXPECT_EQ(f2, 0);
    }
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
  Layer(4);
  props->put_MaxVertexCount(500);
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
  // 16 characters for each unit of the vertex count: 500 * 16 = 8000.
  EXPECT_EQ(ds.GetMaxCharacters(), 8000);
}

TEST_F(ConfigureFixture, ExtentsAreClampedAndWidened) {
  // An extent without width or height is widened by 0.005 degrees on each side and then clamped to
  // the globe. A point at longitude 180 becomes 179.995 to 180.005 and is cut to 180. Only the
  // flat direction is widened: latitude 90 becomes 89.995 to 90 while longitudes 0 to 5 stay.
  struct Case {
    double xmin, ymin, xmax, ymax;
    bool empty, optional, ok;
    double s, n, w, e;
  } cases[] = {
      {-10, -20, 30, 40, false, false, true, -20, 40, -10, 30},
      {180, 10, 180, 10, false, false, true, 9.995, 10.005, 179.995, 180},
      {-200, -100, 200, 100, false, false, true, -90, 90, -180, 180},
      {0, 90, 5, 90, false, false, true, 89.995, 90, 0, 5},
      {0, 0, 0, 0, true, false, false, 0, 0, 0, 0},
      {0, 0, 0, 0, true, true, true, -0.005, 0.005, -0.005, 0.005},
  };
  for (const Case& c : cases) {
    Layer(0);
    IEnvelope* e = nullptr;
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID, reinterpret_cast<void**>(&e));
    // Without PutCoords the envelope stays as created, which is empty. That is refused unless the
    // layer answers the extent-optional interface; then the point 0,0 is used and widened like any
    // other.
    if (!c.empty) e->PutCoords(c.xmin, c.ymin, c.xmax, c.ymax);
    props->put_LayerExtent(e);
    e->Release();
    if (c.optional) layer->extra.push_back(IID_ExtentOptionalLayer);
    vozDataSet set(nullptr, u"");
    EXPECT_EQ(sky->ConfigureDataSet(&set, layer), c.ok) << c.xmin << "," << c.ymin;
    if (c.ok) {
      double s, n, w, ea, lo, hi;
      set.GetExtent(&s, &n, &w, &ea, &lo, &hi);
      EXPECT_NEAR(s, c.s, 1e-9);
      EXPECT_NEAR(n, c.n, 1e-9);
      EXPECT_NEAR(w, c.w, 1e-9);
      EXPECT_NEAR(ea, c.e, 1e-9);
    }
    layer->Release();
    props->Release();
    layer = nullptr;
    props = nullptr;
  }
}

TEST_F(ConfigureFixture, ElevationHeightsAreDividedByTheFactorAndLevelsFollowDistances) {
  Layer(1);
  IEnvelope* e = MakeEnvelope(-10, -10, 10, 10);
  // Heights are stored in the extent's Z range and divided by the height factor of 2 set below:
  // 100 to 300 becomes 50 to 150.
  e->put_ZMin(100);
  e->put_ZMax(300);
  props->put_LayerExtent(e);
  e->Release();
  ILayerHeightProperties* heights = nullptr;
  PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerHeightProperties::kIID,
                     reinterpret_cast<void**>(&heights));
  heights->put_HeightFactor(2.0);
  props->putref_HeightProperties(heights);
  heights->Release();
  props->put_FarDistance(4096);
  props->put_NearDistance(1024);
  // Must be set before ConfigureDataSet, which reads it; the upper level limit comes out at this
  // 20.
  ds.SetCutLevel(20);
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
  double s, n, w, ea, lo, hi;
  ds.GetExtent(&s, &n, &w, &ea, &lo, &hi);
  EXPECT_DOUBLE_EQ(lo, 50);
  EXPECT_DOUBLE_EQ(hi, 150);
  int16_t minLevel = -1, maxLevel = -1;
  ds.GetLevelLimits(&minLevel, &maxLevel);
  EXPECT_EQ(minLevel, 13);
  EXPECT_EQ(maxLevel, 20);
}

TEST_F(ConfigureFixture, NoGlobePropertiesNoExtent) {
  nimbrel::om::RegisterObjectModelClasses();
  IUnknown* bare = nullptr;
  // Created directly instead of through Layer(), so no globe properties are attached to it.
  PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&bare));
  EXPECT_FALSE(sky->ConfigureDataSet(&ds, bare));
  bare->Release();
  EXPECT_FALSE(sky->ConfigureDataSet(&ds, nullptr));
  // A layer without an extent of its own and none stored.
  Layer(0);
  props->put_LayerExtent(nullptr);
  EXPECT_FALSE(sky->ConfigureDataSet(&ds, layer));
}

// Comes from an optional system package; the tests that need it are skipped when it is absent.
const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// earth.jpg with its world file in the folder, opened as a layer.
ILayer* EarthLayer(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(kEarth, folder / "earth.jpg", fs::copy_options::overwrite_existing);
  // A world file holds the pixel width, two rotation terms, the negative pixel height and the
  // centre of the upper left pixel. The width is 360 / 2048 degrees, and the centre lies half a
  // pixel inside the corner: -180 + 0.087890625 = -179.912109375. The image thus spans the whole
  // globe.
  std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  ILayer* layer = nullptr;
  // The result is not checked here; a failed open shows as a null layer, which the callers assert
  // on.
  nimbrel::om::OpenLayerFromFile((folder / "earth.jpg").c_str(), &layer);
  return layer;
}

TEST_F(DataSourceFixture, CustomRasterTileSourceSize) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ILayer* inner = EarthLayer(fs::path(registry.folder) / "custom");
  ASSERT_NE(inner, nullptr);
  // The wrapper lets the test hide interfaces and set drawing flags on a real image layer. It
  // keeps that layer alive, so the first reference can be released at once.
  auto* layer = new TestLayer(inner);
  inner->Release();
  layer->hidden = {IRasterLayer::kIID};
  layer->drawingKind = true;
  layer->drawingFlags = 3;
  // The conversion from metres to degrees depends on this radius, so the expected numbers below
  // use the same one.
  sky->globeRadius = 6371008.77;
  ILayerOverlaySource* props = AttachGlobeProperties(layer, 0);
  vozDataSet ds(nullptr, u"");
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, layer));
  // A layer resolution of 0 falls back to 50. At 2000 the circumference of about 40030 km gives
  // some 20015 pixels, and the resolution is refined by 100000 / 20015 to about 400.3, which makes
  // the longer side exactly 100000.
  struct Case {
    double resolution, expectedResolution;
  } cases[] = {{0.0, 50.0}, {2000.0, 2000.0 / (100000.0 / (360 * 6371008.77 * M_PI / 180 / 2000))}};
  for (const Case& c : cases) {
    layer->resolution = c.resolution;
    ZyrDataSource* source = nullptr;
    ASSERT_TRUE(sky->CreateDataSource(false, false, false, &ds, layer, &source));
    ASSERT_NE(dynamic_cast<ZyrCustomRasterTileSource*>(source), nullptr);
    double r = 0;
    // CreateDataSource writes the resolution it settled on back to the layer's globe properties.
    props->get_Resolution(&r);
    EXPECT_NEAR(r, c.expectedResolution, 1e-6 * c.expectedResolution);
    // Pixels per degree at r over the 360 x 180 degrees of the image.
    const double p = 1.0 / ((180.0 / (6371008.77 * M_PI)) * r);
    int w = 0, h = 0, bands = 0;
    source->GetSourceSize(&w, &h, &bands);
    // At 50 this is about 800605 by 400302 pixels, so the 100000 of the other case is a size to
    // reach and not an upper limit. One pixel of tolerance covers rounding.
    EXPECT_NEAR(w, p * 360, 1.0);
    EXPECT_NEAR(h, p * 180, 1.0);
    EXPECT_EQ(bands, 3);
    EXPECT_TRUE(source->GetHasAlpha());
    if (c.resolution > 0) { EXPECT_EQ(std::max(w, h), 100000); }
    delete source;
  }
  props->Release();
  layer->Release();
}

TEST_F(DataSourceFixture, EarthImageGetsARasterSourceWithTheTailsOriginAndPixelSize) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ILayer* inner = EarthLayer(fs::path(registry.folder) / "earth");
  ASSERT_NE(inner, nullptr);
  // The image layer is used without a wrapper, so it answers IRasterLayer and the raster rule
  // applies.
  ILayerOverlaySource* props = AttachGlobeProperties(inner, 0);
  // This source limit has to arrive as the data set's maximum level, checked below.
  props->put_SourceMaxLevel(7);
  vozDataSet ds(nullptr, u"");
  ASSERT_TRUE(sky->ConfigureDataSet(&ds, inner));
  ZyrDataSource* source = nullptr;
  ASSERT_TRUE(sky->CreateDataSource(false, false, false, &ds, inner, &source));
  ASSERT_NE(source, nullptr);
  EXPECT_NE(dynamic_cast<RasterSource*>(source), nullptr);
  EXPECT_EQ(ds.GetMaxLevel(), 7);
  double s, n, w, e, lo, hi;
  ds.GetExtent(&s, &n, &w, &e, &lo, &hi);
  int width = 0, height = 0;
  source->GetSourceSize(&width, &height);
  // Both sizes are divisors in the pixel size checks below.
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  double oy, ox, py, px;
  source->GetOrigin(&oy, &ox);
  source->GetPixelSize(&py, &px);
  // The origin is the south-west corner, latitude first, and both pixel sizes are positive. The
  // world file differs: it starts at the upper left and has a negative height.
  EXPECT_DOUBLE_EQ(oy, s);
  EXPECT_DOUBLE_EQ(ox, w);
  EXPECT_DOUBLE_EQ(py, (n - s) / height);
  EXPECT_DOUBLE_EQ(px, (e - w) / width);
  EXPECT_NEAR(w, -180, 1e-6);
  EXPECT_NEAR(n, 90, 1e-6);
  delete source;
  props->Release();
  inner->Release();
}

}  // namespace
