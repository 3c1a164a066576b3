// The 3D object cook of the job entry against a display whose cook the test
// controls: the waits go through the sleep hook, which steps the cook's
// progress and lets the cook end at a chosen wait.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "i3s/LayerCookResult.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CookSleep.h"
#include "jobs/JobContext.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SceneLayer3DProperties.h"
#include "platform/procyra/ServerMsgMgr.h"
#include "platform/windows/Utf.h"
#include "tests/platform/arborell/FakeTree.h"

namespace {

using nimbrel::om::Ref;

// One reading of the cook's progress. The text is a pointer to a literal and is not owned, so a
// Progress can be copied freely and must not outlive its string.
struct Progress {
  const char16_t* status;
  LONG percent;
};

// What the test's cook does: the progress the job context reports after
// each wait, the wait at which the cook ends and how it ends.
struct Script {
  // Entry i becomes current at wait i + 2, so the first wait still reports the empty status and 0
  // percent that the display starts with. After the last entry the progress stays as it is.
  std::vector<Progress> progress;  // after waits 2, 3, ...
  // Counted from 1, and the job has to poll that often: the build stays blocked until this wait is
  // reached. An entry of progress meant for a later wait than this one may not be seen.
  int endAt = 3;                   // the wait that ends the cook
  HRESULT result = S_OK;           // what the cook's build answers
};

class ScriptedDisplay;
// The sleep hook is given only the milliseconds, so it finds the display through this pointer. The
// fixture's Cook sets it before the job can sleep.
ScriptedDisplay* g_display = nullptr;

// Stands in for the job context and hands out the engine, layer and tree interfaces from its own
// members. The real MLT_Handler runs on top of a fake tree, so starting, waiting for and ending a
// cook go through the real code, while the build step is held back until the script releases it.
class ScriptedDisplay : public nimbrel::jobs::IJobCookProgress {
 public:
  struct Tree : nimbrel::test::FakeTree {
    ScriptedDisplay* owner = nullptr;
    // Counts the requests to start a cook, including those the handler refuses. Zero therefore
    // proves that the job gave up before it reached the tree.
    int started = 0;
    HRESULT SelectCurrentLODRoot(BSTR name, IUnknown* layer, IUnknown* tracker, VARIANT_BOOL flag) override {
      ++started;
      // The tree passes the request back to the handler, which in turn builds through this same
      // tree. The comparison with 0 turns VARIANT_TRUE, which is -1, into a plain true.
      return owner->handler.SelectCurrentLODRoot(name, layer, tracker, flag != 0);
    }
    HRESULT AddMultiLODLayer(IUnknown*, IUnknown*, IUnknown*) override { return S_OK; }
    HRESULT SetSceneLayerJSON(BSTR, IUnknown*) override { return S_OK; }
  };
  // The engine interface: slot 12 gives the handler.
  struct Engine : IUnknown {
    // Back pointer set by the display's constructor. Interface requests go to the owner, so each
    // of the display's parts answers for the same set of interfaces.
    ScriptedDisplay* owner = nullptr;
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // These placeholders exist for their position. IUnknown takes slots 0 to 2, S3 to S5 follow,
    // Manager and Library are 6 and 7, and S8 to S11 bring Handler to slot 12. Adding, removing or
    // reordering a virtual here would make the caller land in the wrong function.
    virtual HRESULT S3() { return E_NOTIMPL; }
    virtual HRESULT S4() { return E_NOTIMPL; }
    virtual HRESULT S5() { return E_NOTIMPL; }
    virtual HRESULT Manager(void**) { return E_NOTIMPL; }
    virtual HRESULT Library(void**) { return E_NOTIMPL; }
    virtual HRESULT S8() { return E_NOTIMPL; }
    virtual HRESULT S9() { return E_NOTIMPL; }
    virtual HRESULT S10() { return E_NOTIMPL; }
    virtual HRESULT S11() { return E_NOTIMPL; }
    virtual HRESULT Handler(void** h) {
      *h = &owner->handler;
      return S_OK;
    }
  };
  // The layer interface: slot 19 gives the layer's globe properties.
  struct Layers : IUnknown {
    ScriptedDisplay* owner = nullptr;
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
// Generates the 16 placeholders for slots 3 to 18, which puts Properties at slot 19 after the
// three of IUnknown. As with Engine, the order of declaration is the contract.
#define SLOT(n) \
  virtual HRESULT S##n() { return E_NOTIMPL; }
    SLOT(3) SLOT(4) SLOT(5) SLOT(6) SLOT(7) SLOT(8) SLOT(9) SLOT(10) SLOT(11) SLOT(12) SLOT(13) SLOT(14) SLOT(15)
    SLOT(16) SLOT(17) SLOT(18)
#undef SLOT
    virtual HRESULT Properties(ILayer*, ILayerGlobeProperties** out) {
      *out = owner->properties.get();
      // The caller receives a reference of its own, so it can release the properties without
      // taking the display's reference away. With no properties set, the answer is a null pointer
      // and S_FALSE.
      if (*out) (*out)->AddRef();
      return *out ? S_OK : S_FALSE;
    }
  };

