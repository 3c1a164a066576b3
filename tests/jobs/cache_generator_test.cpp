// The cache generator object and its job entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/Skyvane.h"
#include "i3s/SceneWriterLogSink.h"
#include "i3s/LayerCookResult.h"
#include "jobs/CacheGenerator.h"
#include "jobs/JobContext.h"
#include "platform/com/Bstr.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/procyra/ServerMsgMgr.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Drives the cache generator through a subclass whose three cook methods only record that they
// were called, so a test sees which path a job took and what state it ran in without a tile being
// cooked. The fixture builds small layers, hangs globe properties on them and puts them into a job
// container with a display as context; RunEx passes that to GenerateEx and turns the result into
// text. The remaining tests call the generator's properties, its interface table and the path rule
// directly. The scene writer's log sink is shared by the whole process, so the test that sets it
// also clears it.
BSTR Text(const char16_t* s) { return SysAllocString(s); }

// A generator that records which cook path a job took and what it saw then.
class RecordingGenerator : public CacheGenerator {
 public:
  // One entry for each cook call, in call order, so the length also shows that no second cook ran.
  std::vector<JobPath> paths;
  // Taken during the call, because the area mode is off again by the time GenerateInArea returns.
  bool areaModeSeen = false;
  // Holds its own reference, so the envelope can still be examined after the job has ended.
  Ref<IEnvelope> areaSeen;
  ServerMsgMgr* sinkSeen = nullptr;
  // What the point and object cooks answer. The area path takes no notice of it and answers S_OK.
  HRESULT cookAnswer = S_OK;

  // Reached for point cook jobs. The sink is noted here because the job puts the previous one back
  // before it returns.
  HRESULT CookPointLayer(IUnknown*, LONG, IEnvelope*, LONG, LONG, LONG, ITrackCancel*, BSTR,
                         i3slib::i3s::LayerCookResult* result, IJSONObject*, bool, const String&) override {
    paths.push_back(JobPath::PointCook);
    // A cook that ran names its layer type (a record without one is never written).
    result->layerType = i3slib::i3s::Layer_type::Point;
    sinkSeen = nimbrel::i3s::SceneWriterLogSink();
    return cookAnswer;
  }
  // Answers with cookAnswer like the point cook, but notes neither the sink nor a layer type.
  HRESULT Do3DObjectCache(LONG, ITrackCancel*, i3slib::i3s::LayerCookResult*, bool, const String&,
                          ILayerGlobeProperties*, IJSONObject*, bool) override {
    paths.push_back(JobPath::ObjectCook);
    return cookAnswer;
  }
  HRESULT GenerateTileCacheArea(IEnvelope* area, LONG, LONG, LONG, ITrackCancel*, ILayerGlobeProperties*) override {
    paths.push_back(JobPath::AreaTileCache);
    areaModeSeen = AreaMode();
    areaSeen = Ref<IEnvelope>(area);
    sinkSeen = nimbrel::i3s::SceneWriterLogSink();
    return S_OK;
  }
};

class CacheGeneratorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }

  void SetUp() override {
    // The folder has no process id in its name and stays after the test, so what an earlier run
    // left is removed before this one starts.
    folder_ = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "jobs" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }

  // A feature layer over a GeoJSON file of one geometry, with globe properties.
  Ref<ILayer> FeatureLayer(const std::string& geometry, const char16_t* name = u"Roads") {
    // The counter gives each layer of a test a file of its own: 0.geojson, then 1.geojson.
    const std::string path = (folder_ / (std::to_string(files_++) + ".geojson")).string();
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete when OpenFeatureClass reads it.
    std::ofstream(path) << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},"geometry":)"
                        << geometry << "}]}";
    Ref<IFeatureClass> fc;
    EXPECT_EQ(nimbrel::om::OpenFeatureClass(path.c_str(), nullptr, fc.put()), S_OK);
    Ref<IFeatureLayer> layer;
    EXPECT_EQ(PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, IFeatureLayer::kIID, layer.put_void()), S_OK);
    layer->putref_FeatureClass(fc.get());
    BSTR n = Text(name);
    layer->put_Name(n);
    SysFreeString(n);
    AddGlobeProperties(layer.get());
    // Makes a second reference of the base type; the local one goes away on return and leaves the
    // caller as owner.
    return Ref<ILayer>(layer.get());
  }
  Ref<ILayer> PointLayer() { return FeatureLayer(R"({"type":"Point","coordinates":[1,2]})"); }
  Ref<ILayer> PolygonLayer() {
    return FeatureLayer(R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})");
  }
  // The layer has no raster behind it. That is enough here, as the recorded paths depend on the
  // kind of layer and not on its data.
  Ref<ILayer> RasterLayer() {
    Ref<ILayer> layer;
    EXPECT_EQ(PlinCreateInstance(CLSID_RasterLayer, nullptr, CLSCTX_ALL, ILayer::kIID, layer.put_void()), S_OK);
    AddGlobeProperties(layer.get());
    return layer;
  }
  // Returns nothing so that it may use ASSERT. A failure inside ends only this helper; the caller
  // goes on with a layer that has no properties.
  void AddGlobeProperties(ILayer* layer) {
    Ref<ILayerGlobeProperties> properties;
    ASSERT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                                 properties.put_void()),
              S_OK);
    Ref<ILayerExtensions> extensions = QueryAs<ILayerExtensions>(layer);
    ASSERT_TRUE(extensions);
    extensions->AddExtension(properties.get());
  }

  // A job container of one layer with a display as its job context.
  Ref<IJobContainer> Container(ILayer* layer, bool withContext = true) {
    Ref<IJobContainer> container;
    EXPECT_EQ(nimbrel::om::CreateJobContainer(container.put()), S_OK);
    container->AddLayer(layer);
    if (withContext) {
      // Made once per test and shared by its containers, so a test can compare a job's context
      // with display_ whichever container it used.
      if (!display_) display_ = Ref<IUnknown>((new Skyvane())->GetNonDelegatingUnknown(), false);
      container->putref_JobContext(display_.get());
    }
    return container;
  }

  // Runs the job on the first layer for levels 0 to 2 without a cancel tracker. A null result text
  // becomes "(none)", which keeps it apart from an empty string.
  HRESULT RunEx(CacheGenerator& g, IJobContainer* c, const char16_t* options, std::u16string* result = nullptr,
                IEnvelope* area = nullptr) {
    BSTR text = Text(options);
    BSTR out = nullptr;
    const HRESULT hr = g.GenerateEx(c, 0, area, 0, 2, 0, nullptr, text, &out);
    SysFreeString(text);
    if (result != nullptr) *result = out ? std::u16string(out, SysStringLen(out)) : u"(none)";
    // SysFreeString accepts null, so a job that gave no text needs no check here.
    SysFreeString(out);
    return hr;
  }

  std::filesystem::path folder_;
  int files_ = 0;
  Ref<IUnknown> display_;
};

// One reference on a new generator, released at the end of the test. With
// writer type 1 its jobs write into a NoSQL store the options name: no
// hosting server is asked for a managed store.
struct Held {
  // A plain pointer that stands for the one reference the new object starts with, given back in
  // the destructor.
  RecordingGenerator* g = new RecordingGenerator();
  Held() = default;
  explicit Held(LONG writerType) {
    Ref<IPropertySet> set;
    PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void());
    VARIANT type;
    VariantInit(&type);
    // The type goes in as a four-byte integer, a variant type from which the generator takes its
    // writer type.
    type.vt = VT_I4;
    type.lVal = writerType;
    BSTR name = SysAllocString(u"type");
    set->SetProperty(name, type);
    SysFreeString(name);
    g->putref_PropertySet(set.get());
  }
  ~Held() { g->GetNonDelegatingUnknown()->Release(); }
};

TEST_F(CacheGeneratorTest, FreshObjectAndBudget) {
  Held h;
  // All start at -1, so a getter that answers S_OK without writing shows up in the comparisons
  // below.
  LONG face = -1, level = -1, row = -1, column = -1, budget = -1, done = -1;
  EXPECT_EQ(h.g->get_ResumePosition(&face, &level, &row, &column), S_OK);
  EXPECT_EQ(std::vector<LONG>({face, level, row, column}), std::vector<LONG>({0, 32, 0, 0}));
  EXPECT_EQ(h.g->get_TilesPerCall(&budget), S_OK);
  EXPECT_EQ(h.g->get_TilesDone(&done), S_OK);
  // A budget of 0 exists only until one is set, since put_TilesPerCall refuses 0.
  EXPECT_EQ(budget, 0);
  EXPECT_EQ(done, 0);
  // One null among the four pointers is enough for the refusal.
  EXPECT_EQ(h.g->get_ResumePosition(&face, nullptr, &row, &column), E_POINTER);
  EXPECT_EQ(h.g->get_TilesPerCall(nullptr), E_POINTER);

  struct Case {
    LONG value;
    HRESULT hr;
    LONG budgetAfter;
  };
  // The last case repeats 0 after 1 has been accepted, which shows that a refused value leaves the
  // old budget in place.
  for (const Case& c : {Case{0, E_INVALIDARG, 0}, Case{-5, E_INVALIDARG, 0}, Case{1, S_OK, 1}, Case{0, E_INVALIDARG, 1}}) {
    EXPECT_EQ(h.g->put_TilesPerCall(c.value), c.hr) << c.value;
    h.g->get_TilesPerCall(&budget);
    EXPECT_EQ(budget, c.budgetAfter) << c.value;
  }
  // A position handed in is kept as given.
  EXPECT_EQ(h.g->put_ResumePosition(3, 7, -1, 12), S_OK);
  h.g->get_ResumePosition(&face, &level, &row, &column);
  EXPECT_EQ(std::vector<LONG>({face, level, row, column}), std::vector<LONG>({3, 7, -1, 12}));
}

