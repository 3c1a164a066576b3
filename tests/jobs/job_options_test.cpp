// The job options of a scene layer job and its writer set-up: dispatch
// flags, database names, partial update limits, the package writer, and the
// managed NoSQL store against a real document store (pouchdb-server) with a
// recording administration server standing in for the store's primary.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/Skyvane.h"
#include "i3s/CacheWriter.h"
#include "i3s/CouchWriter.h"
#include "i3s/SpkWriter.h"
#include "jobs/CacheGenerator.h"
#include "jobs/SceneJobState.h"
#include "platform/arborell/MLTHandler.h"
#include "platform/com/Bstr.h"
#include "platform/nexolis/HttpTransport.h"
#include "platform/nexolis/ServiceUtilities.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/ServerEnvironment.h"
#include "platform/procyra/ServerMsgMgr.h"
#include "tests/i3s/store/StorePeer.h"
#include "tests/jobs/PrivateCouchPeer.h"

// Runs the set-up of scene layer jobs and checks which cook is chosen, which writer stays current
// and what a managed document store is asked to do. TestData makes the layers once with external
// tools, and JobOptionsTest wraps one in a job container. Parse then calls ParseJobOptions, while
// RunManagedJob goes through GenerateEx. Jobs on a managed store need their server environments
// registered first, with machines that lead to RecordingServer. Environments and current writers
// are process state: the fixture clears the environments before and after a test and the writers
// after it.
extern char** environ;

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr char kLakes[] = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
constexpr char kPassword[] = "Pw-38-job-setup-secret";
constexpr char kUser[] = "jobsetup38";

std::filesystem::path Scratch() { return std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "job_options"; }

// The shell returns non-zero both for a failing tool and for one that is not installed, so either
// makes this false.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The test layers, made once per process: the lakes as points (shape type
// 1), a few of them as prisms (multipatch, 9), and lake polygons of 1000 and
// 1001 features.
struct Data {
  // Stays false when the shapefile is absent as well as when a tool fails. Tests look for the
  // shapefile first, so that the former is a skip and only the latter a failure.
  bool ok = false;
  std::string points, prisms, lakes1000, lakes1001;
};
const Data& TestData() {
  // A static local runs its initializer once, so the slow external tools start on the first call
  // and later tests share the result, including a failed one.
  static Data data = [] {
    Data d;
    if (!std::filesystem::exists(kLakes)) return d;
    // The process id keeps test programs that run side by side from overwriting each other's
    // layers. The folder is still removed first, because ids are reused.
    const std::filesystem::path folder = Scratch() / ("data-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    d.points = (folder / "points.gpkg").string();
    d.prisms = (folder / "prisms.gpkg").string();
    d.lakes1000 = (folder / "lakes1000.gpkg").string();
    d.lakes1001 = (folder / "lakes1001.gpkg").string();
    const std::string src = kLakes;
    // ST_PointOnSurface yields a point that lies on its polygon. The limits 1000 and 1001 make two
    // layers on either side of the size at which partial updates of every feature are refused. The
    // chain stops at the first tool that fails.
    d.ok = Run("ogr2ogr -q -f GPKG -nlt POINT -dialect SQLite -sql 'SELECT ST_PointOnSurface(geometry) AS geom, id FROM "
               "GSHHS_l_L2' " + d.points + " " + src) &&
           Run("ogr2ogr -q -f GPKG -limit 1000 " + d.lakes1000 + " " + src) &&
           Run("ogr2ogr -q -f GPKG -limit 1001 " + d.lakes1001 + " " + src);
    const std::string script = (folder / "prisms.py").string();
    // The script turns the envelopes of the first five lakes into closed boxes: a floor at 0, a
    // lid at 30 with the ring reversed so that it faces the other way, and four walls between
    // neighbouring corners, where (k + 1) % 4 joins the last corner to the first. Setting ds to
    // None closes the data source and writes it out.
    std::ofstream(script) << R"(import sys
from osgeo import ogr, osr
src_ds = ogr.Open(sys.argv[1])
src = src_ds.GetLayer(0)
ds = ogr.GetDriverByName('GPKG').CreateDataSource(sys.argv[2])
sr = osr.SpatialReference(); sr.ImportFromEPSG(4326)
out = ds.CreateLayer('prisms', sr, ogr.wkbPolyhedralSurfaceZ)
for i, f in enumerate(src):
    if i == 5: break
    x0, x1, y0, y1 = f.GetGeometryRef().GetEnvelope()
    c = [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]
    s = ogr.Geometry(ogr.wkbPolyhedralSurfaceZ)
    def face(pts):
        r = ogr.Geometry(ogr.wkbLinearRing)
        for p in pts + [pts[0]]: r.AddPoint(*p)
        g = ogr.Geometry(ogr.wkbPolygon); g.AddGeometry(r); s.AddGeometry(g)
    face([(x, y, 0) for x, y in c]); face([(x, y, 30) for x, y in reversed(c)])
    for k in range(4):
        (ax, ay), (bx, by) = c[k], c[(k + 1) % 4]
        face([(ax, ay, 0), (bx, by, 0), (bx, by, 30), (ax, ay, 30)])
    o = ogr.Feature(out.GetLayerDefn()); o.SetGeometry(s); out.CreateFeature(o)
ds = None
)";
    d.ok = d.ok && Run("/usr/bin/python3 " + script + " " + src + " " + d.prisms);
    return d;
  }();
  return data;
}

