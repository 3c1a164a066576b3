// Adding and removing layers on a display whose engine runs: records, data
// sets and cache folders of real rasters, visibility around the add, the
// failures that leave the display and the layer as they were, groups taken
// apart into their members, height modes and views, the packed cache code;
// removal of members, selection records, caches and stacked surfaces.
#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "ViewsTestSupport.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "display/EngineCallbacks.h"
#include "display/GLThread.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/com/ErrorInfo.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Layer3DProperties.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/LayerTags.h"
#include "platform/objectmodel/Set.h"
#include "platform/windows/Utf.h"
#include "framework/SettingsKey.h"
#include "platform/objectmodel/LayerKinds.h"

namespace {

using namespace views_test;
namespace fs = std::filesystem;

// The image comes from an installed package, so tests that open it first check that it exists and
// skip themselves when it does not.
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// Gives each test its own temporary folder, with the display's cache below it, so that tiles and
// folders left by one test cannot satisfy the checks of another. The helpers here open real
// rasters, draw until the tiles are in, and count records.
struct AddLayerFixture : ViewsFixture {
  display_test::RegisteredOptionsClass optionsClass;  // the cache path comes from the options
  fs::path base;
  std::string savedCacheDir;
  void SetUp() override {
    // Kept so that TearDown can put it back. An unset variable and an empty one both leave
    // savedCacheDir empty, and both end as unset.
    if (const char* dir = std::getenv("NIMBREL_CACHE_DIR")) savedCacheDir = dir;
    // mkdtemp writes the generated name into its argument, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-add-layer-XXXXXX";
    base = mkdtemp(pattern);
    // Set before the base fixture's SetUp, so that whatever it builds already finds the temporary
    // cache folder and not the user's.
    setenv("NIMBREL_CACHE_DIR", (base / "cache").c_str(), 1);
    ViewsFixture::SetUp();
  }
  void TearDown() override {
    // The display goes first, while its cache folder and the variable still exist; only then are
    // the variable restored and the folder deleted.
    ViewsFixture::TearDown();
    if (savedCacheDir.empty()) unsetenv("NIMBREL_CACHE_DIR");
    else setenv("NIMBREL_CACHE_DIR", savedCacheDir.c_str(), 1);
    fs::remove_all(base);
  }
  ISkyvaneLayers2* L() { return static_cast<ISkyvaneLayers2*>(sky); }
  // The earth image with its world file, opened as a raster layer named name.
  Ref<ILayer> Earth(const char* name) {
    // The name matters beyond the file: the cache folder of the layer is called the same, so
    // "shown" is cached under GlobeCache/shown. Two layers of one test need different names to get
    // separate caches. A second call with the same name reuses the copied file.
    const fs::path jpg = base / (std::string(name) + ".jpg");
    if (!fs::exists(jpg)) {
      fs::copy_file(kEarth, jpg);
      // The world file gives the pixel size, two rotations and the centre of the upper left pixel.
      // 360 / 2048 is 0.17578125 degrees, and half a pixel in from -180 and 90 gives
      // -179.912109375 and 89.912109375, so a 2048 x 1024 image covers the whole world.
      std::ofstream(base / (std::string(name) + ".jgw"))
          << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    }
    Ref<ILayer> layer;
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a layer. After a failed open the caller gets whatever put() left in the Ref.
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(jpg.c_str(), layer.put()), S_OK);
    return layer;
  }
  // Redraws, letting the fetch threads work between frames, until a frame
  // is complete (or 180 seconds have passed: a budget, wide enough for the
  // ThreadSanitizer build, where a group's blended tiles take long).
  HRESULT DrawUntilTilesArrive() {
    // S_FALSE stands for a frame that still lacks tiles, so starting with it makes the loop draw
    // at least once. A failure code ends the loop at once and is returned; running out of time
    // returns S_FALSE, which the callers' comparison with S_OK reports.
    HRESULT hr = S_FALSE;
    const auto start = std::chrono::steady_clock::now();
    while (hr == S_FALSE && std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
      // OpenGL calls act on the context that is current in the calling thread, so it is made
      // current again before each frame.
      viewer->MakeContextCurrent();
      hr = S()->Redraw(camera);
      if (hr == S_FALSE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return hr;
  }
  int RecordCount() {
    int n = 0;
    // Removed records leave null slots behind, so the array's own count would also count the
    // holes. Comparing this number before and after a call shows how many records really came or
    // went.
    for (int i = 0; i < sky->layerRecords.GetCount(); ++i) n += sky->layerRecords[i] != nullptr;
    return n;
  }
};

// The transparency interface of a layer: slot 8 gets, slot 9 puts.
struct ITransparencyTest : IUnknown {
  // The position in the table is the contract here. IUnknown fills slots 0 to 2 and these five
  // placeholders 3 to 7, which puts the getter at 8 and the setter at 9; adding or removing one
  // would shift both.
  virtual HRESULT Unused3() { return E_NOTIMPL; }
  virtual HRESULT Unused4() { return E_NOTIMPL; }
  virtual HRESULT Unused5() { return E_NOTIMPL; }
  virtual HRESULT Unused6() { return E_NOTIMPL; }
  virtual HRESULT Unused7() { return E_NOTIMPL; }
  virtual HRESULT get_Transparency(SHORT* t) = 0;  // 8
  virtual HRESULT put_Transparency(SHORT t) = 0;   // 9
};

// A layer that logs the visibility it is given and may answer the video
// overlay and transparency interfaces; everything else goes to the layer it
// wraps.
class LoggingLayer final : public ILayer, public ILayerVideoOverlay, public ITransparencyTest {
 public:
  // The count starts at 1 and belongs to whoever made the object, which is why the tests hand it
  // to a Ref with false as the second argument. The wrapped layer gets a reference of its own,
  // returned in the destructor.
  explicit LoggingLayer(ILayer* inner, bool video, std::vector<IID> tags = {})
      : tags(std::move(tags)), inner_(inner), video_(video) {
    inner_->AddRef();
  }
  // The wrapper answers for itself first and passes the rest on. An interface obtained from the
  // inner layer counts its references there, and calls through it do not pass through this class,
  // so they leave no trace in the log.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The class inherits IUnknown three times. Going through ILayer for both ids gives the same
    // pointer for each IUnknown query, which COM needs to compare objects by identity.
    if (riid == IID_IUnknown || riid == ILayer::kIID) {
      *ppv = static_cast<ILayer*>(this);
    } else if (riid == ILayerVideoOverlay::kIID && video_) {
      *ppv = static_cast<ILayerVideoOverlay*>(this);
    } else if (riid == IID_LayerTransparency && transparency >= 0) {
      *ppv = static_cast<ITransparencyTest*>(this);
    } else if (std::find(tags.begin(), tags.end(), riid) != tags.end()) {
      *ppv = static_cast<ILayer*>(this);  // answered by presence
    } else {
      // Returns before the AddRef below: the inner layer has already counted the reference it gave
      // out, and counting it here as well would keep the wrapper alive for good.
      return inner_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied because refs_ is gone once the object has deleted itself. It is atomic,
    // so references may be taken and released from different threads.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT get_Name(BSTR* n) override { return inner_->get_Name(n); }
  HRESULT put_Name(BSTR n) override { return inner_->put_Name(n); }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return inner_->get_Valid(v); }
  HRESULT get_AreaOfInterest(IEnvelope** e) override { return inner_->get_AreaOfInterest(e); }
  HRESULT get_MinimumScale(double* s) override { return inner_->get_MinimumScale(s); }
  HRESULT put_MinimumScale(double s) override { return inner_->put_MinimumScale(s); }
  HRESULT get_MaximumScale(double* s) override { return inner_->get_MaximumScale(s); }
  HRESULT put_MaximumScale(double s) override { return inner_->put_MaximumScale(s); }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return inner_->get_Visible(v); }
  HRESULT put_Visible(VARIANT_BOOL v) override {
    // Logged before the call is passed on, so the log shows what was asked for even if the inner
    // layer refuses it.
    log.push_back(v != 0);
    return inner_->put_Visible(v);
  }
  HRESULT get_Cached(VARIANT_BOOL* c) override { return inner_->get_Cached(c); }
  HRESULT put_Cached(VARIANT_BOOL c) override { return inner_->put_Cached(c); }
  HRESULT putref_SpatialReference(ISpatialReference* sr) override { return inner_->putref_SpatialReference(sr); }
  HRESULT Draw(LONG phase, IUnknown* display, IUnknown* tracker) override {
    return inner_->Draw(phase, display, tracker);
  }
  HRESULT put_VideoState(const VARIANT*) override { return S_OK; }
  HRESULT get_VideoState(VARIANT*) override { return E_NOTIMPL; }
  // The comma operator does the assignment first and then yields S_OK as the return value; the
  // small setters and getters of the test classes below are written the same way.
  HRESULT get_Transparency(SHORT* t) override { return *t = transparency, S_OK; }
  HRESULT put_Transparency(SHORT t) override { return transparency = t, S_OK; }
  std::vector<bool> log;  // every visibility put, in order
  SHORT transparency = -1;  // -1: not answered
  std::vector<IID> tags;  // interfaces answered by presence

 private:
  // Private, so that the object cannot be put on the stack or deleted directly; Release is the way
  // it ends.
  ~LoggingLayer() { inner_->Release(); }
  ILayer* inner_;
  bool video_;
  std::atomic<ULONG> refs_{1};
};

bool IsVisible(ILayer* layer) {
  // Starts as 0, so a getter that writes nothing reads as hidden.
  VARIANT_BOOL v = 0;
  layer->get_Visible(&v);
  return v != 0;
}

// Runs the same add twice, for a visible and a hidden raster, and checks what each leaves behind:
// the record, its data set, the folder on disk, the view and the packed cache code in the layer's
// properties.
TEST_F(AddLayerFixture, ARasterGetsItsRecordDataSetCacheFolderAndAnEnabledView) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  const int before = RecordCount();
  for (bool visible : {true, false}) {
    Ref<ILayer> raster = Earth(visible ? "shown" : "hidden");
    // Set on the raster itself and before it is wrapped, so the log holds just the changes made by
    // AddLayer.
    raster->put_Visible(visible ? VARIANT_TRUE : VARIANT_FALSE);
    auto* logging = new LoggingLayer(raster.get(), false);
    Ref<ILayer> layer(logging, false);
    Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
    ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
    // A visible layer is hidden while it is added and shown again after;
    // a hidden one is never shown.
    if (visible) {
      // One entry for hiding and one for showing again is the least that can be there; further
      // entries between them are allowed.
      ASSERT_GE(logging->log.size(), 2u);
      EXPECT_FALSE(logging->log.front());
      EXPECT_TRUE(logging->log.back());
    } else {
      for (bool shown : logging->log) EXPECT_FALSE(shown);
    }
    LayerInfo* record = sky->FindLayerInfo(layer.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->typeCode, 0);
    ASSERT_NE(record->dataSet, nullptr);
    EXPECT_TRUE(fs::exists(base / "cache" / "GlobeCache" / (visible ? "shown" : "hidden") / "voz.xml"));
    EXPECT_EQ(IsVisible(layer.get()), visible) << "the layer keeps its own visibility";
    ASSERT_GE(record->dataViews.GetCount(), 1);
    vozDataView* view = record->dataViews[0]->view;
    ASSERT_NE(view, nullptr);
    // The view is enabled to match the layer, so a hidden layer still gets a view, but a disabled
    // one.
    EXPECT_EQ(view->GetEnable(), visible);
    EXPECT_EQ(view->GetAlpha(), 255);
    EXPECT_TRUE(record->dataSet->GetIsDraped());  // height mode 0
    // Bits 1-5 hold 31 less the data set's maximum level, bits 6-8 class 2.
    LONG code = 0;
    properties->get_DrawingPriority(&code);
    EXPECT_EQ((code >> 6) & 7, 2);
    const int level = record->dataSet->GetMaxLevel();
    // Just the levels 0 to 31 fit into the five bits. A maximum level of 10, for example, is
    // stored as 21, which stands in the code as 42 because the field begins at bit 1.
    if (level >= 0 && level <= 31) {
      EXPECT_EQ((code >> 1) & 31, 31 - level);
    } else {
      EXPECT_EQ((code >> 1) & 31, 0) << "an unknown level leaves the field as it was";
    }
  }
  EXPECT_EQ(RecordCount(), before + 2);
  EXPECT_TRUE(Visible()) << "the display is shown again";
  // The flag starts as 0, so the check catches a pause that the add left switched on, which would
  // keep tiles from arriving.
  VARIANT_BOOL paused = 0;
  S()->get_FetchPause(&paused);
  EXPECT_FALSE(paused);
}