TEST_F(CacheGeneratorTest, InterfaceTable) {
  Held h;
  IUnknown* unknown = h.g->GetNonDelegatingUnknown();
  struct Case {
    IID iid;
    void* expected;
  };
  // The casts matter. With several base classes each interface lies at its own address inside the
  // object, and that address is what QueryInterface has to hand out.
  void* status = static_cast<IGlobeTileGeneratorStatus1*>(h.g);
  void* generator = static_cast<IGlobeTileGenerator3*>(h.g);
  // Two ids share the status pointer and two share the generator pointer: one base class answers
  // for both ids of its pair.
  const Case cases[] = {
      {MakeGuid("ECABBB9B-61D1-4099-AB31-6AEE70AD8F35"), status},
      {MakeGuid("542CE3AA-9656-4E53-ABF1-DE6A5432F2C4"), status},
      {MakeGuid("2CF9B883-E302-421D-8C26-9F8E3A8400AA"), static_cast<IGlobeTileGeneratorEx*>(h.g)},
      {MakeGuid("E2318A63-2434-49AE-8535-985948CDEB28"), generator},
      {MakeGuid("F8DC7B75-4A2E-49D5-88C9-E7C1BD38A8D4"), generator},
      {MakeGuid("EF8FC90E-2938-4648-9B59-430159279C5B"), static_cast<IGlobeTileGeneratorImpl*>(h.g)},
  };
  for (const Case& c : cases) {
    void* p = nullptr;
    ASSERT_EQ(unknown->QueryInterface(c.iid, &p), S_OK);
    EXPECT_EQ(p, c.expected);
    // QueryInterface added a reference, which is given back here. The cast from void holds because
    // a COM interface begins with the IUnknown methods.
    static_cast<IUnknown*>(p)->Release();
  }
  void* p = nullptr;
  EXPECT_EQ(unknown->QueryInterface(MakeGuid("11111111-2222-3333-4444-555555555555"), &p), E_NOINTERFACE);
  EXPECT_EQ(h.g->StatusReserved3(), S_OK);
  EXPECT_EQ(h.g->StatusReserved4(), S_OK);
  // Wrapped in a string so that the text is compared and not the pointer.
  EXPECT_EQ(std::u16string(h.g->GetClassName()), u"CacheGenerator");
  // The object's own data writer refuses names with a three-letter
  // extension and, with no block file open, takes only empty writes.
  const char bytes[4] = {1, 2, 3, 4};
  struct WriteCase {
    const char16_t* name;
    int size;
    bool ok;
  };
  // "tile.dds" and ".png" are refused even with no bytes to write, so the name alone decides
  // there. "a.b" has only one letter after the dot and passes. "C00000001" passes empty but not
  // with 4 bytes, as no block file is open to take them.
  for (const WriteCase& w : {WriteCase{u"tile.dds", 0, false}, WriteCase{u"a.b", 0, true}, WriteCase{u"C00000001", 0, true},
                             WriteCase{u"C00000001", 4, false}, WriteCase{u".png", 0, false}}) {
    EXPECT_EQ(h.g->Write(w.name, bytes, w.size), w.ok) << std::string(w.name, w.name + std::char_traits<char16_t>::length(w.name));
  }
}

