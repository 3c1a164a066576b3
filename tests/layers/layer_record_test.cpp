// The layer record: defaults, the alpha of its data views, filling it from
// a host layer, and the order in which it destroys what it owns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "layers/LayerInfo.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/orbicon/Scene.h"

namespace {

using nimbrel::om::Ref;

// Sample data of separately installed packages; the tests that use it are skipped when it is
// absent. The two shapefiles lie in different folders on purpose, since the folder is what
// identifies a store.
const char* kCoastlines = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
const char* kCoastlinesFolder = "/usr/share/cartopy/data/shapefiles/gshhs/c";
const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
const char* kLakesFolder = "/usr/share/cartopy/data/shapefiles/gshhs/l";
const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// One log for all the logging objects below, in order of destruction. It outlives the tests, so
// SetUp clears it.
std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

// Engine objects that report their destruction (and what they saw then).
class LoggedView : public vozDataView {
 public:
  LoggedView(vozDataSet* set, vozGlobe* globe, std::string name) : vozDataView(set, globe), name_(std::move(name)) {}
  // The body runs before the base class destructor, so the view still knows its data set here. The
  // set must still be alive as well, which makes the logged type evidence of the order of
  // destruction.
  ~LoggedView() override {
    Events().push_back(name_ + (GetDataSet() ? " type " + std::to_string(GetDataSet()->GetDataType()) : " no set"));
  }

 private:
  std::string name_;
};
class LoggedSet : public vozDataSet {
 public:
  explicit LoggedSet(vozManager* m) : vozDataSet(m, u"") {}
  ~LoggedSet() override { Events().push_back("data set"); }
};
class LoggedSource : public vozDataSource {
 public:
  LoggedSource() : vozDataSource(false) {}
  // Records whether the deleting thread is the one the source belongs to, which is what decides
  // between direct deletion and the installed destroyer.
  ~LoggedSource() override {
    Events().push_back(std::this_thread::get_id() == GetThreadId() ? "source on its thread" : "source elsewhere");
  }
};
struct LoggedDrawable : LayerDrawable {
  ~LoggedDrawable() override { Events().push_back("drawable"); }
};

class LayerRecord : public ::testing::Test {
 protected:
  // The destroyer is a static setting of LayerInfo, so it is cleared both before and after each
  // test; otherwise one test's callback would receive the sources of another.
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    Events().clear();
    LayerInfo::SetForeignSourceDestroyer(nullptr);
  }
  void TearDown() override { LayerInfo::SetForeignSourceDestroyer(nullptr); }
  // Gives an empty Ref when the file is missing or does not open; callers test for that and skip.
  static Ref<ILayer> Open(const char* path) {
    Ref<ILayer> layer;
    if (std::filesystem::exists(path)) nimbrel::om::OpenLayerFromFile(path, layer.put());
    return layer;
  }
  // The globe is built with the manager's address. Keep this order: members are destroyed in
  // reverse, so the globe goes first.
  vozManager manager;
  vozGlobe globe{&manager};
};

// The defaults that zeroed memory would not give are the ones to watch when adding fields:
// typeCode -1, 17 selection buckets, zScale 1.0, and 1 for reserved3, reserved4 and visible.
TEST_F(LayerRecord, StartsWithEveryDefault) {
  LayerInfo record;
  EXPECT_EQ(record.layer, nullptr);
  EXPECT_EQ(record.typeCode, -1);
  EXPECT_EQ(record.dataSet, nullptr);
  EXPECT_TRUE(record.databaseName.IsEmpty());
  EXPECT_EQ(record.viewIndex, 0);
  EXPECT_EQ(record.dataSource, nullptr);
  EXPECT_EQ(record.dataViews.GetCount(), 0);
  EXPECT_EQ(record.drawCache.GetCount(), 0);
  EXPECT_EQ(record.textures.GetCount(), 0);
  EXPECT_EQ(record.looseList.GetCount(), 0);
  EXPECT_EQ(record.selection.GetBucketCount(), 17u);
  EXPECT_EQ(record.selection.GetCount(), 0u);
  EXPECT_EQ(record.renderingFlags, 0);
  EXPECT_EQ(record.selectionRecord, nullptr);
  EXPECT_EQ(record.ownerRecord, nullptr);
  EXPECT_EQ(record.selectionFlag, 0);
  EXPECT_DOUBLE_EQ(record.zScale, 1.0);
  EXPECT_DOUBLE_EQ(record.zOffset, 0.0);
  EXPECT_EQ(record.reserved2, 0);
  EXPECT_EQ(record.reserved3, 1);
  EXPECT_EQ(record.reserved4, 1);
  EXPECT_EQ(record.perTileVisibility, 0);
  EXPECT_EQ(record.isGroupRecord, 0);
  EXPECT_EQ(record.parent, nullptr);
  EXPECT_EQ(record.refreshesParent, 0);
  EXPECT_EQ(record.combinesMembers, 0);
  EXPECT_EQ(record.visible, 1);
}

