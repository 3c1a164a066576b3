// Globe documents as a host handles them: the library's GlobeDocument class
// through dlopen, files checked with an independent reader (python3-olefile),
// documents opened again in a fresh process (nimbrel doc info).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/ISkyvane3.h"
#include "display/ISkyvanePriv.h"
#include "framework/ClassFactory.h"
#include "layers/IGlobeDocument.h"
#include "../layers/StubLayer.h"
#include "platform/com/Bstr.h"
#include "tests/host/RunCommand.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/DocumentInfo.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeAnimation.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/windows/Utf.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// The class id SetUp hands to DllGetClassObject to get the factory that makes the documents under
// test.
constexpr CLSID kGlobeDocumentClass = MakeGuid("BDB85D20-0285-4E2B-BBD9-DB44638CA326");
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";
constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

std::u16string U16(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }

// Owns the string for its own scope, so b is valid only while the Bstr lives. A getter's BSTR is a
// plain pointer instead, and the test frees that with SysFreeString.
struct Bstr {
  explicit Bstr(const std::string& s) : b(SysAllocString(U16(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};


// The stream names and the "Version" bytes as python3-olefile reads them.
std::vector<std::string> OleStreams(const std::string& file, std::string* versionHex = nullptr) {
  // No exit status is asked for: a script that fails shows up as a list of names that differs from
  // the expected one.
  const std::string out = RunCommand(std::string("/usr/bin/python3 ") + NIMBREL_SOURCE_DIR +
                                         "/tests/layers/olefile_dump.py '" + file + "' Version",
                                     nullptr);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline. It then ends at the end of the text, and start moves
    // past that, which ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Stream names may contain spaces, so the name ends at the last space of the line, not the
    // first. In "stream Default Symbols 120" that space is at 22, and 22 - 7 gives the 15
    // characters of "Default Symbols".
    if (line.rfind("stream ", 0) == 0) names.push_back(line.substr(7, line.rfind(' ') - 7));
    if (line.rfind("hex Version ", 0) == 0 && versionHex) *versionHex = line.substr(12);
    start = end + 1;
  }
  // Sorted so that tests can compare with an alphabetical list, whatever order the file keeps its
  // streams in.
  std::sort(names.begin(), names.end());
  return names;
}

// A layer whose persistence fails (registered for creation, as layers are).
constexpr CLSID kFailingLayerClass = MakeGuid("1F7C55A0-8E3B-4D2A-9C61-2B4E6F8A0D13");
// Both interfaces derive from IUnknown, so Find has to pick one base for each id.
// AFailedSaveLeavesTheOldDocument adds this layer to a globe and expects the error from Save to
// reach the caller unchanged.
struct FailingLayer final : layers_test::StubLayer, IPersistStream {
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is answered with the ILayer base whichever interface is asked: COM compares objects
    // by this pointer, so it must be the same one each time.
    if (riid == IID_IUnknown || riid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocString(u"failing"), S_OK; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  // The same id the suite registers the class under. The two must stay equal for the layer to be
  // created again from its id.
  HRESULT GetClassID(CLSID* id) override { return *id = kFailingLayerClass, S_OK; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Load(IStream*) override { return E_FAIL; }
  HRESULT Save(IStream*, BOOL) override { return STG_E_WRITEFAULT; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

// The suite loads the library once, and each test gets its own folder, factory and document. A
// typical test calls MakeGlobe, gives the globe to the document with put_Globe, calls OpenDocument
// on a path with no file yet to record it, and then SaveAs. It then takes the viewer away and
// closes the document before another process reads the file.
class GlobeDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the library is loaded and the classes are registered, so that whatever reads the
    // variable in those steps finds the test folder.
    setenv("NIMBREL_REGISTRY_DIR", "/tmp/nimbrel-globe-document-test-registry", 1);
    s_module = dlopen(SKYVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(s_module, nullptr) << dlerror();
    // The library is opened with RTLD_LOCAL, so its classes are reached through this one exported
    // function and not by linking to its symbols.
    s_getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(s_module, "DllGetClassObject"));
    nimbrel::om::RegisterObjectModelClasses();
    nimbrel::om::RegisterCreatable<FailingLayer>(kFailingLayerClass);
  }
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-globe-document-XXXXXX";
    m_dir = mkdtemp(pattern);
    ASSERT_EQ(s_getClassObject(kGlobeDocumentClass, IID_IClassFactory, m_factory.put_void()), S_OK);
  }
  void TearDown() override {
    // An own globe goes with put_Globe (its display holds the thread's document).
    if (m_document) m_document->put_Globe(nullptr);
    m_document = Ref<IGlobeDocument2>();
    // Has to come before m_display is emptied: without a display TearDownViewer skips
    // RemoveViewer.
    TearDownViewer();
    m_display = Ref<ISkyvane3>();
    m_globe = Ref<IGlobeObject>();
    // The factory keeps one document per thread: each test starts with a new one.
    if (auto singleton = QueryAs<ISingleton>(m_factory.get())) singleton->ReleaseInstance();
    // The folder goes last, when the document that may still hold a file in it has been released.
    std::filesystem::remove_all(m_dir);
  }
  // Creates the document on the first call and returns the same one for the rest of the test, so
  // state carries over between calls. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failure the caller gets null.
  IGlobeDocument2* Document() {
    if (!m_document) {
      EXPECT_EQ(m_factory->CreateInstance(nullptr, IGlobeDocument2::kIID, m_document.put_void()), S_OK);
    }
    return m_document.get();
  }
  // A globe with a display and an offscreen main viewer at the given place.
  void MakeGlobe(double lat, double lon, double altKm) {
    // An ASSERT that fails here leaves only this helper. The test goes on with the members that
    // were set up to then.
    ASSERT_EQ(PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_INPROC_SERVER, IGlobeObject::kIID, m_globe.put_void()),
              S_OK);
    Ref<IUnknown> display;
    ASSERT_EQ(m_globe->get_Display(display.put()), S_OK);
    m_display = QueryAs<ISkyvane3>(display.get());
    ASSERT_TRUE(m_display);
    ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(64, 64, 0, u"main", m_viewer.put()), S_OK);
    // The viewer joins the display before it is named the main one. The tests find a "View" stream
    // in the files saved from such a globe.
    ASSERT_EQ(m_display->AddViewer(m_viewer.get()), S_OK);
    m_display->putref_MainViewer(m_viewer.get());
    Ref<ICamera> camera;
    m_viewer->get_Camera(camera.put());
    // The order is latitude, longitude, altitude in kilometres, while doc info prints longitude
    // first: MakeGlobe(45, 10, 9000) reads back as "lon 10.000000 lat 45.000000 alt 9000.000 km".
    QueryAs<IGlobeCamera>(camera.get())->SetObserverLatLonAlt(lat, lon, altKm);
  }
  // Needs m_globe, so MakeGlobe must have run. Layers keep the order in which they are added, and
  // the tests rely on it for "layer 0" and "layer 1".
  void AddLayer(const std::string& path) {
    Ref<ILayer> layer;
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK) << path;
    QueryAs<IGlobeLayers>(m_globe.get())->AddLayer(layer.get());
  }
  // The image is copied because a world file has to lie beside it under the same base name, here
  // .jgw for .jpg.
  std::string EarthWithWorldFile() {
    std::filesystem::copy_file(kEarth, m_dir / "earth.jpg");
    // Pixel width, two rotation terms, pixel height (negative, as rows run south) and the centre
    // of the top left pixel. 360 / 2048 is 0.17578125, and half a pixel in from the corner gives
    // -180 + 0.087890625 = -179.912109375 and 90 - 0.087890625 = 89.912109375. The unnamed stream
    // closes at the end of the statement, so the file is complete before the path is returned.
    std::ofstream(m_dir / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    return (m_dir / "earth.jpg").string();
  }
  // Reads the document in a new process with a registry folder of its own, so nothing held in this
  // process can stand in for what the file contains.
  std::string Info(const std::string& doc, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (m_dir / "registry").string() + "' '" + NIMBREL_PROGRAM_PATH +
                          "' doc info '" + doc + "'",
                      status);
  }
  // May be called more than once: the first call empties m_viewer, so the one in TearDown does
  // nothing after a test has already made it.
  void TearDownViewer() {
    if (m_display && m_viewer) m_display->RemoveViewer(m_viewer.get());
    m_viewer = Ref<ISceneViewer>();
  }