// The recording administration server (python3 http.server on 127.0.0.1).
class RecordingServer {
 public:
  // Starts the server and waits for its port. The script binds port 0, so the system picks a free
  // one, and it publishes the number by renaming a finished temporary file, so a half-written
  // number cannot be read. The wait is bounded at about 5 seconds (100 times 50 ms). After a
  // failure port() is 0, which callers must check.
  explicit RecordingServer(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string script = (folder / "server.py").string();
    // A request is appended as one JSON line and the output closed before the reply goes out. Once
    // the job has its answer, the line can be read by Requests.
    std::ofstream(script) << R"(import http.server, json, sys
out, portfile = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n).decode()
        with open(out, 'a') as f:
            f.write(json.dumps({'path': self.path, 'body': body, 'referer': self.headers.get('Referer', '')}) + '\n')
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.end_headers()
        self.wfile.write(b'{"status":"success"}')
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(portfile + '.tmp', 'w') as f: f.write(str(s.server_port))
import os; os.rename(portfile + '.tmp', portfile)
s.serve_forever()
)";
    requests_ = (folder / "requests.txt").string();
    const std::string portFile = (folder / "port").string();
    // A port number left by an earlier server would end the wait below before the new one listens.
    std::filesystem::remove(portFile);
    std::vector<std::string> args = {"/usr/bin/python3", script, requests_, portFile};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change until the spawn. The
    // array needs the closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The process id is not reliable after a failed spawn; -1 keeps both the wait loop and the
    // destructor from using it.
    if (posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      // While the port file does not exist, the extraction fails and port_ stays 0, so the loop
      // tries again.
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RecordingServer() {
    // The guard matters: kill with -1 would signal every process this user may signal. waitpid
    // then collects the child so that it does not remain as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  // When nothing was posted since the last Clear, the log does not exist and the result is an
  // empty list. The server opens it for appending per request, so it comes back by itself after
  // Clear removed it.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(requests_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() const { std::filesystem::remove(requests_); }

 private:
  std::filesystem::path folder_;
  std::string requests_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A generator whose cooks do nothing but succeed.
class QuietGenerator : public CacheGenerator {
 public:
  // These three cooks report success without doing work, so that a test can look at the set-up and
  // the choice of cook without producing real output.
  HRESULT CookPointLayer(IUnknown*, LONG, IEnvelope*, LONG, LONG, LONG, ITrackCancel*, BSTR,
                         i3slib::i3s::LayerCookResult*, IJSONObject*, bool, const String&) override {
    return S_OK;
  }
  HRESULT Do3DObjectCache(LONG, ITrackCancel*, i3slib::i3s::LayerCookResult*, bool, const String&,
                          ILayerGlobeProperties*, IJSONObject*, bool) override {
    return S_OK;
  }
  HRESULT GenerateTileCacheArea(IEnvelope*, LONG, LONG, LONG, ITrackCancel*, ILayerGlobeProperties*) override {
    return S_OK;
  }
};

// Keeps the quiet generator by its COM reference; the destructor releases it, also when an ASSERT
// returns early.
struct Held {
  QuietGenerator* g = new QuietGenerator();
  ~Held() { g->GetNonDelegatingUnknown()->Release(); }
};

Ref<IPropertySet> PropertySet(const std::vector<std::pair<const char16_t*, VARIANT>>& values) {
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, CLSCTX_ALL, IPropertySet::kIID, set.put_void());
  for (const auto& [name, value] : values) {
    BSTR n = SysAllocString(name);
    set->SetProperty(n, value);
    SysFreeString(n);
  }
  return set;
}
VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
// The VARIANT holds a BSTR the property set copies; the caller's copy leaks
// only into the test's lifetime, so keep them in a pool.
VARIANT Str(const std::string& s) {
  static std::vector<BString> pool;
  pool.emplace_back(s.c_str());
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = pool.back();
  return x;
}
// VARIANT_TRUE is -1 and not 1, so the value must go through this constant and not through a plain
// conversion of the bool.
VARIANT Bool(bool on) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}

// Cuts each UTF-16 unit down to one char, so the result is exact for ASCII text only.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

class JobOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    folder_ = Scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    nimbrel::om::ClearServerEnvironments();
    nimbrel::om::RegisterGPMessagesClass();
    sky_ = new Skyvane();
    // display_ holds the object, and sky_ is a plain pointer to the same one for calls on the
    // concrete class. It is usable only while display_ is.
    display_ = Ref<IUnknown>(sky_->GetNonDelegatingUnknown(), false);
  }
  void TearDown() override {
    nimbrel::om::ClearServerEnvironments();
    nimbrel::jobs::SetCurrentCacheWriter(nullptr);
    // The writer may belong to a generator the test has already released, so its address must not
    // reach the next test.
    nimbrel::jobs::CurrentSceneLayerWriter() = nullptr;
  }

  // A layer of the file with globe properties of the cook kind.
  Ref<ILayer> Layer(const std::string& path, const char16_t* name, LONG cookKind = 0) {
    Ref<ILayer> layer;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()), S_OK);
    // EXPECT_EQ does not stop on failure, so a layer that could not be opened is returned as null
    // and not used further.
    if (!layer) return layer;
    BSTR n = SysAllocString(name);
    layer->put_Name(n);
    SysFreeString(n);
    Ref<ILayerGlobeProperties> properties;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                       properties.put_void());
    // The cook kind travels on the globe properties, which are then attached to the layer as an
    // extension. The tables below vary it to steer the choice of cook.
    QueryAs<ILayerCookKind>(properties.get())->put_CookKind(cookKind);
    QueryAs<ILayerExtensions>(layer.get())->AddExtension(properties.get());
    return layer;
  }
  Ref<IJobContainer> Container(ILayer* layer) {
    Ref<IJobContainer> container;
    nimbrel::om::CreateJobContainer(container.put());
    container->AddLayer(layer);
    // The job context is the display. Its tree library handler is where the set-up leaves the
    // scene writer, which the tests read back through Handler().
    container->putref_JobContext(display_.get());
    return container;
  }
  static Ref<IJSONObject> Json() {
    Ref<IJSONObject> json;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_ALL, IJSONObject::kIID, json.put_void());
    return json;
  }
  // The parsed options and, unless the caller passes one, the settings object are dropped on
  // return. A test therefore judges by the result code, by out and by what the job left in the
  // generator and in the process.
  HRESULT Parse(CacheGenerator& g, ILayer* layer, const std::u16string& options, JobOptionsResult* out,
                LONG from = 0, LONG to = 2, IJSONObject* settings = nullptr) {
    Ref<IJobContainer> container = Container(layer);
    Ref<IJSONObject> parsed = Json();
    Ref<IJSONObject> store = settings ? Ref<IJSONObject>(settings) : Json();
    BSTR text = SysAllocStringLen(options.data(), static_cast<UINT>(options.size()));
    const HRESULT hr = g.ParseJobOptions(container.get(), 0, from, to, text, store.get(), parsed.get(), out);
    SysFreeString(text);
    return hr;
  }
  MLT::MLT_Handler* Handler() { return sky_->Handler(); }

  std::filesystem::path folder_;
  Skyvane* sky_ = nullptr;
  Ref<IUnknown> display_;
};

