// The globe document's streams read and written by CGMxDocument: hand-built
// documents of older versions and published maps (built with the compound
// file writer and the object stream, as the format describes them), the
// version gates, storage opening and damaged input.
#include <fstream>
#include <memory>

#include "LayersTestSupport.h"
#include "display/ISkyvane3.h"
#include "display/Skyvane.h"
#include "layers/GMxDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/DefaultSymbols.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeAnimation.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"
#include "platform/windows/Registry.h"

using namespace layers_test;
using nimbrel::om::QueryAs;

namespace {

// Builds globe documents stream by stream with DocumentBuilder, reads them into the fixture's
// globe through CGMxDocument, and checks the layers, the viewer's camera and the animation that
// arrive. MakeGlobe has to run before Read, since Read fills m_globe and the checks look at
// m_viewer and m_animation. A builder must leave its scope before the file is read, because its
// destructor commits the storage. Tests that loop over cases call TearDown and SetUp themselves,
// so that no case sees the globe of the one before. The last two tests cover writing, and the
// opening, copying and closing of the document object.
template <class I>
Ref<I> Make(REFCLSID clsid, REFIID iid = I::kIID) {
  Ref<I> p;
  EXPECT_EQ(PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, p.put_void()), S_OK);
  return p;
}

// Writes a compound file stream by stream, each through a fresh object stream.
class DocumentBuilder {
 public:
  // One object stream serves the whole file. Stream() points it at each new stream in turn, so
  // Stream() has to be called before something is written.
  explicit DocumentBuilder(const std::string& path) {
    EXPECT_EQ(StgCreateDocfile(U16(path).c_str(), CGMxDocument::kCreateMode, 0, m_storage.put()), S_OK);
    m_objects = Make<IObjectStream>(CLSID_ObjectStream);
  }
  // The commit runs while the members are still alive. Tests put the builder in a block of its own
  // so that this happens before Read opens the same path.
  ~DocumentBuilder() { EXPECT_EQ(m_storage->Commit(0), S_OK); }
  // Drops the builder's hold on the previous stream, creates the new one and hands it to the
  // object stream. Later writes land here until the next call.
  DocumentBuilder& Stream(const char16_t* name) {
    m_stream = Ref<IStream>();
    EXPECT_EQ(m_storage->CreateStream(name, CGMxDocument::kStreamCreateMode, 0, 0, m_stream.put()), S_OK);
    m_objects->putref_Stream(m_stream.get());
    return *this;
  }
  DocumentBuilder& Text(const char16_t* text) {
    EXPECT_EQ(String(text).Write(m_objects.get()), S_OK);
    return *this;
  }
  // The type decides how many bytes are written: Value<uint16_t>(1) gives two and
  // Value<int32_t>(1) gives four. Callers name the type where a plain literal would come out too
  // wide.
  template <class T>
  DocumentBuilder& Value(T v) {
    EXPECT_EQ(PlinStreamWrite(m_objects.get(), v), S_OK);
    return *this;
  }
  // Writes the object with its record, which for a new object begins with a tag and the class id,
  // so a reader can create it. State() writes only what the object's own Save gives.
  DocumentBuilder& Object(IUnknown* object) {
    EXPECT_EQ(m_objects->SaveObject(object), S_OK);
    return *this;
  }
  // The object's own persisted form, without a record around it.
  DocumentBuilder& State(IUnknown* object, bool raw = false) {
    // Raw writes go straight to the storage's stream and pass the object stream by. Scenes of
    // version 1 and views below version 12 are built this way.
    IStream* into = raw ? m_stream.get() : static_cast<IStream*>(m_objects.get());
    EXPECT_EQ(QueryAs<IPersistStream>(object)->Save(into, TRUE), S_OK);
    return *this;
  }
  DocumentBuilder& Version(uint16_t v) { return Stream(u"Version").Text(u"10.6").Value(v); }
  // The default symbols as a document of version v has them.
  DocumentBuilder& DefaultSymbols(uint16_t v) {
    Stream(u"Default Symbols");
    // Above version 3 a 32-bit value of 1 comes before the symbols.
    if (v > 3) Value<int32_t>(1);
    const auto& s = nimbrel::om::kDefaultSymbolClasses;
    for (size_t i = 0; i < 5; ++i) {
      // Each symbol has a version after which it is present: 5 for the first three, 13 for the
      // fourth, 12 for the fifth. Version 6 gives three symbols, version 13 gives the first three
      // and the fifth, and version 14 upwards gives five.
      const uint16_t after = i < 3 ? 5 : i == 3 ? 13 : 12;
      if (v > after) Object(Make<IUnknown>(s[i].clsid, s[i].iid).get());
    }
    return *this;
  }