  static inline void* s_module = nullptr;
  static inline DllGetClassObjectFn s_getClassObject = nullptr;
  std::filesystem::path m_dir;
  Ref<IClassFactory> m_factory;
  Ref<IGlobeDocument2> m_document;
  Ref<IGlobeObject> m_globe;
  Ref<ISkyvane3> m_display;
  Ref<ISceneViewer> m_viewer;
};

TEST_F(GlobeDocumentTest, RoundTripOfTwoLayersAndTheView) {
  if (!std::filesystem::exists(kEarth) || !std::filesystem::exists(kCoast)) GTEST_SKIP() << "real data missing";
  MakeGlobe(45, 10, 9000);
  AddLayer(EarthWithWorldFile());
  AddLayer(kCoast);
  const std::string doc = (m_dir / "g.doc").string();
  Bstr path(doc);
  // Given before OpenDocument, since a document without a globe makes its own when it opens.
  Document()->put_Globe(m_globe.get());
  EXPECT_TRUE(FAILED(Document()->OpenDocument(path.b)));  // not there yet: its path is recorded
  BSTR recorded = nullptr;
  EXPECT_EQ(Document()->get_DocumentFilename(&recorded), S_OK);
  EXPECT_EQ(std::u16string(recorded), U16(doc));
  SysFreeString(recorded);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  std::string versionHex;
  EXPECT_EQ(OleStreams(doc, &versionHex),
            (std::vector<std::string>{"Bookmarks", "Default Symbols", "Scene", "Version", "View"}));
  // The leading 04000000 is a little-endian 4, matching the four UTF-16 characters 3100 3000 2e00
  // 3600 after it; the closing 1700 is 0x0017, which is 23.
  EXPECT_EQ(versionHex, "04000000310030002e0036001700");  // "10.6", then u16 23
  LONG count = 0;
  EXPECT_EQ(Document()->get_LayerCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  Ref<ILayer> layer;
  // Layer indexes start at 0, so with two layers 2 is one past the end. That is answered with
  // S_FALSE and an empty pointer, which FAILED does not count as an error.
  EXPECT_EQ(Document()->get_Layer(2, layer.put()), S_FALSE);
  EXPECT_FALSE(layer);
  TearDownViewer();
  EXPECT_EQ(Document()->Close(), S_OK);  // lets go of the file

  // Starts at a value no successful run gives, so a status that was never written fails the check.
  int status = -1;
  const std::string out = Info(doc, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("globe document version 23 (\"10.6\")"), std::string::npos) << out;
  EXPECT_NE(out.find("layers: 2"), std::string::npos) << out;
  // The layer's name is the file name without its extension, and the full path follows in
  // brackets.
  EXPECT_NE(out.find("layer 0: earth (" + (m_dir / "earth.jpg").string() + ")"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("layer 1: GSHHS_c_L1 (") + kCoast + ")"), std::string::npos) << out;
  EXPECT_NE(out.find("view: lon 10.000000 lat 45.000000 alt 9000.000 km"), std::string::npos) << out;
}

TEST_F(GlobeDocumentTest, AnimationStreamWhenTheGlobeHasOne) {
  MakeGlobe(0, 0, 20000);
  Ref<IGlobeAnimationObject> animation;
  ASSERT_EQ(PlinCreateInstance(CLSID_GlobeAnimation, nullptr, CLSCTX_INPROC_SERVER, IGlobeAnimationObject::kIID,
                               animation.put_void()),
            S_OK);
  Ref<IAnimationEnvironment> env;
  animation->get_Environment(env.put());
  env->put_Duration(33);
  QueryAs<IGlobeAnimationAccess>(m_globe.get())->putref_AnimationObject(animation.get());
  BSTR name = SysAllocString(u"home");
  QueryAs<IGlobeBookmarks>(m_globe.get())->AddBookmark(name, 1, 2, 3);
  SysFreeString(name);
  const std::string doc = (m_dir / "a.doc").string();
  Bstr path(doc);
  Document()->put_Globe(m_globe.get());
  // The result is ignored because the file does not exist yet; the call is there to record the
  // path.
  Document()->OpenDocument(path.b);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  EXPECT_EQ(OleStreams(doc),
            (std::vector<std::string>{"Animation", "Bookmarks", "Default Symbols", "Scene", "Version", "View"}));
  // Read back into the same globe: the animation and the bookmark come back.
  env->put_Duration(1);
  // The duration was just changed to 1 in memory, so the 33 checked below can only come from the
  // file.
  ASSERT_EQ(Document()->OpenDocument(path.b), S_OK);
  // The animation is asked for again from the globe, since opening may have put another object in
  // place of the one held above.
  Ref<IUnknown> now;
  QueryAs<IGlobeAnimationAccess>(m_globe.get())->get_AnimationObject(now.put());
  Ref<IAnimationEnvironment> env2;
  QueryAs<IGlobeAnimationObject>(now.get())->get_Environment(env2.put());
  double duration = 0;
  env2->get_Duration(&duration);
  EXPECT_EQ(duration, 33);
  LONG bookmarks = 0;
  QueryAs<IGlobeBookmarks>(m_globe.get())->get_BookmarkCount(&bookmarks);
  // The globe still had its bookmark when the document was opened again. One and not two shows
  // that reading replaces the list instead of adding to it.
  EXPECT_EQ(bookmarks, 1);
  TearDownViewer();
}

TEST_F(GlobeDocumentTest, HeadLessSaveWritesThreeStreamsAndOpensAgain) {
  const std::string doc = (m_dir / "h.doc").string();
  Bstr path(doc);
  // No globe given: the document makes its own, head-less where the
  // platform cannot draw directly.
  vozDataSet::SetPlatformSupportsDirectDrawForTests(false);
  // The switch is off only for the call that makes the globe. EXPECT does not leave the test on
  // failure, so the next line turns it on again in either case and later tests are not affected.
  EXPECT_TRUE(FAILED(Document()->OpenDocument(path.b)));
  vozDataSet::SetPlatformSupportsDirectDrawForTests(true);
  Ref<IGlobe> own;
  EXPECT_EQ(Document()->get_Globe(own.put()), S_OK);
  ASSERT_TRUE(own);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  // Without a display there is neither a "View" nor a "Bookmarks" stream.
  EXPECT_EQ(OleStreams(doc), (std::vector<std::string>{"Default Symbols", "Scene", "Version"}));
  EXPECT_EQ(Document()->OpenDocument(path.b), S_OK);
  int status = -1;
  const std::string out = Info(doc, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("view: none"), std::string::npos) << out;
}

// Where the platform draws directly, the document's own globe has a display
// drawing into a viewer on a hidden window: it saves with that viewer's view
// and opens again into it.
TEST_F(GlobeDocumentTest, OwnGlobeSavesWithItsViewerAndOpensAgain) {
  const std::string doc = (m_dir / "v.doc").string();
  Bstr path(doc);
  EXPECT_TRUE(FAILED(Document()->OpenDocument(path.b)));
  Ref<IGlobe> own;
  ASSERT_EQ(Document()->get_Globe(own.put()), S_OK);
  ASSERT_TRUE(own);
  // Kept to the end of the test, so that the display can still be asked for its main viewer after
  // the globe is gone.
  Ref<IUnknown> display;
  ASSERT_EQ(QueryAs<IGlobeObject>(own.get())->get_Display(display.put()), S_OK);
  Ref<ISceneViewer> main;
  ASSERT_EQ(QueryAs<ISkyvane3>(display.get())->get_MainViewer(main.put()), S_OK);
  EXPECT_TRUE(main);
  // Drops the test's own reference, so that it does not keep the viewer alive, and leaves main
  // empty for the second get_MainViewer.
  main = Ref<ISceneViewer>();
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  EXPECT_EQ(OleStreams(doc), (std::vector<std::string>{"Bookmarks", "Default Symbols", "Scene", "Version", "View"}));
  EXPECT_EQ(Document()->OpenDocument(path.b), S_OK);
  EXPECT_EQ(Document()->Save(), S_OK);
  int status = -1;
  const std::string out = Info(doc, &status);
  EXPECT_EQ(status, 0) << out;
  // Here npos is the wanted result: the text must be absent, as the viewer's view was saved.
  EXPECT_EQ(out.find("view: none"), std::string::npos) << out;
  // Let go, the globe's viewer leaves its display.
  own = Ref<IGlobe>();
  // Both references have to go, the test's own and the document's, before the globe lets its
  // viewer leave the display.
  Document()->put_Globe(nullptr);
  EXPECT_EQ(QueryAs<ISkyvane3>(display.get())->get_MainViewer(main.put()), S_OK);
  EXPECT_FALSE(main);
}

TEST_F(GlobeDocumentTest, StatesWithoutADocumentAndAfterClose) {
  EXPECT_EQ(Document()->Save(), S_FALSE);
  // A marker that is never read or freed: both calls that are given it return E_PENDING.
  BSTR recorded = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(Document()->get_DocumentFilename(&recorded), E_PENDING);
  EXPECT_EQ(Document()->get_DocumentFilename(nullptr), E_POINTER);
  EXPECT_EQ(Document()->Close(), S_FALSE);
  // Starts at 7 so that the 0 checked below must have been written by the call, even though it
  // returns S_FALSE.
  LONG count = 7;
  EXPECT_EQ(Document()->get_LayerCount(&count), S_FALSE);
  EXPECT_EQ(count, 0);
  Ref<ILayer> layer;
  EXPECT_EQ(Document()->get_Layer(0, layer.put()), S_FALSE);
  // The E_NOTIMPL slots and interfaces.
  auto unused = [](IUnknown* itf, int slot) {
    using Fn = HRESULT (*)(IUnknown*);
    return (*reinterpret_cast<Fn**>(itf))[slot](itf);
  };
  for (int slot : {3, 4, 5, 6, 7, 8, 11, 12, 13, 18, 20}) EXPECT_EQ(unused(Document(), slot), E_NOTIMPL) << slot;
  for (const IID& iid : {IDocInfoHelper::kIID, IDocumentPreview::kIID}) {
    Ref<IUnknown> itf;
    ASSERT_EQ(Document()->QueryInterface(iid, itf.put_void()), S_OK);
    EXPECT_EQ(unused(itf.get(), 3), E_NOTIMPL);
  }

  MakeGlobe(0, 0, 20000);
  Document()->put_Globe(m_globe.get());
  const std::string doc = (m_dir / "c.doc").string();
  Bstr path(doc);
  Document()->OpenDocument(path.b);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  // The first Close returned S_FALSE with nothing open; with a document open it is S_OK.
  // Afterwards the file name is gone but the globe stays.
  EXPECT_EQ(Document()->Close(), S_OK);
  EXPECT_EQ(Document()->get_DocumentFilename(&recorded), E_PENDING);
  Ref<IGlobe> globe;
  EXPECT_EQ(Document()->get_Globe(globe.put()), S_OK);
  // Both sides go through IGlobe to IUnknown, so that the same base of the object is compared on
  // each side.
  EXPECT_EQ(static_cast<IUnknown*>(globe.get()), static_cast<IUnknown*>(static_cast<IGlobe*>(m_globe.get())));
  TearDownViewer();
}

TEST_F(GlobeDocumentTest, SaveAsThenSaveWritesTheNewFile) {
  MakeGlobe(0, 0, 20000);
  Document()->put_Globe(m_globe.get());
  const std::string first = (m_dir / "first.doc").string(), second = (m_dir / "second.doc").string();
  Bstr a(first), b(second);
  Document()->OpenDocument(a.b);
  ASSERT_EQ(Document()->SaveAs(a.b), S_OK);
  ASSERT_EQ(Document()->SaveAs(b.b), S_OK);
  // Taken after the second SaveAs. If Save still wrote to the first file, its time would change.
  const auto firstTime = std::filesystem::last_write_time(first);
  // Added after both files were written, so "layers: 1" in the second file can only come from the
  // Save that follows.
  if (std::filesystem::exists(kCoast)) AddLayer(kCoast);
  ASSERT_EQ(Document()->Save(), S_OK);
  EXPECT_EQ(std::filesystem::last_write_time(first), firstTime);
  BSTR recorded = nullptr;
  Document()->get_DocumentFilename(&recorded);
  EXPECT_EQ(std::u16string(recorded), U16(second));
  SysFreeString(recorded);
  TearDownViewer();
  Document()->Close();
  if (std::filesystem::exists(kCoast)) {
    int status = -1;
    EXPECT_NE(Info(second, &status).find("layers: 1"), std::string::npos);
  }
}

// The document drops the globe it made but must not destroy the one it was given, which the
// fixture still uses to remove the viewer and releases itself afterwards.
TEST_F(GlobeDocumentTest, PutGlobeAfterAnOwnGlobeReleasesOnlyTheOwnOne) {
  const std::string doc = (m_dir / "own.doc").string();
  Bstr path(doc);
  Document()->OpenDocument(path.b);  // makes its own globe
  MakeGlobe(0, 0, 20000);
  Document()->put_Globe(m_globe.get());
  Ref<IGlobe> given;
  Document()->get_Globe(given.put());
  EXPECT_EQ(static_cast<IUnknown*>(given.get()), static_cast<IUnknown*>(static_cast<IGlobe*>(m_globe.get())));
  given = Ref<IGlobe>();
  TearDownViewer();
  // TearDown releases the document first: the host's globe is still ours to release.
}

TEST_F(GlobeDocumentTest, AFailedSaveLeavesTheOldDocument) {
  if (!std::filesystem::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  MakeGlobe(0, 0, 20000);
  AddLayer(kCoast);
  Document()->put_Globe(m_globe.get());
  const std::string doc = (m_dir / "keep.doc").string();
  Bstr path(doc);
  Document()->OpenDocument(path.b);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  auto* failing = new FailingLayer;
  QueryAs<IGlobeLayers>(m_globe.get())->AddLayer(static_cast<ILayer*>(failing));
  // Gives up the reference from new; the globe's own reference keeps the layer alive for the saves
  // below.
  failing->Release();
  EXPECT_EQ(Document()->SaveAs(path.b), STG_E_WRITEFAULT);
  EXPECT_EQ(Document()->Save(), STG_E_WRITEFAULT);
  TearDownViewer();
  Document()->Close();
  int status = -1;
  const std::string out = Info(doc, &status);
  EXPECT_EQ(status, 0) << out;
  // The globe holds two layers by now. One in the file means it is still the document from the
  // first SaveAs, untouched by the two failed saves.
  EXPECT_NE(out.find("layers: 1"), std::string::npos) << out;
}

TEST_F(GlobeDocumentTest, DocumentInformationIsForwardedSlotBySlot) {
  auto info = QueryAs<IDocumentInfo2>(Document());
  ASSERT_TRUE(info);
  EXPECT_TRUE(QueryAs<IDocumentInfo>(Document()));
  BSTR text = SysAllocString(u"Alpine passes");
  EXPECT_EQ(info->put_Subject(text), S_OK);
  EXPECT_EQ(info->put_Credits(text), S_OK);
  SysFreeString(text);
  BSTR out = nullptr;
  EXPECT_EQ(info->get_Subject(&out), S_OK);
  EXPECT_EQ(std::u16string(out), u"Alpine passes");
  SysFreeString(out);
  EXPECT_EQ(info->get_Credits(&out), S_OK);
  EXPECT_EQ(std::u16string(out), u"Alpine passes");
  SysFreeString(out);
  EXPECT_EQ(info->get_Author(&out), S_OK);
  // Author was never set: it reads as an empty string with S_OK and takes nothing from Subject or
  // Credits. SysStringLen also gives 0 for a null BSTR, so either form passes.
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  auto version = QueryAs<IDocumentVersion>(Document());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->put_DocumentVersion(370), E_NOTIMPL);
}

TEST_F(GlobeDocumentTest, OpenPublishedMakesAnImportGlobeAndReadsTheNormalForm) {
  MakeGlobe(0, 0, 20000);
  if (std::filesystem::exists(kCoast)) AddLayer(kCoast);
  Document()->put_Globe(m_globe.get());
  const std::string doc = (m_dir / "p.doc").string();
  Bstr path(doc);
  Document()->OpenDocument(path.b);
  ASSERT_EQ(Document()->SaveAs(path.b), S_OK);
  // Takes the globe away before the document is opened again; otherwise OpenPublished would have
  // one to read into.
  Document()->put_Globe(nullptr);
  TearDownViewer();
  Document()->Close();
  // No globe now: the import globe is made (a display with a viewer, no window).
  EXPECT_EQ(Document()->OpenPublished(path.b), S_OK);
  LONG count = -1;
  EXPECT_EQ(Document()->get_LayerCount(&count), S_OK);
  // The layer is optional here, so the expected count follows whether the coast data is installed,
  // by the same test as above.
  EXPECT_EQ(count, std::filesystem::exists(kCoast) ? 1 : 0);
}

TEST_F(GlobeDocumentTest, PlainFilesAreNotGlobeDocuments) {
  std::ofstream(m_dir / "plain.txt") << "just text\n";
  int status = -1;
  const std::string out = Info((m_dir / "plain.txt").string(), &status);
  // Exit status 1 is for a file that cannot be read as a document; wrong arguments give 2.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("not a globe document"), std::string::npos) << out;
  // Opened through the document class, the plain file converts and reads as no document.
  MakeGlobe(0, 0, 20000);
  Document()->put_Globe(m_globe.get());
  Bstr path((m_dir / "plain.txt").string());
  EXPECT_TRUE(FAILED(Document()->OpenDocument(path.b)));  // no "Version" stream
  std::ifstream in(m_dir / "plain.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "just text");  // the file itself stays as it was
  TearDownViewer();
}

TEST_F(GlobeDocumentTest, DocSaveWritesWhatOlefileLists) {
  if (!std::filesystem::exists(kEarth) || !std::filesystem::exists(kCoast)) GTEST_SKIP() << "real data missing";
  const std::string earth = EarthWithWorldFile();
  const std::string doc = (m_dir / "g.doc").string();
  int status = -1;
  std::string out = RunCommand("NIMBREL_REGISTRY_DIR='" + (m_dir / "registry").string() + "' '" +
                                   NIMBREL_PROGRAM_PATH + "' doc save --out '" + doc +
                                   "' --lon 10 --lat 45 --alt 9000 '" + earth + "' " + kCoast,
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("globe document with 2 layers"), std::string::npos) << out;
  std::string versionHex;
  EXPECT_EQ(OleStreams(doc, &versionHex),
            (std::vector<std::string>{"Bookmarks", "Default Symbols", "Scene", "Version", "View"}));
  // The same bytes as in RoundTripOfTwoLayersAndTheView: the program and the document class write
  // the same version.
  EXPECT_EQ(versionHex, "04000000310030002e0036001700");
  out = Info(doc, &status);
  EXPECT_NE(out.find("view: lon 10.000000 lat 45.000000 alt 9000.000 km"), std::string::npos) << out;
  // A layer file beside a cache (the display writes it) gives the layer it holds.
  MakeGlobe(0, 0, 20000);
  Ref<ILayer> coast;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, coast.put()), S_OK);
  // Saving a layer file is a method of the display, which is why a globe is made although the
  // documents here are written by the program.
  auto priv = QueryAs<ISkyvanePriv>(m_display.get());
  ASSERT_TRUE(priv);
  std::filesystem::create_directories(m_dir / "cache");
  Bstr folder((m_dir / "cache").string());
  // Only the folder is given. The file takes the folder's name, so "cache" yields cache/cache.lyr,
  // which the next command reads.
  ASSERT_EQ(priv->SaveLayerFile(coast.get(), folder.b), S_OK);
  TearDownViewer();
  const std::string fromLayerFile = (m_dir / "l.doc").string();
  out = RunCommand("NIMBREL_REGISTRY_DIR='" + (m_dir / "registry").string() + "' '" + NIMBREL_PROGRAM_PATH +
                       "' doc save --out '" + fromLayerFile + "' '" + (m_dir / "cache/cache.lyr").string() + "'",
                   &status);
  EXPECT_EQ(status, 0) << out;
  out = Info(fromLayerFile, &status);
  // The new document names the shapefile the layer was opened from, not the layer file it came
  // through.
  EXPECT_NE(out.find(std::string("layer 0: GSHHS_c_L1 (") + kCoast + ")"), std::string::npos) << out;
  // Bad arguments: the usage and exit 2.
  RunCommand(std::string("'") + NIMBREL_PROGRAM_PATH + "' doc save --lon 1", &status);
  EXPECT_EQ(status, 2);
  RunCommand(std::string("'") + NIMBREL_PROGRAM_PATH + "' doc save --out x.doc --lon 1 --lat 2", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
