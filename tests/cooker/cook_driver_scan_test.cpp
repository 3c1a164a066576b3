/*
 * Runs the feature scan over small written layers and checks what it holds while the layer draws,
 * what it counts and what it puts back. The scan's temporary state is gone once it returns, so the
 * fixture's tracker copies it into a record at each continue question. The fixture wraps the
 * layer's draw delegate and gives the handler the tracker before any scan, and takes the tracker
 * away before the layer is released. Other tests vary the selection, the unit ratios, the moment
 * of cancelling and a layer without a class. The last one applies a layer's transparency to a
 * symbol through a hand-made layer object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cfloat>
#include <vector>

#include "cooker/CookValues.h"
#include "cooker/CookerSettings.h"
#include "framework/ComPtr.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/Transformations.h"
#include "tests/cooker/CookFixture.h"

using velmar::ComPtr;

namespace {

using cook_test::CookFixture;
using cook_test::RecordingProgressor;
using cook_test::RecordingTracker;

// What the scan holds while the layer draws, noted at each continue
// question (the layer asks between features).
struct SeenDuringDraw {
  // Every value is kept because the range moves during the draw. The other members hold what the
  // latest question saw.
  std::vector<LONG> maxRanges;
  LONG checkTime = 0;
  SHORT environment = 0;
  uint8_t flag = 0;
};

// Without coastline data the layer stays null, so a test that uses it must skip itself first.
struct ScanTest : CookFixture {
  IFeatureLayer* layer = nullptr;
  RecordingTracker tracker;
  RecordingProgressor progressor;
  SeenDuringDraw seen;

  void SetUp() override {
    CookFixture::SetUp();
    // The settings and the three ratios are static and outlive a test. Setting them here keeps the
    // values that the z factor test leaves behind out of the next test.
    cooker::CookerSettings::ResetForTests();
    cooker::CookValues::ratioD = 1.0;
    cooker::CookValues::zUnitRatioA = 1.0;
    cooker::CookValues::linearUnitDivisorC = 1.0;
    if (!HaveCoastlines()) return;
    ASSERT_TRUE(cook_test::WritePrisms(Path("prisms.gpkg"), "prisms", 30, 50.0));
    layer = cook_test::OpenLayer(Path("prisms.gpkg"), "prisms", false);
    ASSERT_NE(layer, nullptr);
    // The four values differ from each other, so one that is restored into the wrong place, or not
    // at all, shows in the comparisons after the scan.
    progressor.minRange = 5;
    progressor.maxRange = 9;
    progressor.step = 2;
    progressor.position = 6;
    tracker.checkTime = 7;
    tracker.progressor = &progressor;
    // As a cook does before its scan: the layer's features reach the recording.
    ASSERT_EQ(Tree()->WrapLayerDrawObject(layer), S_OK);
    tracker.onContinue = [this] {
      seen.flag = display->featureScanFlag;
      seen.maxRanges.push_back(progressor.maxRange);
      seen.checkTime = tracker.checkTime;
      // The environment is created anew at each question and still reports the value the scan set,
      // so this setting is shared and does not belong to one instance.
      if (ComPtr<ITransformationChoice> env{CLSID_SpatialReferenceEnvironment}) env->get_HeldSetting(&seen.environment);
    };
    H()->SetCancelTracker(&tracker);
  }
  void TearDown() override {
    // The tracker and its progressor are members of the fixture, so the handler has to let go of
    // the tracker before the fixture is destroyed.
    H()->SetCancelTracker(nullptr);
    if (layer != nullptr) layer->Release();
    CookFixture::TearDown();
  }
  // Adds the ids 1 to count to the layer's selection set and sets the switch that limits drawing
  // to it. It only adds: ids from an earlier call remain until the selection is cleared. A count
  // of 0 sets just the switch.
  void Select(LONG count, bool only) {
    ILayerSelection* selection = nullptr;
    layer->QueryInterface(__uuidof(ILayerSelection), reinterpret_cast<void**>(&selection));
    ASSERT_NE(selection, nullptr);
    ISelectionSet* set = nullptr;
    selection->get_SelectionSet(&set);
    ASSERT_NE(set, nullptr);
    for (LONG id = 1; id <= count; ++id) set->Add(id);
    ISelectionOnly* flag = nullptr;
    set->QueryInterface(__uuidof(ISelectionOnly), reinterpret_cast<void**>(&flag));
    ASSERT_NE(flag, nullptr);
    flag->put_SelectionOnly(only ? VARIANT_TRUE : VARIANT_FALSE);
    flag->Release();
    selection->putref_SelectionSet(set);
    set->Release();
    selection->Release();
  }
};

TEST_F(ScanTest, DrawsEveryFeatureWithTheScanStateHeldAndPutBack) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  MLT::MLT_CookerContext* ctx = H()->GetCookerContext();
  // A minimum of 1.0 and a sum of 12.0 are planted so that the scan has old values to discard. The
  // sample count is zeroed by the test itself, which makes the 30 checked below the number of
  // features drawn here.
  ctx->boundsMin[0] = 1.0;
  ctx->runningSum = 12.0;
  ctx->sampleCount = 0;
  const HRESULT hr = SimpleSkyvane::ScanFeatures(display, layer);
  EXPECT_TRUE(SUCCEEDED(hr));
  EXPECT_EQ(ctx->featureCount, 30);
  // The bounds and the running sum start anew and take the drawn features
  // (prisms of height 50); the sum ends as the mean radius.
  EXPECT_GE(ctx->boundsMin[0], -180.0);
  EXPECT_LE(ctx->boundsMax[0], 180.0);
  EXPECT_EQ(ctx->boundsMin[2], 0.0);
  EXPECT_EQ(ctx->boundsMax[2], 50.0);
  EXPECT_EQ(ctx->sampleCount, 30);
  EXPECT_GT(ctx->runningSum, 0.0);
  EXPECT_LT(ctx->runningSum, 1.0) << "a mean radius in globe radii";
  // The layer asks once per feature and once at the end of its cursor.
  EXPECT_GE(tracker.calls, 31);
  EXPECT_EQ(seen.flag, 1);
  // The layer's first question sees the range the scan set (the leaves'
  // progress moves it afterwards).
  EXPECT_NE(std::find(seen.maxRanges.begin(), seen.maxRanges.end(), 5 + 30), seen.maxRanges.end());
  // While the layer draws, the tracker's check time is -1 instead of the 7 from SetUp.
  EXPECT_EQ(seen.checkTime, -1);
  EXPECT_EQ(seen.environment, -1);
  // Afterwards everything is as it was.
  EXPECT_EQ(display->featureScanFlag, 0);
  EXPECT_EQ(progressor.minRange, 5);
  EXPECT_EQ(progressor.maxRange, 9);
  EXPECT_EQ(progressor.step, 2);
  EXPECT_EQ(progressor.position, 6);
  EXPECT_EQ(tracker.checkTime, 7);
  EXPECT_EQ(tracker.progressor, &progressor);
  // Starts at 1 so that a read that writes nothing cannot pass for the expected 0.
  SHORT env = 1;
  ComPtr<ITransformationChoice> choice(CLSID_SpatialReferenceEnvironment);
  ASSERT_TRUE(choice);
  choice->get_HeldSetting(&env);
  EXPECT_EQ(env, 0);
  // A geographic scene got the WGS 1984 reference once and keeps it.
  ASSERT_NE(display->geographicReference, nullptr);
  // Only the address is kept, without a reference. The second scan must leave the same object in
  // place and not create another.
  IUnknown* first = display->geographicReference;
  SimpleSkyvane::ScanFeatures(display, layer);
  EXPECT_EQ(display->geographicReference, first);
}

TEST_F(ScanTest, SelectionOnlyDrawsTheSelectionInPhaseFour) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  struct Case {
    LONG selected;
    bool only;
    int32_t features;
  };
  // The switch has an effect only together with a selection: an empty selection with the switch on
  // draws all 30 features, and so does a selection of 10 with the switch off.
  const Case cases[] = {{10, true, 10}, {0, true, 30}, {10, false, 30}};
  // The layer asks once per drawn feature, and so does the progress of
  // each recorded leaf; the scan's own questions are the same in every case.
  LONG fixed = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    Select(c.selected, c.only);
    tracker.calls = 0;
    EXPECT_TRUE(SUCCEEDED(SimpleSkyvane::ScanFeatures(display, layer)));
    EXPECT_EQ(H()->GetCookerContext()->featureCount, c.features);
    EXPECT_EQ(H()->GetCookerContext()->leafCount, c.features) << "one leaf per drawn feature";
    // The first case sets the constant share and the others must match it. With 10 features, 20
    // questions are taken off the total, with 30 features 60, and the remainder has to be equal.
    if (fixed < 0) fixed = tracker.calls - 2 * c.features;
    EXPECT_EQ(tracker.calls - 2 * c.features, fixed);
    ILayerSelection* selection = nullptr;
    layer->QueryInterface(__uuidof(ILayerSelection), reinterpret_cast<void**>(&selection));
    // Without this the ten ids of the first case would still be selected in the second, which
    // needs an empty selection.
    selection->Clear();
    selection->Release();
  }
}

// Stopping early must follow the same way out as a full scan: range, check time and flag are back,
// while the cancelled state itself stays visible on the handler.
TEST_F(ScanTest, ACancelledScanStillPutsTheProgressDisplayBack) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  tracker.stopAt = 2;  // the scan's own question goes on, the layer's first says stop
  SimpleSkyvane::ScanFeatures(display, layer);
  EXPECT_TRUE(H()->GetCancelHolder()->IsCancelled());
  EXPECT_EQ(progressor.maxRange, 9);
  EXPECT_EQ(tracker.checkTime, 7);
  EXPECT_EQ(display->featureScanFlag, 0);
}

TEST_F(ScanTest, ZFactorFollowsTheUnitRatios) {
  if (!HaveCoastlines()) GTEST_SKIP() << "no coastline data";
  struct Case {
    double d, a, c;
    LONG wkid;
    double factor;
  };
  // In geographic 4326 the factor equals d: 1.0 and 0.5. In projected 3857 the results equal d /
  // c: 0.5 / 4 = 0.125 and 1 / 4 = 0.25. The value of a is 2 in all four cases, so they do not
  // show its influence.
  const Case cases[] = {{1.0, 2.0, 4.0, 4326, 1.0}, {0.5, 2.0, 4.0, 4326, 0.5}, {0.5, 2.0, 4.0, 3857, 0.125},
                        {1.0, 2.0, 4.0, 3857, 0.25}};
  for (const Case& c : cases) {
    cooker::CookValues::ratioD = c.d;
    cooker::CookValues::zUnitRatioA = c.a;
    cooker::CookValues::linearUnitDivisorC = c.c;
    display->wkid = c.wkid;
    SimpleSkyvane::ScanFeatures(display, layer);
    EXPECT_DOUBLE_EQ(H()->GetZFactor(), c.factor);
    EXPECT_DOUBLE_EQ(H()->GetZOffset(), 0.0);
  }
}

// A newly created layer has no feature class. The scan reports E_FAIL and the scan flag is 0
// afterwards.
TEST_F(ScanTest, ALayerWithoutFeatureClassFails) {
  IFeatureLayer* empty = nullptr;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, __uuidof(IFeatureLayer), reinterpret_cast<void**>(&empty));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SimpleSkyvane::ScanFeatures(display, empty), E_FAIL);
  EXPECT_EQ(display->featureScanFlag, 0);
  empty->Release();
}

// A layer with a symbol renderer and a transparency percentage (slot 8).
struct TransparentLayer : ILayerSymbolRenderer {
  // A second interface of the same object. It forwards QueryInterface to its owner, so both faces
  // answer for the same set of interfaces.
  struct Transparency : IUnknown {
    TransparentLayer* owner = nullptr;
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return owner->QueryInterface(iid, ppv); }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The placeholders fix the position of get_Percent: IUnknown takes slots 0 to 2, these five
    // take 3 to 7, and the next virtual method is slot 8. Adding, removing or moving one would
    // send the caller to the wrong method.
    virtual HRESULT Slot3() { return E_NOTIMPL; }
    virtual HRESULT Slot4() { return E_NOTIMPL; }
    virtual HRESULT Slot5() { return E_NOTIMPL; }
    virtual HRESULT Slot6() { return E_NOTIMPL; }
    virtual HRESULT Slot7() { return E_NOTIMPL; }
    virtual HRESULT get_Percent(SHORT* percent) { return *percent = owner->percent, S_OK; }  // 8
  } transparency;
  SHORT percent = 40;
  // Borrowed: whoever sets it keeps the renderer alive. The getter adds a reference for its
  // caller, and null gives S_FALSE.
  IUnknown* renderer = nullptr;
  // The inner object points back at this one, so a copy of the layer would still answer through
  // the original.
  TransparentLayer() { transparency.owner = this; }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == __uuidof(ILayerSymbolRenderer)) *ppv = static_cast<ILayerSymbolRenderer*>(this);
    else if (iid == IID_LayerTransparency) *ppv = &transparency;
    return *ppv != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_SymbolRenderer(IUnknown** out) override {
    *out = renderer;
    if (renderer != nullptr) renderer->AddRef();
    return renderer != nullptr ? S_OK : S_FALSE;
  }
};

TEST_F(ScanTest, LayerTransparencyReachesOnlyOpaqueSymbolColours) {
  EXPECT_EQ(SimpleSkyvane::ApplyLayerTransparency(nullptr, nullptr), E_POINTER);
  TransparentLayer bare;
  EXPECT_EQ(SimpleSkyvane::ApplyLayerTransparency(nullptr, &bare), S_FALSE);  // no renderer
  EXPECT_EQ(SimpleSkyvane::ApplyLayerTransparency(nullptr, display->GetNonDelegatingUnknown()), S_FALSE);

  // With 40 percent transparency, 255 becomes 255 * 60 / 100 = 153. A colour that already has a
  // transparency of its own, here 100, stays as it is.
  for (const BYTE start : {BYTE(255), BYTE(100)}) {
    SCOPED_TRACE(int(start));
    ComPtr<IFillSymbol> fill(CLSID_SimpleFillSymbol);
    ComPtr<IColor> color(CLSID_RgbColor);
    ASSERT_TRUE(fill && color);
    color->put_Transparency(start);
    fill->put_Color(color.GetInterfacePtr());
    ComPtr<ISimpleRenderer> simple(CLSID_SimpleRenderer);
    ASSERT_TRUE(simple);
    simple->putref_Symbol(fill.GetInterfacePtr());
    TransparentLayer layer40;
    // The renderer is declared before the layer and so outlives it, which the borrowed pointer
    // relies on.
    layer40.renderer = simple.GetInterfacePtr();
    EXPECT_EQ(SimpleSkyvane::ApplyLayerTransparency(nullptr, &layer40), S_OK);
    ComPtr<IColor> after;
    fill->get_Color(&after);
    BYTE value = 0;
    after->get_Transparency(&value);
    EXPECT_EQ(value, start == 255 ? 153 : 100);
  }
}

}  // namespace