TEST_F(LayerRecord, ConstructorReportsAnExhaustedHeap) {
  // The failure falls inside the constructor, after two arrays have their blocks, and must come
  // out as bad_alloc. The counter is global, so it is set back to 0 for the tests that follow.
  velmar::BaseArrayAllocationFailuresForTests = 3;  // the third array's block
  EXPECT_THROW({ LayerInfo record; }, std::bad_alloc);
  velmar::BaseArrayAllocationFailuresForTests = 0;
}

// The alpha is (100 - transparency) * 255 / 100 with the fraction dropped. For 50 that is 12750 /
// 100 = 127, for 33 it is 17085 / 100 = 170, and for 99 it is 255 / 100 = 2; rounding would give
// 128, 171 and 3.
TEST(DataViewEntryAlpha, IsIntegerScaledOpacity) {
  const struct {
    int16_t transparency;
    int alpha;
  } cases[] = {{0, 255}, {100, 0}, {50, 127}, {33, 170}, {1, 252}, {99, 2}};
  for (const auto& c : cases) {
    // The view pointer may be null here because the alpha depends on the transparency alone.
    DataViewEntry entry{nullptr, 0, c.transparency};
    EXPECT_EQ(entry.Alpha(), c.alpha) << c.transparency;
    EXPECT_EQ(DataViewEntry::AlphaFor(c.transparency), c.alpha);
  }
}