// The result tells the reasons apart: S_FALSE for a layer that is deliberately left out, E_FAIL
// for one that cannot be shown, E_INVALIDARG for null. Whatever the reason, the number of records
// and the visibility of the display must be unchanged at the end.
TEST_F(AddLayerFixture, RefusedLayersLeaveTheDisplayAndTheLayerAsTheyWere) {
  Attach(32, 32);
  const int before = RecordCount();
  // Left out of the globe.
  Ref<ILayer> excluded = NewLayer(CLSID_RasterLayer);
  Ref<ILayerGlobeProperties> p1 = AddProperties(excluded.get(), {.type = 0});
  QueryAs<ILayerCacheSettings>(p1.get())->put_ExcludeFromGlobe(VARIANT_TRUE);
  EXPECT_EQ(L()->AddLayer(excluded.get()), S_FALSE);
  // Not displayable.
  Ref<ILayer> untyped = NewLayer(CLSID_RasterLayer);
  Ref<ILayerGlobeProperties> p2 = AddProperties(untyped.get(), {.type = -1});
  // Declared valid without data, so that the refusal comes from the type -1 and not from the check
  // of validity that the next layer fails.
  p2->put_ValidWithoutData(VARIANT_TRUE);
  untyped->put_Visible(VARIANT_TRUE);
  EXPECT_EQ(L()->AddLayer(untyped.get()), E_FAIL);
  // It was visible before the attempt and has to be visible after it, even though a visible layer
  // is hidden while it is being added.
  EXPECT_TRUE(IsVisible(untyped.get()));
  // Invalid and not confirmed, and without globe properties at all.
  Ref<ILayer> invalid = NewLayer(CLSID_RasterLayer);
  // The same properties as a layer that can be added, but without put_ValidWithoutData, so the
  // empty raster counts as invalid.
  AddProperties(invalid.get(), {.type = 0});
  EXPECT_EQ(L()->AddLayer(invalid.get()), E_FAIL);
  EXPECT_EQ(L()->AddLayer(NewLayer(CLSID_RasterLayer).get()), E_FAIL);
  EXPECT_EQ(L()->AddLayer(nullptr), E_INVALIDARG);
  EXPECT_EQ(RecordCount(), before);
  EXPECT_TRUE(Visible());
}

// An ordinary layer with an impossible cache folder is still added, only without a data set, as a
// later test shows. A layer that answers the video overlay interface fails instead, and the failed
// add has to undo its own steps.
TEST_F(AddLayerFixture, AVideoLayerWithoutItsDataSetFailsWithItsTextAndStaysVisible) {
  Attach(32, 32);
  Ref<ILayer> raster = NewLayer(CLSID_RasterLayer);
  auto* video = new LoggingLayer(raster.get(), true);
  Ref<ILayer> layer(video, false);
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  properties->put_ValidWithoutData(VARIANT_TRUE);
  // A cache folder that cannot be made: no data set comes back.
  std::ofstream(base / "file") << "x";
  // The path leads through a regular file, under which no folder can be created, whatever rights
  // the test runs with.
  BSTR folder = SysAllocString(nimbrel::win::Utf8ToUtf16((base / "file" / "video").string()).c_str());
  properties->put_CacheFolder(folder);
  SysFreeString(folder);
  layer->put_Visible(VARIANT_TRUE);
  EXPECT_EQ(L()->AddLayer(layer.get()), E_FAIL);
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the error object of this thread together with a reference, so the
  // object has to be released below.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_NE(info, nullptr);
  BSTR text = nullptr;
  info->GetDescription(&text);
  // A missing description is read as empty text, so the comparison fails cleanly where building a
  // string from null would crash.
  EXPECT_EQ(std::u16string(text ? text : u""), u"Uknown error occured creating RevAvuze layer.");
  SysFreeString(text);
  info->Release();
  EXPECT_TRUE(IsVisible(layer.get())) << "a failed add gives the layer its visibility back";
  EXPECT_EQ(sky->FindLayerInfo(layer.get()), nullptr);
  EXPECT_TRUE(Visible());
}

// The display takes a group apart: each raster gets a record of its own, and the group gets one
// that links to them. Both directions of the link are checked, child to parent and parent to
// child.
TEST_F(AddLayerFixture, AGroupOfThreeRastersGivesFourRecordsWithTheGroupMadeLast) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(32, 32);
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  AddProperties(group.get(), {.type = 0});
  std::vector<Ref<ILayer>> members;
  for (const char* name : {"one", "two", "three"}) {
    members.push_back(Earth(name));
    AddProperties(members.back().get(), {.type = 0});
    // The members go into the group before the group is added to the display, and the children of
    // its record are expected in this same order.
    QueryAs<IGroupLayerTag>(group.get())->Add(members.back().get());
  }
  const int before = RecordCount();
  ASSERT_EQ(L()->AddLayer(group.get()), S_OK);
  // Three members and the group itself.
  EXPECT_EQ(RecordCount(), before + 4);
  LayerInfo* record = sky->FindLayerInfo(group.get());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->isGroupRecord);
  ASSERT_EQ(record->children.GetCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(record->children[i], sky->FindLayerInfo(members[i].get()));
    EXPECT_EQ(record->children[i]->parent, record);
  }
  // The group's own record comes after its members'.
  int groupSlot = -1, lastMember = -1;
  for (int i = 0; i < sky->layerRecords.GetCount(); ++i) {
    if (sky->layerRecords[i] == record) groupSlot = i;
    for (int m = 0; m < 3; ++m)
      if (sky->layerRecords[i] == record->children[m]) lastMember = std::max(lastMember, i);
  }
  EXPECT_GT(groupSlot, lastMember);
  // Working state of the add, which must be back at rest: a parent left on the stack, a flag left
  // set or a record left pending would be met by the next layer added.
  EXPECT_TRUE(sky->parentStack.GetCount() == 0);
  EXPECT_FALSE(sky->addingGroupItself);
  EXPECT_EQ(sky->pendingRecord, nullptr);
}