TEST_F(JobOptionsTest, OptionsAndDispatch) {
  const Data& data = TestData();
  // Must come before the check of data.ok, which is also false when the shapefile is missing: that
  // case is a skip and not a failure.
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  const std::string mapx = (folder_ / "map.mapx").string();
  // Reference 2193 occurs nowhere else in this test's input, so a target code of 2193 proves that
  // the map document was read.
  std::ofstream(mapx) << R"({"mapDefinition":{"spatialReference":{"wkid":2193}}})";
  struct Case {
    const char* name;
    const std::string* path;
    const char16_t* options;
    LONG cookKind, from, to;
    HRESULT hr;
    bool objectCook, tileCache, writerMade;
    LONG targetCode;  // -1: none read
  };
  // Unreadable options and a missing or non-text id give S_FALSE with no flag set, while an empty
  // id succeeds with both flags but no writer. Cook kind -1 asks for an object cook whatever the
  // levels. Kinds 2, 4 and 5 do so with both levels -1: kind 5 from 0 to -1 does not, and kind 3
  // does not even with both at -1. Points succeed too, but leave the map document unread.
  const Case cases[] = {
      {"empty text", &data.prisms, u"", 0, 0, 2, S_FALSE, false, false, false, -1},
      {"no id", &data.prisms, uR"({"x":1})", -1, 0, 2, S_FALSE, false, false, false, -1},
      {"an id of another type", &data.prisms, uR"({"id":3})", -1, 0, 2, S_FALSE, false, false, false, -1},
      {"an empty id", &data.prisms, uR"({"id":""})", -1, 0, 2, S_OK, true, true, false, -1},
      // Cook kind -1 would make an object cook of a text that was read.
      {"a text that is not JSON", &data.prisms, uR"({"id":"m")", -1, 0, 2, S_FALSE, false, false, false, -1},
      {"a JSON array", &data.prisms, uR"([{"id":"m"}])", -1, 0, 2, S_FALSE, false, false, false, -1},
      {"points return before the map", &data.points, uR"({"id":"p"})", 0, 0, 2, S_OK, false, false, true, -1},
      {"multipatch reads the map", &data.prisms, uR"({"id":"m"})", 0, 0, 2, S_OK, false, false, true, 2193},
      {"cook kind -1", &data.prisms, uR"({"id":"m"})", -1, 0, 2, S_OK, true, false, true, 2193},
      {"cook kind 2, both levels -1", &data.prisms, uR"({"id":"m"})", 2, -1, -1, S_OK, true, false, true, 2193},
      {"cook kind 4, both levels -1", &data.prisms, uR"({"id":"m"})", 4, -1, -1, S_OK, true, false, true, 2193},
      {"cook kind 5, both levels -1", &data.prisms, uR"({"id":"m"})", 5, -1, -1, S_OK, true, false, true, 2193},
      {"cook kind 5, levels given", &data.prisms, uR"({"id":"m"})", 5, 0, -1, S_OK, false, false, true, 2193},
      {"cook kind 3", &data.prisms, uR"({"id":"m"})", 3, -1, -1, S_OK, false, false, true, 2193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    // Three entries go in. The set-up takes mapxPath out once a writer is made, which leaves the
    // two counted below.
    Ref<IPropertySet> set = PropertySet({{u"type", I4(1)}, {u"mapxPath", Str(mapx)}, {u"keep", I4(7)}});
    h.g->putref_PropertySet(set.get());
    Ref<ILayer> layer = Layer(*c.path, u"Lakes", c.cookKind);
    JobOptionsResult out;
    EXPECT_EQ(Parse(*h.g, layer.get(), c.options, &out, c.from, c.to), c.hr);
    EXPECT_EQ(out.objectCookJob, c.objectCook);
    EXPECT_EQ(out.tileCacheJob, c.tileCache);
    EXPECT_FALSE(out.useFeatureTreeCooker);
    EXPECT_EQ(h.g->SceneWriter() != nullptr, c.writerMade);
    LONG code = -1;
    // Without a target the code keeps its start value -1, which is what the table expects where no
    // map was read.
    if (h.g->TargetSpatialReference()) h.g->TargetSpatialReference()->get_FactoryCode(&code);
    EXPECT_EQ(code, c.targetCode);
    if (c.writerMade) {
      // Writer type 1: no discovery; the host's set keeps what the set-up
      // does not consume.
      EXPECT_EQ(h.g->OptionPropertySet(), set.get());
      LONG count = 0;
      set->get_Count(&count);
      EXPECT_EQ(count, 2);  // "type" and "keep"
      EXPECT_EQ(nimbrel::om::LastItemOptions(), u"");
      // The same writer has to be reachable in three ways: from the generator, as the current
      // writer of the process, and from the tree library handler. A mismatch would let parts of
      // one job write to different places.
      EXPECT_EQ(nimbrel::jobs::CurrentSceneLayerWriter(), h.g->SceneWriter());
      EXPECT_EQ(Handler()->GetMLTDataWriter(), h.g->SceneWriter());
      EXPECT_NE(nimbrel::jobs::CurrentCacheWriter(), nullptr);
    }
  }
  // A text that is not JSON is said in the server log, without its content.
  {
    Held h;
    ServerMsgMgr log;
    h.g->put_ServerMsgMgr(&log);
    Ref<ILayer> layer = Layer(data.prisms, u"Lakes", -1);
    JobOptionsResult out;
    // The closing brace is left out, and a recognizable text is planted in the broken options so
    // that a log message quoting them would be found.
    EXPECT_EQ(Parse(*h.g, layer.get(), uR"({"id":"m","secret":"Pw-x")", &out), S_FALSE);
    ASSERT_EQ(log.loggedMessages().size(), 1u);
    EXPECT_NE(Narrow(log.loggedMessages()[0].text).find("could not be read"), std::string::npos);
    EXPECT_EQ(Narrow(log.loggedMessages()[0].text).find("Pw-x"), std::string::npos);
  }
  // The service flags come from the hosting server's configuration.
  {
    // The second flag is -1, the same value as VARIANT_TRUE but typed VT_I4. Only a look at the
    // variant's type tells the two apart.
    Ref<IPropertySet> config = PropertySet({{u"useFeatureTreeCookerFor3D", Bool(true)}, {u"outputFaceIndices", I4(-1)}});
    nimbrel::om::ServerEnvironmentSettings s;
    s.configuration = config.get();
    Ref<IServerEnvironment> env;
    nimbrel::om::CreateServerEnvironment(s, env.put());
    // Registered under -1, the number of the current request's environment.
    nimbrel::om::RegisterServerEnvironment(-1, env.get());
    Held h;
    h.g->putref_PropertySet(PropertySet({{u"type", I4(1)}}).get());
    Ref<ILayer> layer = Layer(data.prisms, u"Lakes");
    JobOptionsResult out;
    EXPECT_EQ(Parse(*h.g, layer.get(), uR"({"id":"m"})", &out), S_OK);
    EXPECT_TRUE(out.useFeatureTreeCooker);
    EXPECT_FALSE(out.outputFaceIndices);  // a number is not the boolean true
    nimbrel::om::ClearServerEnvironments();
  }
}

TEST_F(JobOptionsTest, PartialUpdatesOfEveryFeature) {
  const Data& data = TestData();
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  // Builds the ids as blank-separated text: ids(3) gives \"1 2 3\".
  auto ids = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? " " : "") + std::to_string(i);
    return s;
  };
  struct Case {
    const std::string* path;
    const char16_t* key;
    int ids;
    HRESULT hr;
  };
  // Deleting or appending 1001 of 1001 features is refused. 1000 of 1001 passes because one
  // feature stays untouched, and 1000 of 1000 passes although all change, so a layer of that size
  // is still allowed. Modifying every feature is not limited.
  const Case cases[] = {
      {&data.lakes1001, u"deleteFIDs", 1001, E_UNEXPECTED}, {&data.lakes1001, u"appendFIDs", 1001, E_UNEXPECTED},
      {&data.lakes1001, u"deleteFIDs", 1000, S_OK},         {&data.lakes1000, u"deleteFIDs", 1000, S_OK},
      {&data.lakes1001, u"modifyFIDs", 1001, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.key) + " " + std::to_string(c.ids) + " of " + *c.path);
    Held h;
    Ref<IGPMessages> messages;
    PlinCreateInstance(CLSID_GPMessages, nullptr, CLSCTX_ALL, IGPMessages::kIID, messages.put_void());
    h.g->putref_Messages(messages.get());
    h.g->putref_PropertySet(PropertySet({{u"type", I4(1)}, {c.key, Str(ids(c.ids))}}).get());
    Ref<ILayer> layer = Layer(*c.path, u"Lakes");
    JobOptionsResult out;
    // The polygons take the point and package path, after the set-up.
    EXPECT_EQ(Parse(*h.g, layer.get(), uR"({"id":"l"})", &out), c.hr);
    LONG count = 0;
    messages->get_Count(&count);
    if (c.hr == E_UNEXPECTED) {
      // Stops here unless there is exactly one message, since the next call reads the message at
      // index 0.
      ASSERT_EQ(count, 1);
      LONG type = 0, code = 0;
      BSTR text = nullptr;
      messages->GetMessage(0, &type, &code, &text);
      EXPECT_EQ(type, 2);
      EXPECT_EQ(code, E_FAIL);
      EXPECT_EQ(std::u16string(text, SysStringLen(text)),
                u"GetChanges where (nChanges = nFeatures = 1001) -> TRY Full Cook instead of Partial Update!");
      SysFreeString(text);
    } else {
      EXPECT_EQ(count, 0);
      EXPECT_TRUE(out.partialUpdate);
    }
  }
}

