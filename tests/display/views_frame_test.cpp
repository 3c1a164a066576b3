// The per-frame visibility pass and the queries that need a drawn frame:
// layers switched by distance, the status line, the globe point under a
// window position and surface heights.
#include <cmath>

#include "ViewsTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/StatusBar.h"

namespace {

using namespace views_test;

// Radians to degrees, about 57.296: an atan2 result of 0.349 becomes 20.
constexpr double kDeg = 180.0 / 3.14159265358979323846;

// A status bar that keeps the last text of each pane.
struct TestStatusBar : IStatusBar {
  // Mask 3 includes the value 2 that the visibility text depends on; the status line test sets 1
  // to take it away.
  LONG panes = 2 | 1;
  std::u16string text[4];
  int writes = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != IStatusBar::kIID) return E_NOINTERFACE;
    *ppv = static_cast<IStatusBar*>(this);
    return S_OK;
  }
  // Fixed counts, because the bar is a member of the fixture and must not be freed through
  // Release. The display therefore has to let go of it first.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT put_Message(LONG pane, BSTR message) override {
    // The length comes from the BSTR itself, and a null one is stored as empty text. A pane
    // outside 0 to 3 is not stored but still counts as a write.
    if (pane >= 0 && pane < 4) text[pane] = message ? std::u16string(message, SysStringLen(message)) : u"";
    ++writes;
    return S_OK;
  }
  HRESULT StatusBarReserved4() override { return E_NOTIMPL; }
  HRESULT StatusBarReserved5() override { return E_NOTIMPL; }
  HRESULT get_Panes(LONG* mask) override {
    *mask = panes;
    return S_OK;
  }
};

struct FrameViews : ViewsFixture {
  Ref<IGlobeObject> globe;
  TestStatusBar bar;
  // The globe is set before the viewer is attached. A failing assertion here returns from this
  // helper only, so the calling test would go on.
  void AttachWithGlobe(int width, int height) {
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, 0, IGlobeObject::kIID, globe.put_void()), S_OK);
    ASSERT_EQ(S()->putref_Globe(globe.get()), S_OK);
    Attach(width, height);
  }
  void TearDown() override {
    sky->statusBar = nullptr;  // the test's own bar counts no references
    S()->putref_Globe(nullptr);
    ViewsFixture::TearDown();
  }
  // Redraw issues GL calls, so the viewer's context is made current first. The tests use this
  // single frame to run the visibility pass at the camera's present place.
  void DrawOne() {
    viewer->MakeContextCurrent();
    S()->Redraw(camera);
  }
};

TEST_F(FrameViews, FarDistanceSwitchesALayerOffAboveItAndOnBelowIt) {
  AttachWithGlobe(64, 48);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  AddProperties(layer.get(), {.type = 0, .farDistance = 1e7});
  LayerInfo* record = AddRecord(layer.get(), 0);
  // This camera distance has to lie beyond the layer's limit of 1e7, and the 100 used further down
  // within it.
  Place(10, 20, 20000);
  DrawOne();
  EXPECT_FALSE(record->dataViews[0]->view->GetEnable());
  EXPECT_FALSE(record->dataSet->GetEnable());
  Place(10, 20, 100);
  DrawOne();
  EXPECT_TRUE(record->dataViews[0]->view->GetEnable());
  EXPECT_TRUE(record->dataSet->GetEnable());
  // A hidden layer stays off at any distance.
  layer->put_Visible(VARIANT_FALSE);
  // The camera is still near, so the distance alone would leave the layer on.
  DrawOne();
  EXPECT_FALSE(record->dataViews[0]->view->GetEnable());
}

// Distances are passed in globe radii, hence the division by R. With the limit at 40 the per-tile
// cut is 9 * 40 = 360 metres: 350 stays on and 370 goes off.
TEST_F(FrameViews, PerTileFeatureLayerIsHiddenOnlyBeyondNineTimesItsFarDistance) {
  AttachWithGlobe(64, 48);
  Ref<ILayer> layer = NewLayer(CLSID_FeatureLayer);
  AddProperties(layer.get(), {.type = 3, .farDistance = 40});
  LayerInfo* record = AddRecord(layer.get(), 3);
  record->perTileVisibility = 1;
  const double R = sky->globeRadius;
  // Guards the divisions below; the display can hold a negative radius while it is unknown.
  ASSERT_GT(R, 0);
  sky->UpdateLayerScaleState(350.0 / R, 0);
  EXPECT_TRUE(record->dataViews[0]->view->GetEnable());
  sky->UpdateLayerScaleState(370.0 / R, 0);
  EXPECT_FALSE(record->dataViews[0]->view->GetEnable());
  // Without the per-tile flag the plain limit of 40 applies, so 50 is already too far.
  record->perTileVisibility = 0;
  sky->UpdateLayerScaleState(50.0 / R, 0);
  EXPECT_FALSE(record->dataViews[0]->view->GetEnable());
}