  // The handler is given the address of the tree, which is why tree is declared before handler.
  // The back pointers are set in the body, before anything can call through them.
  explicit ScriptedDisplay(Script s) : handler(&tree), script(std::move(s)) {
    tree.owner = this, engine.owner = this, layers.owner = this;
    // Runs when the handler builds the cook, on a different thread from the job's polling: it
    // blocks here until Wait, called from the job's sleep, releases it.
    tree.build = [this](IUnknown* layer) {
      // What the cook is given to draw: the layer's selection when it draws
      // only that.
      Ref<ILayerSelection> selection = nimbrel::om::QueryAs<ILayerSelection>(layer);
      Ref<ISelectionSet> set;
      if (selection) selection->get_SelectionSet(set.put());
      Ref<ISelectionOnly> only = nimbrel::om::QueryAs<ISelectionOnly>(set.get());
      VARIANT_BOOL on = VARIANT_FALSE;
      if (only) only->get_SelectionOnly(&on);
      // The count is taken only when the selection is flagged as the sole thing to draw. A
      // selection without that flag leaves selectedAtCook at -1, the same as a cook of the whole
      // layer.
      if (set && on != VARIANT_FALSE) set->get_Count(&selectedAtCook);
      std::unique_lock<std::mutex> hold(lock);
      // The predicate covers both orders of arrival. If Wait has already set release when the
      // build gets here, the build goes on at once instead of missing the notification.
      released.wait(hold, [this] { return release; });
      return script.result;
    };
  }

  // No reference is added for the pointer handed out, because the display and its parts are
  // members or locals whose AddRef and Release only return constants. Their lifetime is that of
  // the local variable in Cook.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == nimbrel::jobs::IJobCookProgress::kIID) *ppv = static_cast<nimbrel::jobs::IJobCookProgress*>(this);
    else if (riid == nimbrel::jobs::IID_JobEngineContext) *ppv = &engine;
    else if (riid == nimbrel::jobs::IID_JobLayerContext) *ppv = &layers;
    else if (riid == IMultiLODTree::kIID) *ppv = static_cast<IMultiLODTree*>(&tree);
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Allocates a new string on each call, which the caller has to free.
  HRESULT GetCookProgress(BSTR* status, LONG* percent) override {
    *status = SysAllocString(current.status);
    *percent = current.percent;
    return S_OK;
  }

  // The sleep hook's step: waits are counted from 1.
  void Wait() {
    ++waits;
    // With five entries, wait 2 selects entry 0 and wait 6 selects entry 4. The test for waits >=
    // 2 comes first because waits - 2 would be negative at wait 1 and turn into a huge index when
    // cast.
    if (waits >= 2 && static_cast<size_t>(waits - 2) < script.progress.size()) current = script.progress[waits - 2];
    // The progress is updated before the cook is ended, so an entry that falls on the last wait is
    // still in place when the job polls once more.
    if (waits == script.endAt) {
      {
        // The inner block gives the lock back before WaitForCook. The build needs the lock to
        // leave its own wait, so holding it any longer would deadlock.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
      }
      released.notify_all();
      // Returning only after the cook has finished makes the run repeatable: the job finds the
      // cook ended right after this wait, and not at some later poll that depends on thread
      // timing.
      handler.WaitForCook();
    }
  }