 private:
  Ref<IStorage> m_storage;
  Ref<IObjectStream> m_objects;
  Ref<IStream> m_stream;
};

// Registers a creator for a display class that can be aggregated. The outer object is passed to
// the constructor, and the answer comes from the inner, non-delegating IUnknown.
template <class T>
void RegisterDisplayClass(REFCLSID clsid) {
  nimbrel::com::RegisterClassCreator(clsid, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
    // COM lets an aggregating caller ask only for IUnknown at creation, as it needs the inner
    // object's own identity to hold on to.
    if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* display = new T(outer);
    IUnknown* inner = display->GetNonDelegatingUnknown();
    const HRESULT hr = inner->QueryInterface(iid, ppv);
    // The creator's reference goes only after QueryInterface has taken the caller's, so a
    // successful query leaves the object alive.
    inner->Release();
    return hr;
  });
}

// Holds one globe with its display, viewer and animation, inside a scratch folder that also
// carries the registry.
class DocumentFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a document changes the process's current folder, so the starting one is kept for
    // TearDown to put back.
    m_start = std::filesystem::current_path();
    setenv("NIMBREL_REGISTRY_DIR", (m_dir / "registry").c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    RegisterClasses();
    // Globes make their display by class id, as the library registers it.
    RegisterDisplayClass<Skyvane>(CLSID_Skyvane);
    RegisterDisplayClass<SimpleSkyvane>(CLSID_SimpleSkyvane);
  }
  // Runs by hand between cases as well as at the end of a test, so it must bear being called with
  // nothing made: the viewer is removed only if both it and the display exist. The viewer leaves
  // the display before the references go. m_animation is not cleared here; the next MakeGlobe
  // replaces it.
  void TearDown() override {
    if (m_display && m_viewer) m_display->RemoveViewer(m_viewer.get());
    m_viewer = Ref<ISceneViewer>();
    m_display = Ref<ISkyvane3>();
    m_globe = Ref<IGlobeObject>();
    // The current folder has to leave the scratch folder before m_dir is destroyed with the
    // fixture.
    std::filesystem::current_path(m_start);
    nimbrel::win::ResetRegistryForTests();
  }
  // A globe with a display, a main viewer and an animation object.
  void MakeGlobe() {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    m_globe = Make<IGlobeObject>(CLSID_Globe);
    Ref<IUnknown> display;
    ASSERT_EQ(m_globe->get_Display(display.put()), S_OK);
    m_display = QueryAs<ISkyvane3>(display.get());
    ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(32, 32, 0, u"main", m_viewer.put()), S_OK);
    ASSERT_EQ(m_display->AddViewer(m_viewer.get()), S_OK);
    m_display->putref_MainViewer(m_viewer.get());
    // The test keeps its own reference to the animation the globe is given. Duration() can then
    // see what a read loaded into it.
    m_animation = Make<IGlobeAnimationObject>(CLSID_GlobeAnimation);
    QueryAs<IGlobeAnimationAccess>(m_globe.get())->putref_AnimationObject(m_animation.get());
  }
  // A globe of its own to persist: one test layer.
  Ref<IGlobeObject> SourceGlobe(const char16_t* layerName) {
    auto globe = Make<IGlobeObject>(CLSID_Globe);
    QueryAs<IGlobeLayers>(globe.get())->AddLayer(Ref<ILayer>(static_cast<ILayer*>(NewTestLayer(layerName)), false).get());
    return globe;
  }
  // A camera placed at lat/lon/alt.
  Ref<IUnknown> Camera(double lat, double lon, double alt) {
    auto camera = Make<IUnknown>(CLSID_DocumentCamera, IID_DocumentCamera);
    QueryAs<IGlobeCamera>(camera.get())->SetObserverLatLonAlt(lat, lon, alt);
    return camera;
  }
  // Opens an existing file, without creating or converting, and reads it into m_globe. A failure
  // to open is returned like a failure to read, so an expected error may come from either step.
  // The local document and storage are gone on return, which frees the file for removal. The
  // storage is declared last and so is released first.
  HRESULT Read(const std::string& path, bool withViewer = true) {
    CGMxDocument doc;
    HRESULT hr = doc.OpenDocument(U16(path).c_str(), 1, 0, 0);
    if (FAILED(hr)) return hr;
    Ref<IStorage> storage;
    doc.GetInternalStorage(storage.put());
    return withViewer ? doc.ReadAllObjectsStorageEx(storage.get(), m_globe.get(), nullptr)
                      : doc.ReadAllObjectsStorage(storage.get(), m_globe.get());
  }
  // Gives an empty string both when there is no layer and when the first layer has no name.
  std::u16string FirstLayerName() {
    Ref<IEnumLayer> layers;
    QueryAs<IGlobeLayers>(m_globe.get())->get_Layers(nullptr, VARIANT_FALSE, layers.put());
    Ref<ILayer> first;
    if (!layers || layers->Next(first.put()) != S_OK) return u"";
    BSTR name = nullptr;
    first->get_Name(&name);
    std::u16string n = name ? name : u"";
    SysFreeString(name);
    return n;
  }
  LONG LayerCount() {
    // Starts at -1 so that a call that sets nothing can't pass for an empty globe.
    LONG n = -1;
    QueryAs<IGlobeLayers>(m_globe.get())->get_LayerCount(&n);
    return n;
  }
  // Reads the latitude back from the viewer's camera, not from the document, so it shows that the
  // stored view reached the viewer.
  double ViewerLatitude() {
    Ref<ICamera> camera;
    m_viewer->get_Camera(camera.put());
    double lat = 0, lon = 0, alt = 0;
    QueryAs<IGlobeCamera>(camera.get())->GetObserverLatLonAlt(&lat, &lon, &alt);
    return lat;
  }
  double Duration() {
    Ref<IAnimationEnvironment> env;
    m_animation->get_Environment(env.put());
    double d = 0;
    env->get_Duration(&d);
    return d;
  }

  // Declared first and therefore destroyed last, after the references below are released.
  ScratchFolder m_dir;
  std::filesystem::path m_start;
  Ref<IGlobeObject> m_globe;
  Ref<ISkyvane3> m_display;
  Ref<ISceneViewer> m_viewer;
  Ref<IGlobeAnimationObject> m_animation;
};