TEST_F(CacheGeneratorTest, PropertySetTypeAndProperties) {
  struct Case {
    VARTYPE vt;
    LONG value;
    unsigned expected;
  };
  // The short -1 keeps its sign when it is widened, hence 0xFFFFFFFF. A string "1" and a double 1
  // are not converted and leave the writer type at 0.
  for (const Case& c : {Case{VT_I2, -1, 0xFFFFFFFFu}, Case{VT_I4, 1, 1u}, Case{VT_BSTR, 0, 0u}, Case{VT_R8, 1, 0u}}) {
    Held h;
    Ref<IPropertySet> set;
    ASSERT_EQ(PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void()), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    // The value lies in a union, so only the field that matches vt may be written.
    if (c.vt == VT_I2) v.iVal = static_cast<SHORT>(c.value);
    if (c.vt == VT_I4) v.lVal = c.value;
    if (c.vt == VT_R8) v.dblVal = c.value;
    if (c.vt == VT_BSTR) v.bstrVal = Text(u"1");
    BSTR type = Text(u"type");
    set->SetProperty(type, v);
    SysFreeString(type);
    // Frees the string of the VT_BSTR case; for the numbers it only empties the variant.
    VariantClear(&v);
    EXPECT_EQ(h.g->putref_PropertySet(set.get()), S_OK);
    EXPECT_EQ(h.g->WriterType(), c.expected) << c.vt;
  }

  Ref<IJSONObject> options;
  ASSERT_EQ(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_ALL, IJSONObject::kIID, options.put_void()), S_OK);
  // The members cover a string, a number and a truth value, and their order is checked further
  // down.
  BSTR json = Text(uR"({"spkPath":"/tmp/x","layerType":"building","count":3,"on":true})");
  ASSERT_EQ(options->FromString(json), S_OK);
  SysFreeString(json);

  // Writer type 1: the members go into the host's own set and the type stays.
  {
    Held h;
    Ref<IPropertySet> set;
    PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 1;
    BSTR type = Text(u"type");
    set->SetProperty(type, v);
    SysFreeString(type);
    h.g->putref_PropertySet(set.get());
    // Mode 2 is passed on purpose: the writer type must stay 1 although the same mode gives type 2
    // on a generator without a set.
    EXPECT_EQ(h.g->put_Properties(2, options.get()), S_OK);
    EXPECT_EQ(h.g->WriterType(), 1u);
    EXPECT_EQ(h.g->OptionPropertySet(), set.get());
    LONG count = 0;
    set->get_Count(&count);
    // The "type" set above and the four members of the JSON object make 5.
    EXPECT_EQ(count, 5);
  }
  // Modes 1 and 2 otherwise: a new set with the members in member order.
  for (LONG mode : {1, 2}) {
    Held h;
    EXPECT_EQ(h.g->put_Properties(mode, options.get()), S_OK);
    // Mode 1 leaves the writer type at 0, while mode 2 sets it to 2.
    EXPECT_EQ(h.g->WriterType(), mode == 1 ? 0u : 2u);
    ASSERT_NE(h.g->OptionPropertySet(), nullptr);
    VARIANT names, values;
    VariantInit(&names);
    VariantInit(&values);
    // Names and values come back as two arrays of variants, in which the same index belongs to the
    // same property.
    ASSERT_EQ(h.g->OptionPropertySet()->GetAllProperties(&names, &values), S_OK);
    std::vector<std::u16string> got;
    for (ULONG i = 0; i < names.parray->rgsabound[0].cElements; ++i) {
      const VARIANT& n = static_cast<VARIANT*>(names.parray->pvData)[i];
      got.emplace_back(n.bstrVal, SysStringLen(n.bstrVal));
    }
    EXPECT_EQ(got, (std::vector<std::u16string>{u"spkPath", u"layerType", u"count", u"on"}));
    // Index 2 is "count", the third member. This is a reference into the array, so it must not be
    // used once values is cleared.
    const VARIANT& count = static_cast<VARIANT*>(values.parray->pvData)[2];
    EXPECT_EQ(count.vt, VT_I4);
    EXPECT_EQ(count.lVal, 3);
    VariantClear(&names);
    VariantClear(&values);
  }
}