  Tree tree;
  Engine engine;
  Layers layers;
  MLT::MLT_Handler handler;
  Ref<ILayerGlobeProperties> properties;
  Script script;
  Progress current{u"", 0};
  int waits = 0;
  // Written by the build before it blocks, and read by Cook after WaitForCook, so the two threads
  // do not touch it at the same time.
  LONG selectedAtCook = -1;  // -1: the whole layer
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
};

// Replaces the real sleep, so no time passes in these tests. It also checks the polling interval
// on each wait.
void ScriptedWait(uint32_t milliseconds) {
  EXPECT_EQ(milliseconds, nimbrel::jobs::kCookPollMilliseconds);
  g_display->Wait();
}

// Collects messages, warnings and errors in one list in the order they arrive. The severity is not
// stored, so a test can tell them apart only by their text. It lives on the stack, hence the
// constant reference counts.
class RecordedMessages final : public IGPMessages {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IGPMessages::kIID) return *ppv = this, S_OK;
    return *ppv = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT AddMessage(BSTR text) override {
    lines.push_back(nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text))));
    return S_OK;
  }
  HRESULT AddWarning(BSTR text) override { return AddMessage(text); }
  HRESULT AddError(LONG, BSTR text) override { return AddMessage(text); }
  HRESULT get_Count(LONG* count) override { return *count = static_cast<LONG>(lines.size()), S_OK; }
  HRESULT GetMessage(LONG, LONG*, LONG*, BSTR*) override { return E_NOTIMPL; }
  std::vector<std::string> lines;
};

struct ObjectCookTest : ::testing::Test {
  std::filesystem::path folder;
  // The data file is made once and shared by the tests of the suite, so a test that changes data
  // must work on a copy. An empty path means that it could not be made.
  static std::filesystem::path prisms;
  static void SetUpTestSuite() {
    nimbrel::om::RegisterObjectModelClasses();
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-object-cook-XXXXXX";
    prisms = std::filesystem::path(mkdtemp(pattern)) / "db.owner.prisms.gpkg";
    const std::string command = "/usr/bin/python3 '" + std::string(NIMBREL_SOURCE_DIR) + "/tests/host/make_prisms.py' '" +
                                prisms.string() + "' > /dev/null 2>&1";
    // A failing script does not fail the suite. Clearing the path makes SetUp skip each test
    // instead.
    if (std::system(command.c_str()) != 0) prisms.clear();
  }
  static void TearDownTestSuite() {
    if (!prisms.empty()) std::filesystem::remove_all(prisms.parent_path());
  }
  void SetUp() override {
    if (prisms.empty()) GTEST_SKIP() << "python3-gdal or the lakes are missing";
    char pattern[] = "/tmp/nimbrel-object-cook-job-XXXXXX";
    folder = mkdtemp(pattern);
    nimbrel::om::RegisterJsonClasses();
    previous = nimbrel::jobs::SetCookSleepHook(&ScriptedWait);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp. In that case no hook was installed and no folder
    // was made, so there is nothing to undo.
    if (prisms.empty()) return;
    nimbrel::jobs::SetCookSleepHook(previous);
    g_display = nullptr;
    std::filesystem::remove_all(folder);
  }
  nimbrel::jobs::CookSleepHook previous = nullptr;

