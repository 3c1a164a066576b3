// Globe views and the data views of layer records: making and reusing
// views, the companion view of OpenGL-drawn images, detaching, the data
// flags, the look-up in layer collections and the level range.
#include <atomic>
#include <thread>

#include "DisplayTestSupport.h"
#include "ViewsTestSupport.h"
#include "display/GLThread.h"
#include "platform/orbicon/DataSource.h"
#include "platform/windows/Threads.h"

namespace {

using namespace views_test;

TEST_F(ViewsFixture, AddViewReusesAnEmptySlotWithTheOtherViewsTerrainScale) {
  Attach(32, 24);
  ASSERT_EQ(sky->viewRecords.GetCount(), 1);
  // Set while view 0 is the sole view, so the scale found later in slot 2 can only have been taken
  // over from another view.
  static_cast<ISkyvaneRendering3*>(sky)->put_TerrainScaleEx(2.5);
  EXPECT_EQ(sky->AddView(), 1);
  EXPECT_EQ(sky->AddView(), 2);
  DeleteViewRecord(sky->viewRecords[2]);
  // The slot has to be nulled after the delete, since null is what marks it as free. The array
  // keeps its length of 3, so the next call answers 2; with a dangling pointer left there it would
  // answer 3.
  sky->viewRecords[2] = nullptr;
  EXPECT_EQ(sky->AddView(), 2);
  EXPECT_FLOAT_EQ(sky->viewRecords[2]->view->GetTerrainScale(), 2.5f);
  EXPECT_TRUE(sky->viewRecords[2]->globe->GetEnable());
  EXPECT_EQ(sky->AddView(), 3);  // no empty slot: appended
}

TEST_F(ViewsFixture, OpenGLDrawnImageSetGetsACompanionView) {
  Attach(32, 24);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  AddProperties(layer.get(), {.type = 0, .priority = 7});
  // Without this the layer permits no data view and CreateDataView returns null, as the next test
  // shows.
  layer->put_Cached(VARIANT_TRUE);
  vozDataSet set(sky->engineManager, u"");
  set.SetIsOpenGL(true);
  vozDataView* companion = nullptr;
  vozDataView* first = sky->CreateDataView(layer.get(), &set, 0, &companion);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ(first->GetKind(), 0);
  EXPECT_EQ(companion->GetKind(), 6);
  // The companion has kind 6, yet the set they share keeps type 0; making the second view must not
  // change it.
  EXPECT_EQ(set.GetDataType(), 0);
  EXPECT_EQ(first->GetTextureDrawingPriority(), 7);
  EXPECT_TRUE(sky->viewRecords[0]->view->GetDataFlag(0));
  EXPECT_TRUE(sky->viewRecords[0]->view->GetDataFlag(6));
  // No record took these views over, so the test owns them. They go while the set they were made
  // from, a local, still exists.
  delete companion;
  delete first;
}

TEST_F(ViewsFixture, DataViewNeedsTheLayersConsentAndAValidView) {
  Attach(32, 24);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);  // no globe properties: fully cached, no priority
  vozDataSet set(sky->engineManager, u"");
  vozDataView* companion = nullptr;
  EXPECT_EQ(sky->CreateDataView(layer.get(), &set, 0, &companion), nullptr);  // no data view allowed yet
  // The one difference between the refused call above and the accepted one below, which pins the
  // refusal on the layer's consent.
  layer->put_Cached(VARIANT_TRUE);
  vozDataView* view = sky->CreateDataView(layer.get(), &set, 0, &companion);
  ASSERT_NE(view, nullptr);
  // This set was not marked as drawn by OpenGL, so there is no second view and the out pointer
  // stays null.
  EXPECT_EQ(companion, nullptr);
  EXPECT_TRUE(set.GetFullyCached());
  EXPECT_EQ(view->GetTextureDrawingPriority(), 0);
  delete view;
  // Attaching made just view 0, so index 5 is out of range. The answer is null, as it is for a
  // missing data set.
  EXPECT_EQ(sky->CreateDataView(layer.get(), &set, 5, &companion), nullptr);
  EXPECT_EQ(sky->CreateDataView(layer.get(), nullptr, 0, &companion), nullptr);
}