TEST_F(FrameViews, SelectionRecordsShowOnlyWithASelection) {
  AttachWithGlobe(64, 48);
  Ref<ILayer> layer = NewLayer(CLSID_FeatureLayer);
  LayerInfo* owner = AddRecord(layer.get(), 3);
  auto* selection = new LayerInfo();
  // This link marks the record as the selection of the layer's own record.
  selection->ownerRecord = owner;
  selection->dataSet = new vozDataSet(sky->engineManager, u"");
  sky->layerRecords.Add(selection);
  sky->AttachLayerToView(selection, 0);
  sky->UpdateLayerScaleState(1.0, 0);
  EXPECT_FALSE(selection->dataSet->GetEnable());
  // The distance is the same in both passes, so the flag alone accounts for the change.
  selection->selectionFlag = 1;
  sky->UpdateLayerScaleState(1.0, 0);
  EXPECT_TRUE(selection->dataSet->GetEnable());
}

TEST_F(FrameViews, StatusLineGivesTheDistanceInTheGlobesUnits) {
  AttachWithGlobe(64, 48);
  sky->statusBar = &bar;
  S()->putref_CameraViewer(viewer);
  const double R = sky->globeRadius;
  // One distance in several units: 12345 m is 12.345 km. The feet follow the US survey foot, 12345
  // * 3937 / 1200 = 40501.887, where the international foot would give 40501.969. A nautical mile
  // of 1852 m would give 6.666, so the expected 6.661 rests on a slightly longer one.
  const struct {
    LONG units;
    const char16_t* expected;
  } cases[] = {{9, u"Visibility:  12345.000 Meters"},
               {10, u"Visibility:  12.345 Kilometers"},
               {3, u"Visibility:  40501.887 Feet"},
               {5, u"Visibility:  7.671 Miles"},
               {6, u"Visibility:  6.661 Nautical Miles"},
               {1, u"Visibility:  0.000 Inches"}};
  for (const auto& c : cases) {
    // Changed between passes without a redraw, so the text has to follow the globe's current
    // setting.
    globe->put_DistanceUnits(c.units);
    sky->UpdateLayerScaleState(12345.0 / R, 0);
    EXPECT_EQ(bar.text[2], c.expected) << c.units;
  }
  // Without pane 2 in the mask nothing is written.
  bar.panes = 1;
  // Counting writes also catches one that repeats the old text or goes to another pane.
  const int writes = bar.writes;
  sky->UpdateLayerScaleState(1.0, 0);
  EXPECT_EQ(bar.writes, writes);
}

TEST_F(FrameViews, ScreenToGlobeHitsThePointUnderTheCamera) {
  AttachWithGlobe(64, 48);
  Place(10, 20, 5000);
  DrawOne();
  Ref<IPoint> point;
  // The position is given as fractions of the window, so 0.5, 0.5 is its centre. The point comes
  // back in globe radii from the globe's centre, so its length is about 1; longitude is atan2(y,
  // x) and latitude atan2(z, hypot(x, y)).
  ASSERT_EQ(S()->ScreenToGlobe(0.5, 0.5, 0, point.put()), S_OK);
  double x = 0, y = 0, z = 0;
  point->QueryCoords(&x, &y);
  point->get_Z(&z);
  EXPECT_NEAR(std::sqrt(x * x + y * y + z * z), 1.0, 1e-3);
  EXPECT_NEAR(std::atan2(y, x) * kDeg, 20.0, 0.5);
  EXPECT_NEAR(std::atan2(z, std::hypot(x, y)) * kDeg, 10.0, 0.5);
  // Bad views, a null result and a corner beside the globe.
  EXPECT_EQ(S()->ScreenToGlobe(0.5, 0.5, 1, point.put()), E_INVALIDARG);
  EXPECT_EQ(S()->ScreenToGlobe(0.5, 0.5, -1, point.put()), E_INVALIDARG);
  EXPECT_EQ(S()->ScreenToGlobe(0.5, 0.5, 0, nullptr), E_POINTER);
  // Leaves an empty slot inside the valid index range: an index check alone would let it through.
  const int view = sky->AddView();
  DeleteViewRecord(sky->viewRecords[view]);
  sky->viewRecords[view] = nullptr;
  EXPECT_EQ(S()->ScreenToGlobe(0.5, 0.5, view, point.put()), E_INVALIDARG);
  Place(45, -50, 30000);
  DrawOne();
  // A ray that misses the globe is no error, but it yields no point.
  EXPECT_EQ(S()->ScreenToGlobe(0.01, 0.01, 0, point.put()), S_FALSE);
  EXPECT_FALSE(point);
}