  // A copy of all that a test checks, taken before the display, the messages and the manager of
  // the run go away. The defaults are those of a run that never reached the job.
  struct Run {
    HRESULT hr = E_FAIL;
    std::string result;
    std::vector<std::string> messages;
    std::vector<ServerMsgMgr::Message> log;
    int started = 0;
    int waits = 0;
    LONG selectedAtCook = -1;
  };
  // What a cook may change besides the script: the data file, the job's
  // appended features, and the layer before and after the job.
  struct Extras {
    std::filesystem::path file;
    std::string appendFIDs;
    // Both get the layer itself: prepare before the job entry is called, inspect after the cook
    // has ended, and also when the job has failed. Either may be left empty.
    std::function<void(ILayer*)> prepare, inspect;
  };
  // Cooks the prisms (cook kind 4 unless given) through the job entry.
  Run Cook(const Script& script, LONG kind = 4, bool treeSettings = true, const Extras& extras = {}) {
    // Builds the layer, its cook settings and a job container with the display as job context,
    // runs GenerateEx, and gathers the outcome. The display is a local variable, so the cook must
    // have ended before this method returns.
    Run run;
    ScriptedDisplay display(script);
    g_display = &display;
    Ref<ILayer> layer;
    const std::filesystem::path& file = extras.file.empty() ? prisms : extras.file;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), layer.put()), S_OK);
    if (!layer) return run;
    if (extras.prepare) extras.prepare(layer.get());
    Ref<ILayerExtensions> extensions = nimbrel::om::QueryAs<ILayerExtensions>(layer.get());
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       display.properties.put_void());
    Ref<ILayerCookKind> cookKind = nimbrel::om::QueryAs<ILayerCookKind>(display.properties.get());
    EXPECT_TRUE(cookKind && extensions);
    if (!cookKind || !extensions) return run;
    cookKind->put_CookKind(kind);
    cookKind->put_ObjectLayerType(VARIANT_TRUE);
    // Left out on request, to show what the job does with a layer that lacks these settings.
    if (treeSettings) {
      I3DProperties* settings = nimbrel::om::CreateSceneLayer3DProperties(u"prisms");
      extensions->AddExtension(settings);
      // Gives up the reference that came with the creation, after the extension has been handed to
      // the layer.
      settings->Release();
    }
    Ref<IJobContainer> container;
    nimbrel::om::CreateJobContainer(container.put());
    container->AddLayer(layer.get());
    container->putref_JobContext(static_cast<nimbrel::jobs::IJobCookProgress*>(&display));
    // Declared outside the block below so that both outlive the generator, which is given pointers
    // to them.
    RecordedMessages messages;
    ServerMsgMgr manager;
    {
      auto* generator = new CacheGenerator();
      generator->putref_Messages(&messages);
      generator->put_ServerMsgMgr(&manager);
      Ref<IJSONObject> options;
      PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, options.put_void());
      // The output goes to the test's own folder, with a closing slash, and TearDown removes it
      // together with the folder.
      const std::string spk = folder.string() + "/";
      options->AddString(BString(u"spkPath"), BString(spk.c_str()));
      if (!extras.appendFIDs.empty())
        options->AddString(BString(u"appendFIDs"), BString(extras.appendFIDs.c_str()));
      generator->put_Properties(0, options.get());
      // A job that fails leaves this null. The result string then stays empty, which is what the
      // failure tests look for, and SysFreeString accepts null.
      BSTR result = nullptr;
      run.hr = generator->GenerateEx(container.get(), 0, nullptr, -1, -1, 0, nullptr,
                                     BString(u"{\"id\":\"prisms\",\"attributeStorageInfo\":[]}").Get(), &result);
      if (result != nullptr) run.result = nimbrel::win::Utf16ToUtf8(std::u16string_view(result, SysStringLen(result)));
      SysFreeString(result);
      // The objects of the job are let go first, then the generator's own reference through its
      // non-delegating unknown. This happens while the container, messages and manager still
      // exist.
      generator->ReleaseJobObjects();
      generator->GetNonDelegatingUnknown()->Release();
    }
    // The build writes into the display and uses its lock, so it has to be over before
    // selectedAtCook is read and before the display is destroyed.
    display.handler.WaitForCook();
    if (extras.inspect) extras.inspect(layer.get());
    run.messages = messages.lines;
    run.log = manager.loggedMessages();
    run.started = display.tree.started;
    run.waits = display.waits;
    run.selectedAtCook = display.selectedAtCook;
    return run;
  }
};
std::filesystem::path ObjectCookTest::prisms;

// Looks for the exact text and ignores the other fields of a message.
bool Logged(const std::vector<ServerMsgMgr::Message>& log, const std::u16string& text) {
  for (const auto& m : log)
    if (m.text == text) return true;
  return false;
}