// Mode 0 uses the globe's view with index 0, mode 1 gives each layer a view of its own, and mode 2
// shares the view of the layer named as the surface. The second half is about which slot a new
// record takes.
TEST_F(AddLayerFixture, HeightModesChooseTheirViewAndRecordsFillTheLastEmptySlot) {
  Attach(32, 32);
  // Makes a layer that needs no data, sets the height mode and, if given, the surface, and adds it
  // to the display. The height properties have to be complete before AddLayer, since that is when
  // the view is chosen.
  auto Floating = [&](LONG mode, IUnknown* surface) {
    Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
    Ref<ILayerGlobeProperties> p = AddProperties(layer.get(), {.type = 0});
    p->put_ValidWithoutData(VARIANT_TRUE);
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0, ILayerHeightProperties::kIID, heights.put_void());
    heights->put_HeightMode(mode);
    if (surface) heights->putref_SurfaceLayer(surface);
    p->putref_HeightProperties(heights.get());
    EXPECT_EQ(L()->AddLayer(layer.get()), S_OK);
    return layer;
  };
  // Taken before the adds: new views go at the end, so with n views the first floating layer gets
  // index n and the second n + 1.
  const int views = sky->viewRecords.GetCount();
  Ref<ILayer> first = Floating(1, nullptr);
  Ref<ILayer> second = Floating(1, nullptr);
  const int firstView = sky->FindLayerInfo(first.get())->viewIndex;
  const int secondView = sky->FindLayerInfo(second.get())->viewIndex;
  EXPECT_EQ(firstView, views);
  EXPECT_EQ(secondView, views + 1) << "each floating layer gets a new view";
  // On the surface of the layer drawn in the second floating view.
  Ref<ILayer> onSurface = Floating(2, second.get());
  EXPECT_EQ(sky->FindLayerInfo(onSurface.get())->viewIndex, secondView);
  // A removed record leaves its slot empty; the next record takes the last one.
  sky->layerRecords.Add(nullptr);
  const int count = sky->layerRecords.GetCount();
  Ref<ILayer> onGlobe = Floating(0, nullptr);
  EXPECT_EQ(sky->layerRecords.GetCount(), count);
  EXPECT_EQ(sky->layerRecords[count - 1], sky->FindLayerInfo(onGlobe.get()));
  EXPECT_EQ(sky->FindLayerInfo(onGlobe.get())->viewIndex, 0);
}

// Removing something that is not there is no failure, so the answer is S_FALSE; null is a wrong
// argument and answers E_INVALIDARG. Neither may leave the display hidden.
TEST_F(AddLayerFixture, RemovingALayerNeverAddedAnswersFalseAndLeavesTheDisplayShown) {
  Attach(32, 32);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  AddProperties(layer.get(), {.type = 0});
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_FALSE);
  EXPECT_EQ(L()->RemoveLayer(nullptr), E_INVALIDARG);
  EXPECT_TRUE(Visible());
}

// One call on the group is enough: the records of its members go with it, and the lookup by layer
// finds none of them afterwards.
TEST_F(AddLayerFixture, RemovingAGroupRemovesItsMembersAndThenItself) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(32, 32);
  const int before = RecordCount();
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  AddProperties(group.get(), {.type = 0});
  std::vector<Ref<ILayer>> members;
  for (const char* name : {"one", "two"}) {
    members.push_back(Earth(name));
    AddProperties(members.back().get(), {.type = 0});
    QueryAs<IGroupLayerTag>(group.get())->Add(members.back().get());
  }
  ASSERT_EQ(L()->AddLayer(group.get()), S_OK);
  ASSERT_EQ(RecordCount(), before + 3);
  EXPECT_EQ(L()->RemoveLayer(group.get()), S_OK);
  EXPECT_EQ(RecordCount(), before);
  for (const auto& m : members) EXPECT_EQ(sky->FindLayerInfo(m.get()), nullptr);
  EXPECT_TRUE(Visible());
  VARIANT_BOOL suspended = 0;
  // Fetching must not stay suspended after the removal, or layers still on the display would get
  // no more tiles.
  S()->get_FetchPauseState(&suspended);
  EXPECT_FALSE(suspended);
}

// Each layer asks for its cache to be deleted on removal, and the registry value decides whether
// that happens. Missing and 0 both let the files go, 1 keeps them. Reading a missing value also
// writes it back as 0.
TEST_F(AddLayerFixture, ATiledServiceCacheGoesUnlessCanRemoveLayerSaysKeep) {
  Attach(32, 32);
  const struct {
    int registry;  // -1: absent
    bool filesKept;
  } cases[] = {{-1, false}, {0, false}, {1, true}};
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    if (c.registry < 0) {
      // Deleted explicitly, because a value from an earlier run or an earlier case would otherwise
      // be read in place of a missing one.
      RegDeleteValueW(key, u"CanRemoveLayer");
    } else {
      velmar::WriteRegistryDword(key, u"CanRemoveLayer", DWORD(c.registry));
    }
    Ref<ILayer> raster = NewLayer(CLSID_RasterLayer);
    // The wrapper says yes to IID_TileServiceLayer merely by being found in its tag list, which is
    // enough to have the plain raster treated as a tiled service.
    Ref<ILayer> layer(new LoggingLayer(raster.get(), false, {IID_TileServiceLayer}), false);
    Ref<ILayerGlobeProperties> p = AddProperties(layer.get(), {.type = 0});
    p->put_ValidWithoutData(VARIANT_TRUE);
    ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
    // The three cases -1, 0 and 1 get the folders service0, service1 and service2, so files kept
    // or deleted by one case do not affect the next.
    const fs::path folder = base / "cache" / "GlobeCache" / ("service" + std::to_string(c.registry + 1));
    fs::create_directories(folder / "Selection");
    std::ofstream(folder / "CacheControl.dat") << "Removal mode: 0\n";
    std::ofstream(folder / "tile") << "tile";
    std::ofstream(folder / "Selection" / "picked") << "picked";
    BSTR text = SysAllocString(nimbrel::win::Utf8ToUtf16(folder.string()).c_str());
    p->put_CacheFolder(text);
    SysFreeString(text);
    // Switched on in all three cases, so that the registry value alone accounts for the different
    // outcomes.
    QueryAs<ILayerCacheLifetime>(p.get())->put_DeleteOnRemove(VARIANT_TRUE);
    // A selection record of the layer.
    LayerInfo* owner = sky->FindLayerInfo(layer.get());
    // Built by hand in place of a real selection: it points to its owner, the owner points back,
    // and it has a slot in the array like the records made by the display.
    auto* selection = new LayerInfo();
    selection->ownerRecord = owner;
    owner->selectionRecord = selection;
    sky->layerRecords.Add(selection);
    // Counted after the selection record went in, so removing the layer has to lower the number by
    // two.
    const int before = RecordCount();
    EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
    EXPECT_EQ(RecordCount(), before - 2) << "the layer and its selection record go";
    EXPECT_EQ(fs::exists(folder / "tile"), c.filesKept) << c.registry;
    EXPECT_EQ(fs::exists(folder / "Selection" / "picked"), c.filesKept) << c.registry;
    // Starts with a value that none of the cases expects, so a read that writes nothing cannot
    // pass for a correct one.
    DWORD written = 7;
    EXPECT_TRUE(velmar::ReadRegistryDword(key, u"CanRemoveLayer", &written));
    // The maximum turns the -1 of the absent case into 0; 0 and 1 are expected back unchanged.
    EXPECT_EQ(written, DWORD(std::max(c.registry, 0))) << "a missing value is written back as 0";
    RegCloseKey(key);
  }
}

// Two surfaces rest on the same base. When it is removed, the first one has nothing below it any
// more and the second rests on the first, so the stack stays connected and in order.
TEST_F(AddLayerFixture, SurfacesStackedOnARemovedBaseRestOnTheFirstOfThem) {
  Attach(32, 32);
  // Data type 1 with height mode 3 is what makes the layer an elevation surface. The properties
  // are returned with the layer because the test links the surfaces through them.
  auto Surface = [&]() {
    Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
    Ref<ILayerGlobeProperties> p = AddProperties(layer.get(), {.type = 1});
    p->put_ValidWithoutData(VARIANT_TRUE);
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0, ILayerHeightProperties::kIID, heights.put_void());
    heights->put_HeightMode(3);
    p->putref_HeightProperties(heights.get());
    EXPECT_EQ(L()->AddLayer(layer.get()), S_OK);
    return std::make_pair(layer, p);
  };
  // This local name hides the fixture's base folder for the rest of the test.
  auto [base, baseProperties] = Surface();
  auto [first, firstProperties] = Surface();
  auto [second, secondProperties] = Surface();
  firstProperties->putref_BaseSurface(base.get());
  secondProperties->putref_BaseSurface(base.get());
  // The display's elevation surfaces, in record order.
  Ref<IUnknown> set;
  // The set is read before the removal, while all three surfaces are still on the display.
  ASSERT_EQ(L()->GetSurfaceLayers(set.put()), S_OK);
  LONG count = 0;
  QueryAs<IArray>(set.get())->get_Count(&count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(L()->GetSurfaceLayers(nullptr), E_POINTER);
  ASSERT_EQ(L()->RemoveLayer(base.get()), S_OK);
  Ref<IUnknown> firstBase, secondBase;
  firstProperties->get_BaseSurface(firstBase.put());
  secondProperties->get_BaseSurface(secondBase.put());
  EXPECT_EQ(firstBase.get(), nullptr);
  // Two interface pointers to the same object may differ; only their IUnknown pointers are bound
  // to be equal, so both sides are queried for it before they are compared.
  EXPECT_EQ(QueryAs<IUnknown>(secondBase.get()).get(), QueryAs<IUnknown>(first.get()).get());
}

// Counts the caching events; a tracker that lets the work go on for a
// number of calls (-1: always).
struct CachingEvents : EventSink {
  int started = 0, finished = 0;
  HRESULT OnLayerCachingStarted(BSTR) override { return ++started, S_OK; }
  HRESULT OnLayerCachingFinished() override { return ++finished, S_OK; }
};
// Lives on the test's stack. Its AddRef and Release return constants and free nothing, so the test
// has to take it off the display before it leaves scope.
struct CountingTracker : ICancelTracker {
  int allowed = -1, calls = 0;
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != ICancelTracker::kIID) return E_NOINTERFACE;
    *ppv = static_cast<ICancelTracker*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT putref_Progressor(IUnknown*) override { return S_OK; }
  HRESULT get_Progressor(IUnknown** p) override { return *p = nullptr, S_FALSE; }
  // With allowed at 4 the calls 1 to 4 get VARIANT_TRUE and the fifth gets VARIANT_FALSE. The
  // counter also runs while allowed is -1, which a later limit has to take into account.
  HRESULT Continue(VARIANT_BOOL* goOn) override {
    ++calls;
    *goOn = (allowed < 0 || calls <= allowed) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_ShowDialog(VARIANT_BOOL) override { return S_OK; }
  HRESULT Cancel() override { return S_OK; }
};