TEST_F(JobOptionsTest, PackageWriterAndTheCurrentWriter) {
  const Data& data = TestData();
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  // Both layer types make a package writer and differ only in what they prepare, which the checks
  // on the handler flag and the scratch folder compare.
  for (const char* layerType : {"Building", "mesh"}) {
    SCOPED_TRACE(layerType);
    Held h;
    const std::string out = (folder_ / layerType / "out.slpk").string();
    std::filesystem::create_directories(folder_ / layerType);
    // Writer type 2 together with spkPath selects the package writer; the property set of the job
    // is the only place where the output path is given.
    h.g->putref_PropertySet(
        PropertySet({{u"type", I4(2)}, {u"spkPath", Str(out)}, {u"layerType", Str(layerType)}}).get());
    Ref<ILayer> layer = Layer(data.prisms, u"Lakes");
    JobOptionsResult result;
    EXPECT_EQ(Parse(*h.g, layer.get(), uR"({"id":"m"})", &result), S_OK);
    // The cast gives null when the set-up left a writer of another class. The ASSERT after it
    // keeps the later calls off a null pointer.
    auto* package = dynamic_cast<i3s::i3s2Spk*>(h.g->SceneWriter());
    ASSERT_NE(package, nullptr);
    const bool building = std::string(layerType) == "Building";
    EXPECT_EQ(Handler()->GetMLTDataWriter(), package);
    // Building sets the handler's flag to 1 and leaves no spkScratch folder at this point; mesh
    // keeps the flag at 0 and has the folder.
    EXPECT_EQ(Handler()->buildingFlag, building ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(folder_ / layerType / "spkScratch"), !building);
    // The current scene writer is the package writer, not the NoSQL writer
    // the set-up made and replaced on the way (AddressSanitizer would see
    // a use of the deleted one).
    ASSERT_EQ(nimbrel::jobs::CurrentSceneLayerWriter(), package);
    EXPECT_EQ(nimbrel::jobs::CurrentSceneLayerWriter()->GetCacheFolder(), package->GetCacheFolder());
  }
  // A job that fails leaves its store writer, which the next job entry drops.
  nimbrel::jobs::SetCurrentCacheWriter(new i3s::CacheWriter(nullptr, nullptr, nullptr, false));
  Held h;
  Ref<ILayer> layer = Layer(data.points, u"Lakes");
  JobOptionsResult out;
  // Empty options end the job before it makes a writer of its own. Null pointers afterwards
  // therefore mean that the leftover store writer and the package writer of the loop above were
  // dropped and not replaced.
  Parse(*h.g, layer.get(), u"", &out);
  EXPECT_EQ(nimbrel::jobs::CurrentCacheWriter(), nullptr);
  EXPECT_EQ(nimbrel::jobs::CurrentSceneLayerWriter(), nullptr);
}