TEST_F(CacheGeneratorTest, GenerateInAreaEnvelopeAndPolygon) {
  Ref<ILayer> layer = RasterLayer();
  Ref<IJobContainer> container = Container(layer.get());
  {
    Held h;
    Ref<IEnvelope> envelope;
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, envelope.put_void());
    envelope->PutCoords(10, 20, 30, 40);
    EXPECT_EQ(h.g->GenerateInArea(container.get(), 0, envelope.get(), 0, 2, 0, nullptr), S_OK);
    ASSERT_EQ(h.g->paths, std::vector<JobPath>{JobPath::AreaTileCache});
    // An envelope goes to the cook as the very object handed in, with the area mode off and no
    // area geometry kept.
    EXPECT_FALSE(h.g->areaModeSeen);
    EXPECT_EQ(h.g->areaSeen.get(), envelope.get());
    EXPECT_EQ(h.g->AreaGeometry(), nullptr);
    // Without an area the call succeeds but cooks nothing, so the single recorded path stays the
    // only one.
    EXPECT_EQ(h.g->GenerateInArea(container.get(), 0, nullptr, 0, 2, 0, nullptr), S_OK);
    EXPECT_EQ(h.g->paths.size(), 1u);
  }
  {
    Held h;
    Ref<IPointCollection> polygon;
    ASSERT_EQ(PlinCreateInstance(CLSID_Polygon, nullptr, CLSCTX_ALL, IPointCollection::kIID, polygon.put_void()), S_OK);
    // The last point repeats the first to close the ring. X runs from 1 to 5 and y from 2 to 9,
    // which gives the envelope 1, 2, 5, 9 expected below.
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{1, 2}, {5, 2}, {5, 9}, {1, 2}}) {
      Ref<IPoint> p;
      PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, IPoint::kIID, p.put_void());
      p->PutCoords(x, y);
      polygon->AddPoint(p.get(), nullptr, nullptr);
    }
    Ref<IGeometry> geometry = QueryAs<IGeometry>(polygon.get());
    EXPECT_EQ(h.g->GenerateInArea(container.get(), 0, geometry.get(), 0, 2, 0, nullptr), S_OK);
    EXPECT_TRUE(h.g->areaModeSeen);
    // The mode is on only while the job runs, but the geometry stays readable after it.
    EXPECT_FALSE(h.g->AreaMode());
    EXPECT_EQ(h.g->AreaGeometry(), geometry.get());
    ASSERT_TRUE(h.g->areaSeen);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    h.g->areaSeen->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_EQ(std::vector<double>({x0, y0, x1, y1}), std::vector<double>({1, 2, 5, 9}));
  }
}

TEST_F(CacheGeneratorTest, DispatchRuleTable) {
  struct Case {
    bool tileJobMode;
    LONG shape;
    bool featureTree, objectCook, tileCache, context;
    JobPath path;
  };
  // Shapes 1, 3, 4 and 13 take the point cook unless the generator is in tile job mode, which wins
  // even over the feature tree option. Shape 9 takes the object cook only with that option and a
  // context and without the tile cache option; tile job mode does not stop it. Shape 14 needs the
  // feature tree option to reach the point cook. The remaining rows, with the unset shape -1, end
  // in the area tile cache.
  const Case cases[] = {
      {false, 1, false, false, false, true, JobPath::PointCook},
      {false, 3, false, false, false, true, JobPath::PointCook},
      {false, 4, false, false, false, true, JobPath::PointCook},
      {false, 13, false, false, false, true, JobPath::PointCook},
      {true, 1, false, false, false, true, JobPath::AreaTileCache},
      {true, 1, true, false, false, true, JobPath::AreaTileCache},
      {false, 9, false, true, false, true, JobPath::ObjectCook},
      {false, 9, false, true, false, false, JobPath::AreaTileCache},
      {false, 9, false, false, false, true, JobPath::AreaTileCache},
      {false, 9, false, true, true, true, JobPath::AreaTileCache},
      {true, 9, false, true, false, true, JobPath::ObjectCook},
      {false, 2, false, false, false, true, JobPath::AreaTileCache},
      {false, 14, false, false, false, true, JobPath::AreaTileCache},
      {false, 17, false, false, false, true, JobPath::AreaTileCache},
      {false, 45, false, false, false, true, JobPath::AreaTileCache},
      {false, 14, true, false, false, true, JobPath::PointCook},
      {false, -1, false, false, false, true, JobPath::AreaTileCache},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so no option is carried over from the row before.
    JobOptionsResult options;
    options.shapeType = c.shape;
    options.useFeatureTreeCooker = c.featureTree;
    options.objectCookJob = c.objectCook;
    options.tileCacheJob = c.tileCache;
    EXPECT_EQ(ChooseJobPath(c.tileJobMode, options, c.context), c.path) << "shape " << c.shape;
  }
}