// Writes the same content in the layout of each version and expects the same layer and view back.
// The durations tell the animation sources apart: 55 sits only in the separate
// AnimationEnvironment stream, 77 only in the animation object.
TEST_F(DocumentFormatTest, OlderVersionsReadWhatTheirGatesSay) {
  auto animation = Make<IGlobeAnimationObject>(CLSID_GlobeAnimation);
  Ref<IAnimationEnvironment> env;
  animation->get_Environment(env.put());
  env->put_Duration(77);
  Ref<IAnimationSequences> sequences;
  animation->get_Sequences(sequences.put());
  BSTR name = SysAllocString(u"tour");
  sequences->Add(name);
  SysFreeString(name);
  auto storedEnvironment = Make<IUnknown>(CLSID_AnimationEnvironment, IStoredAnimationEnvironment::kIID);
  QueryAs<IAnimationEnvironment>(storedEnvironment.get())->put_Duration(55);

  // The versions lie on both sides of the layout changes: 1 has a raw scene, 3 one leading value,
  // 4 and 6 two, 10 still has separate sequences, 14 is the last without default symbols and 15
  // the first with them. 23 is the highest that is read, as 24 is refused in the next test.
  const uint16_t versions[] = {1, 3, 4, 6, 10, 13, 14, 15, 23};
  for (uint16_t v : versions) {
    SCOPED_TRACE(v);
    MakeGlobe();
    const std::string path = m_dir / ("v" + std::to_string(v) + ".doc");
    {
      DocumentBuilder b(path);
      b.Version(v);
      if (v > 14) b.DefaultSymbols(v);
      auto scene = SourceGlobe(u"layer of the scene");
      b.Stream(u"Scene");
      if (v == 1) {
        b.State(scene.get(), true);  // the globe's own bytes, no object stream between
      } else {
        // Version 3 puts four bytes before the scene's record, versions 4 and 6 put eight, and
        // later ones none. A reader that skips the wrong number would take these values for the
        // record's tag.
        if (v >= 3 && v <= 6) b.Value<int32_t>(-1);
        if (v >= 4 && v <= 6) b.Value<int32_t>(-2);
        b.Object(scene.get());
      }
      b.Stream(u"View").Value<uint16_t>(1).Value<uint16_t>(1).Text(u"main view");
      // The camera is stored without a record in each version. Only the path differs: version 10
      // writes it raw, version 13 through the object stream.
      b.State(Camera(12.5, 3, 100).get(), v < 12);
      if (v < 11) {
        b.Stream(u"Sequences");
        Ref<IAnimationSequences> s;
        animation->get_Sequences(s.put());
        // The sequences are stored as bare state, while the environment beside them is a full
        // record that names its class.
        b.State(s.get());
        b.Stream(u"AnimationEnvironment").Object(storedEnvironment.get());
      } else {
        b.Stream(u"Animation").State(animation.get());
      }
    }
    EXPECT_EQ(Read(path), S_OK);
    EXPECT_EQ(LayerCount(), 1);
    EXPECT_EQ(FirstLayerName(), u"layer of the scene");
    EXPECT_EQ(ViewerLatitude(), 12.5);
    // Version 10 must give 55 and version 13 must give 77, which shows that the reader chose the
    // right stream.
    EXPECT_EQ(Duration(), v < 11 ? 55 : 77);
    if (v < 11) {
      Ref<IAnimationSequences> read;
      m_animation->get_Sequences(read.put());
      LONG n = 0;
      read->get_Count(&n);
      EXPECT_EQ(n, 1);
    }
    // Starts the next version with a new globe. The last SetUp is matched by the framework's own
    // TearDown.
    TearDown();
    SetUp();
  }
}

