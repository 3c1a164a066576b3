/*
 * Checks the data source base class and the free functions that size render pages and judge
 * layers, using hand-made COM objects and host callbacks in place of a real display. A test fills
 * the fixture's Host first and constructs a source afterwards, because construction already reads
 * from it, then compares counters and exposed members. The callbacks reach that Host through one
 * static pointer, so a single Host serves the process at a time. The fake service and tree objects
 * live on the stack with fixed reference counts, so scope, not Release, ends their lives. The
 * layer tree tests at the end need no Host and run without the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "RasterTestSupport.h"
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/ZyrDataSource.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/OverlayObject.h"
#include "platform/objectmodel/Set.h"

using namespace rastertest;
using nimbrel::om::Ref;

namespace {

// What the base sees of a display: its radius, globe, records, overlay.
struct Host {
  // Zero or less makes getGlobeRadius fail with E_NOTIMPL, which is how a test asks for the
  // source's own default radius.
  double radius = 0;
  Ref<IUnknown> globe;
  // Borrowed pointers: a test that puts local records here has to clear the list before they go
  // out of scope.
  std::vector<LayerInfo*> records;
  Ref<IUnknown> overlay;
  // Counts calls of putOverlayObject, so a test can tell an overlay that was created and handed
  // over from one that was reused.
  int overlaySets = 0;
  int glJobs = 0;
  Ref<ILayerRasterizeSetting> settings;
  // The callbacks capture nothing, so this pointer is their sole way to the Host. It has to be set
  // before a source calls any of them.
  static Host* current;
  void Install() {
    current = this;
    DataSourceHostServices s;
    s.getGlobeRadius = [](IUnknown*, double* r) -> HRESULT {
      if (current->radius <= 0) return E_NOTIMPL;
      *r = current->radius;
      return S_OK;
    };
    s.getGlobe = [](IUnknown*, IUnknown** g) -> HRESULT {
      current->globe.CopyTo(g);
      return S_OK;
    };
    // Hands out the vector's own storage, not a copy. Changing records while a caller still holds
    // the array could leave it with a stale pointer.
    s.getLayerRecords = [](IUnknown*, LayerInfo* const** r, int* n) -> bool {
      *r = current->records.data();
      *n = static_cast<int>(current->records.size());
      return true;
    };
    s.getOverlayObject = [](IUnknown*, IUnknown** o) -> HRESULT {
      current->overlay.CopyTo(o);
      return S_OK;
    };
    // Stores the object where getOverlayObject looks, so an overlay made by one source is found by
    // the next one.
    s.putOverlayObject = [](IUnknown*, IUnknown* o) -> HRESULT {
      current->overlay = Ref<IUnknown>(o);
      ++current->overlaySets;
      return S_OK;
    };
    // Stands in for a hand-over to the GL thread. Kind 1 runs CleanUp, while other kinds are
    // merely counted.
    s.runOnGLThread = [](vozDataSource* source, int kind, void*) -> bool {
      ++current->glJobs;
      // The GL thread runs the clean-up (on a thread of its own).
      std::thread gl([source, kind] {
        if (kind == 1) source->CleanUp();
      });
      // Joining makes the call synchronous: CleanUp has finished when the callback returns, so the
      // plain int counters can be read afterwards without a lock.
      gl.join();
      return true;
    };
    // Without settings the answer is S_FALSE, which still passes a SUCCEEDED test, so a caller has
    // to look at the exact code or at the pointer. With settings, the IUnknown slot receives an
    // ILayerRasterizeSetting pointer, which is what the cast is for.
    s.getLayerGlobeProperties = [](IUnknown*, IUnknown*, IUnknown** p) -> HRESULT {
      if (!current->settings) return S_FALSE;
      current->settings.CopyTo(reinterpret_cast<ILayerRasterizeSetting**>(p));
      return S_OK;
    };
    SetDataSourceHostServices(s);
  }
};
Host* Host::current = nullptr;

// Replaces CleanUp with a counter and does not call the base version, so the tests observe when
// and how often it is called, not what it releases. The two accessors return the source's own
// pointers without adding a reference, so they are to be used while the source lives.
class CountingSource : public ZyrDataSource {
 public:
  using ZyrDataSource::ZyrDataSource;
  void CleanUp() override {
    ++cleanUps;
    cleanUpThread = std::this_thread::get_id();
  }
  IUnknown* KeyedSet() const { return keyedObjectSet_; }
  IUnknown* Overlay() const { return overlayObject_; }
  int cleanUps = 0;
  std::thread::id cleanUpThread;
};

struct BaseTest : ::testing::Test {
  // Runs once before the first test of the suite, so that the PlinCreateInstance calls in the
  // tests find the object model's classes.
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override { host.Install(); }
  // Takes the callbacks away before the fixture is destroyed. Left installed, they would go on
  // reading a Host that no longer exists through the static pointer.
  void TearDown() override { SetDataSourceHostServices(DataSourceHostServices{}); }
  Host host;
  FakeDisplay display;
};

TEST_F(BaseTest, RadiusDefaultAndTheDisplaysOwn) {
  {
    // The radius is still 0 here, so the host refuses and the source falls back to 6371008.77. The
    // block ends this source before the host gets a radius of its own.
    CountingSource s(false, true, &display, nullptr, 0);
    EXPECT_EQ(s.GetGlobeRadius(), 6371008.77);
    EXPECT_TRUE(s.GetCreationFlag());
    EXPECT_EQ(s.GetSourceKind(), 0);
    // The base answers are fixed values, and the null arguments show that the base does not need
    // its out parameters to give them.
    EXPECT_EQ(s.RenderTile(false, nullptr, 0, 0, 0, 0, nullptr), -1);
    EXPECT_FALSE(s.QueryFlag());
    EXPECT_EQ(s.BuildLabels(nullptr, false, nullptr), 0);
  }
  host.radius = 6378137;
  CountingSource s(false, false, &display, nullptr, 2);
  EXPECT_EQ(s.GetGlobeRadius(), 6378137.0);
  EXPECT_EQ(s.GetSourceKind(), 2);
}

// The source builds its own keyed set during construction, so the globe and its two objects have
// to be in place first. The array supports IPersistStream and is expected as a clone under key 7;
// the overlay object does not and is expected as the same object under key 9.
TEST_F(BaseTest, TheGlobesKeyedObjectsAreCopiedPersistableOnesCloned) {
  Ref<IGlobeObject> globe;
  ASSERT_EQ(nimbrel::om::CreateGlobe(globe.put()), S_OK);
  Ref<IKeyedObjectSet> set;
  ASSERT_EQ(globe.As<IKeyedObjectSetSource>()->get_KeyedObjects(set.put()), S_OK);
  Ref<IUnknown> persistable, plain;
  ASSERT_EQ(PlinCreateInstance(CLSID_Array, nullptr, 0x17, IID_IUnknown, persistable.put_void()), S_OK);
  ASSERT_EQ(PlinCreateInstance(CLSID_OverlayObject, nullptr, 0x17, IID_IUnknown, plain.put_void()), S_OK);
  // These two assertions pin the premise of the test: if either class changed its persistence
  // support, the clone checks below would no longer test both paths.
  ASSERT_TRUE(nimbrel::om::QueryAs<IPersistStream>(persistable.get()));
  ASSERT_FALSE(nimbrel::om::QueryAs<IPersistStream>(plain.get()));
  set->Add(7, persistable.get());
  set->Add(9, plain.get());
  host.globe = globe.As<IUnknown>();
  CountingSource s(false, false, &display, nullptr, 0);
  Ref<IKeyedObjectSet> own = nimbrel::om::QueryAs<IKeyedObjectSet>(s.KeyedSet());
  ASSERT_TRUE(own);
  LONG count = 0;
  own->get_Count(&count);
  EXPECT_EQ(count, 2);
  own->Reset();
  LONG key = 0;
  Ref<IUnknown> object;
  // Holds bare IUnknown addresses, for comparison and never for calls. Both sides are queried for
  // IUnknown because COM promises a stable identity for that interface alone.
  std::map<LONG, IUnknown*> seen;
  while (own->Next(&key, object.put()) == S_OK) seen[key] = nimbrel::om::QueryAs<IUnknown>(object.get()).get();
  EXPECT_NE(seen[7], nimbrel::om::QueryAs<IUnknown>(persistable.get()).get()) << "a clone";
  // A missing key 7 would read as null and pass the inequality above, so the clone's existence is
  // checked separately.
  EXPECT_NE(seen[7], nullptr);
  EXPECT_EQ(seen[9], nimbrel::om::QueryAs<IUnknown>(plain.get()).get()) << "the object itself";
  // RefreshLayerState puts the pairs into the factory's process-wide set.
  s.RefreshLayerState();
  Ref<IUnknown> environment;
  ASSERT_EQ(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, IID_IUnknown, environment.put_void()),
            S_OK);
  Ref<IKeyedObjectSet> processSet;
  ASSERT_EQ(environment.As<IKeyedObjectSetSource>()->get_KeyedObjects(processSet.put()), S_OK);
  LONG processCount = 0;
  processSet->get_Count(&processCount);
  // The set is shared by the whole process, so pairs from elsewhere may be in it too. An exact
  // count would depend on what ran earlier.
  EXPECT_GE(processCount, 2);
}

TEST_F(BaseTest, TheLayerRecordIsFoundByPointerOrIdentity) {
  // An empty path yields no layer, so the test is skipped instead of failing where the image is
  // absent.
  auto layer = OpenLayer(fs::exists(kEarthJpg) ? EarthJpeg() : std::string());
  if (!layer) GTEST_SKIP() << "xplanet-images is not installed";
  LayerInfo other, mine;
  Ref<ILayer> otherLayer;
  PlinCreateInstance(CLSID_GroupLayer, nullptr, 0x17, ILayer::kIID, otherLayer.put_void());
  other.FillFromLayer(otherLayer.get());
  mine.FillFromLayer(layer.get());
  // The matching record comes second, so the search has to pass over a record of another layer
  // before it succeeds.
  host.records = {&other, &mine};
  // Asked through another of its interfaces: the same COM identity.
  Ref<IUnknown> viaIdentity = nimbrel::om::QueryAs<ILayerExtentSource>(layer.get()).As<IUnknown>();
  // The source is given the IRasterLayer pointer, whose address may differ from the one the record
  // was filled with, so a bare pointer comparison may not be enough.
  CountingSource s(false, false, &display, nimbrel::om::QueryAs<IRasterLayer>(layer.get()).get(), 0);
  EXPECT_EQ(s.GetLayerRecord(), &mine);
  EXPECT_EQ(s.GetDataSet(), mine.dataSet);
  Ref<ILayer> absent;
  PlinCreateInstance(CLSID_GroupLayer, nullptr, 0x17, ILayer::kIID, absent.put_void());
  // A layer that no record describes yields a null record, and the data set is then null as well
  // instead of a failure.
  CountingSource none(false, false, &display, absent.get(), 0);
  EXPECT_EQ(none.GetLayerRecord(), nullptr);
  EXPECT_EQ(none.GetDataSet(), nullptr);
  // The records are locals of this test while the host outlives them, so the list is emptied
  // before their addresses go stale.
  host.records.clear();
}

// The thread that constructs the source counts as its owner. Called there, clean-up runs directly
// and no GL job is made.
TEST_F(BaseTest, CleanUpRunsOnTheOwnerThread) {
  CountingSource s(false, false, &display, nullptr, 0);
  s.CleanUpOnOwnerThread();
  EXPECT_EQ(s.cleanUps, 1);
  EXPECT_EQ(host.glJobs, 0);
  // Three threads take part: this one waits for the caller, which in turn waits inside the
  // callback for the thread that runs CleanUp. The count reaching 2 also shows that the job was
  // passed with kind 1, as another kind would leave it at 1.
  std::thread other([&] { s.CleanUpOnOwnerThread(); });
  other.join();
  EXPECT_EQ(s.cleanUps, 2);
  EXPECT_EQ(host.glJobs, 1) << "another thread hands it to the GL thread";
}

TEST_F(BaseTest, TheOverlayObjectIsMadeOnceAndResetBeforeEachDrawing) {
  CountingSource s(false, false, &display, nullptr, 0);
  s.ResetOverlayObject();
  EXPECT_EQ(host.overlaySets, 1) << "made and handed to the display";
  s.ResetOverlayObject();
  EXPECT_EQ(host.overlaySets, 1);
  Ref<IOverlayObject> overlay = nimbrel::om::QueryAs<IOverlayObject>(s.Overlay());
  ASSERT_TRUE(overlay);
  LONG resets = 0;
  overlay->get_ResetCount(&resets);
  // Both calls reset the same object, the first one right after making it: two resets against one
  // hand-over to the display.
  EXPECT_EQ(resets, 2);
  // A display that has one already hands it over.
  CountingSource t(false, false, &display, nullptr, 0);
  t.ResetOverlayObject();
  EXPECT_EQ(nimbrel::om::QueryAs<IUnknown>(t.Overlay()).get(), nimbrel::om::QueryAs<IUnknown>(s.Overlay()).get());
}

TEST_F(BaseTest, BlocksFreeOnlyWhatTheyOwn) {
  Block untouched;
  EXPECT_EQ(untouched.buffer, nullptr);
  // Memory on the stack: a Block that released a buffer it was merely given would corrupt the heap
  // here. The array is declared before the Block, so it outlives it.
  uint8_t engine[16] = {};
  Block given;
  given.Install(engine, 16);
  EXPECT_EQ(given.buffer, engine);
  EXPECT_EQ(given.ownsBuffer, 0);
  Block own;
  // A null buffer asks the Block to allocate the 64 bytes itself, and the ownership mark changes
  // from 0 to 1.
  own.Install(nullptr, 64);
  EXPECT_NE(own.buffer, nullptr);
  EXPECT_EQ(own.ownsBuffer, 1);
}

// The same settings object is used throughout, and ComputeRenderPageSize can write a resolution
// back into it. Each part that depends on the resolution therefore sets it again first.
TEST_F(BaseTest, RenderPageSizes) {
  PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerRasterizeSetting::kIID, host.settings.put_void());
  Ref<ILayer> layer;
  PlinCreateInstance(CLSID_GroupLayer, nullptr, 0x17, ILayer::kIID, layer.put_void());
  int page[3] = {};
  double scale = 0;
  // 10 m a pixel over 1 x 1 unit: 11120 pixels a side, no scaling.
  host.settings->put_Resolution(10);
  ComputeRenderPageSize(layer.get(), &display, 1, 1, page, &scale);
  // One unit counts as 111200 m, and 111200 / 10 gives 11120 pixels.
  EXPECT_EQ(page[0], 11120);
  EXPECT_EQ(page[1], 11120);
  EXPECT_EQ(page[2], 3);
  double r = 0;
  host.settings->get_Resolution(&r);
  EXPECT_EQ(r, 10);
  LONG value = 0;
  host.settings->get_PageValue(&value);
  EXPECT_EQ(value, 512);
  host.settings->get_DrawingMode(&value);
  EXPECT_EQ(value, -1);
  // No resolution: 50, and the longer side scaled to 100000 pixels.
  host.settings->put_Resolution(0);
  ComputeRenderPageSize(layer.get(), &display, 0.1, 0.05, page, &scale);
  // At 50 m a pixel, 0.1 units make 0.1 * 111200 / 50 = 222.4 pixels. Reaching 100000 takes a
  // factor of about 449.6, which also lifts the shorter side from 111.2 to 50000.
  EXPECT_EQ(page[0], 100000);
  EXPECT_EQ(page[1], 50000);
  host.settings->get_Resolution(&r);
  // The resolution is divided by the same factor and stored, about 0.111 m a pixel, so it keeps
  // matching the enlarged page.
  EXPECT_NEAR(r, 50 / 449.6, 0.01);
  // An extent without width: one pixel, the resolution left alone.
  host.settings->put_Resolution(0);
  ComputeRenderPageSize(layer.get(), &display, 0, 0.05, page, &scale);
  EXPECT_EQ(page[0], 1);
  EXPECT_EQ(page[1], 1);
  host.settings->get_Resolution(&r);
  EXPECT_EQ(r, 0);
  // The reference value (fallback when unset) times 2400, negated when <= 0.
  host.settings->put_ReferenceValue(-1);
  host.settings->put_FallbackReferenceValue(2);
  ComputeRenderPageSize(layer.get(), &display, 1, 1, page, &scale);
  // The reference value -1 counts as unset, so the fallback gives 2 * 2400 = 4800.
  EXPECT_EQ(scale, 4800);
  host.settings->put_ReferenceValue(-2);
  host.settings->put_FallbackReferenceValue(-0.5);
  ComputeRenderPageSize(layer.get(), &display, 1, 1, page, &scale);
  // A reference of -2 is passed over as well, since it would have given 4800. The fallback gives
  // -0.5 * 2400 = -1200, and the sign is dropped.
  EXPECT_EQ(scale, 1200);
}

// A map service and a layer in one object, offering a given list of spatial reference names. Apart
// from its description, the list and its visibility, the members answer E_NOTIMPL, so the
// functions under test have to manage with those.
class Service final : public IServiceDescription, public IServiceLayer, public ILayer {
 public:
  explicit Service(std::vector<std::u16string> list) : list_(std::move(list)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    // IUnknown is reachable through three bases, so one of them is chosen and used for every
    // IUnknown request, which keeps the object's COM identity constant.
    if (iid == IID_IUnknown || iid == IServiceDescription::kIID) *ppv = static_cast<IServiceDescription*>(this);
    else if (iid == IServiceLayer::kIID) *ppv = static_cast<IServiceLayer*>(this);
    else if (iid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
    else return (*ppv = nullptr), E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // Fixed counts: the object is a local, so a Release that deleted it would be wrong.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_SupportedSpatialReferenceCount(LONG* n) override { return *n = static_cast<LONG>(list_.size()), S_OK; }
  // The index is not checked, so callers have to stay below the reported count. The string is
  // newly allocated and belongs to the caller.
  HRESULT get_SupportedSpatialReference(LONG i, BSTR* t) override {
    *t = SysAllocString(list_[static_cast<size_t>(i)].c_str());
    return S_OK;
  }
  HRESULT get_ServiceDescription(IServiceDescription** d) override {
    *d = this;
    return S_OK;
  }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_Name(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Valid(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_AreaOfInterest(IEnvelope**) override { return E_NOTIMPL; }
  HRESULT get_MinimumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MinimumScale(double) override { return E_NOTIMPL; }
  HRESULT get_MaximumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MaximumScale(double) override { return E_NOTIMPL; }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = visible ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_Cached(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Cached(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  bool visible = true;

 private:
  std::vector<std::u16string> list_;
};

TEST_F(BaseTest, ServicesSupportReferencesByCodeNameOrNone) {
  Ref<ISpatialReference> mercator;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(3857, mercator.put()), S_OK);
  struct Case {
    std::vector<std::u16string> list;
    bool supported;
    int code;
  };
  // The first list matches through its "none" entry, in lower case and after a name that does not
  // fit, and reports code 0. The second matches by code and reports 3857. The last two, one
  // foreign name and an empty list, are refused.
  for (const Case& c : {Case{{u"EPSG:4326", u"epsg:none"}, true, 0}, Case{{u"EPSG:4326", u"EPSG:3857"}, true, 3857},
                        Case{{u"EPSG:4326"}, false, 0}, Case{{}, false, 0}}) {
    Service service(c.list);
    // Starting at -1 shows that the function writes the code in every case, including 0 when it
    // refuses.
    int code = -1;
    EXPECT_EQ(ServiceSupportsSpatialReference(&service, mercator.get(), &code), c.supported);
    EXPECT_EQ(code, c.code);
  }
  int code = 0;
  EXPECT_FALSE(ServiceSupportsSpatialReference(nullptr, mercator.get(), &code));
  // In a layer tree: a hidden service that refuses does not make it refuse.
  Service refusing({u"EPSG:4326"});
  EXPECT_FALSE(LayerTreeSupportsSpatialReference(static_cast<ILayer*>(&refusing), mercator.get(), &code));
  refusing.visible = false;
  EXPECT_TRUE(LayerTreeSupportsSpatialReference(static_cast<ILayer*>(&refusing), mercator.get(), &code));
  // A null layer has nothing that could refuse and is accepted, whereas a null service above is
  // not.
  EXPECT_TRUE(LayerTreeSupportsSpatialReference(nullptr, mercator.get(), &code));
}

// A layer, renderer or symbol of the layer-tree tests: answers the
// interfaces it is given, with one legend group of its classes' symbols.
class TreeObject final : public ILayerRendererSource,
                         public IRendererText,
                         public ILegendInfo,
                         public ILegendGroup,
                         public IMultiLayerSymbol,
                         public ISymbolWrapper,
                         public ILayerDrawingFlag,
                         public ILayerSecondDrawing {
 public:
  explicit TreeObject(std::set<IID> answers) : answers_(std::move(answers)) {}
  // The class has several IUnknown bases, so a plain conversion would be ambiguous. This picks the
  // same base as QueryInterface does.
  IUnknown* U() { return static_cast<ILayerRendererSource*>(this); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    // IUnknown is answered whatever the set holds; the other interfaces must be listed.
    // ILegendGroup has no branch of its own, as it is handed out by get_LegendGroup.
    if (iid == IID_IUnknown) *ppv = static_cast<ILayerRendererSource*>(this);
    else if (!answers_.count(iid)) return E_NOINTERFACE;
    else if (iid == ILayerRendererSource::kIID) *ppv = static_cast<ILayerRendererSource*>(this);
    else if (iid == IRendererText::kIID) *ppv = static_cast<IRendererText*>(this);
    else if (iid == ILegendInfo::kIID) *ppv = static_cast<ILegendInfo*>(this);
    else if (iid == IMultiLayerSymbol::kIID) *ppv = static_cast<IMultiLayerSymbol*>(this);
    else if (iid == ISymbolWrapper::kIID) *ppv = static_cast<ISymbolWrapper*>(this);
    else if (iid == ILayerDrawingFlag::kIID) *ppv = static_cast<ILayerDrawingFlag*>(this);
    else if (iid == ILayerSecondDrawing::kIID) *ppv = static_cast<ILayerSecondDrawing*>(this);
    else *ppv = static_cast<ILayerRendererSource*>(this);  // a marker interface
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The getters returning stored objects add no reference. That works because those objects ignore
  // AddRef and Release; a truly counted object placed here would be released once too often.
  HRESULT get_Renderer(IUnknown** r) override { return *r = renderer, S_OK; }
  HRESULT get_RendererText(BSTR* t) override { return *t = SysAllocString(text.c_str()), S_OK; }
  HRESULT get_LegendGroupCount(LONG* n) override { return *n = 1, S_OK; }
  HRESULT get_LegendGroup(LONG, ILegendGroup** g) override { return *g = static_cast<ILegendGroup*>(this), S_OK; }
  HRESULT get_ClassCount(LONG* n) override { return *n = static_cast<LONG>(symbols.size()), S_OK; }
  HRESULT get_Class(LONG i, ILegendClass** c) override {
    // Makes a new class object per call and keeps it until this object dies, since its Release
    // frees nothing. The unique_ptr keeps earlier addresses valid when the vector grows.
    classes_.push_back(std::make_unique<Class>(symbols[static_cast<size_t>(i)]));
    return *c = classes_.back().get(), S_OK;
  }
  HRESULT get_LayerCount(LONG* n) override { return *n = static_cast<LONG>(parts.size()), S_OK; }
  HRESULT get_Layer(LONG i, IUnknown** p) override { return *p = parts[static_cast<size_t>(i)], S_OK; }
  HRESULT get_WrappedObject(IUnknown** o) override { return *o = wrapped, S_OK; }
  HRESULT get_DrawingFlag(VARIANT_BOOL* on) override { return *on = flag ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_DrawingObject(IUnknown** o) override { return *o = drawingObject, S_OK; }

  IUnknown* renderer = nullptr;
  std::u16string text;
  // Borrowed pointers set by the tests. Entries may be null, which the multi-layer symbol case
  // uses.
  std::vector<IUnknown*> symbols, parts;
  IUnknown* wrapped = nullptr;
  bool flag = false;
  IUnknown* drawingObject = nullptr;

 private:
  struct Class final : ILegendClass {
    explicit Class(IUnknown* s) : symbol(s) {}
    HRESULT QueryInterface(REFIID, void** ppv) override { return (*ppv = nullptr), E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT get_Symbol(IUnknown** s) override {
      if (symbol) symbol->AddRef();
      return *s = symbol, S_OK;
    }
    IUnknown* symbol;
  };
  std::set<IID> answers_;
  std::vector<std::unique_ptr<Class>> classes_;
};

TEST(LayerTreeTests, FlaggedRenderersAndSymbols) {
  const IID R = ILayerRendererSource::kIID, T = IRendererText::kIID, L = ILegendInfo::kIID,
            M = IMultiLayerSymbol::kIID, W = ISymbolWrapper::kIID, F = ILayerDrawingFlag::kIID,
            S = ILayerSecondDrawing::kIID;
  TreeObject marked({IMarkedSymbol::kIID}), plain({}), picture({IPictureSymbol::kIID}),
      target({ILayerDrawingTarget::kIID});
  // A renderer with text.
  TreeObject renderer({T});
  renderer.text = u"rotation";
  TreeObject layer({R, L});
  layer.renderer = renderer.U();
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(layer.U()));
  // With the text emptied the renderer no longer counts, so the symbol checks that follow cannot
  // succeed because of it.
  renderer.text = u"";
  EXPECT_FALSE(LayerTreeHasFlaggedRenderer(layer.U()));
  // A marked symbol directly, as the first non-null layer of a multi-layer
  // symbol (not as the second), or wrapped.
  layer.symbols = {plain.U(), marked.U()};
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(layer.U()));
  TreeObject multi({M});
  // The null part is skipped, which makes the marked symbol the first real one. With a plain
  // symbol ahead of it, the answer turns false.
  multi.parts = {nullptr, marked.U()};
  layer.symbols = {multi.U()};
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(layer.U()));
  multi.parts = {plain.U(), marked.U()};
  EXPECT_FALSE(LayerTreeHasFlaggedRenderer(layer.U()));
  TreeObject wrapper({W});
  wrapper.wrapped = marked.U();
  layer.symbols = {wrapper.U()};
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(layer.U()));
  // The drawing flag, read only when the second drawing object is right.
  TreeObject flagged({F});
  flagged.flag = true;
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(flagged.U()));
  // Answering ILayerSecondDrawing adds a condition: the flag is set in both checks, but it counts
  // once the drawing object answers ILayerDrawingTarget. The object before this one lacks that
  // interface, and there the flag is enough.
  TreeObject checked({F, S});
  checked.flag = true;
  checked.drawingObject = plain.U();
  EXPECT_FALSE(LayerTreeHasFlaggedRenderer(checked.U()));
  checked.drawingObject = target.U();
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(checked.U()));
  // Answering this marker interface is enough by itself, with no flag, renderer or symbol set.
  TreeObject always({ILayerFlaggedDrawing::kIID});
  EXPECT_TRUE(LayerTreeHasFlaggedRenderer(always.U()));
  EXPECT_FALSE(LayerTreeHasFlaggedRenderer(plain.U()));
  EXPECT_FALSE(LayerTreeHasFlaggedRenderer(nullptr));
  // Symbols: a picture symbol in a legend, or in a multi-layer symbol.
  TreeObject legend({L});
  legend.symbols = {plain.U()};
  EXPECT_FALSE(LayerTreeHasFlaggedSymbols(legend.U()));
  legend.symbols = {plain.U(), picture.U()};
  EXPECT_TRUE(LayerTreeHasFlaggedSymbols(legend.U()));
  // The picture symbol is found in second place, unlike a marked symbol, for which a plain first
  // part already decides the answer.
  multi.parts = {plain.U(), picture.U()};
  legend.symbols = {multi.U()};
  EXPECT_TRUE(LayerTreeHasFlaggedSymbols(legend.U()));
}

}  // namespace
