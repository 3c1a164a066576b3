// The edit graphics in a frame: a coastline polygon drawn for editing
// (ISkyvanePriv slot 41) shows in the display's graphics colour over the
// feature, and no longer after the edit is undone to the start. The frame
// draws the record's current snapshots as the display draws its vector
// containers with their names.
#include <filesystem>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "render/VectorContainers.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/display/LayerTestSupport.h"
#include "tests/render/DrapeFrameSupport.h"

namespace fs = std::filesystem;
using namespace display_test;
using namespace layer_test;

namespace {

constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

struct EditFrame : drape_test::DrapeFrame {
  void SetUp() override {
    if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
    DrapeFrame::SetUp();
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, &coast), S_OK);
    velmar::ComPtr<IFeatureLayer> featureLayer(coast);
    ASSERT_TRUE(featureLayer);
    ASSERT_EQ(featureLayer->get_FeatureClass(&features), S_OK);
    layer = layer_test::MakeTestLayer(CLSID_RasterLayer, u"coast", 0, &props);
    asLayer = Query<ILayer>(layer);
    folder = fs::path(registryFolder) / ("edit-frame-cache-" + std::to_string(getpid()));
    fs::create_directories(folder);
    record = new LayerInfo();
    record->FillFromLayer(asLayer);
    record->dataSet = new vozDataSet(sky->engineManager, nimbrel::win::Utf8ToUtf16(folder.string()).c_str());
    sky->layerRecords.Add(record);
  }
  void TearDown() override {
    if (record != nullptr) {
      sky->ClearCloakedFeatures(nullptr);
      for (int i = 0; i < sky->layerRecords.GetCount(); ++i)
        if (sky->layerRecords[i] == record) sky->layerRecords.RemoveAt(i--);
      delete record;
      props->Release();
      asLayer->Release();
      layer->Release();
    }
    DrapeFrame::TearDown();
  }
  ISkyvanePriv* Priv() { return static_cast<ISkyvanePriv*>(sky); }
  // Pixels of the graphics colour (magenta) in the window box of the
  // feature's envelope.
  int MagentaPixels(const render_test::Pixels& p, double x0, double y0, double x1, double y1) {
    int ax = 0, ay = 0, bx = 0, by = 0;
    EXPECT_TRUE(PixelOf(x0, y0, &ax, &ay));
    EXPECT_TRUE(PixelOf(x1, y1, &bx, &by));
    int count = 0;
    for (int y = std::min(ay, by); y <= std::max(ay, by); ++y)
      for (int x = std::min(ax, bx); x <= std::max(ax, bx); ++x) {
        const uint8_t* q = p.At(x, y);
        if (q[0] > 200 && q[1] < 60 && q[2] > 200) ++count;
      }
    return count;
  }
  velmar::ComPtr<ILayer> coast;
  velmar::ComPtr<IFeatureClass> features;
  layer_test::TestLayer* layer = nullptr;
  ILayer* asLayer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  fs::path folder;
};

TEST_F(EditFrame, EditGraphicsOfACoastlineFeatureShowInAFrameUntilUndone) {
  velmar::ComPtr<IFeature> feature;
  ASSERT_EQ(features->GetFeature(7, &feature), S_OK);
  IGeometry* shape = nullptr;
  ASSERT_EQ(feature->get_Shape(&shape), S_OK);
  IEnvelope* e = nullptr;
  ASSERT_EQ(shape->get_Envelope(&e), S_OK);
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  e->get_XMin(&x0), e->get_YMin(&y0), e->get_XMax(&x1), e->get_YMax(&y1);
  e->Release();
  shape->Release();
  const double span = std::max(x1 - x0, y1 - y0);
  Place(0.5 * (y0 + y1), 0.5 * (x0 + x1), 1000 + span * 111.0 * 2.5);
  Settle();
  sky->useListColor = 0;  // the display's graphics colour
  ASSERT_EQ(sky->SetGLColor(1, 0, 1, 1), S_OK);
  auto draw = [&] {
    VectorContainerList* L = sky->RecordOfLayer(asLayer, false);
    if (L == nullptr) return;
    for (GCVertices* s : L->snapshots) {
      const GCPart* f = s->Part(0);
      if (f->createdGen <= sky->editGeneration && sky->editGeneration < f->supersededGen) {
        // In the snapshot's colour (its first part's selected word keeps the
        // current colour for the drawing).
        glColor4fv(f->color);
        sky->DrawGraphicsWithNames(s);
      }
    }
  };
  ASSERT_EQ(Priv()->BeginEditOperation(), S_OK);
  ASSERT_EQ(Priv()->CloakAndDrawFeatures(asLayer, feature), S_OK);
  const render_test::Pixels edited = Frame(draw, "edit-graphics-feature");
  EXPECT_GT(MagentaPixels(edited, x0, y0, x1, y1), 50);
  const double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1);
  EXPECT_EQ(MagentaPixels(edited, cx, cy, cx, cy), 1);  // the feature's centre (inside this coastline)
  ASSERT_EQ(Priv()->UndoEditOperation(), S_OK);
  ASSERT_EQ(sky->editGeneration, 0);
  const render_test::Pixels undone = Frame(draw, "edit-graphics-undone");
  EXPECT_EQ(MagentaPixels(undone, x0, y0, x1, y1), 0);
}

}  // namespace