// Each case breaks one thing and names the result the read must give. The order of the streams
// matters to the cases: a document has to be good up to the broken stream for its error to be the
// one returned.
TEST_F(DocumentFormatTest, GatesAndDamagedDocuments) {
  auto good = SourceGlobe(u"kept");
  struct Case {
    const char* what;
    std::function<void(DocumentBuilder&)> build;
    HRESULT expected;
  } cases[] = {
      {"version 24", [](DocumentBuilder& b) { b.Version(24); }, E_FAIL},
      {"version 0xFFFF", [](DocumentBuilder& b) { b.Version(0xFFFF); }, E_FAIL},
      {"no Version stream", [](DocumentBuilder& b) { b.Stream(u"Scene"); }, STG_E_FILENOTFOUND},
      {"Version cut short", [](DocumentBuilder& b) { b.Stream(u"Version").Text(u"10.6"); }, STG_E_READFAULT},
      {"no Default Symbols above 14", [&](DocumentBuilder& b) { b.Version(15).Stream(u"Scene").Object(good.get()); },
       STG_E_FILENOTFOUND},
      {"Default Symbols cut short",
       [&](DocumentBuilder& b) { b.Version(23).Stream(u"Default Symbols").Value<int32_t>(1); }, STG_E_READFAULT},
      {"no Scene", [](DocumentBuilder& b) { b.Version(14); }, STG_E_FILENOTFOUND},
      {"Scene of an unregistered class",
       [](DocumentBuilder& b) {
         // A tag of 1 announces a new object, and the four words fill the 16 bytes of a class id
         // that is not registered.
         b.Version(14).Stream(u"Scene").Value<uint32_t>(1);
         for (int i = 0; i < 4; ++i) b.Value<uint32_t>(0x5A5A5A5A);
       },
       E_FAIL},
      {"Scene cut short", [](DocumentBuilder& b) { b.Version(14).Stream(u"Scene").Value<uint16_t>(1); },
       STG_E_READFAULT},
      {"view counts of 0 are passed over",
       [&](DocumentBuilder& b) {
         // A first count of 0 means no view follows, so the stream may end there. This case has no
         // Bookmarks or Animation stream either and still gives S_OK: those may be absent, but the
         // next two cases show that they may not be cut short.
         b.Version(14).Stream(u"Scene").Object(good.get());
         b.Stream(u"View").Value<uint16_t>(0).Value<uint16_t>(1);
       },
       S_OK},
      {"damaged bookmarks", [&](DocumentBuilder& b) {
         b.Version(14).Stream(u"Scene").Object(good.get());
         b.Stream(u"Bookmarks").Value<uint16_t>(1).Value<uint32_t>(5);
       },
       STG_E_READFAULT},
      {"damaged animation", [&](DocumentBuilder& b) {
         b.Version(14).Stream(u"Scene").Object(good.get());
         b.Stream(u"Animation").Value<uint16_t>(1);
       },
       STG_E_READFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeGlobe();
    // The globe holds a layer before: a failed read leaves it usable.
    QueryAs<IGlobeLayers>(m_globe.get())->AddLayer(Ref<ILayer>(static_cast<ILayer*>(NewTestLayer(u"before")), false).get());
    const std::string path = m_dir / "case.doc";
    { DocumentBuilder b(path); c.build(b); }
    const HRESULT hr = Read(path);
    // The case is found by the word in its description, so changing that text changes the check.
    // Its E_FAIL in the table stands for failure of whatever code.
    if (c.expected == E_FAIL && std::string(c.what).find("unregistered") != std::string::npos)
      EXPECT_TRUE(FAILED(hr));  // the object stream's answer for a class not registered
    else
      EXPECT_EQ(hr, c.expected);
    // Asks only that the globe still answers: a failed count would leave -1. The number of layers
    // after a failed read is not fixed here.
    EXPECT_GE(LayerCount(), 0);
    // The cases share one file name, so each starts without the file of the one before.
    std::filesystem::remove(path);
    TearDown();
    SetUp();
  }
}

// A published map keeps its content in Alternative streams, each with a version of its own.
// Versions 0 and 1 are read, and a 2 in any one of the three fails the whole read.
TEST_F(DocumentFormatTest, PublishedMapsAndTheVelmarAnimationName) {
  auto scene = SourceGlobe(u"published");
  struct Case {
    const char* what;
    int32_t sceneVersion, bookmarkVersion, viewVersion;
    bool alsoScene;
    HRESULT expected;
  } cases[] = {
      {"version 1, with a Scene too", 1, 1, 1, true, S_OK},
      {"version 0", 0, 0, 0, false, S_OK},
      {"scene version 2", 2, 1, 1, false, E_FAIL},
      {"bookmarks version 2", 1, 2, 1, false, E_FAIL},
      {"view version 2", 1, 1, 2, false, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeGlobe();
    const std::string path = m_dir / "map.pmf";
    {
      DocumentBuilder b(path);
      // Only the first case has the normal streams too, and the name checked below shows that the
      // published scene wins over them. The other cases have no Version stream, which a published
      // map can do without.
      if (c.alsoScene) b.Version(23).DefaultSymbols(23).Stream(u"Scene").Object(SourceGlobe(u"normal").get());
      // The version before the object stream takes the stream.
      b.Stream(u"Alternative Scene");
      // (written raw: the object stream passes plain values through)
      b.Value(c.sceneVersion).Object(scene.get());
      b.Stream(u"Alternative Bookmarks").Value(c.bookmarkVersion).Value<uint16_t>(1).Value<uint32_t>(0);
      // Here the camera is a full record, unlike in the View stream, where only its state is
      // stored.
      b.Stream(u"Alternative View").Value(c.viewVersion).Text(u"published view").Object(Camera(-33, 151, 50).get());
    }
    EXPECT_EQ(Read(path), c.expected);
    // After a refused map only the result is checked, not what the globe holds.
    if (c.expected == S_OK) {
      EXPECT_EQ(FirstLayerName(), u"published");
      EXPECT_EQ(ViewerLatitude(), -33);
    }
    TearDown();
    SetUp();
  }

  // "VELMAR Animation" stands for "Animation".
  MakeGlobe();
  auto animation = Make<IGlobeAnimationObject>(CLSID_GlobeAnimation);
  Ref<IAnimationEnvironment> env;
  animation->get_Environment(env.put());
  env->put_Duration(99);
  const std::string path = m_dir / "velmar.doc";
  {
    DocumentBuilder b(path);
    b.Version(23).DefaultSymbols(23).Stream(u"Scene").Object(scene.get());
    b.Stream(u"VELMAR Animation").State(animation.get());
  }
  EXPECT_EQ(Read(path), S_OK);
  // 99 was set only on the stored animation, so finding it here shows that the stream was read
  // under this name.
  EXPECT_EQ(Duration(), 99);
}

TEST_F(DocumentFormatTest, WriterStreamsAndTheirFirstBytes) {
  MakeGlobe();
  QueryAs<IGlobeLayers>(m_globe.get())->AddLayer(Ref<ILayer>(static_cast<ILayer*>(NewTestLayer(u"w")), false).get());
  // The animation is taken off before writing; the count of five streams below belongs to a globe
  // without one.
  QueryAs<IGlobeAnimationAccess>(m_globe.get())->putref_AnimationObject(nullptr);
  const std::string path = m_dir / "w.doc";
  CGMxDocument doc;
  ASSERT_EQ(doc.OpenDocument(U16(path).c_str(), 1, 1, 0), S_OK);
  Ref<IStorage> storage;
  doc.GetInternalStorage(storage.put());
  EXPECT_EQ(doc.WriteAllObjectsStorageEx(storage.get(), m_globe.get(), 0), S_OK);
  // A null storage or globe gives E_POINTER even though the document is open.
  EXPECT_EQ(doc.WriteAllObjectsStorageEx(nullptr, m_globe.get(), 0), E_POINTER);
  EXPECT_EQ(doc.WriteAllObjectsStorage(storage.get(), nullptr), E_POINTER);
  // The test's own reference must go before the document closes, so that the file is let go before
  // its streams are read back.
  storage = Ref<IStorage>();
  doc.CloseDocument();
  EXPECT_EQ(OleStreamNames(path).size(), 5u);
  const auto symbols = OleStreamBytes(path, "Default Symbols");
  // Stops the test if the stream is too short for the bytes looked at below. The leading value
  // takes bytes 0 to 3, so the first record's tag begins at byte 4.
  ASSERT_GE(symbols.size(), 8u);
  EXPECT_EQ(symbols[0], 1);  // the symbol defaults' value, then the objects
  EXPECT_EQ(symbols[4], 1);  // the first object's record tag: a new object
  const auto view = OleStreamBytes(path, "View");
  ASSERT_GE(view.size(), 8u);
  // The two 16-bit counts of 1 are stored low byte first, at offsets 0 and 2.
  EXPECT_EQ(view[0], 1);
  EXPECT_EQ(view[2], 1);

  // Without a path the whole-document operations do nothing.
  CGMxDocument empty;
  Ref<IStorage> temp;
  StgCreateDocfile(nullptr, CGMxDocument::kCreateMode | STGM_DELETEONRELEASE, 0, temp.put());
  // S_FALSE counts as success to SUCCEEDED, so a caller who needs to know whether something was
  // written must compare with S_OK.
  EXPECT_EQ(empty.WriteAllObjectsStorageEx(temp.get(), m_globe.get(), 0), S_FALSE);
  EXPECT_EQ(empty.ReadAllObjectsStorageEx(temp.get(), m_globe.get(), nullptr), S_FALSE);
}

// Follows one document object through a plain file, a path alone, a missing file and a new
// document. Opening a storage moves the current folder to the document's, and closing moves it
// back.
TEST_F(DocumentFormatTest, StorageOpeningAndTheFolderSwitch) {
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directories(m_dir / "docs");
  const std::string plain = m_dir / "docs/notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // document opens the file.
  std::ofstream(plain) << "not a compound file";
  CGMxDocument doc;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int isDocument = -1;
  EXPECT_EQ(doc.IsEngineDocument(&isDocument), E_FAIL);  // nothing open
  // A plain file opens through STGM_CONVERT and is not a globe document.
  ASSERT_TRUE(SUCCEEDED(doc.OpenDocument(U16(plain).c_str(), 1, 0, 1)));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(m_dir / "docs"));
  EXPECT_EQ(doc.IsEngineDocument(&isDocument), S_OK);
  EXPECT_EQ(isDocument, 0);
  EXPECT_EQ(doc.CloseDocument(), S_OK);
  EXPECT_EQ(std::filesystem::current_path(), before);
  // Opening with conversion must leave the file's own text unchanged once the document is closed.
  std::ifstream in(plain);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a compound file");

  // openStorage 0 records the path and touches no file.
  const std::string missing = m_dir / "docs/never.doc";
  EXPECT_EQ(doc.OpenDocument(U16(missing).c_str(), 0, 0, 0), S_OK);
  EXPECT_TRUE(doc.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(std::filesystem::current_path(), before);
  // A missing file: the storage's error, and the object stays closed.
  EXPECT_TRUE(FAILED(doc.OpenDocument(U16(missing).c_str(), 1, 0, 0)));
  // The failed open also ends the path-only state set just before: the object is closed and its
  // path is null.
  EXPECT_FALSE(doc.IsOpen());
  EXPECT_EQ(doc.Path(), nullptr);

  // A new document is a globe document; copies share the storage and give back their own folder.
  const std::string made = m_dir / "docs/new.doc";
  ASSERT_EQ(doc.OpenDocument(U16(made).c_str(), 1, 1, 0), S_OK);
  EXPECT_EQ(doc.IsEngineDocument(&isDocument), S_OK);
  EXPECT_EQ(isDocument, 1);
  {
    // The copies hold the same storage but a path buffer of their own, so the pointers differ
    // while the texts match. They are destroyed before the original closes, and the folder must
    // still come back to the first one.
    CGMxDocument copy(doc);
    CGMxDocument assigned;
    assigned = doc;
    Ref<IStorage> a, b;
    copy.GetInternalStorage(a.put());
    doc.GetInternalStorage(b.put());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(copy.Path(), doc.Path());
    EXPECT_EQ(std::u16string(copy.Path()), std::u16string(doc.Path()));
  }
  doc.CloseDocument();
  EXPECT_EQ(std::filesystem::current_path(), before);
  int headLess = -1;
  EXPECT_EQ(doc.IsHeadLessGlobe(&headLess), S_OK);
  EXPECT_EQ(headLess, 0);

  // The display test decides. Where it answers yes the globe's display draws
  // into a viewer on a hidden window, its main viewer, while a holder keeps it.
  Ref<IGlobe> backed;
  ASSERT_EQ(doc.CreateGlobe(backed.put()), S_OK);
  doc.IsHeadLessGlobe(&headLess);
  EXPECT_EQ(headLess, 0);
  // A second holder, so that the viewer can be seen to outlive the document's own hold on it.
  std::shared_ptr<void> held = doc.GlobeViewer();
  EXPECT_TRUE(held);
  Ref<IUnknown> display;
  ASSERT_EQ(QueryAs<IGlobeObject>(backed.get())->get_Display(display.put()), S_OK);
  auto sky = QueryAs<ISkyvane3>(display.get());
  ASSERT_TRUE(sky);
  Ref<ISceneViewer> main;
  EXPECT_EQ(sky->get_MainViewer(main.put()), S_OK);
  EXPECT_TRUE(main);
  // Let go so that this reference doesn't keep the viewer alive in the steps below.
  main = Ref<ISceneViewer>();

  // Where it answers no, the globe is head-less and the document no longer
  // holds a viewer.
  vozDataSet::SetPlatformSupportsDirectDrawForTests(false);
  Ref<IGlobe> globe;
  const HRESULT created = doc.CreateGlobe(globe.put());
  // The switch is static and would reach other tests, so it is set back right after the one call
  // that needs it.
  vozDataSet::SetPlatformSupportsDirectDrawForTests(true);
  EXPECT_EQ(created, S_OK);
  EXPECT_TRUE(globe);
  doc.IsHeadLessGlobe(&headLess);
  EXPECT_EQ(headLess, 1);
  EXPECT_FALSE(doc.GlobeViewer());
  // The last holder lets the viewer go: it leaves the display's viewers.
  EXPECT_EQ(sky->get_MainViewer(main.put()), S_OK);
  EXPECT_TRUE(main);
  main = Ref<ISceneViewer>();
  // The document gave up its hold when it made the head-less globe, so this was the last one. The
  // display still answers S_OK, now with no main viewer.
  held.reset();
  EXPECT_EQ(sky->get_MainViewer(main.put()), S_OK);
  EXPECT_FALSE(main);
}

}  // namespace