// Counts the files in the folder and below it whose names start with C, leaving out
// CacheControl.dat, which starts the same way but is no tile.
size_t TileFileCount(const fs::path& folder) {
  size_t n = 0;
  // A folder that was not made yet counts as empty; the iterator below would throw on a missing
  // path.
  if (!fs::exists(folder)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    n += e.is_regular_file() && e.path().filename().string().rfind("C", 0) == 0 && e.path().filename() != "CacheControl.dat";
  return n;
}

// Follows one layer from an unknown depth to a filled cache, then cancels the same work on a
// second layer. The number from CountLayerTiles is the measure for both: the first run must write
// exactly that many files, the second fewer.
TEST_F(AddLayerFixture, CachingByLevelWritesTheCountedTilesAndStopsWhenCancelled) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(32, 32);
  CachingEvents events;
  IConnectionPoint* point = nullptr;
  // The connection point comes with a reference, which is released at the end of the test once the
  // sink has been taken off.
  ASSERT_EQ(static_cast<IConnectionPointContainer*>(sky)->FindConnectionPoint(IID_ISkyvaneEvents, &point), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&events, &cookie), S_OK);
  CountingTracker tracker;
  // Installed as the display's overlay object, the tracker is asked during the caching whether to
  // go on; at first it agrees each time.
  sky->putref_OverlayObject(&tracker);

  Ref<ILayer> layer = Earth("levels");
  AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  LONG top = -1;
  // The raster's depth is not known until it is drawn or set.
  EXPECT_EQ(L()->GetLayerCacheLevels(layer.get(), &top), S_FALSE);
  EXPECT_EQ(top, -1);
  // Without a known depth there is no top level to cache up to, so the request is refused even
  // though 0 to 3 is a sensible range.
  EXPECT_EQ(L()->CacheLayerLevels(layer.get(), 0, 3), E_INVALIDARG);
  ASSERT_EQ(record->dataSet->GetTileSize(), 512);
  // With tiles of 512 pixels, nine of the engine's levels lie within a single tile, since 2 to the
  // power 9 is 512. Engine level 11 therefore gives the top cache level 11 - 9 = 2.
  record->dataSet->SetMaxLevel(11);
  ASSERT_EQ(L()->GetLayerCacheLevels(layer.get(), &top), S_OK);
  EXPECT_EQ(top, 2);

  double all = 0, fromNegative = 0;
  ASSERT_EQ(L()->CountLayerTiles(layer.get(), 0, top, &all), S_OK);
  // Counting takes a negative first level as 0, while caching, a few lines below, refuses it.
  ASSERT_EQ(L()->CountLayerTiles(layer.get(), -5, top, &fromNegative), S_OK);
  EXPECT_EQ(all, fromNegative) << "a negative first level counts from 0";
  EXPECT_GT(all, 0.0);
  EXPECT_EQ(L()->CacheLayerLevels(layer.get(), -1, top), E_INVALIDARG);

  const fs::path folder = base / "cache" / "GlobeCache" / "levels";
  // Taken after the add, so that tiles already in the folder are not credited to the caching.
  const size_t before = TileFileCount(folder);
  // Asks for levels up to 7 although 2 is the highest. The request is cut down to the top level,
  // so the file count must match the number computed for 0 to 2.
  ASSERT_EQ(L()->CacheLayerLevels(layer.get(), 0, top + 5), S_OK);  // the top level at most
  EXPECT_EQ(double(TileFileCount(folder) - before), all);
  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(events.finished, 1);
  LONG cachedFrom = -1, cachedTo = -1;
  Ref<ILayerGlobeProperties> held(sky->LayerGlobeProperties(layer.get()), false);
  QueryAs<ILayerCacheSettings>(held.get())->get_CachedLevels(&cachedFrom, &cachedTo);
  EXPECT_EQ(cachedTo, top);

  // Cancelled after a few tiles: still S_OK and the finished event; fewer files.
  Ref<ILayer> second = Earth("cancelled");
  AddProperties(second.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(second.get()), S_OK);
  sky->FindLayerInfo(second.get())->dataSet->SetMaxLevel(11);
  const fs::path cancelled = base / "cache" / "GlobeCache" / "cancelled";
  const size_t start = TileFileCount(cancelled);
  // The first run has already moved the counter, so the limit is set relative to it: the tracker
  // agrees four more times and then says stop.
  tracker.allowed = tracker.calls + 4;
  EXPECT_EQ(L()->CacheLayerLevels(second.get(), 0, top), S_OK);
  // The comparison with the first layer's total holds because both layers come from the same image
  // with the same maximum level.
  EXPECT_LT(double(TileFileCount(cancelled) - start), all);
  EXPECT_EQ(events.finished, 2);

  // Records without a data set, and null arguments.
  EXPECT_EQ(L()->GetLayerCacheLevels(NewLayer(CLSID_RasterLayer).get(), &top), S_FALSE);
  // An S_FALSE answer also overwrites the output with -1, so the 2 from the earlier call must not
  // remain.
  EXPECT_EQ(top, -1);
  EXPECT_EQ(L()->GetLayerCacheLevels(layer.get(), nullptr), E_POINTER);
  EXPECT_EQ(L()->CountLayerTiles(layer.get(), 0, 1, nullptr), E_POINTER);
  VARIANT_BOOL enabled = 0;
  EXPECT_EQ(L()->get_CachingEnabled(&enabled), S_OK);
  EXPECT_TRUE(enabled);
  // The sink and the tracker are locals of this test, while the display lives on until TearDown.
  // Both have to be disconnected here, or the display would keep pointers to dead objects.
  point->Unadvise(cookie);
  point->Release();
  sky->putref_OverlayObject(nullptr);
}

// A refresh exchanges the data set and the view but keeps the record itself, so other records that
// refer to it and its place in the array stay valid. Whether the tiles on disk survive depends on
// the layer's DeleteOnRefresh setting.
TEST_F(AddLayerFixture, RefreshReplacesTheDataSetInPlaceAndDeletesTilesWhenAsked) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  Place(22, 20, 3000);
  Ref<ILayer> layer = Earth("refreshed");
  layer->put_Visible(VARIANT_TRUE);
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  // Drawing is what fills the cache folder here; without a complete frame there would be no tiles
  // whose fate could be checked.
  ASSERT_EQ(DrawUntilTilesArrive(), S_OK);
  const fs::path folder = base / "cache" / "GlobeCache" / "refreshed";
  ASSERT_GT(TileFileCount(folder), 0u);
  // The slot is remembered to show later that the record was neither moved nor put at the end.
  int slot = -1;
  for (int i = 0; i < sky->layerRecords.GetCount(); ++i)
    if (sky->layerRecords[i] == sky->FindLayerInfo(layer.get())) slot = i;
  LayerInfo* record = sky->FindLayerInfo(layer.get());

  // Refused while an editing session runs.
  static_cast<ISkyvanePriv*>(sky)->put_WithinEditingSession(VARIANT_TRUE);
  // The refusal has a code of its own, different from the one for a null layer, and the session
  // flag is cleared again before the real refreshes.
  EXPECT_EQ(L()->RefreshLayer(layer.get()), E_ACCESSDENIED);
  static_cast<ISkyvanePriv*>(sky)->put_WithinEditingSession(VARIANT_FALSE);
  EXPECT_EQ(L()->RefreshLayer(nullptr), E_INVALIDARG);

  // Tiles kept by a plain refresh, deleted when the layer asks for it.
  std::ofstream(folder / "CacheControl.dat") << "Removal mode: 0\n";
  EXPECT_EQ(L()->RefreshLayer(layer.get()), S_OK);
  EXPECT_GT(TileFileCount(folder), 0u);
  QueryAs<ILayerCacheLifetime>(properties.get())->put_DeleteOnRefresh(VARIANT_TRUE);
  EXPECT_EQ(L()->RefreshLayer(layer.get()), S_OK);
  // Checked before the next frame is drawn, since drawing writes tiles into the folder again.
  EXPECT_EQ(TileFileCount(folder), 0u);
  // The record keeps its place and shows through a new enabled view.
  ASSERT_EQ(sky->FindLayerInfo(layer.get()), record);
  EXPECT_EQ(sky->layerRecords[slot], record);
  ASSERT_NE(record->dataSet, nullptr);
  ASSERT_GE(record->dataViews.GetCount(), 1);
  ASSERT_NE(record->dataViews[0]->view, nullptr);
  EXPECT_TRUE(record->dataViews[0]->view->GetEnable());
  EXPECT_TRUE(Visible());
  // Drawn again from fresh tiles.
  EXPECT_EQ(DrawUntilTilesArrive(), S_OK);
  EXPECT_GT(TileFileCount(folder), 0u);
  // The layer's tile source holds the display: the layer leaves first.
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
}

// The base-two logarithm of the tile size is taken off the engine's maximum level: 10 - 8 = 2 and
// 12 - 8 = 4 for tiles of 256, 10 - 9 = 1 for tiles of 512.
TEST_F(AddLayerFixture, TheTopCacheLevelIsTheEngineLevelLessTheTileSizesLogarithm) {
  Attach(32, 32);
  const struct {
    int maxLevel, tileSize;
    LONG top;
  } cases[] = {{10, 256, 2}, {12, 256, 4}, {10, 512, 1}};
  for (const auto& c : cases) {
    Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
    // The record is made directly, without AddLayer, so the test can choose the level and the tile
    // size itself and needs no real data.
    LayerInfo* record = AddRecord(layer.get(), 0);
    record->dataSet->SetMaxLevel(c.maxLevel);
    record->dataSet->SetTileSize(c.tileSize);
    LONG top = -1;
    EXPECT_EQ(L()->GetLayerCacheLevels(layer.get(), &top), S_OK);
    EXPECT_EQ(top, c.top) << c.maxLevel << " " << c.tileSize;
  }
}