// The private screen-to-globe slot: pixels from the viewport's top left.
TEST_F(FrameViews, ScreenToGlobePointAtTheViewportsCentreIsUnderTheCamera) {
  ISkyvanePriv* priv = sky;
  WKSPointZ p{0, 0, 0};
  // The null result is refused before the missing camera is noticed, as the E_FAIL of the next
  // call shows.
  EXPECT_EQ(priv->ScreenToGlobePoint(32, 24, nullptr), E_POINTER);
  EXPECT_EQ(priv->ScreenToGlobePoint(32, 24, &p), E_FAIL);  // no camera and no scene graph yet
  AttachWithGlobe(64, 48);
  Place(10, 20, 5000);
  DrawOne();
  ASSERT_EQ(priv->ScreenToGlobePoint(32, 24, &p), S_OK);
  EXPECT_NEAR(std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z), 1.0, 1e-3);
  EXPECT_NEAR(std::atan2(p.Y, p.X) * kDeg, 20.0, 0.5);
  EXPECT_NEAR(std::atan2(p.Z, std::hypot(p.X, p.Y)) * kDeg, 10.0, 0.5);
}

// The level-of-detail bias is read before the first query and compared after each case, so both
// the answering and the refusing paths have to leave it as they found it.
TEST_F(FrameViews, SurfaceHeightRefusesPositionsOffTheGlobeAndKeepsTheBias) {
  AttachWithGlobe(64, 48);
  DrawOne();
  SkyvaneGlobeView* view = sky->viewRecords[0]->view;
  const float bias = view->GetLodBias(1);
  // The limits themselves are allowed: 360 and -90 pass, 360.5 and 90.5 do not. NaN needs its own
  // case because each ordered comparison with it is false, so a test for "outside the range" would
  // accept it.
  const struct {
    double lon, lat;
    HRESULT expected;
  } cases[] = {{360, -90, S_OK}, {-360, 90, S_OK}, {360.5, 0, E_INVALIDARG}, {0, 90.5, E_INVALIDARG},
               {NAN, 0, E_INVALIDARG}, {0, INFINITY, E_INVALIDARG}};
  for (const auto& c : cases) {
    // 99 is a marker: a refused call has to overwrite it with 0.
    double height = 99;
    EXPECT_EQ(S()->SurfaceHeight(c.lon, c.lat, VARIANT_FALSE, &height), c.expected) << c.lon << " " << c.lat;
    if (c.expected == S_OK) {
      EXPECT_NEAR(height, 0.0, 1.0);  // the bare globe
    } else {
      EXPECT_EQ(height, 0.0);
    }
    EXPECT_FLOAT_EQ(view->GetLodBias(1), bias);
  }
  EXPECT_EQ(S()->SurfaceHeight(0, 0, VARIANT_TRUE, nullptr), E_POINTER);
  // No height while the globe's radius is unknown.
  const double radius = sky->globeRadius;
  // Put back at the end, so that teardown meets the real radius.
  sky->globeRadius = -1.0;
  double height = 99;
  EXPECT_EQ(S()->SurfaceHeight(10, 10, VARIANT_FALSE, &height), E_FAIL);
  EXPECT_EQ(height, 0.0);
  EXPECT_FLOAT_EQ(view->GetLodBias(1), bias);
  sky->globeRadius = radius;
}

}  // namespace