TEST_F(ViewsFixture, RemovingTheLastLayerOfAnotherViewDeletesTheView) {
  Attach(32, 24);
  Ref<ILayer> a = NewLayer(CLSID_RasterLayer);
  Ref<ILayer> b = NewLayer(CLSID_RasterLayer);
  const int view = sky->AddView();
  LayerInfo* first = AddRecord(a.get(), 0, view);
  LayerInfo* second = AddRecord(b.get(), 0, view);
  ASSERT_EQ(sky->viewRecords[view]->layers->GetCount(), 2);
  sky->RemoveLayerFromViews(first);
  ASSERT_NE(sky->viewRecords[view], nullptr);
  EXPECT_EQ(sky->viewRecords[view]->layers->GetCount(), 1);
  // The data views go first: removing the last layer deletes the view, and they would otherwise be
  // left with a globe that no longer exists.
  sky->FreeDataViews(second);
  sky->RemoveLayerFromViews(second);
  EXPECT_EQ(sky->viewRecords[view], nullptr);
  // View 0 stays even when emptied.
  LayerInfo* main = AddRecord(a.get(), 0, 0);
  sky->RemoveLayerFromViews(main);
  EXPECT_NE(sky->viewRecords[0], nullptr);
  EXPECT_EQ(sky->viewRecords[0]->layers->GetCount(), 0);
}

TEST_F(ViewsFixture, DetachMovesARecordAndItsDataViewsToAnotherView) {
  Attach(32, 24);
  Ref<ILayer> layer = NewLayer(CLSID_FeatureLayer);
  LayerInfo* record = AddRecord(layer.get(), 3, 0);
  // Set on the record after its data view was made. Finding 0x24 on the data view after the move
  // shows that the flags are carried over from the record.
  record->renderingFlags = 0x24;
  const int view = sky->AddView();
  sky->DetachLayer(record, view, nullptr);
  EXPECT_EQ(record->viewIndex, view);
  // Still one entry: the data view is replaced or moved, not added beside the old one, and the
  // next checks place it on the new view's globe.
  ASSERT_EQ(record->dataViews.GetCount(), 1);
  ASSERT_NE(record->dataViews[0]->view, nullptr);
  EXPECT_EQ(record->dataViews[0]->view->GetGlobe(), sky->viewRecords[view]->globe);
  EXPECT_EQ(record->dataViews[0]->view->GetRenderingFlags(), 0x24);
  EXPECT_EQ(sky->viewRecords[0]->layers->GetCount(), 0);
}

TEST_F(ViewsFixture, DataFlagsFollowTheEnabledFirstViews) {
  Attach(32, 24);
  Ref<ILayer> image = NewLayer(CLSID_RasterLayer);
  Ref<ILayer> features = NewLayer(CLSID_FeatureLayer);
  Ref<ILayer> hidden = NewLayer(CLSID_FeatureLayer);
  AddRecord(image.get(), 0);
  AddRecord(features.get(), 3);
  LayerInfo* off = AddRecord(hidden.get(), 5);
  // The record stays in the view with its data view switched off, so type 5 must lose its flag
  // although a layer of that type is present.
  off->dataViews[0]->view->SetEnable(false);
  SkyvaneGlobeView* view = sky->viewRecords[0]->view;
  // All seven flags are raised first, so that the recomputation has something to clear.
  for (int type = 0; type <= 6; ++type) view->SetDataFlag(type, true);
  sky->ResetLayerDataFlags(0);
  // Types 0 and 3 have an enabled first data view, type 5 has a disabled one, and types 1, 2 and 4
  // have no layer.
  const bool expected[7] = {true, false, false, true, false, false, true};  // type 6 is not recomputed
  for (int type = 0; type <= 6; ++type) EXPECT_EQ(view->GetDataFlag(type), expected[type]) << type;
  sky->ResetLayerDataFlags(9);  // outside the views: ignored
}

TEST(LayerCollections, HiddenGroupOnThePathHidesTheLayer) {
  Ref<ILayer> outer = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> hiddenGroup = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> visibleGroup = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> target = NewLayer(CLSID_FeatureLayer);
  Ref<ILayer> other = NewLayer(CLSID_FeatureLayer);
  hiddenGroup->put_Visible(VARIANT_FALSE);
  QueryAs<IGroupLayerTag>(hiddenGroup.get())->Add(other.get());
  QueryAs<IGroupLayerTag>(visibleGroup.get())->Add(target.get());
  // The hidden group is added ahead of the visible one, so that a search in order passes it before
  // it reaches the target.
  QueryAs<IGroupLayerTag>(outer.get())->Add(hiddenGroup.get());
  QueryAs<IGroupLayerTag>(outer.get())->Add(visibleGroup.get());
  // No viewer is attached; the search needs the layer collections alone.
  Skyvane* sky = new Skyvane();
  VARIANT_BOOL visible = VARIANT_TRUE;
  // A hidden group before the path that does not hold the layer changes nothing.
  EXPECT_TRUE(sky->FindLayerInCollection(outer.get(), target.get(), &visible));
  EXPECT_NE(visible, 0);
  EXPECT_TRUE(sky->FindLayerInCollection(outer.get(), other.get(), &visible));
  EXPECT_EQ(visible, 0);
  // Raised again because the last search lowered it, and a search that finds nothing must leave
  // the caller's value alone.
  visible = VARIANT_TRUE;
  EXPECT_FALSE(sky->FindLayerInCollection(outer.get(), NewLayer(CLSID_RasterLayer).get(), &visible));
  EXPECT_NE(visible, 0);
  // Through another interface of the same layer.
  EXPECT_TRUE(sky->FindLayerInCollection(outer.get(), QueryAs<ILayerExtensions>(target.get()).get(), &visible));
  // Gives back the reference from creation through the object's own unknown.
  sky->GetNonDelegatingUnknown()->Release();
}