// One record goes through all the steps, each starting from the name the last one left. The result
// tells whether a stored name was replaced by a different one, so the first fill answers false
// although it stores a name; the layer pointer is updated either way.
TEST_F(LayerRecord, FillFromFeatureLayerReadsTheStoreFolder) {
  Ref<ILayer> coast = Open(kCoastlines);
  Ref<ILayer> coastAgain = Open(kCoastlines);
  Ref<ILayer> lakes = Open(kLakes);
  if (!coast || !coastAgain || !lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
  LayerInfo record;
  EXPECT_FALSE(record.FillFromLayer(coast.get()));  // empty before: stored, no change reported
  EXPECT_EQ(record.databaseName, String(kCoastlinesFolder));
  EXPECT_EQ(record.layer, static_cast<IUnknown*>(coast.get()));
  // Another layer object over the same folder: same store, no change.
  EXPECT_FALSE(record.FillFromLayer(coastAgain.get()));
  EXPECT_EQ(record.layer, static_cast<IUnknown*>(coastAgain.get()));
  // A stored name that differs only in case is the same store.
  record.databaseName = String(kCoastlinesFolder).ToUpper();
  EXPECT_FALSE(record.FillFromLayer(coast.get()));
  // Another folder is a change.
  EXPECT_TRUE(record.FillFromLayer(lakes.get()));
  EXPECT_EQ(record.databaseName, String(kLakesFolder));
}

// Two interface pointers of one object differ in address, so comparing them directly would look
// like a new layer. The record must recognise the object and keep the pointer it already has.
TEST_F(LayerRecord, SameLayerThroughAnotherInterfaceKeepsThePointer) {
  Ref<ILayer> coast = Open(kCoastlines);
  if (!coast) GTEST_SKIP() << "python-cartopy-data is not installed";
  LayerInfo record;
  record.FillFromLayer(coast.get());
  Ref<ILayerExtensions> other = coast.As<ILayerExtensions>();
  ASSERT_TRUE(other);
  ASSERT_NE(static_cast<void*>(other.get()), static_cast<void*>(coast.get()));
  // The pair leaves the count as it was, and Release returns it. It is read after the record and
  // "other" hold their references, so the second fill must neither add nor lose one.
  coast->AddRef();
  const ULONG before = coast->Release();
  record.FillFromLayer(other.get());
  EXPECT_EQ(record.layer, static_cast<IUnknown*>(coast.get()));
  coast->AddRef();
  EXPECT_EQ(coast->Release(), before);
}

// A layer without a store is still taken over, but it neither clears databaseName nor reports a
// change. Here "kept" survives while the pointer moves to the raster layer.
TEST_F(LayerRecord, RasterLayerHasNoStoreAndKeepsTheName) {
  Ref<ILayer> earth = Open(kEarth);
  if (!earth) GTEST_SKIP() << "xplanet-images is not installed";
  LayerInfo record;
  record.databaseName = String(u"kept");
  EXPECT_FALSE(record.FillFromLayer(earth.get()));
  EXPECT_EQ(record.databaseName, String(u"kept"));
  EXPECT_EQ(record.layer, static_cast<IUnknown*>(earth.get()));
  EXPECT_FALSE(record.FillFromLayer(nullptr));  // a null layer releases the old one
  EXPECT_EQ(record.layer, nullptr);
}

// The log fixes the whole order: views, drawables, data set, source. The first view sees the set's
// initial type 0, and the set is switched to type 6 before the second view is deleted, so both
// need the set alive.
TEST_F(LayerRecord, DestroysViewsBeforeTheirSetAndTheCompanionUnderItsType) {
  {
    auto* record = new LayerInfo();
    record->dataSet = new LoggedSet(&manager);
    record->dataViews.Add(new DataViewEntry{new LoggedView(record->dataSet, &globe, "first view"), 0, 0});
    record->dataViews.Add(new DataViewEntry{new LoggedView(record->dataSet, &globe, "companion"), 0, 0});
    record->drawCache.Add(new LayerDrawCacheEntry{new LoggedDrawable(), 0, false});
    record->dataSource = new LoggedSource();
    delete record;
  }
  const std::vector<std::string> expected = {"first view type 0", "companion type 6", "drawable", "data set",
                                             "source on its thread"};
  EXPECT_EQ(Events(), expected);
  // The globe must not be left with pointers to the deleted views.
  EXPECT_TRUE(globe.GetDataViews().empty());
}

// Here the record has no data set of its own, so it must not switch any type: both views see 3,
// and the set still has 3 afterwards. The set is a local and outlives the record.
TEST_F(LayerRecord, WithoutDataSetViewsGoDirectly) {
  vozDataSet set(&manager, u"");
  set.SetDataType(3);
  auto* record = new LayerInfo();
  record->dataViews.Add(new DataViewEntry{new LoggedView(&set, &globe, "a"), 0, 0});
  record->dataViews.Add(new DataViewEntry{new LoggedView(&set, &globe, "b"), 0, 0});
  delete record;
  const std::vector<std::string> expected = {"a type 3", "b type 3"};
  EXPECT_EQ(Events(), expected);
  EXPECT_EQ(set.GetDataType(), 3);
}

TEST_F(LayerRecord, SourceOfAnotherThreadGoesToTheInstalledDestroyer) {
  // Static, so that the destroyer can use it without a capture. It also outlives a run of the
  // test, hence the clear.
  static std::vector<vozDataSource*> handed;
  handed.clear();
  LayerInfo::SetForeignSourceDestroyer([](vozDataSource* source) {
    // The destroyer takes over ownership and has to delete the source. The stored pointer is
    // afterwards only compared, not followed.
    handed.push_back(source);
    delete source;
  });
  vozDataSource* source = nullptr;
  // The join makes sure the source exists before it is used. Its thread has ended by then, but the
  // calling thread is still running, so the two ids cannot be equal.
  std::thread([&] { source = new LoggedSource(); }).join();
  auto* record = new LayerInfo();
  record->dataSource = source;
  delete record;
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], source);
  // A source of the calling thread never goes there.
  record = new LayerInfo();
  record->dataSource = new LoggedSource();
  delete record;
  EXPECT_EQ(handed.size(), 1u);
}

}  // namespace