TEST_F(CacheGeneratorTest, JobEntryPathsAndResultText) {
  Ref<ILayer> point = PointLayer();
  Ref<ILayer> polygon = PolygonLayer();
  Ref<ILayer> raster = RasterLayer();
  struct Case {
    ILayer* layer;
    const char16_t* options;
    JobPath path;
  };
  const Case cases[] = {
      {point.get(), uR"({"id":"roads"})", JobPath::PointCook},
      {polygon.get(), uR"({"id":"roads"})", JobPath::PointCook},
      {point.get(), u"", JobPath::PointCook},         // no "id": the shape type decides
      {point.get(), u"not json", JobPath::PointCook},  // taken as a job without "id"
      {raster.get(), uR"({"id":"roads"})", JobPath::AreaTileCache},
      {raster.get(), u"", JobPath::AreaTileCache},
  };
  for (const Case& c : cases) {
    // A new generator for each case, so the recorded list holds this job's path alone.
    Held h(1);
    Ref<IJobContainer> container = Container(c.layer);
    std::u16string result;
    EXPECT_EQ(RunEx(*h.g, container.get(), c.options, &result), S_OK);
    ASSERT_EQ(h.g->paths, std::vector<JobPath>{c.path});
    // The layer, its properties and the context are installed.
    Ref<ILayer> installed;
    h.g->get_Layer(installed.put());
    // The same object and not merely an equal one: the job works on the layer of the container.
    EXPECT_EQ(installed.get(), c.layer);
    Ref<ILayerGlobeProperties> properties;
    h.g->get_LayerProperties(properties.put());
    EXPECT_TRUE(properties);
    Ref<IUnknown> context;
    h.g->get_JobContext(context.put());
    EXPECT_EQ(context.get(), display_.get());
    // The point cook yields a text with the number 0 as "id", also where the options name "roads".
    // The area path yields no text at all.
    if (c.path == JobPath::PointCook) {
      EXPECT_NE(result.find(u"\"id\":0"), std::u16string::npos) << std::string(result.begin(), result.end());
    } else {
      EXPECT_EQ(result, u"(none)");
    }
  }
  // The layer URI comes from "id"; a failing cook leaves the result alone.
  {
    Held h(1);
    h.g->cookAnswer = E_FAIL;
    Ref<IJobContainer> container = Container(point.get());
    std::u16string result;
    EXPECT_EQ(RunEx(*h.g, container.get(), uR"({"id":"layers/3"})", &result), E_FAIL);
    // The URI is there although the cook failed, so it is taken from the options before the cook
    // starts.
    EXPECT_EQ(h.g->LayerUri(), u"layers/3");
    EXPECT_EQ(result, u"(none)");
  }
  // After Generate every job is a tile job, also a point layer's.
  {
    Held h(1);
    Ref<IJobContainer> container = Container(point.get());
    // Switches the generator to tile job mode, which outlasts the call. That is why the same point
    // layer and options that led to the point cook above now lead to the area path.
    EXPECT_EQ(h.g->Generate(container.get(), 0, nullptr, 0, 2, 0, nullptr), S_OK);
    EXPECT_TRUE(h.g->TileJobMode());
    EXPECT_EQ(RunEx(*h.g, container.get(), uR"({"id":"roads"})"), S_OK);
    EXPECT_EQ(h.g->GenerateTiles(container.get(), 0, nullptr, 0, 2, nullptr), S_OK);
    // One entry each for Generate, GenerateEx and GenerateTiles.
    EXPECT_EQ(h.g->paths, std::vector<JobPath>(3, JobPath::AreaTileCache));
  }
  // A container without a layer list, an index outside it.
  {
    Held h(1);
    Ref<IJobContainer> container = Container(point.get());
    BSTR empty = Text(u"");
    // The display is a valid object but no job container, so it is refused in the same way as
    // index 4 in a list of one layer.
    EXPECT_EQ(h.g->GenerateEx(display_.get(), 0, nullptr, 0, 2, 0, nullptr, empty, nullptr), E_INVALIDARG);
    EXPECT_EQ(h.g->GenerateEx(container.get(), 4, nullptr, 0, 2, 0, nullptr, empty, nullptr), E_INVALIDARG);
    SysFreeString(empty);
    // Both calls are refused before any cook starts.
    EXPECT_TRUE(h.g->paths.empty());
  }
}

