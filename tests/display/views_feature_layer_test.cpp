// A feature layer added to a display whose engine runs: its tiles are made
// one by one on the fetch thread while the main thread keeps redrawing,
// their symbols stored in the layer cache's "Tables" folder, and the frame
// shows the features in their symbols' colours; removed, it leaves nothing
// later frames read. A data race between the two threads fails the
// ThreadSanitizer run; a deadlock fails by the time-out.
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "ViewsTestSupport.h"
#include "display/ISkyvaneLayers2.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "tests/render/cachetree/TreeDrawSupport.h"
#include "textures/GCTexture.h"
#include "tilecache/TableCallbacks.h"

namespace {

using namespace views_test;
namespace fs = std::filesystem;

constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

struct FeatureLayerFixture : ViewsFixture {
  display_test::RegisteredOptionsClass optionsClass;  // the cache path comes from the options
  fs::path base;
  std::string savedCacheDir;
  void SetUp() override {
    if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
    if (const char* dir = std::getenv("NIMBREL_CACHE_DIR")) savedCacheDir = dir;
    char pattern[] = "/tmp/nimbrel-feature-layer-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", (base / "cache").c_str(), 1);
    ViewsFixture::SetUp();
  }
  void TearDown() override {
    if (base.empty()) return;
    ViewsFixture::TearDown();
    if (savedCacheDir.empty()) unsetenv("NIMBREL_CACHE_DIR");
    else setenv("NIMBREL_CACHE_DIR", savedCacheDir.c_str(), 1);
    fs::remove_all(base);
  }
  ISkyvaneLayers2* L() { return static_cast<ISkyvaneLayers2*>(sky); }
  // The coastlines as vector features (kind 2, not draped).
  Ref<ILayer> Coast() {
    Ref<ILayer> layer;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer.put()), S_OK);
    Ref<ILayerGlobeProperties> properties;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       properties.put_void());
    EXPECT_TRUE(properties);
    properties->put_DataType(2);
    properties->put_Draped(VARIANT_FALSE);
    EXPECT_EQ(nimbrel::om::QueryAs<ILayerExtensions>(layer.get())->AddExtension(properties.get()), S_OK);
    return layer;
  }
  // Redraws without pause until a frame is complete: every frame runs while
  // the fetch thread makes the tiles the last one asked for.
  HRESULT DrawWhileTilesAreMade() {
    HRESULT hr = S_FALSE;
    while (hr == S_FALSE) {
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      std::this_thread::yield();
    }
    return hr;
  }
  uint8_t CentreGrey() {
    const render_test::Pixels p = Read();
    const uint8_t* c = p.At(p.width / 2, p.height / 2);
    return c[0] == c[1] && c[1] == c[2] ? c[0] : 0;
  }
};

// A grid of n x n points around (lat, lon), spaced by step degrees.
void WritePoints(const fs::path& file, double lat, double lon, int n, double step) {
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName("ESRI Shapefile");
  ASSERT_NE(driver, nullptr);
  GDALDatasetH ds = GDALCreate(driver, file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(wgs84, 4326);
  OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "points", wgs84, wkbPoint, nullptr);
  ASSERT_NE(layer, nullptr);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
      OGRGeometryH p = OGR_G_CreateGeometry(wkbPoint);
      OGR_G_SetPoint_2D(p, 0, lon + (i - n / 2) * step, lat + (j - n / 2) * step);
      OGR_F_SetGeometryDirectly(f, p);
      EXPECT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
      OGR_F_Destroy(f);
    }
  OSRDestroySpatialReference(wgs84);
  GDALClose(ds);
}

uint32_t Word(const std::vector<char>& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
  return v;
}

TEST_F(FeatureLayerFixture, TilesMadeWhileRedrawingStoreTheirSymbolsAndShowTheLand) {
  Attach(96, 96);
  Ref<ILayer> coast = Coast();
  ASSERT_EQ(L()->AddLayer(coast.get()), S_OK);
  const struct {
    double lat, lon;
    bool land;
  } places[] = {{25, 15, true}, {0, -150, false}, {-25, 135, true}, {72, -40, true}};
  for (const auto& place : places) {
    Place(place.lat, place.lon, 3000);
    ASSERT_EQ(DrawWhileTilesAreMade(), S_OK);
    // The default renderer's grey fill (its colour made odd by the
    // recording), or the bare globe.
    const uint8_t grey = CentreGrey();
    if (place.land) EXPECT_EQ(grey, 201) << place.lat << " " << place.lon;
    else EXPECT_NE(grey, 201) << place.lat << " " << place.lon;
  }
  // One symbol table entry for the renderer's one symbol: the header words
  // 1, the compressed flag, the raw length and the stored length (the file
  // less its 16 header bytes), and the symbol object's compound file.
  std::vector<fs::path> tables;
  for (const auto& e : fs::recursive_directory_iterator(base / "cache"))
    if (e.is_directory() && e.path().filename() == "Tables") tables.push_back(e.path());
  ASSERT_EQ(tables.size(), 1u);
  int symbols = 0, objects = 0;
  for (const auto& e : fs::directory_iterator(tables[0])) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, std::regex("s[0-9a-f]{8}\\.dat"))) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
      ASSERT_GE(bytes.size(), 16u) << name;
      EXPECT_EQ(Word(bytes, 0), 1u) << name;
      EXPECT_LE(Word(bytes, 4), 1u) << name;
      EXPECT_EQ(Word(bytes, 12), bytes.size() - 16) << name;
      ++symbols;
    } else if (std::regex_match(name, std::regex("sc[0-9a-f]{8}\\.dat"))) {
      ++objects;
    }
  }
  EXPECT_EQ(symbols, 1);
  EXPECT_EQ(objects, 1);
  // Removed, the layer leaves nothing behind that later frames read, also
  // once what they kept for it ages out.
  EXPECT_EQ(L()->RemoveLayer(coast.get()), S_OK);
  for (int frame = 0; frame < 70; ++frame) {
    viewer->MakeContextCurrent();
    ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  }
  EXPECT_NE(CentreGrey(), 201);
}