TEST(LevelRange, FollowsTheVisibilityDistances) {
  vozManager manager;
  // A level is 24 minus the whole halvings that bring the distance down to one. The far distance
  // gives the minimum, held at or below the cut level; the near one gives the maximum, held at or
  // above it. First row: 1000000 halves 19 times, 24 - 19 = 5; 1000 halves 9 times, 24 - 9 = 15. A
  // distance of 0 sets no limit, leaving 0 or 31.
  const struct {
    double farDistance, nearDistance;
    int dataType, cut;
    int16_t minimum, maximum;
  } cases[] = {
      {1000000, 1000, 0, 10, 5, 15},  // 19 and 9 halvings
      {0, 0, 0, 10, 0, 31},
      {3.0, 0, 1, 30, 23, 31},        // one halving
      {1000000, 1000, 3, 10, 5, 31},  // feature sets keep 31
      {100, 0, 0, 10, 10, 31},        // 24 - 6 = 18 is beyond the cut level
      {0, 1000000, 0, 10, 0, 10},     // 24 - 19 = 5 is below the cut level
      {1e300, 0, 0, 30, 0, 31},       // far beyond 2^24 halvings: level 0
  };
  for (const auto& c : cases) {
    // A new set for each row, so that no limits carry over from the row before.
    vozDataSet set(&manager, u"");
    set.SetDataType(c.dataType);
    set.SetCutLevel(c.cut);
    ComputeLevelRange(c.farDistance, c.nearDistance, &set);
    // No row expects -1, so a limit that was never written is noticed.
    int16_t minimum = -1, maximum = -1;
    set.GetLevelLimits(&minimum, &maximum);
    EXPECT_EQ(minimum, c.minimum) << c.farDistance << " " << c.nearDistance;
    EXPECT_EQ(maximum, c.maximum) << c.farDistance << " " << c.nearDistance;
  }
}

TEST(LayerRecords, AncestorsDecideVisibility) {
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  Ref<ILayer> member = NewLayer(CLSID_FeatureLayer);
  LayerInfo groupRecord, memberRecord;
  groupRecord.FillFromLayer(group.get());
  memberRecord.FillFromLayer(member.get());
  // Linked by hand; the check follows the parent pointer and needs neither a display nor a
  // collection.
  memberRecord.parent = &groupRecord;
  EXPECT_TRUE(Skyvane::AreAncestorsVisible(&memberRecord));
  group->put_Visible(VARIANT_FALSE);
  EXPECT_FALSE(Skyvane::AreAncestorsVisible(&memberRecord));
  // The group itself is hidden by now but has no parent: a record's own visibility does not count
  // here, just that of its ancestors.
  EXPECT_TRUE(Skyvane::AreAncestorsVisible(&groupRecord));
}

}  // namespace

namespace {

// Atomic because the destructor may write it on the GL thread while the test thread reads it.
std::atomic<DWORD> g_destroyedOnThread{0};
struct ThreadLoggedSource : vozDataSource {
  ThreadLoggedSource() : vozDataSource(false) {}
  ~ThreadLoggedSource() override { g_destroyedOnThread = GetCurrentThreadId(); }
};

TEST(LayerRecordSources, SourceOfAnotherThreadIsDestroyedOnTheGLThread) {
  display_test::ScratchRegistry registry;
  ASSERT_TRUE(StartGLThread(nullptr, nullptr));
  IUnknown* display = display_test::NewSkyvane();  // installs the hand-over to the GL thread
  vozDataSource* source = nullptr;
  // The join ends the creating thread before the record is deleted, so the source belongs to a
  // thread that is neither the caller nor the GL thread.
  std::thread([&] { source = new ThreadLoggedSource(); }).join();
  auto* record = new LayerInfo();
  record->dataSource = source;
  delete record;
  // Read straight after the delete, without waiting: the hand-over has to be finished by the time
  // the record's destructor returns.
  EXPECT_EQ(g_destroyedOnThread.load(), GetGLThreadState().threadId);
  // A source of the calling thread is destroyed right there.
  record = new LayerInfo();
  record->dataSource = new ThreadLoggedSource();
  delete record;
  EXPECT_EQ(g_destroyedOnThread.load(), GetCurrentThreadId());
  // The display is released while the GL thread still runs, and the thread is stopped last.
  display->Release();
  StopGLThread();
}

}  // namespace