// The information object of a managed store item: the store's address and
// credentials, and its machines (a primary whose administration answers at
// the recording server, and a standby when asked for).
std::u16string StoreItemInfo(const std::string& host, int port, const std::string& user, const std::string& password,
                             const std::string& primaryName, int adminPort, bool standby) {
  const std::string adminUrl = "http://127.0.0.1:" + std::to_string(adminPort) + "/admin/";
  std::string json = R"({"hostname":")" + host + R"(","port":)" + std::to_string(port) + R"(,"username":")" + user +
                     R"(","password":")" + password + R"(","machines":[{"name":")" + primaryName +
                     R"(","role":"PRIMARY","adminURL":")" + adminUrl + "\"}";
  // Replication needs a pair of machines, so leaving out the standby is how a test asks for none.
  if (standby) json += R"(,{"name":"standby.example","role":"STANDBY","adminURL":"http://standby.example/admin/"})";
  json += "]}";
  // Widens char by char, which is correct for ASCII only.
  return std::u16string(json.begin(), json.end());
}

// The current request's environment (-1, with or without a server context)
// and the server's own (0), both serving the item.
void RegisterEnvironments(const std::u16string& info, const std::u16string& redacted, bool currentHasContext) {
  nimbrel::om::ServerEnvironmentSettings s;
  s.infoJson = info;
  // The redacted form lacks the password. A job that took its credentials from there could not
  // create a database on the private store.
  s.infoJsonRedacted = redacted;
  s.token = u"tok-38-abc";
  s.referer = u"https://portal.example/";
  s.hasContext = currentHasContext;
  Ref<IServerEnvironment> current, server;
  nimbrel::om::CreateServerEnvironment(s, current.put());
  // The server's own environment has a context in either case. When the current request has none,
  // the store set-up can only succeed by falling back to environment 0.
  s.hasContext = true;
  nimbrel::om::CreateServerEnvironment(s, server.put());
  nimbrel::om::RegisterServerEnvironment(-1, current.get());
  nimbrel::om::RegisterServerEnvironment(0, server.get());
}

// A GET of the store with the given credentials (none when user is empty).
nexolis::HttpReply StoreGet(const std::string& url, const std::string& user, const std::string& password) {
  nexolis::HttpRequest r;
  r.method = "GET";
  r.user = user;
  r.password = password;
  r.url = url;
  nexolis::HttpReply reply;
  // A transport failure becomes status 0, which is no HTTP status, so callers can simply compare
  // with 200.
  if (!nexolis::DefaultTransport()->Perform(r, &reply)) reply.status = 0;
  return reply;
}

// The set-up of a managed store job through the job entry, as a server runs
// it: the layer's name and URI, the job's messages and its server log.
struct ManagedJob {
  HRESULT hr = E_FAIL;
  std::string name, uuid, result;
  std::vector<std::string> texts;  // every log line and geoprocessing message
};
ManagedJob RunManagedJob(IJobContainer* container, const char16_t* uri) {
  ManagedJob job;
  Held h;
  Ref<IGPMessages> messages;
  PlinCreateInstance(CLSID_GPMessages, nullptr, CLSCTX_ALL, IGPMessages::kIID, messages.put_void());
  ServerMsgMgr log;
  log.setMessages(messages.get());
  h.g->put_ServerMsgMgr(&log);
  // The URI goes into the JSON text unescaped, so it must not contain quotes or backslashes.
  const std::u16string options = u"{\"id\":\"" + std::u16string(uri) + u"\"}";
  BSTR text = SysAllocStringLen(options.data(), static_cast<UINT>(options.size()));
  BSTR result = nullptr;
  job.hr = h.g->GenerateEx(container, 0, nullptr, 0, 2, 0, nullptr, text, &result);
  SysFreeString(text);
  // The entry may leave result null, for instance after a failure, so it is tested before its
  // length is used. SysFreeString accepts null.
  job.result = result ? Narrow(std::u16string_view(result, SysStringLen(result))) : "";
  SysFreeString(result);
  // Name and uuid are copied out here because the generator is released when this function
  // returns.
  job.name = Narrow(h.g->CacheName().View());
  job.uuid = Narrow(h.g->Uuid().View());
  // The log lines and the geoprocessing messages are gathered in one list, so that the search for
  // the password covers both ways a text can leave the job.
  for (const auto& m : log.loggedMessages()) job.texts.push_back(Narrow(m.text));
  LONG count = 0;
  messages->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    BSTR t = nullptr;
    messages->GetMessage(i, nullptr, nullptr, &t);
    job.texts.push_back(Narrow(std::u16string_view(t, SysStringLen(t))));
    SysFreeString(t);
  }
  return job;
}