// Point features drawn by the display's frames bind the texture nodes of
// their symbol's drawing tree to the layer's texture table: the engine draws
// each point's symbol with the layer record in its draw state, and after
// enough draws without a texture the node takes the table's record, which
// gets its "Tables" file path and is handed to the texture definer.
TEST_F(FeatureLayerFixture, PointSymbolTreesBindTheirTexturesFromTheLayersTableInAFrame) {
  const fs::path file = base / "points.shp";
  WritePoints(file, 20, 10, 20, 0.05);  // 400 points within one degree
  Attach(96, 96);
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), layer.put()), S_OK);
  Ref<ILayerGlobeProperties> properties;
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                     properties.put_void());
  ASSERT_TRUE(properties);
  properties->put_DataType(2);
  properties->put_Draped(VARIANT_FALSE);
  ASSERT_EQ(nimbrel::om::QueryAs<ILayerExtensions>(layer.get())->AddExtension(properties.get()), S_OK);
  ISkyvaneLayers2* layers = L();
  ASSERT_EQ(layers->AddLayer(layer.get()), S_OK);
  Place(20, 10, 800);
  ASSERT_EQ(DrawWhileTilesAreMade(), S_OK);

  LayerInfo* record = nullptr;
  for (int i = 0; i < sky->layerRecords.GetCount(); ++i)
    if (sky->layerRecords[i]->dataSet && sky->layerRecords[i]->typeCode == 2) record = sky->layerRecords[i];
  ASSERT_NE(record, nullptr);
  gmxiDataSet* set = record->dataSet->GetInternalDataSet();
  ASSERT_NE(set, nullptr);
  // The points' one symbol, recorded while their tiles were made.
  int symbol = -1;
  for (int i = 0; i < set->GetSymbolCount(); ++i)
    if (set->Symbols()[size_t(i)].tree) symbol = i;
  ASSERT_GE(symbol, 0);

  // The symbol's tree stands in for a stored one whose texture node names
  // texture 1 of the layer's table: an untextured square in the meantime.
  GrowLayerTextureRecords(record, 2);
  auto* tree = new GCacheTree();
  tree->AddGroupNode();
  tree_draw::MarkUnlit(*tree);
  tree->AddColorNode(255, 255, 255, 255);
  const int index = tree->AddTextureNode(1);
  tree_draw::AddSquare(*tree, kGCacheT2F_V3F, -2, -2, 2, 2, 0);
  tree->flags |= kGCacheHasTextures;
  tree->AddRef();  // the test's own reference, whatever the symbol table does
  gmxiDataSet::SymbolEntry& entry = set->Symbols()[size_t(symbol)];
  void* recorded = entry.tree;
  entry.tree = tree;
  entry.listValid = false;
  auto* node = static_cast<GCacheTextureNode*>(tree->Node(index));

  // A frame looking away from the points: they are not drawn, nothing is
  // bound. (One frame only: the engine keeps the points' tiles meanwhile.)
  Place(-20, -170, 800);
  viewer->MakeContextCurrent();
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  EXPECT_EQ(node->record, nullptr);
  EXPECT_EQ(node->waitCounter, 0);

  // Over the points: one frame draws the symbol 400 times.
  Place(20, 10, 800);
  viewer->MakeContextCurrent();
  ASSERT_TRUE(SUCCEEDED(S()->Redraw(camera)));
  tree_draw::TreeFrame::Save(Read(), "point-symbol-texture-bound");
  ASSERT_EQ(node->record, record->textures[1]);
  EXPECT_EQ(node->ownsRecord, 0);
  EXPECT_EQ(tree->busy.load(), 0);
  String suffix;
  SimpleSkyvane::GetTextureFormatSuffix(sky, &suffix);
  const std::string path = node->record->filePath.ToUtf8();
  const std::string expected = "Tables\\i00000001.dat" + suffix.ToUtf8();
  ASSERT_GE(path.size(), expected.size());
  EXPECT_EQ(path.substr(path.size() - expected.size()), expected) << path;
  EXPECT_EQ(path.substr(0, path.size() - expected.size() - 1), String(record->dataSet->GetDataPath()).ToUtf8());
  EXPECT_EQ(record->textures[0]->filePath.ToUtf8(), "");  // only the number the tree names

  // The table's record stays the layer's: the tree only borrows it.
  node->record = nullptr;
  if (set->Symbols()[size_t(symbol)].tree == tree) {
    set->Symbols()[size_t(symbol)].tree = recorded;
    tree->Release();
  } else {
    static_cast<GCacheTree*>(recorded)->Release();  // the table let go of the stand-in instead
  }
  tree->Release();
  EXPECT_EQ(layers->RemoveLayer(layer.get()), S_OK);
}

}  // namespace