TEST_F(ObjectCookTest, ProgressIsRelayedOnceForEachChange) {
  Script script;
  // The script covers one rule per step. The negative percent gives no message, a status that
  // differs only in case is not repeated, an unchanged percent is not repeated, and the carriage
  // return and line feed each become a space. When both change in one poll, the percent is
  // reported before the status.
  script.progress = {{u"Scanning", -5}, {u"scanning", 10}, {u"SCANNING", 10}, {u"Writing\r\nnodes", 40}, {u"Writing", 40}};
  // Five entries starting at wait 2 end at wait 6, so the last entry arrives together with the end
  // of the cook. Its "Writing" line shows that the progress is relayed once more after the final
  // wait.
  script.endAt = 6;
  const Run run = Cook(script);
  ASSERT_EQ(run.hr, S_OK) << run.result;
  EXPECT_EQ(run.started, 1);
  EXPECT_EQ(run.waits, 6);
  const std::string p = "INFO:::Layer name: prisms, Layer ID: 0, ";
  EXPECT_EQ(run.messages, (std::vector<std::string>{p + "Scanning", p + "Completed 10 percent.", p + "Completed 40 percent.",
                                                    p + "Writing  nodes", p + "Writing"}));
  EXPECT_TRUE(Logged(run.log, u"Cook Cache (Step 2 Of 4) : Cook Features hr=0 SUCCESS."));
  EXPECT_TRUE(Logged(run.log, u"Before EditAndOrCook - Feature Service feature count == 54 SUCCESS."));
  EXPECT_NE(run.result.find("\"layerType\":\"3DObject\""), std::string::npos) << run.result;
}