// The store's connection is in the settings, and nowhere it could be seen.
void ExpectNoSecretOut(const std::string& secret, const ManagedJob& job, const std::vector<std::string>& requests) {
  // Searching for an empty string succeeds at position 0 of any text, so a store without a
  // password would fail every check below.
  if (secret.empty()) return;
  EXPECT_EQ(job.result.find(secret), std::string::npos);
  for (const std::string& t : job.texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
  for (const std::string& r : requests) EXPECT_EQ(r.find(secret), std::string::npos);
}

// CouchDB database names are lower case, start with a letter and otherwise allow digits and
// _$()+/- only. The layer name \"3D Buildings\" therefore becomes ad_buildings: the leading digit
// turns into a letter and the blank into an underscore. The uuid closes the name with 32
// hexadecimal digits.
const std::regex kBuildingsDatabase(R"(^ad_buildings_[a-z0-9_$()+/-]+_[0-9a-f]{32}$)");

class ManagedStoreTest : public JobOptionsTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it makes folder_, in which the private store gets its
    // own folder.
    JobOptionsTest::SetUp();
    peer_ = std::make_unique<PrivateCouchPeer>(folder_ / "peer", kUser, kPassword);
    // A skip during SetUp also keeps the test body from running, so the tests can rely on a
    // started store. TearDown still runs.
    if (peer_->url.empty()) GTEST_SKIP() << peer_->reason;
    port_ = peer_->port;
  }
  void TearDown() override {
    peer_.reset();
    JobOptionsTest::TearDown();
  }
  std::u16string Info(const std::string& primaryName, int adminPort, bool standby, bool withPassword = true) {
    // Without the password this is the redacted form of the same item.
    return StoreItemInfo("127.0.0.1", port_, kUser, withPassword ? kPassword : "", primaryName, adminPort, standby);
  }
  void Register(const std::u16string& info, const std::u16string& redacted, bool currentHasContext) {
    RegisterEnvironments(info, redacted, currentHasContext);
  }
  bool DatabaseExists(const std::string& name) {
    // The name must be encoded: it can contain a slash, which would otherwise split it into two
    // path segments of the URL.
    return StoreGet(peer_->url + "/" + nexolis::PercentEncode(name), kUser, kPassword).status == 200;
  }
  std::string AllDbs() { return StoreGet(peer_->url + "/_all_dbs", kUser, kPassword).body; }
  std::unique_ptr<PrivateCouchPeer> peer_;
  int port_ = 0;
};