// Showing a layer that has no data set makes the display try to add it again. As this layer can
// never get one, that would go on without end if a re-add could start another; the test checks
// that it stops and the layer stays.
TEST_F(AddLayerFixture, ShowingALayerWithoutDataSetAddsItAgainOnce) {
  Attach(32, 32);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  Ref<ILayerGlobeProperties> p = AddProperties(layer.get(), {.type = 0});
  p->put_ValidWithoutData(VARIANT_TRUE);
  // A cache folder that cannot be made: the layer never gets a data set.
  std::ofstream(base / "file") << "x";
  BSTR folder = SysAllocString(nimbrel::win::Utf8ToUtf16((base / "file" / "none").string()).c_str());
  p->put_CacheFolder(folder);
  SysFreeString(folder);
  layer->put_Visible(VARIANT_TRUE);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);  // shown at its end: added again once, no more
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->dataSet, nullptr);
  EXPECT_EQ(L()->put_LayerVisible(layer.get(), VARIANT_TRUE), S_OK);
  // The record is looked up anew and not taken from the earlier pointer, because adding the layer
  // again may have replaced it.
  EXPECT_NE(sky->FindLayerInfo(layer.get()), nullptr) << "the layer stays added";
  EXPECT_TRUE(IsVisible(layer.get()));
  EXPECT_TRUE(Visible());
  // Must be back at 0 once the call is over, so that a later request to show a layer can add it
  // again.
  EXPECT_EQ(sky->reAddingLayer, 0);
}

// Covers settings that go to all views of a layer, the one that goes to the first view alone, and
// the answers for a layer that has no record.
TEST_F(AddLayerFixture, PerLayerDrawingSettingsReachEveryDataView) {
  Attach(32, 32);
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  LayerInfo* record = AddRecord(layer.get(), 0);
  // A second view, added by hand, is what makes it visible whether a setting reaches all views or
  // just the first.
  record->dataViews.Add(new DataViewEntry{new vozDataView(record->dataSet, sky->viewRecords[0]->globe), 0, 0});
  // Transparency to alpha on every view.
  const struct {
    SHORT t;
    int16_t stored;
    int alpha;
  } transparencies[] = {{30, 30, 178}, {150, 100, 0}, {-1, 0, 255}, {0, 0, 255}};
  // The percentage is limited to 0 to 100 and turned into alpha as 255 * (100 - t) / 100 with the
  // fraction dropped. So 30 gives 178.5 and thus 178, 150 is stored as 100 and gives 0, and -1 is
  // stored as 0 and gives 255.
  for (const auto& c : transparencies) {
    ASSERT_EQ(L()->put_LayerTransparency(layer.get(), c.t), S_OK);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(record->dataViews[i]->transparency, c.stored) << c.t;
      EXPECT_EQ(record->dataViews[i]->view->GetAlpha(), c.alpha) << c.t;
    }
  }
  // Culling modes and their flags.
  const struct {
    LONG mode;
    int32_t before, after;
  } cullings[] = {{1, 0, 4 | 64}, {2, 64, 4}, {0, 4 | 64, 64}};
  // Mode 1 sets the flags 4 and 64, mode 2 sets 4 and clears 64, mode 0 clears 4 and leaves 64
  // alone. Each case starts from flags chosen so that a bit that has to be changed shows the
  // difference.
  for (const auto& c : cullings) {
    record->renderingFlags = c.before;
    ASSERT_EQ(L()->put_LayerCulling(layer.get(), c.mode), S_OK);
    EXPECT_EQ(record->renderingFlags, c.after) << c.mode;
    // The record keeps the flags, and the views get the same value; the view added by hand is
    // checked because it is the easier one to miss.
    EXPECT_EQ(record->dataViews[1]->view->GetRenderingFlags(), c.after) << c.mode;
  }
  record->renderingFlags = 0;
  L()->put_LayerLighting(layer.get(), VARIANT_TRUE);
  L()->put_LayerShaded(layer.get(), VARIANT_FALSE);
  L()->put_LayerSmoothShading(layer.get(), VARIANT_TRUE);
  L()->put_LayerTextureFiltering(layer.get(), 0);
  // Lighting and smooth shading set their bits, 2 and 16, when switched on. The bits 8 and 32 work
  // the other way round: filtering 0 and shaded false set them, and the opposite values below
  // clear them, which leaves 2 and 16.
  EXPECT_EQ(record->renderingFlags, 2 | 32 | 16 | 8);
  L()->put_LayerTextureFiltering(layer.get(), 1);
  L()->put_LayerShaded(layer.get(), VARIANT_TRUE);
  EXPECT_EQ(record->renderingFlags, 2 | 16);
  // Priority on the first view only.
  ASSERT_EQ(L()->put_LayerDrawingPriority(layer.get(), 9), S_OK);
  EXPECT_EQ(record->dataViews[0]->view->GetTextureDrawingPriority(), 9);
  // The second view keeps its 0, unlike with transparency and culling.
  EXPECT_EQ(record->dataViews[1]->view->GetTextureDrawingPriority(), 0);
  // View index, and a layer without record.
  LONG index = 7;
  // The 7 in index is no valid answer, so the checks show that both calls write their result: 0
  // for the globe's view, -1 for a layer without a record.
  EXPECT_EQ(L()->get_LayerViewIndex(layer.get(), &index), S_OK);
  EXPECT_EQ(index, 0);
  Ref<ILayer> stranger = NewLayer(CLSID_RasterLayer);
  EXPECT_EQ(L()->get_LayerViewIndex(stranger.get(), &index), S_FALSE);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(L()->put_LayerTransparency(stranger.get(), 10), S_FALSE);
  EXPECT_EQ(L()->put_LayerCulling(stranger.get(), 1), S_FALSE);
  EXPECT_EQ(L()->put_LayerViewOrder(layer.get(), 2), S_FALSE) << "the globe view has no order";
  EXPECT_EQ(L()->put_LayerViewOrder(nullptr, 2), E_INVALIDARG);
}

// The two members differ in a single interface, IID_KeepsOwnTransparency. Without it, the 40 asked
// for is replaced by the parent's 60; with it, 40 reaches the view.
TEST_F(AddLayerFixture, AMemberTakesItsParentsTransparencyUnlessItKeepsItsOwn) {
  Attach(32, 32);
  Ref<ILayer> rawParent = NewLayer(CLSID_RasterLayer);
  auto* parentLayer = new LoggingLayer(rawParent.get(), false);
  Ref<ILayer> parent(parentLayer, false);
  // The wrapper answers the transparency interface as soon as this value is 0 or more, so setting
  // it also makes the parent able to pass a transparency on.
  parentLayer->transparency = 60;
  LayerInfo* parentRecord = AddRecord(parent.get(), 0);
  for (bool keeps : {false, true}) {
    Ref<ILayer> raw = NewLayer(CLSID_RasterLayer);
    auto* memberLayer = new LoggingLayer(raw.get(), false, keeps ? std::vector<IID>{IID_KeepsOwnTransparency}
                                                                 : std::vector<IID>{});
    Ref<ILayer> member(memberLayer, false);
    memberLayer->transparency = 40;
    LayerInfo* record = AddRecord(member.get(), 0);
    // Makes the link between the records, which has to exist before the transparency is set, since
    // the parent is found through it.
    ASSERT_EQ(L()->put_LayerParent(member.get(), parent.get()), S_OK);
    EXPECT_EQ(record->parent, parentRecord);
    ASSERT_EQ(L()->put_LayerTransparency(member.get(), 40), S_OK);
    EXPECT_EQ(record->dataViews[0]->transparency, keeps ? 40 : 60);
  }
  EXPECT_EQ(parentRecord->children.GetCount(), 2);
}

// Switching the combining on marks the members of type 0 as refreshing their parent, in the record
// and in the layer's properties alike. The elevation member of type 1 stays unmarked, and
// switching it off takes the mark away again.
TEST_F(AddLayerFixture, CombiningMembersMarksTheTextureMembersOfTheGlobeView) {
  Attach(32, 32);
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  Ref<ILayerGlobeProperties> groupProperties = AddProperties(group.get(), {.type = 0});
  LayerInfo* groupRecord = AddRecord(group.get(), 0);
  // AddRecord has made a data set, but the group record in this test is to have none. The pointer
  // is cleared along with it, so that nothing uses or deletes it a second time.
  delete groupRecord->dataSet;
  groupRecord->dataSet = nullptr;
  groupRecord->isGroupRecord = 1;
  Ref<ILayer> texture = NewLayer(CLSID_RasterLayer);
  Ref<ILayerGlobeProperties> textureProperties = AddProperties(texture.get(), {.type = 0});
  Ref<ILayer> elevation = NewLayer(CLSID_RasterLayer);
  AddProperties(elevation.get(), {.type = 1});
  LayerInfo* a = AddRecord(texture.get(), 0);
  LayerInfo* b = AddRecord(elevation.get(), 1);
  // Linked by hand in both directions, the way AddLayer leaves a group and its members.
  for (LayerInfo* r : {a, b}) {
    groupRecord->children.Add(r);
    r->parent = groupRecord;
  }
  ASSERT_EQ(static_cast<ISkyvane3*>(sky)->put_LayerCombinesMembers(group.get(), VARIANT_TRUE), S_OK);
  EXPECT_TRUE(groupRecord->combinesMembers);
  EXPECT_TRUE(a->refreshesParent);
  EXPECT_FALSE(b->refreshesParent);
  VARIANT_BOOL flag = 0;
  textureProperties->get_RefreshesParent(&flag);
  EXPECT_TRUE(flag);
  groupProperties->get_CombinesMembers(&flag);
  EXPECT_TRUE(flag);
  ASSERT_EQ(static_cast<ISkyvane3*>(sky)->put_LayerCombinesMembers(group.get(), VARIANT_FALSE), S_OK);
  EXPECT_FALSE(a->refreshesParent);
  EXPECT_EQ(static_cast<ISkyvane3*>(sky)->put_LayerCombinesMembers(nullptr, VARIANT_TRUE), E_INVALIDARG);
}

