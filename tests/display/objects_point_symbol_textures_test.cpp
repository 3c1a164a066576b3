// Point features drawn by the display's frames bind the texture nodes of
// their symbol's drawing tree to the layer's texture table: the engine draws
// each point's symbol with the layer record in its draw state, and after
// enough draws without a texture the node takes the table's record, which
// gets its "Tables" file path and is handed to the texture definer.
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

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

struct PointSymbolTextures : ViewsFixture {
  display_test::RegisteredOptionsClass optionsClass;  // the cache path comes from the options
  fs::path base;
  std::string savedCacheDir;
  void SetUp() override {
    if (const char* dir = std::getenv("NIMBREL_CACHE_DIR")) savedCacheDir = dir;
    char pattern[] = "/tmp/nimbrel-point-textures-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", (base / "cache").c_str(), 1);
    ViewsFixture::SetUp();
  }
  void TearDown() override {
    ViewsFixture::TearDown();
    if (savedCacheDir.empty()) unsetenv("NIMBREL_CACHE_DIR");
    else setenv("NIMBREL_CACHE_DIR", savedCacheDir.c_str(), 1);
    fs::remove_all(base);
  }
  HRESULT DrawWhileTilesAreMade() {
    HRESULT hr = S_FALSE;
    while (hr == S_FALSE) {
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      std::this_thread::yield();
    }
    return hr;
  }
};

TEST_F(PointSymbolTextures, TheEnginesSymbolDrawsBindTheTreesTextureFromTheLayersTable) {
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
  auto* layers = static_cast<ISkyvaneLayers2*>(sky);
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