TEST_F(ObjectCookTest, TheCooksStatusGivesTheJobsResult) {
  // An abort and a general failure pass through unchanged, while running out of memory comes out
  // as 0x8007001D. The log prints the job's value as a signed decimal, so 0x8007001D reads
  // -2147024867.
  const struct {
    HRESULT build;
    HRESULT job;
    const char16_t* line;
  } cases[] = {
      {E_ABORT, E_ABORT, u"Cook Cache (Step 2 Of 4) : Cook Features hr=-2147467260 FAILURE."},
      {E_OUTOFMEMORY, static_cast<HRESULT>(0x8007001D), u"Cook Cache (Step 2 Of 4) : Cook Features hr=-2147024867 FAILURE."},
      {E_FAIL, E_FAIL, u"Cook Cache (Step 2 Of 4) : Cook Features hr=-2147467259 FAILURE."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    Script script;
    script.result = c.build;
    const Run run = Cook(script);
    EXPECT_EQ(run.hr, c.job);
    EXPECT_TRUE(run.result.empty());
    EXPECT_TRUE(Logged(run.log, c.line));
  }
}

TEST_F(ObjectCookTest, ACookThatCannotStartIsAFailure) {
  // Both cases fail inside the job before the tree is asked to start, each with its own code. The
  // scripted build never runs, so nothing has to release it.
  const struct {
    const char* name;
    LONG kind;
    bool treeSettings;
    HRESULT job;
  } cases[] = {
      {"cook kind 2", 2, true, E_INVALIDARG},
      {"no multi-LOD settings", 4, false, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = Cook(Script{}, c.kind, c.treeSettings);
    EXPECT_EQ(run.hr, c.job);
    EXPECT_EQ(run.started, 0);
    EXPECT_TRUE(run.result.empty());
  }
}

}  // namespace

namespace {

// The order is XMin, YMin, XMax, YMax. Code that merges boxes relies on it: minimum for the first
// two, maximum for the last two.
std::vector<double> Box(IEnvelope* e) {
  std::vector<double> b(4);
  e->get_XMin(&b[0]), e->get_YMin(&b[1]), e->get_XMax(&b[2]), e->get_YMax(&b[3]);
  return b;
}

// Reads the extent that the feature class reports for itself. It can be smaller than its features,
// which the append test makes use of.
std::vector<double> ClassExtent(ILayer* layer) {
  Ref<IFeatureLayer> featureLayer = nimbrel::om::QueryAs<IFeatureLayer>(layer);
  Ref<IFeatureClass> featureClass;
  featureLayer->get_FeatureClass(featureClass.put());
  Ref<ILayerExtentSource> geo = nimbrel::om::QueryAs<ILayerExtentSource>(featureClass.get());
  Ref<IEnvelope> extent;
  geo->get_Extent(extent.put());
  return Box(extent.get());
}

std::vector<double> FeatureBox(ILayer* layer, LONGLONG id) {
  Ref<IFeatureLayer> featureLayer = nimbrel::om::QueryAs<IFeatureLayer>(layer);
  Ref<IFeatureClass> featureClass;
  featureLayer->get_FeatureClass(featureClass.put());
  Ref<IFeature> feature;
  featureClass->GetFeature(id, feature.put());
  Ref<IEnvelope> extent;
  feature->get_Extent(extent.put());
  return Box(extent.get());
}

// A feature class that reports more features than 32 bits hold; the rest is
// the prisms'.
class HugeCount final : public IFeatureClass {
 public:
  explicit HugeCount(IFeatureClass* inner) : inner_(inner) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IFeatureClass::kIID) return *ppv = this, AddRef(), S_OK;
    // Other interfaces come straight from the real class, so code that asks for the extent source,
    // for instance, bypasses this wrapper.
    return inner_->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT get_Fields(IFields** f) override { return inner_->get_Fields(f); }
  HRESULT get_HasOID(VARIANT_BOOL* h) override { return inner_->get_HasOID(h); }
  HRESULT get_OIDFieldName(BSTR* n) override { return inner_->get_OIDFieldName(n); }
  HRESULT get_ShapeType(LONG* t) override { return inner_->get_ShapeType(t); }
  HRESULT get_FeatureType(LONG* t) override { return inner_->get_FeatureType(t); }
  HRESULT get_ShapeFieldName(BSTR* n) override { return inner_->get_ShapeFieldName(n); }
  // Gives 2147483648, one more than the largest signed 32-bit value, and reports success. The
  // failure the test expects must therefore come from the job's own range check.
  HRESULT FeatureCount(IQueryFilter*, LONGLONG* count) override { return *count = LONGLONG{1} << 31, S_OK; }
  HRESULT GetFeature(LONGLONG id, IFeature** f) override { return inner_->GetFeature(id, f); }
  HRESULT Search(IQueryFilter* q, VARIANT_BOOL r, IFeatureCursor** c) override { return inner_->Search(q, r, c); }
  HRESULT CreateSelectionSet(ISelectionSet** s) override { return inner_->CreateSelectionSet(s); }

 private:
  ~HugeCount() = default;
  Ref<IFeatureClass> inner_;
  // Starts at 1 for the creator, who has to release it after handing the object on. The private
  // destructor leaves Release as the way to end it.
  ULONG refs_ = 1;
};

TEST_F(ObjectCookTest, AFeatureCountBeyond32BitsEndsTheJobBeforeTheCook) {
  Extras extras;
  extras.prepare = [](ILayer* layer) {
    Ref<IFeatureLayer> featureLayer = nimbrel::om::QueryAs<IFeatureLayer>(layer);
    Ref<IFeatureClass> real;
    featureLayer->get_FeatureClass(real.put());
    auto* huge = new HugeCount(real.get());
    featureLayer->putref_FeatureClass(huge);
    // The layer holds its own reference by now, so this drops only the one from new and the
    // wrapper stays alive for the job.
    huge->Release();
  };
  const Run run = Cook(Script{}, 4, true, extras);
  EXPECT_EQ(run.hr, static_cast<HRESULT>(0x80040959));
  EXPECT_EQ(run.started, 0);
  EXPECT_TRUE(run.result.empty());
  // The code 0x80040959 appears in the log as the signed decimal -2147219111.
  EXPECT_TRUE(Logged(run.log, u"Before EditAndOrCook - Feature Service feature count hr = -2147219111 FAILURE."));
}

TEST_F(ObjectCookTest, AppendedFeaturesAloneAreCookedAndTheStoredExtentCoversThem) {
  // The baseline: without appended ids no exclusive selection reaches the build, so the counter
  // keeps its -1.
  EXPECT_EQ(Cook(Script{}).selectedAtCook, -1);
  // In "3 7 7 999" the repeated 7 counts once and 999, which names no feature, is dropped, leaving
  // 3 and 7. In "3 x" the bad token rejects the whole list, so not even 3 is selected.
  const struct {
    const char* name;
    bool staleExtent;  // the file's stored extent left behind its features
    std::string ids;
    HRESULT job;
    std::vector<LONGLONG> selected;
  } cases[] = {
      {"stale extent grows", true, "3 7 7 999", S_OK, {3, 7}},
      {"extent already covers them", false, "12", S_OK, {12}},
      {"a token that is no id", false, "3 x", E_INVALIDARG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = folder / "appended.gpkg";
    // The job may rewrite the stored extent, so each case starts from a new copy and the shared
    // file stays as it was made.
    std::filesystem::copy_file(prisms, file, std::filesystem::copy_options::overwrite_existing);
    if (c.staleExtent) {
      // Moves the stored upper corner to 0.5 above the lower one on each axis and leaves the
      // features alone, so the stored box no longer covers them.
      const std::string shrink = "/usr/bin/python3 -c \"import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                                 "c.execute('update gpkg_contents set max_x=min_x+0.5, max_y=min_y+0.5')\n"
                                 "c.commit()\" '" + file.string() + "'";
      ASSERT_EQ(std::system(shrink.c_str()), 0);
    }
    std::vector<double> before, after, expected;
    std::vector<LONGLONG> selected;
    VARIANT_BOOL only = VARIANT_FALSE;
    Extras extras;
    extras.file = file;
    extras.appendFIDs = c.ids;
    extras.prepare = [&](ILayer* layer) { before = ClassExtent(layer); };
    extras.inspect = [&](ILayer* layer) {
      after = ClassExtent(layer);
      // The expected box is the old stored one widened by the selected features only, not the
      // extent of the whole class. For the second case the union changes nothing, so the stored
      // box must stay as it was.
      expected = before;
      for (LONGLONG id : c.selected) {
        const std::vector<double> b = FeatureBox(layer, id);
        expected = {std::min(expected[0], b[0]), std::min(expected[1], b[1]), std::max(expected[2], b[2]),
                    std::max(expected[3], b[3])};
      }
      Ref<ILayerSelection> selection = nimbrel::om::QueryAs<ILayerSelection>(layer);
      Ref<ISelectionSet> set;
      selection->get_SelectionSet(set.put());
      Ref<IEnumIDs> ids;
      set->get_IDs(ids.put());
      for (LONGLONG id = 0; ids->Next(&id) == S_OK;) selected.push_back(id);
      if (Ref<ISelectionOnly> flag = nimbrel::om::QueryAs<ISelectionOnly>(set.get())) flag->get_SelectionOnly(&only);
    };
    const Run run = Cook(Script{}, 4, true, extras);
    EXPECT_EQ(run.hr, c.job) << run.result;
    // The selection is checked too: a rejected list must leave the layer without selected features
    // as well as without a cook.
    if (FAILED(c.job)) {
      EXPECT_EQ(run.started, 0);
      EXPECT_TRUE(selected.empty());
      continue;
    }
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(only, VARIANT_TRUE);
    // Comparing doubles exactly works here because minimum and maximum pick one of their inputs
    // and compute nothing new.
    EXPECT_EQ(after, expected);
    if (c.staleExtent) {
      EXPECT_NE(after, before);
    }
    // Only the appended features go into the tree.
    EXPECT_EQ(run.selectedAtCook, static_cast<LONG>(c.selected.size()));
  }
}

}  // namespace

namespace {

// Needs no data file or display, so it stands outside the fixture, runs even where the other tests
// are skipped, and registers the classes itself.
TEST(CacheMetaData, TheRecordOfACookGoesIntoTheGivenObject) {
  nimbrel::om::RegisterObjectModelClasses();
  nimbrel::om::RegisterJsonClasses();
  auto* generator = new CacheGenerator();
  Ref<IJSONObject> result;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, result.put_void());
  ASSERT_TRUE(result);
  // A missing target is refused with E_POINTER, and the same generator can still write the record
  // afterwards.
  EXPECT_EQ(generator->WriteCacheMetaData(nullptr, String(u"prisms"), 54, 23), E_POINTER);
  ASSERT_EQ(generator->WriteCacheMetaData(result.get(), String(u"prisms"), 54, 23), S_OK);
  BString text;
  result->ToString(&text);
  const std::string json = text.ToUtf8();
  // The members are looked up one by one in the text, so the test does not depend on their order
  // or on further members in the record.
  for (const char* member : {"\"i3SCacheMetaData\":{", "\"layerType\":\"3DObject\"", "\"name\":\"prisms\"",
                             "\"featureCount\":54", "\"nodeCount\":23"})
    EXPECT_NE(json.find(member), std::string::npos) << member << " in " << json;
  generator->GetNonDelegatingUnknown()->Release();
}

}  // namespace