// Bits 1 to 5 hold 31 less the level and bits 6 to 8 a class: 1 for shape 3, none for shapes 1 and
// 2, and 2 for the other shapes tried. Level 10 with shape 0 gives 21 * 2 + 2 * 64 = 170. Bit 0
// and bits 9 to 19 pass through, the bits from 20 up are dropped. Levels outside 0 to 31, such as
// -1 and 32, keep the old level bits while the class is still renewed.
TEST(PackCacheCode, KeepsItsBitsAndTheLevelInsideItsField) {
  const struct {
    int32_t old;
    int maxLevel;
    LONG shape;
    int32_t expected;
  } cases[] = {
      {0, 10, 0, (21 << 1) | (2 << 6)},
      {0, 10, 1, 21 << 1},
      {0, 10, 2, 21 << 1},
      {0, 10, 3, (21 << 1) | (1 << 6)},
      {0, 31, 4, 2 << 6},
      {1 | (0x7FF << 9) | int32_t(0xFFF00000u), 0, 3, 1 | (31 << 1) | (1 << 6) | (0x7FF << 9)},
      // An unknown level keeps the old level bits.
      {(5 << 1) | (1 << 6), -1, 9, (5 << 1) | (2 << 6)},
      {(7 << 1), 32, 1, 7 << 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Skyvane::PackCacheCode(c.old, c.maxLevel, c.shape), c.expected) << c.old << " " << c.maxLevel;
  }
}

// The last component is replaced if it equals the old name; a folder of that name higher up stays,
// and a path that ends in another name comes back unchanged. Spaces, dots, colons and slashes in
// the new name become underscores, so "../x:y/Points" turns into "___x_y_Points" and cannot lead
// out of the cache folder.
TEST(RenamedMemberCachePath, ReplacesOnlyTheLastComponentWithASafeName) {
  const struct {
    const char16_t* path;
    const char16_t* newName;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\cache\\Points", u"Sites__Points", u"C:\\cache\\Sites__Points"},
      {u"C:\\cache\\Points", u"My Sites__Points", u"C:\\cache\\My_Sites__Points"},
      {u"/c/Points/cache/Points", u"Sites__Points", u"/c/Points/cache/Sites__Points"},
      {u"/c/Points/cache/Other", u"Sites__Points", u"/c/Points/cache/Other"},
      {u"/c/cache/Points", u"../x:y/Points", u"/c/cache/___x_y_Points"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Skyvane::RenamedMemberCachePath(c.path, u"Points", c.newName), c.expected);
  }
}

}  // namespace

namespace {

constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// A feature layer of real coastlines with its selection.
struct SelectionFixture : AddLayerFixture {
  Ref<ILayer> layer;
  Ref<ILayerGlobeProperties> properties;
  // Data type 2 marks the layer as a feature layer. The ASSERT ends just this helper, not the test
  // that calls it, so the calling tests check AddLayer themselves.
  void Open(bool draped) {
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer.put()), S_OK);
    properties = AddProperties(layer.get(), {.type = 2});
    properties->put_Draped(draped ? VARIANT_TRUE : VARIANT_FALSE);
  }
  // Replaces the selection of the layer with the given ids; an empty list leaves nothing selected.
  // This changes the layer alone: the display learns of it when RefreshSelection is called.
  void Select(std::vector<LONGLONG> ids) {
    Ref<ISelectionSet> set;
    QueryAs<ILayerSelection>(layer.get())->get_SelectionSet(set.put());
    set->Clear();
    // Skipped for an empty list, whose data pointer may be null.
    if (!ids.empty()) set->AddList(LONG(ids.size()), ids.data());
    QueryAs<ILayerSelection>(layer.get())->putref_SelectionSet(set.get());
  }
  // The selection's tiles lie inside the data folder of the layer they belong to, so the path
  // comes from the owner's data set and not from that of the selection.
  fs::path SelectionFolder(LayerInfo* record) {
    return fs::path(String(record->dataSet->GetDataPath()).ToUtf8()) / "Selection";
  }
};

// Null, a layer that was not added and an added raster give three different answers. The raster's
// S_OK means that there was nothing to do, which the unchanged record count confirms.
TEST_F(SelectionFixture, OnlyRecordedFeatureLayersHaveASelection) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  EXPECT_EQ(L()->RefreshSelection(nullptr), E_INVALIDARG);
  Ref<ILayer> raster = Earth("raster");
  EXPECT_EQ(L()->RefreshSelection(raster.get()), S_FALSE) << "not added";
  AddProperties(raster.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(raster.get()), S_OK);
  const int before = RecordCount();
  EXPECT_EQ(L()->RefreshSelection(raster.get()), S_OK);
  EXPECT_EQ(RecordCount(), before) << "nothing changes";
  EXPECT_EQ(sky->FindLayerInfo(raster.get())->selectionRecord, nullptr);
}

// Takes one layer through the life of its selection record: made by the first refresh, kept but
// switched off when nothing is selected, removed when the layer is no longer draped, made again,
// and finally removed with the layer.
TEST_F(SelectionFixture, ADrapedLayersSelectionGetsARecordAndASelectionFolder) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Attach(64, 64);
  Open(true);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->dataSet, nullptr);
  Select({3, 5, 8});
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  // Looked up again after the refresh, so the checks do not rest on a pointer from before it.
  record = sky->FindLayerInfo(layer.get());
  EXPECT_EQ(record->selection.GetCount(), 3u);
  EXPECT_NE(record->selection.Lookup(5), nullptr);
  LayerInfo* selection = record->selectionRecord;
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->ownerRecord, record);
  EXPECT_EQ(selection->typeCode, 2) << "polygons";
  EXPECT_EQ(selection->selectionFlag, 1);
  EXPECT_EQ(selection->dataViews.GetCount(), 1);
  ASSERT_NE(selection->dataSet, nullptr);
  EXPECT_TRUE(selection->dataSet->GetIsDraped());
  const fs::path folder = SelectionFolder(record);
  EXPECT_TRUE(fs::exists(folder / "voz.xml"));
  EXPECT_FALSE(fs::is_empty(folder));
  bool listed = false;
  // The selection record has a slot in the display's array like any other record, besides the link
  // from its owner.
  for (int i = 0; i < sky->layerRecords.GetCount(); ++i) listed = listed || sky->layerRecords[i] == selection;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(Visible()) << "the display is shown again";

  // No selection: the record stays, its flag cleared.
  Select({});
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  // The same record is kept for the next selection; a cleared flag is enough to say that there is
  // nothing to show.
  EXPECT_EQ(record->selectionRecord, selection);
  EXPECT_EQ(selection->selectionFlag, 0);
  EXPECT_EQ(record->selection.GetCount(), 0u);

  // Not draped any more: the selection record goes.
  properties->put_Draped(VARIANT_FALSE);
  Select({3});
  const int before = RecordCount();
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  EXPECT_EQ(record->selectionRecord, nullptr);
  EXPECT_EQ(RecordCount(), before - 1);
  // The ids are still recorded on the owner when the layer is not draped; just the separate record
  // with its cache is gone.
  EXPECT_EQ(record->selection.GetCount(), 1u);

  // Removal takes a selection record along.
  properties->put_Draped(VARIANT_TRUE);
  Select({3, 5});
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  ASSERT_NE(record->selectionRecord, nullptr);
  const int withSelection = RecordCount();
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
  // The layer's own record and that of its selection.
  EXPECT_EQ(RecordCount(), withSelection - 2);
}

// A selection drawn by a source that another thread made (as the engine's
// fetch does) takes the host's new selection on the GL thread.
TEST_F(SelectionFixture, ASourceOfAnotherThreadTakesTheNewSelectionOnTheGLThread) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Attach(64, 64);
  // The new selection is handed over on that thread, so without it the test would have nothing to
  // observe.
  ASSERT_TRUE(GLThreadExists()) << "the viewer's engine start-up starts the thread";
  Open(true);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  Select({3, 5});
  ASSERT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  LayerInfo* selection = sky->FindLayerInfo(layer.get())->selectionRecord;
  ASSERT_NE(selection, nullptr);
  ZyrRasterizedVectorsSource* source = nullptr;
  // Built on a thread of its own, so that the source belongs to a thread other than the one that
  // refreshes the selection. The join makes sure it is complete before it is used.
  std::thread([&] {
    source = new ZyrRasterizedVectorsSource(false, true, sky->dataSourceManager, static_cast<ISkyvane3*>(sky),
                                            layer.get(), 0, true);
  }).join();
  ASSERT_EQ(source->GetSelectedCount(), 2);
  // Put in place by hand, where the refresh looks for the source that draws the selection.
  selection->dataSource = source;
  // What the source draws, kept past the source.
  Ref<ILayer> drawn(source->GetWorkingLayer());

  // Emptied: the source stays and has nothing left to draw.
  Select({});
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  // The pointer is compared to show that the source was updated in place and not exchanged for a
  // new one.
  ASSERT_EQ(selection->dataSource, source);
  EXPECT_EQ(source->GetSelectedCount(), 0);
  EXPECT_TRUE(layer_test::SelectedIds(drawn.get()).empty());
  // Filled with 0xAB, so that the comparison below proves that the page was really cleared: 32 *
  // 32 pixels of 4 bytes, all 0, and false as the answer because nothing was drawn.
  std::vector<uint8_t> page(32 * 32 * 4, 0xAB);
  bool hasData = true, uniform = true;
  EXPECT_FALSE(source->RenderPage(page.data(), true, 32, 32, 32, -90, 90, -180, 180, &hasData, &uniform));
  EXPECT_EQ(page, std::vector<uint8_t>(page.size(), 0));

  // A new selection reaches the source before the selection's cache is
  // filled again (which makes a source of its own).
  Select({8, 3});
  EXPECT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  // Read from the layer held above and not through the record, whose source may have been replaced
  // by now. The ids were given as 8, 3 and are expected as 3, 8.
  EXPECT_EQ(layer_test::SelectedIds(drawn.get()), (std::vector<LONGLONG>{3, 8}));
}

