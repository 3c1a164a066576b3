// The GL thread's re-select job on a drawn source: a source that draws only
// the selected features of a layer takes the new selection on the thread,
// and the tiles it draws afterwards show that selection and no other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "display/GLThread.h"
#include "display/GLThreadReselect.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/orbicon/DataSet.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Two squares side by side: feature 1 over 0..10 east, feature 2 over
// 20..30 east, both 0..10 north.
constexpr char kSquares[] = R"({"type": "FeatureCollection", "features": [
 {"type": "Feature", "id": 1, "properties": {}, "geometry": {"type": "Polygon",
  "coordinates": [[[0, 0], [0, 10], [10, 10], [10, 0], [0, 0]]]}},
 {"type": "Feature", "id": 2, "properties": {}, "geometry": {"type": "Polygon",
  "coordinates": [[[20, 0], [20, 10], [30, 10], [30, 0], [20, 0]]]}}]})";

// One page over -5..35 east, -5..15 north, a pixel a degree.
constexpr int kCols = 40, kRows = 20;

struct Page {
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kCols * kRows * 4, 0xAB);
  bool drawn = false;
  // The fourth byte of the pixel holding (lon, lat); rows from the south.
  uint8_t AlphaAt(double lon, double lat) const {
    const int x = int(lon + 5), line = int(lat + 5);
    return pixels[size_t(line * kCols + x) * 4 + 3];
  }
};

class ReselectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    char pattern[] = "/tmp/nimbrel-reselect-XXXXXX";
    folder = mkdtemp(pattern);
    const fs::path file = folder / "squares.geojson";
    std::ofstream(file) << kSquares;
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), inner.put()), S_OK);
    // Drawn as a whole by the rasterizing source.
    layer = new TestLayer(inner.get());
    layer->extra = {IID_GraphicsLayer};
    props = AttachGlobeProperties(layer, 0);
    unknown = NewSkyvane();
    unknown->QueryInterface(__uuidof(ISkyvane3), reinterpret_cast<void**>(&sky3));
    sky = static_cast<Skyvane*>(sky3);
    sky->dataSourceManager = &manager;
    ResetGLThreadGlobals();
    InstallGLThreadReselectHandler();
    ASSERT_TRUE(StartGLThread(nullptr, nullptr));
  }
  void TearDown() override {
    StopGLThread();
    SetGLThreadReselectHandler(nullptr);
    sky->dataSourceManager = nullptr;
    sky3->Release();
    unknown->Release();
    if (props) props->Release();
    if (layer) layer->Release();
    fs::remove_all(folder);
  }
  void Select(IUnknown* on, std::vector<LONGLONG> ids) {
    Ref<ISelectionSet> set;
    QueryAs<ILayerSelection>(on)->get_SelectionSet(set.put());
    set->Clear();
    if (!ids.empty()) set->AddList(LONG(ids.size()), ids.data());
  }
  ZyrRasterizedVectorsSource* Make(bool selectionOnly) {
    ds.SetDataType(0);
    ZyrDataSource* source = nullptr;
    EXPECT_TRUE(sky->CreateDataSource(false, false, selectionOnly, &ds, layer, &source));
    auto* drawn = dynamic_cast<ZyrRasterizedVectorsSource*>(source);
    EXPECT_NE(drawn, nullptr);
    return drawn;
  }
  static Page Draw(ZyrRasterizedVectorsSource* source) {
    Page page;
    bool hasData = false, uniform = false;
    page.drawn = source->RenderPage(page.pixels.data(), true, kRows, kCols, kCols, -5, 15, -5, 35, &hasData, &uniform);
    return page;
  }
  static void Reselect(ZyrRasterizedVectorsSource* source, std::vector<int32_t> ids) {
    GLThreadSelection selection{uint32_t(ids.size()), ids.data()};
    ASSERT_TRUE(RunOnGLThread(source, kGLJobReselect, &selection));
  }

  ScratchRegistry registry;
  fs::path folder;
  Ref<ILayer> inner;
  TestLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  IUnknown* unknown = nullptr;
  ISkyvane3* sky3 = nullptr;
  Skyvane* sky = nullptr;
  DataSourceManager manager;
  vozDataSet ds{nullptr, u""};
};

TEST_F(ReselectFixture, TilesDrawnAfterTheJobShowTheNewSelection) {
  Select(layer, {1});
  ZyrRasterizedVectorsSource* source = Make(true);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(source->IsPrivateCopy());
  EXPECT_EQ(source->GetSelectionMode(), 1);
  Page before = Draw(source);
  ASSERT_TRUE(before.drawn);
  EXPECT_NE(before.AlphaAt(5, 5), 0) << "the first square is selected";
  EXPECT_EQ(before.AlphaAt(25, 5), 0);

  Reselect(source, {2});
  EXPECT_EQ(source->GetSelectedCount(), 1);
  EXPECT_EQ(SelectedIds(source->GetWorkingLayer()), std::vector<LONGLONG>{2});
  EXPECT_EQ(SelectedIds(layer), std::vector<LONGLONG>{1}) << "the host's own layer keeps its selection";
  Page after = Draw(source);
  ASSERT_TRUE(after.drawn);
  EXPECT_EQ(after.AlphaAt(5, 5), 0);
  EXPECT_NE(after.AlphaAt(25, 5), 0) << "the second square is drawn now";

  Reselect(source, {1, 2});
  EXPECT_EQ(source->GetSelectedCount(), 2);
  Page both = Draw(source);
  EXPECT_NE(both.AlphaAt(5, 5), 0);
  EXPECT_NE(both.AlphaAt(25, 5), 0);

  // An empty selection: nothing to draw, the page cleared.
  Reselect(source, {});
  EXPECT_EQ(source->GetSelectedCount(), 0);
  EXPECT_TRUE(SelectedIds(source->GetWorkingLayer()).empty());
  Page none = Draw(source);
  EXPECT_FALSE(none.drawn);
  EXPECT_EQ(none.pixels, std::vector<uint8_t>(none.pixels.size(), 0));
  delete source;
}

TEST_F(ReselectFixture, SourcesWithoutASelectionSlotOrLayerAreLeftAlone) {
  // A source drawing the whole layer has no slot to fill: its copy keeps
  // what it was given.
  Select(layer, {1});
  ZyrRasterizedVectorsSource* whole = Make(false);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->GetSelectionMode(), 0);
  const std::vector<LONGLONG> kept = SelectedIds(whole->GetWorkingLayer());
  Reselect(whole, {2});
  EXPECT_EQ(SelectedIds(whole->GetWorkingLayer()), kept);
  EXPECT_EQ(whole->GetSelectionSlot(0).set, nullptr);
  delete whole;

  // A cleaned-up source has no layer left to ask.
  ZyrRasterizedVectorsSource* cleaned = Make(true);
  ASSERT_NE(cleaned, nullptr);
  cleaned->CleanUp();
  Reselect(cleaned, {2});
  EXPECT_EQ(cleaned->GetSelectionSlot(0).set, nullptr);
  delete cleaned;

  // Not a tile data source, or no argument: the job is acknowledged.
  vozDataSource plain(false);
  ASSERT_TRUE(RunOnGLThread(&plain, kGLJobReselect, nullptr));
  EXPECT_EQ(SelectedIds(layer), std::vector<LONGLONG>{1});
}

}  // namespace