TEST_F(CacheGeneratorTest, CancellationAndLogSink) {
  Ref<ILayer> point = PointLayer();
  Ref<IJobContainer> container = Container(point.get());
  ServerMsgMgr before;
  // Stopped at the first check (before the options) and at the second.
  for (LONG stopAfter : {1, 2}) {
    Held h(1);
    Ref<ITrackCancel> cancel;
    ASSERT_EQ(nimbrel::om::CreateCancelTracker(cancel.put()), S_OK);
    cancel->put_StopAfter(stopAfter);
    ServerMsgMgr manager;
    // RunEx passes no tracker to GenerateEx, so the cancellation can reach the job only through
    // the message manager.
    manager.setTrackCancel(cancel.get());
    h.g->put_ServerMsgMgr(&manager);
    // Stands for a sink that someone else has installed; an aborted job must leave it in place.
    nimbrel::i3s::SetSceneWriterLogSink(&before);
    EXPECT_EQ(RunEx(*h.g, container.get(), uR"({"id":"roads"})"), E_ABORT);
    EXPECT_TRUE(h.g->paths.empty());
    Ref<ILayer> installed;
    h.g->get_Layer(installed.put());
    // The layer is installed between the two checks: a stop at the first leaves the generator
    // without one, a stop at the second leaves it installed but not cooked.
    EXPECT_EQ(static_cast<bool>(installed), stopAfter == 2);
    EXPECT_EQ(nimbrel::i3s::SceneWriterLogSink(), &before);
  }
  // A job that runs logs to its own manager; the previous sink comes back.
  {
    Held h(1);
    ServerMsgMgr manager;
    h.g->put_ServerMsgMgr(&manager);
    EXPECT_EQ(RunEx(*h.g, container.get(), uR"({"id":"roads"})"), S_OK);
    // Seen from inside the cook, while the next line looks after the job has returned.
    EXPECT_EQ(h.g->sinkSeen, &manager);
    EXPECT_EQ(nimbrel::i3s::SceneWriterLogSink(), &before);
  }
  // Without a manager the sink is left as it is.
  {
    Held h(1);
    EXPECT_EQ(RunEx(*h.g, container.get(), uR"({"id":"roads"})"), S_OK);
    EXPECT_EQ(h.g->sinkSeen, &before);
  }
  // The sink is a plain pointer to a local of this test, so it is cleared before that object goes
  // out of scope.
  nimbrel::i3s::SetSceneWriterLogSink(nullptr);
}