// The engine's fetch of a selection data set draws the owner's layer,
// selection only.
TEST_F(SelectionFixture, TheSelectionDataSetsTilesDrawTheOwnersSelectedFeatures) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Attach(64, 64);
  Open(true);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  Select({3, 5});
  ASSERT_EQ(L()->RefreshSelection(layer.get()), S_OK);
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  LayerInfo* selection = record->selectionRecord;
  ASSERT_NE(selection, nullptr);
  ASSERT_NE(selection->dataSet, nullptr);
  ASSERT_EQ(selection->parent, nullptr) << "a layer at the top";
  // Drawn pixels over the four equatorial faces at the first drawn level.
  auto drawn = [&](vozDataSet* ds, HRESULT* hr) {
    const int tileSize = ds->GetTileSize();
    // Ends as the whole part of the base-two logarithm of the tile size: with 512 the loop stops
    // at 9, as 2 to the power 10 is larger. That is the lowest level whose tiles are cached, and
    // the data set's cut level can raise it.
    int logSize = 0;
    while ((1 << (logSize + 1)) <= tileSize) ++logSize;
    const int level = std::max(ds->GetCutLevel(), logSize);
    long count = 0;
    *hr = S_OK;
    for (int face = 0; face < 4; ++face) {
      uint8_t* buffer = nullptr;
      int size = 0;
      bool hasData = false, uniform = false;
      const HRESULT got =
          GetTileFromDataSource(sky, false, ds, &buffer, &size, face, level, 0, 0, &hasData, &uniform);
      // A failing face is remembered for the caller, but the remaining faces are still fetched;
      // the count is of use only when the result is S_OK.
      if (FAILED(got)) *hr = got;
      if (FAILED(got) || buffer == nullptr || !hasData) continue;
      // Starts at 3 and goes in steps of 4, so it looks at the fourth byte of each pixel, its
      // alpha; a pixel counts as drawn when that is not 0.
      for (int i = 3; i < tileSize * tileSize * 4; i += 4) count += buffer[i] != 0;
    }
    return count;
  };
  HRESULT hr = E_FAIL;
  const long whole = drawn(record->dataSet, &hr);
  ASSERT_EQ(hr, S_OK);
  const long selected = drawn(selection->dataSet, &hr);
  ASSERT_EQ(hr, S_OK) << "the selection record's layer is its owner's";
  // More than nothing and less than the whole layer: the first check catches a selection that
  // draws no features, the second one that ignores the selection and draws all of them.
  EXPECT_GT(selected, 0);
  EXPECT_LT(selected, whole) << "two features of the layer, not all";
  // The sources hold the display: they go with the layer.
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
}

// The ids are taken over one by one, and the first that does not fit into a signed 32-bit number
// ends the refresh with an error. This holds for draped and undraped layers alike.
TEST_F(SelectionFixture, AnIdBeyondThirtyTwoBitsStopsTheRefresh) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Attach(64, 64);
  for (const bool draped : {true, false}) {
    Open(draped);
    ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
    // The third id is 2147483652, just above the largest signed 32-bit value, 2147483647. 7 and 9
    // come before it and are kept; 11 comes after it and is not reached.
    Select({7, 9, (LONGLONG(1) << 31) + 4, 11});
    EXPECT_EQ(L()->RefreshSelection(layer.get()), static_cast<HRESULT>(0x80040959)) << draped;
    LayerInfo* record = sky->FindLayerInfo(layer.get());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->selection.GetCount(), 2u) << "the ids before it are kept";
    EXPECT_TRUE(Visible()) << "the display is shown again";
    VARIANT_BOOL paused = 0;
    // The failing way out must not leave fetching paused any more than the successful one.
    S()->get_FetchPause(&paused);
    EXPECT_FALSE(paused);
    EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
  }
}

}  // namespace

namespace {

TEST_F(AddLayerFixture, TextureModeAndCacheLimitsOfTheLayerSlots) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  Ref<ILayer> stray = Earth("stray");
  EXPECT_EQ(L()->put_LayerTextureMode(stray.get(), 1), S_OK) << "no record: nothing";
  Ref<ILayer> layer = Earth("textured");
  AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* dataSet = sky->FindLayerInfo(layer.get())->dataSet;
  ASSERT_NE(dataSet, nullptr);
  // Each mode other than 0 is stored as 1, so 5 and 1 give the same result. The 0 comes last, so
  // the mode has to be cleared again and cannot pass by being the initial value.
  for (const LONG mode : {5, 1, 0}) {
    EXPECT_EQ(L()->put_LayerTextureMode(layer.get(), mode), S_OK);
    EXPECT_EQ(dataSet->GetTextureMode(), mode != 0 ? 1 : 0) << mode;
  }
  // Both limits end up in fields of the display, not in the layer's record, which is why the first
  // call can do without a layer.
  EXPECT_EQ(L()->put_CacheSizeLimit(nullptr, 12.5), S_OK);
  EXPECT_EQ(sky->storedDouble, 12.5);
  EXPECT_EQ(L()->put_CacheLevelLimit(layer.get(), 17), S_OK);
  EXPECT_EQ(sky->storedLong, 17);
}

// Preparing sets up the properties and the cache that an elevation surface needs, but adds no
// record.
TEST_F(AddLayerFixture, PreparingASurfaceLayerMakesItAnElevationSurfaceWithItsCache) {
  const char* geoid = "/usr/share/proj/egm96_15.gtx";
  if (!fs::exists(geoid)) GTEST_SKIP() << "the geoid grid is not installed";
  Attach(64, 64);
  EXPECT_EQ(L()->PrepareSurfaceLayer(nullptr), E_INVALIDARG);
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(geoid, layer.put()), S_OK);
  // Hidden on purpose, to show that the preparation makes the layer visible.
  layer->put_Visible(VARIANT_FALSE);
  ASSERT_EQ(L()->PrepareSurfaceLayer(layer.get()), S_OK);
  EXPECT_TRUE(IsVisible(layer.get()));
  Ref<ILayerGlobeProperties> properties;
  ASSERT_EQ(L()->GetLayerGlobeProperties(layer.get(), properties.put()), S_OK);
  LONG type = -1;
  properties->get_DataType(&type);
  EXPECT_EQ(type, 1);
  Ref<ILayerHeightProperties> heights;
  properties->get_HeightProperties(heights.put());
  ASSERT_TRUE(heights);
  LONG mode = 0;
  heights->get_HeightMode(&mode);
  EXPECT_EQ(mode, 3);
  double radius = 0, factor = 0;
  sky->get_GlobeRadius(&radius);
  heights->get_HeightFactor(&factor);
  // The factor is the length of one degree of arc on the globe, radius * pi / 180. With a radius
  // of 6371000 it would be about 111195.
  EXPECT_NEAR(factor, radius * 3.14159265358979323846 / 180.0, 1e-6);
  BSTR folder = nullptr;
  properties->get_CacheFolder(&folder);
  const std::string cache = nimbrel::win::Utf16ToUtf8(folder ? folder : u"");
  SysFreeString(folder);
  EXPECT_TRUE(fs::exists(fs::path(cache) / "voz.xml")) << cache;
  EXPECT_EQ(sky->FindLayerInfo(layer.get()), nullptr) << "prepared, not added";
}

}  // namespace