TEST_F(ManagedStoreTest, NewDatabaseReplicationAndNoSecretOut) {
  const Data& data = TestData();
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  RecordingServer admin(folder_ / "admin");
  // Port 0 means that the server did not start; the request counts below would then fail for the
  // wrong reason.
  ASSERT_GT(admin.port(), 0);
  struct Case {
    const char* name;
    const char16_t* layerName;
    const char16_t* uri;
    std::string primaryName;
    bool standby, currentHasContext;
    std::string namePart, uriPart;
    int requests;  // replication requests
    bool token;
  };
  const Case cases[] = {
      {"3D Buildings, primary's own admin", u"3D Buildings", u"Layers/3%2e", "127.0.0.1", true, true, "ad_buildings",
       "layers/3_2e", 1, true},
      {"permitted characters, a foreign admin host", u"a$()+-/b", u"x", "store.example", true, true, "a$()+-/b", "x",
       1, false},
      {"no standby: no replication", u"Lakes", u"u", "127.0.0.1", false, true, "lakes", "u", 0, false},
      {"environment 0 fallback: no replication", u"Lakes", u"u", "127.0.0.1", true, false, "lakes", "u", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count is exact per case, so the lines of the case before must go.
    admin.Clear();
    nimbrel::om::ClearServerEnvironments();
    Register(Info(c.primaryName, admin.port(), c.standby), Info(c.primaryName, admin.port(), c.standby, false),
             c.currentHasContext);
    // Without a server context of the current request the service flags
    // cannot be read, and the job fails after its set-up.
    Ref<ILayer> layer = Layer(data.prisms, c.layerName, -1);
    Ref<IJobContainer> container = Container(layer.get());
    const ManagedJob job = RunManagedJob(container.get(), c.uri);
    // The store's set-up is what is checked: no tree library handler cooks
    // here, so the job ends at its cook, which never ran (no success).
    ASSERT_EQ(job.hr, c.currentHasContext ? E_UNEXPECTED : E_FAIL);
    const std::string& name = job.name;
    // The pattern demands the start ad_buildings, so the rows with other layer names skip it. The
    // comparison below still fixes their complete name.
    EXPECT_TRUE(std::regex_match(name, kBuildingsDatabase) || std::string(c.namePart) != "ad_buildings") << name;
    EXPECT_EQ(name, c.namePart + "_" + c.uriPart + "_" + job.uuid);
    EXPECT_TRUE(std::regex_match(job.uuid, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(DatabaseExists(name)) << name << " " << AllDbs();
    // Created with the item's credentials: the peer refuses anyone else.
    EXPECT_EQ(nimbrel::om::LastItemOptions(), u"useHttps=true;decrypt=true");

    const std::vector<std::string> requests = admin.Requests();
    ASSERT_EQ(static_cast<int>(requests.size()), c.requests);
    for (const std::string& r : requests) {
      // The blank after the colon comes from json.dumps in the recording server, not from the job.
      EXPECT_NE(r.find(R"("path": "/admin/configNosqlDBRepl")"), std::string::npos) << r;
      EXPECT_NE(r.find("f=json"), std::string::npos) << r;
      // The name travels percent-encoded in the body, so it is encoded the same way before the
      // search.
      EXPECT_NE(r.find("database=" + nexolis::PercentEncode(name)), std::string::npos) << r;
      // Compares two booleans, so the token must be present where the table says so and absent
      // elsewhere. The next line asks the same of the referer, which goes with the token.
      EXPECT_EQ(r.find("tok-38-abc") != std::string::npos, c.token) << r;
      EXPECT_EQ(r.find("portal.example") != std::string::npos, c.token) << r;
    }
    ExpectNoSecretOut(kPassword, job, requests);
  }
}

// The managed store job against the shared document store (the one
// NIMBREL_TEST_COUCHDB_URL names, else the tests' own): its new database is
// left there for whoever looks after the tests. The item carries the
// credentials of the store's URL, if it has any: a user who is not the
// store's admin cannot create databases on pouchdb-server (it stops), and an
// admin added here would end the shared store's open access for the other
// tests, so the credential checks above run on a private store.
TEST_F(JobOptionsTest, ManagedStoreOnTheSharedStore) {
  const Data& data = TestData();
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  const storetest::PeerAddress peer = storetest::CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  const std::string url = peer.url;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(^http://(?:([^:@/]*):([^@/]*)@)?([^:/]+):([0-9]+)/?$)")))
      << "NIMBREL_TEST_COUCHDB_URL is not http://[user:password@]host:port: " << url;
  // When the URL has no credentials, the optional group does not match and both strings are empty.
  // StoreGet then asks without a user, and ExpectNoSecretOut has nothing to look for.
  const std::string user = m[1], password = m[2], host = m[3];
  const int port = std::stoi(m[4]);
  // Rebuilt without the credentials, which go into the request's own fields.
  const std::string base = "http://" + host + ":" + std::to_string(port);

  RecordingServer admin(folder_ / "admin");
  ASSERT_GT(admin.port(), 0);
  RegisterEnvironments(StoreItemInfo(host, port, user, password, "127.0.0.1", admin.port(), true),
                       StoreItemInfo(host, port, user, "", "127.0.0.1", admin.port(), true), true);
  Ref<ILayer> layer = Layer(data.prisms, u"3D Buildings", -1);
  Ref<IJobContainer> container = Container(layer.get());
  const ManagedJob job = RunManagedJob(container.get(), u"Layers/3%2e");
  // The database is made before the cook, which no tree library handler
  // runs here.
  ASSERT_EQ(job.hr, E_UNEXPECTED);
  EXPECT_TRUE(std::regex_match(job.name, kBuildingsDatabase)) << job.name;
  EXPECT_EQ(StoreGet(base + "/" + nexolis::PercentEncode(job.name), user, password).status, 200)
      << job.name << " " << StoreGet(base + "/_all_dbs", user, password).body;
  const std::vector<std::string> requests = admin.Requests();
  // The item names a standby and a primary on the host of its administration address, and the
  // current request has a context, so exactly one replication request is due.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("f=json"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("database=" + nexolis::PercentEncode(job.name)), std::string::npos) << requests[0];
  ExpectNoSecretOut(password, job, requests);
}

TEST_F(ManagedStoreTest, IncompleteServersAndItems) {
  const Data& data = TestData();
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_TRUE(data.ok) << "the test layers could not be made (gdal-bin, python3-gdal)";
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    bool registerAny, hasAdmin;
    std::string info;
    std::u16string provider;
    HRESULT hr;
  };
  // A port given as text is not converted: \"5984\" counts as no port. A primary with an empty
  // administration address does not count as one, so that pair is incomplete. The last row has a
  // complete pair, so its failure can only come from the provider's name.
  const Case cases[] = {
      {"nothing registered", false, true, "{}", u"Orvane Data Store", E_FAIL},
      {"no discovery administration", true, false, "{}", u"Orvane Data Store", E_UNEXPECTED},
      {"no hostname", true, true, R"({"port":)" + port + "}", u"Orvane Data Store", E_UNEXPECTED},
      {"no port", true, true, R"({"hostname":"127.0.0.1"})", u"Orvane Data Store", E_UNEXPECTED},
      {"a port that is text", true, true, R"({"hostname":"127.0.0.1","port":"5984"})", u"Orvane Data Store",
       E_UNEXPECTED},
      {"a pair without a primary", true, true,
       R"({"hostname":"127.0.0.1","port":)" + port +
           R"(,"machines":[{"role":"STANDBY","adminURL":"http://a/"},{"role":"PRIMARY","adminURL":""},{"role":"STANDBY"}]})",
       u"Orvane Data Store", E_UNEXPECTED},
      {"another provider", true, true,
       R"({"hostname":"127.0.0.1","port":)" + port +
           R"(,"machines":[{"role":"PRIMARY","adminURL":"http://127.0.0.1:1/"},{"role":"STANDBY"}]})",
       u"Other Store", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the environment of the row before would still be registered, and the row that
    // registers nothing would find it.
    nimbrel::om::ClearServerEnvironments();
    if (c.registerAny) {
      nimbrel::om::ServerEnvironmentSettings s;
      s.hasAdmin = c.hasAdmin;
      s.infoJson = std::u16string(c.info.begin(), c.info.end());
      s.infoJsonRedacted = s.infoJson;
      s.provider = c.provider;
      Ref<IServerEnvironment> env;
      nimbrel::om::CreateServerEnvironment(s, env.put());
      // Only the current request's environment is registered here, so there is no environment 0 to
      // fall back to.
      nimbrel::om::RegisterServerEnvironment(-1, env.get());
    }
    Held h;
    Ref<IGPMessages> messages;
    PlinCreateInstance(CLSID_GPMessages, nullptr, CLSCTX_ALL, IGPMessages::kIID, messages.put_void());
    h.g->putref_Messages(messages.get());
    Ref<ILayer> layer = Layer(data.prisms, u"Lakes");
    JobOptionsResult out;
    // The generator has no property set here. With writer type 1 the set-up would not look for a
    // store item, and none of these rows would be reached.
    EXPECT_EQ(Parse(*h.g, layer.get(), uR"({"id":"u"})", &out), c.hr);
    LONG count = 0;
    messages->get_Count(&count);
    // Having nothing registered and having another provider both end in E_FAIL; only the latter
    // also tells the user, and the message count tells them apart.
    EXPECT_EQ(count, c.provider == u"Other Store" ? 1 : 0);
  }
}

}  // namespace

namespace {

TEST(JobSetupHelpers, TokensAndAdministrationUrls) {
  // This test has no fixture that registers the classes, and the PropertySet call further down
  // creates one of them by its class id.
  nimbrel::om::RegisterObjectModelClasses();
  // Only blanks separate: \"10\\t11\" is one token. Runs of blanks and blanks at the ends add no
  // empty tokens, so \" 1  2 3 \" counts 3.
  const std::pair<const char16_t*, int> tokens[] = {
      {u"", 0}, {u"   ", 0}, {u"1", 1}, {u" 1  2 3 ", 3}, {u"10\t11", 1}, {u"1 2 3 4 5", 5}};
  for (const auto& [text, n] : tokens) EXPECT_EQ(CountBlankSeparatedTokens(BString(text)), n) << Narrow(text);

  struct Url {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
  };
  // Scheme and host come back in lower case, and an IPv6 host without its brackets. A URL with
  // user information, a scheme other than http or https, no scheme, or an empty host is refused.
  const Url urls[] = {
      {"http://127.0.0.1:6443/arcgis/admin/", true, "http", "127.0.0.1"},
      {"HTTPS://Store.Example/admin/", true, "https", "store.example"},
      {"https://[::1]:8443/x", true, "https", "::1"},
      {"https://user:pw@store.example/admin/", false, "", ""},
      {"ftp://store.example/", false, "", ""},
      {"store.example/admin/", false, "", ""},
      {"http:///admin", false, "", ""},
  };
  for (const Url& u : urls) {
    std::string scheme, host;
    EXPECT_EQ(nexolis::UrlSchemeAndHost(u.url, &scheme, &host), u.ok) << u.url;
    // For a refused URL only the return value is compared; what the two strings then hold is left
    // open.
    if (u.ok) {
      EXPECT_EQ(scheme, u.scheme);
      EXPECT_EQ(host, u.host);
    }
  }
  EXPECT_TRUE(nexolis::IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(nexolis::IsLoopbackHost("::1"));
  EXPECT_FALSE(nexolis::IsLoopbackHost("store.example"));

  // A connection posts only to its own administration host.
  nexolis::AdminConnection connection;
  Ref<IPropertySet> identity = PropertySet({});
  ASSERT_EQ(connection.Open(identity.get()), S_OK);
  ASSERT_EQ(connection.SetAdminUrl("http://127.0.0.1:1/admin/"), S_OK);
  // The path is the one replication requests use, so it is the foreign host alone that gets the
  // request refused.
  EXPECT_EQ(connection.SendRequest("http://other.example/admin/configNosqlDBRepl", {{"f", "json"}}), E_INVALIDARG);
  // An administration address must pass the same kind of scheme check; a local path is turned down
  // before a request is made.
  EXPECT_EQ(connection.SetAdminUrl("file:///etc/passwd"), E_INVALIDARG);
}

}  // namespace