// A job context with the engine interface, answering given pointers.
class FakeEngineContext final : public ISimpleSkyvaneImpl {
 public:
  // Supplies the IUnknown methods; Find below names the interfaces the object answers to.
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Any interface besides these two is answered with null, so the generator sees a context that
    // has the engine and nothing else.
    return riid == IID_IUnknown || riid == ISimpleSkyvaneImpl::kIID ? static_cast<ISimpleSkyvaneImpl*>(this) : nullptr;
  }
  // The generator needs only the three getters that answer below, so the other methods report that
  // they are not implemented.
  HRESULT Initialize(IUnknown*) override { return E_NOTIMPL; }
  HRESULT LoadDataSetTables(vozDataSet*, LayerInfo*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT SaveDataSetTables() override { return E_NOTIMPL; }
  // The addresses given here and by the two getters below are made up. They may be compared but
  // never followed, and they differ so that a mix-up of the three would show.
  HRESULT get_EngineManager(vozManager** m) override {
    *m = reinterpret_cast<vozManager*>(0x1000);
    return S_OK;
  }
  HRESULT get_DataLibrary(DataLibrary** l) override {
    *l = reinterpret_cast<DataLibrary*>(0x2000);
    return S_OK;
  }
  HRESULT OpenCacheDataSet(BSTR, ILayerGlobeProperties*, IEnumLayer**) override { return E_NOTIMPL; }
  HRESULT SupportsDirectDraw(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_CurrentSymbolIndex(LONG*) override { return E_NOTIMPL; }
  HRESULT get_ObjectPointer(void**) override { return E_NOTIMPL; }
  HRESULT get_MultiLODHandler(void** h) override {
    *h = reinterpret_cast<void*>(0x3000);
    return S_OK;
  }
  HRESULT get_ProgressMessage(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ProgressPercent(LONG*) override { return E_NOTIMPL; }
};

TEST_F(CacheGeneratorTest, JobContextEngineInterface) {
  Held h;
  Ref<IUnknown> fake(static_cast<ISimpleSkyvaneImpl*>(new FakeEngineContext()), false);
  EXPECT_EQ(h.g->putref_JobContext(fake.get()), S_OK);
  EXPECT_EQ(h.g->EngineManager(), reinterpret_cast<vozManager*>(0x1000));
  EXPECT_EQ(h.g->TileCodecLibrary(), reinterpret_cast<DataLibrary*>(0x2000));
  EXPECT_EQ(h.g->MultiLODHandler(), reinterpret_cast<MLT::MLT_Handler*>(0x3000));
  // A context without the engine interface leaves nothing of the last one.
  Ref<IJobContainer> other;
  nimbrel::om::CreateJobContainer(other.put());
  // A job container is a proper COM object without the engine interface. It is accepted as
  // context, but the three pointers of the fake must be gone afterwards.
  EXPECT_EQ(h.g->putref_JobContext(other.get()), S_OK);
  EXPECT_EQ(h.g->EngineManager(), nullptr);
  EXPECT_EQ(h.g->TileCodecLibrary(), nullptr);
  EXPECT_EQ(h.g->MultiLODHandler(), nullptr);

  // The display's own engine interface, seen through the job's view.
  auto* sky = new Skyvane();
  Ref<IUnknown> display(sky->GetNonDelegatingUnknown(), false);
  EXPECT_EQ(h.g->putref_JobContext(display.get()), S_OK);
  // Compared with the display's own members, so the interface has to hand out the engine's real
  // objects and not copies.
  EXPECT_EQ(h.g->EngineManager(), sky->engineManager);
  EXPECT_EQ(h.g->TileCodecLibrary(), sky->dataLibrary);
  EXPECT_EQ(h.g->MultiLODHandler(), sky->Handler());
  Ref<IUnknown> engine;
  ASSERT_EQ(display->QueryInterface(nimbrel::jobs::IID_JobEngineContext, engine.put_void()), S_OK);
  // A null target is refused by each of the three helpers before they write anything.
  EXPECT_EQ(nimbrel::jobs::GetEngineManager(engine.get(), nullptr), E_POINTER);
  EXPECT_EQ(nimbrel::jobs::GetDataLibrary(engine.get(), nullptr), E_POINTER);
  EXPECT_EQ(nimbrel::jobs::GetMultiLODHandler(engine.get(), nullptr), E_POINTER);
  // And its layer interface: slot 19 gives a layer's globe properties.
  Ref<ILayer> layer = RasterLayer();
  Ref<IUnknown> layers;
  ASSERT_EQ(display->QueryInterface(nimbrel::jobs::IID_JobLayerContext, layers.put_void()), S_OK);
  Ref<ILayerGlobeProperties> viaJob, viaDisplay;
  EXPECT_EQ(nimbrel::jobs::GetLayerGlobeProperties(layers.get(), layer.get(), viaJob.put()), S_OK);
  EXPECT_EQ(sky->GetLayerGlobeProperties(layer.get(), viaDisplay.put()), S_OK);
  // Checked first, because two null pointers would also pass as equal in the next line.
  EXPECT_TRUE(viaJob);
  EXPECT_EQ(viaJob.get(), viaDisplay.get());
}

TEST_F(CacheGeneratorTest, DeleteTilesInAreaWithoutEnvelopeRemovesOnlyACacheFolder) {
  Ref<ILayer> layer = RasterLayer();
  Ref<IJobContainer> container = Container(layer.get());
  Ref<ILayerGlobeProperties> properties;
  Ref<IUnknown> layers;
  // Container has made display_ by now, so it can be asked for its layer interface.
  ASSERT_EQ(display_->QueryInterface(nimbrel::jobs::IID_JobLayerContext, layers.put_void()), S_OK);
  // These are the properties that hang on the layer, so a folder set on them is the one the delete
  // job finds.
  ASSERT_EQ(nimbrel::jobs::GetLayerGlobeProperties(layers.get(), layer.get(), properties.put()), S_OK);
  const std::filesystem::path cache = folder_ / "cache";
  std::filesystem::create_directories(cache);
  // Widens the path one char at a time, which is right for plain ASCII paths only.
  auto setFolder = [&](const std::filesystem::path& p) {
    const std::string narrow = p.string();
    BSTR f = Text(std::u16string(narrow.begin(), narrow.end()).c_str());
    properties->put_CacheFolder(f);
    SysFreeString(f);
  };
  setFolder(cache);
  Held h;
  // The cache folder is there, but without its voz.xml it is not taken for a cache: the call is
  // refused and the folder stays.
  EXPECT_EQ(h.g->DeleteTilesInArea(container.get(), 0, nullptr, 0, 2, nullptr), E_INVALIDARG);  // no voz.xml
  EXPECT_TRUE(std::filesystem::exists(cache));
  // The content plays no part, only that the file exists. The temporary stream closes it before
  // the delete starts.
  std::ofstream(cache / "voz.xml") << "<x/>";
  EXPECT_EQ(h.g->DeleteTilesInArea(container.get(), 0, nullptr, 0, 2, nullptr), S_OK);
  // Without an envelope the whole folder goes, and not just the tiles of levels 0 to 2.
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(h.g->DeleteTilesInArea(display_.get(), 0, nullptr, 0, 2, nullptr), E_INVALIDARG);  // no job container
}

}  // namespace