namespace {

// A layer's 3D settings with its multi-LOD settings.
class Test3DProperties final : public I3DProperties, public IMultiLODSettings {
 public:
  // With lod set to false the object denies the multi-LOD interface, so one class can play both a
  // layer that has those settings and one that lacks them.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == I3DProperties::kIID) *ppv = static_cast<I3DProperties*>(this);
    else if (riid == IMultiLODSettings::kIID && lod) *ppv = static_cast<IMultiLODSettings*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // on the test's stack
  HRESULT get_Illuminate(VARIANT_BOOL* on) override { return *on = lighting, S_OK; }
  HRESULT get_SmoothShading(VARIANT_BOOL* on) override { return *on = shaded, S_OK; }
  HRESULT get_DepthPriority(LONG* v) override { return *v = 0, S_OK; }
  HRESULT get_FaceCulling(LONG* m) override { return *m = culling, S_OK; }
  // Counts the calls, so that the test can tell whether the scaling was applied, and that it was
  // not applied twice.
  HRESULT ApplyHeightScale() override { return ++scaled, S_OK; }
  HRESULT put_MultiLODMode(LONG m) override { return mode = m, S_OK; }
  HRESULT get_MultiLODMode(LONG* m) override { return *m = mode, S_OK; }
  HRESULT get_TreeName(BSTR* name) override { return *name = nullptr, S_OK; }
  std::atomic<ULONG> refs{1};
  bool lod = true;
  VARIANT_BOOL lighting = VARIANT_TRUE, shaded = VARIANT_TRUE;
  LONG culling = 1, mode = 0;
  int scaled = 0;
};

// The flags for lighting, shading and culling come through in all three cases. The multi-LOD
// treatment needs both the settings interface and a mode other than 0 in these cases, and the
// heights are scaled just in the one that also has a factor of 2.5.
TEST_F(AddLayerFixture, ThreeDSettingsOfTheLayerReachItsRecordAndTheMultiLODHandler) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(64, 64);
  struct Case {
    const char* what;
    bool lod;
    LONG mode;
    double heightScale;
    bool multiLOD;
    int scaled;
  } cases[] = {
      {"a 3D layer", true, 0, 1.0, false, 0},
      {"a multi-LOD layer with scaled heights", true, 2, 2.5, true, 1},
      {"no multi-LOD settings", false, 2, 2.5, false, 0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    Ref<ILayer> layer = Earth(("three-d-" + std::to_string(++serial)).c_str());
    Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0, ILayerHeightProperties::kIID, heights.put_void());
    // The factor has to be in the layer's properties before AddLayer, which is when the settings
    // are read.
    heights->put_HeightFactor(c.heightScale);
    properties->putref_HeightProperties(heights.get());
    Test3DProperties settings;
    settings.lod = c.lod;
    settings.mode = c.mode;
    // The settings object is on the stack and dies before the layer, which is declared earlier. It
    // therefore has to be taken off the layer again at the end of each pass.
    QueryAs<ILayerExtensions>(layer.get())->AddExtension(static_cast<I3DProperties*>(&settings));
    ASSERT_EQ(L()->AddLayer(layer.get()), S_OK) << c.what;
    LayerInfo* record = sky->FindLayerInfo(layer.get());
    ASSERT_NE(record, nullptr) << c.what;
    // The mask picks out the bits under test, so other flags may have any value. Culling mode 1
    // accounts for 4 and 64, as in the test of the culling modes; bit 32 has to be clear because
    // shading is on.
    EXPECT_EQ(record->renderingFlags & (2 | 4 | 32 | 64), 2 | 4 | 64) << c.what << ": lit, smooth, back faces culled";
    EXPECT_EQ(settings.scaled, c.scaled) << c.what;
    ASSERT_NE(record->dataSet, nullptr) << c.what;
    EXPECT_EQ(record->dataSet->GetInternalDataSet()->GetIsMultiLOD(), c.multiLOD) << c.what;
    VARIANT_BOOL full = 0;
    properties->get_CacheFully(&full);
    EXPECT_EQ(full != 0, c.multiLOD) << c.what;
    IUnknown* identity = nullptr;
    // The handler files its tags under the layer's IUnknown pointer, so the lookup has to use that
    // one and not the ILayer pointer. The query adds a reference, released below.
    layer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(sky->multiLODHandler->GetPtrTag(identity) != nullptr, c.multiLOD) << c.what;
    identity->Release();
    EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
    QueryAs<ILayerExtensions>(layer.get())->RemoveExtension(1);
  }
}

}  // namespace

namespace {

// The layer rests on a surface that the test never adds itself. The surface has to be on the
// display before the layer can share its view, so the add brings it in.
TEST_F(AddLayerFixture, ShowingALayerOnAnotherSurfaceAddsThatSurfaceFirst) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Attach(32, 32);
  Ref<ILayer> surface = Earth("surface");
  AddProperties(surface.get(), {.type = 0});
  Ref<ILayer> layer = NewLayer(CLSID_RasterLayer);
  Ref<ILayerGlobeProperties> p = AddProperties(layer.get(), {.type = 0});
  p->put_ValidWithoutData(VARIANT_TRUE);
  Ref<ILayerHeightProperties> heights;
  PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0, ILayerHeightProperties::kIID, heights.put_void());
  heights->put_HeightMode(2);
  heights->putref_SurfaceLayer(surface.get());
  p->putref_HeightProperties(heights.get());
  // No data set can be made: showing the layer adds it again.
  std::ofstream(base / "file") << "x";
  BSTR folder = SysAllocString(nimbrel::win::Utf8ToUtf16((base / "file" / "none").string()).c_str());
  p->put_CacheFolder(folder);
  SysFreeString(folder);
  layer->put_Visible(VARIANT_TRUE);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  EXPECT_NE(sky->FindLayerInfo(surface.get()), nullptr) << "the surface came first";
  EXPECT_NE(sky->FindLayerInfo(layer.get()), nullptr);
  // The layer goes before the surface it rests on.
  EXPECT_EQ(L()->RemoveLayer(layer.get()), S_OK);
  EXPECT_EQ(L()->RemoveLayer(surface.get()), S_OK);
}

}  // namespace

namespace {

constexpr const char* kNaturalEarth = "/usr/share/cartopy/data/raster/natural_earth/50-natural-earth-1-downsampled.png";

struct Rgb8 {
  // Kept as int, so that sums, differences and tolerances can go below 0 or above 255 without
  // wrapping.
  int v[3] = {0, 0, 0};
};

// GDAL's reading of a whole-world image at a longitude and latitude (the
// mean of the 3 x 3 pixels around it).
bool ImageColour(const char* file, double lon, double lat, Rgb8* out) {
  // GDAL opens no file before its drivers are registered; calling this more than once does no
  // harm.
  GDALAllRegister();
  GDALDatasetH ds = GDALOpen(file, GA_ReadOnly);
  if (ds == nullptr) return false;
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  // Longitude grows to the right from -180 and latitude falls from 90 at the top. For longitude 20
  // and latitude 22 in a 2048 x 1024 image this gives column 1137 and row 386.
  const int px = int(std::floor((lon + 180.0) / 360.0 * w)), py = int(std::floor((90.0 - lat) / 180.0 * h));
  bool ok = GDALGetRasterCount(ds) >= 3;
  for (int band = 0; band < 3 && ok; ++band) {
    unsigned char block[9];
    // The window starts one pixel to the left and above, which puts the wanted pixel in its
    // middle. At the outermost rows and columns it would reach beyond the image, so the function
    // is for places away from the edges.
    ok = GDALRasterIO(GDALGetRasterBand(ds, band + 1), GF_Read, px - 1, py - 1, 3, 3, block, 3, 3, GDT_Byte, 0, 0) ==
         CE_None;
    int sum = 0;
    for (unsigned char b : block) sum += b;
    out->v[band] = sum / 9;
  }
  GDALClose(ds);
  return ok;
}

// Compares a drawn pixel with the colours that GDAL reads from the two source images at the same
// place, which checks the blending without a stored reference picture.
TEST_F(AddLayerFixture, AGroupDrawsItsMembersBlendedThroughItsGroupSource) {
  if (!fs::exists(kEarth) || !fs::exists(kNaturalEarth)) GTEST_SKIP() << "the two world images are not installed";
  Attach(64, 64);
  fs::copy_file(kNaturalEarth, base / "natural.png");
  // 0.5 degrees per pixel, with the first pixel's centre half a pixel in from -180 and 90: the
  // layout of a 720 x 360 image of the whole world.
  std::ofstream(base / "natural.pgw") << "0.5\n0\n0\n-0.5\n-179.75\n89.75\n";
  Ref<ILayer> natural;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile((base / "natural.png").c_str(), natural.put()), S_OK);
  Ref<ILayer> earth = Earth("earth");
  // The priorities fix which image is on top: natural with 0 lies over earth with 1.
  AddProperties(earth.get(), {.type = 0, .priority = 1});
  AddProperties(natural.get(), {.type = 0, .priority = 0});
  Place(22, 20, 3000);
  // The members' caches are filled first: the group draws from them.
  for (ILayer* member : {earth.get(), natural.get()}) {
    ASSERT_EQ(L()->AddLayer(member), S_OK);
    ASSERT_EQ(DrawUntilTilesArrive(), S_OK);
    ASSERT_EQ(L()->RemoveLayer(member), S_OK);
  }
  Ref<ILayer> group = NewLayer(CLSID_GroupLayer);
  Ref<ILayerGlobeProperties> groupProperties = AddProperties(group.get(), {.type = 0});
  groupProperties->put_CombinesMembers(VARIANT_TRUE);
  // The tile production of the group hands its members to its source.
  QueryAs<ILayerTileLoading>(groupProperties.get())->put_GatingFlags(VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE);
  QueryAs<IGroupLayerTag>(group.get())->Add(earth.get());
  QueryAs<IGroupLayerTag>(group.get())->Add(natural.get());
  ASSERT_EQ(L()->AddLayer(group.get()), S_OK);
  // Set after the group was added, because the member has no record to take the value before that.
  ASSERT_EQ(L()->put_LayerTransparency(natural.get(), 50), S_OK);
  Place(22, 20, 3000);
  ASSERT_EQ(DrawUntilTilesArrive(), S_OK);
  const render_test::Pixels p = Read();
  const uint8_t* centre = p.At(p.width / 2, p.height / 2);
  // Between the two images' colours at that place: the top member at 50 %
  // over the opaque one.
  Rgb8 below, above;
  ASSERT_TRUE(ImageColour(kEarth, 20, 22, &below));
  ASSERT_TRUE(ImageColour(kNaturalEarth, 20, 22, &above));
  for (int c = 0; c < 3; ++c) {
    // For each colour channel the result has to lie between the two images, with 16 steps of
    // leeway for resampling and compression.
    const int lo = std::min(below.v[c], above.v[c]) - 16, hi = std::max(below.v[c], above.v[c]) + 16;
    EXPECT_GE(int(centre[c]), lo) << c;
    EXPECT_LE(int(centre[c]), hi) << c;
  }
  const int half[3] = {(below.v[0] + above.v[0]) / 2, (below.v[1] + above.v[1]) / 2, (below.v[2] + above.v[2]) / 2};
  int off = 0;
  // Takes the channel that is furthest from the even mix. The range checked above would also
  // accept one image showing alone; this narrower limit of 24 asks for about half of each wherever
  // the two colours are far enough apart.
  for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(int(centre[c]) - half[c]));
  EXPECT_LE(off, 24) << "about half of each: " << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
  EXPECT_EQ(L()->RemoveLayer(group.get()), S_OK);
}

}  // namespace
