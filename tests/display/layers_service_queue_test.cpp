// Service tiles the engine's background fetch asks for go to the tile
// loader's workers: the service is registered once (a tile reader saved for
// every worker), requests are queued up to the limit, the conditions that
// keep a tile on the calling thread, registration failures, and a whole run
// with the real tile reader over a globe cache folder made from earth.jpg.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "TileServiceTestSupport.h"
#include "datasources/TileLoader.h"
#include "display/EngineCallbacks.h"
#include "layers/GlobeTileReader.h"
#include "layers/LayerInfo.h"
#include "tests/datasources/PersistableStub.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

using namespace display_test;
using namespace layer_test;
using namespace tile_service_test;
namespace fs = std::filesystem;

namespace {

const char* kEarth = "/usr/share/xplanet/images/earth.jpg";
constexpr CLSID kFolderSourceClass = MakeGuid("3E9C2B71-6A0D-4F58-B1E4-7D2A9C05F611");
std::u16string U16(const fs::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

// Reads shared by every copy of the tile source.
std::atomic<int> g_folderReads{0};
// Atomic because the workers' copies write it from their own threads.
std::atomic<LONG> g_lastParameter{-1};

// A tile service's tile source object that hands out the files of a globe
// cache folder: a persistable layer object (the folder is its state) whose
// tile source reads one tile file.
class FolderTileSource final
    : public PersistableStub<FolderTileSource, ILayerIdentity, ITileSourceProvider, IGlobeTileSource> {
 public:
  // The class creator makes the object with an empty folder; Load then fills it in. That is how a
  // worker's copy learns which folder to read.
  explicit FolderTileSource(std::u16string folder = {})
      : PersistableStub(kFolderSourceClass), folder_(std::move(folder)) {}
  HRESULT get_TileSourceObject(IUnknown** source) override {
    if (source == nullptr) return E_POINTER;
    *source = static_cast<IGlobeTileSource*>(this);
    // The caller receives a reference of its own and has to release it.
    AddRef();
    return S_OK;
  }
  HRESULT ReadTile(ULONG parameter, ULONG face, ULONG level, LONG row, ULONG col, VARIANT* tile) override {
    // Counted before the file is read, so failed reads count too.
    ++g_folderReads;
    g_lastParameter = static_cast<LONG>(parameter);
    std::vector<uint8_t> bytes;
    if (!ReadFolderTile(folder_, LONG(face), LONG(level), row, LONG(col), &bytes)) return E_FAIL;
    PutBytes(bytes, tile);
    return S_OK;
  }
  // Reads what Save writes: a 32-bit length, then one 16-bit unit per character. The length is
  // checked before the string is sized, so a damaged stream cannot ask for a huge allocation; more
  // than 4096 characters gives E_FAIL.
  HRESULT Load(IStream* s) override {
    uint32_t n = 0;
    HRESULT hr = PlinStreamRead(s, &n);
    if (FAILED(hr) || n > 4096) return FAILED(hr) ? hr : E_FAIL;
    folder_.assign(n, u'\0');
    for (char16_t& c : folder_) {
      uint16_t unit = 0;
      if (FAILED(hr = PlinStreamRead(s, &unit))) return hr;
      c = static_cast<char16_t>(unit);
    }
    return S_OK;
  }
  // After the first failed write the loop writes nothing more, and that error is returned.
  HRESULT Save(IStream* s, BOOL) override {
    HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(folder_.size()));
    for (char16_t c : folder_)
      if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint16_t>(c));
    return hr;
  }

 private:
  std::u16string folder_;
};

// What the reader double saw and does; shared by every copy.
struct ReaderScript {
  std::atomic<int> made{0}, reads{0};
  IUnknown* source = nullptr;  // the tile source handed over (identity only)
  uint32_t param1 = 0, param2 = 0;
  bool keepParam2Unset = false;  // the reader's second integer stays -1
  bool failSave = false;
};
// Global because the reader is created by class id: the test never holds a pointer to it and can
// steer or inspect it only from here.
ReaderScript g_reader;

// A tile reader double made in place of the real one by class id.
class ReaderDouble final : public PersistableStub<ReaderDouble, IGlobeTileReader> {
 public:
  ReaderDouble() : PersistableStub(CLSID_GlobeTileReader) { ++g_reader.made; }
  HRESULT putref_TileSource(IUnknown* source, uint32_t p1, uint32_t p2) override {
    g_reader.source = source;
    g_reader.param1 = p1;
    g_reader.param2 = p2;
    // The script records the value handed over even when the reader itself ignores it, so
    // get_Param2 can report "not set" after a successful putref_TileSource.
    param2_ = g_reader.keepParam2Unset ? GlobeTileReader::kNotSet : p2;
    return S_OK;
  }
  HRESULT ReadTile(uint32_t, uint32_t, int32_t, uint32_t, VARIANT*) override {
    ++g_reader.reads;
    return E_FAIL;
  }
  // Does not report the first integer that was handed over; tests look at g_reader.param1 for
  // that.
  HRESULT get_Param1(uint32_t* v) override { return v ? (*v = 0, S_OK) : E_POINTER; }
  HRESULT get_Param2(uint32_t* v) override { return v ? (*v = param2_, S_OK) : E_POINTER; }
  // Success writes nothing to the stream, as the double has no state that a copy would need.
  HRESULT Save(IStream*, BOOL) override { return g_reader.failSave ? E_FAIL : S_OK; }

 private:
  uint32_t param2_ = GlobeTileReader::kNotSet;
};

void UseRealReader() {
  nimbrel::com::RegisterClassCreator(CLSID_GlobeTileReader, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The new object starts with one reference held here. QueryInterface adds the caller's
    // reference and the Release drops the first one, so an object that lacks the requested
    // interface is destroyed at once.
    auto* r = new GlobeTileReader();
    const HRESULT hr = r->GetNonDelegatingUnknown()->QueryInterface(iid, ppv);
    r->GetNonDelegatingUnknown()->Release();
    return hr;
  });
}
// Call it after SetUp, which installs the real reader under the same class id. The counters are
// cleared first, so they cover only readers made from here on.
void UseReaderDouble() {
  g_reader.made = 0;
  g_reader.reads = 0;
  g_reader.source = nullptr;
  g_reader.keepParam2Unset = false;
  g_reader.failSave = false;
  ReaderDouble::Register(CLSID_GlobeTileReader, [] { return new ReaderDouble(); });
}

// Polls every 5 ms on the calling thread and gives up after the time limit. No lock is held around
// the condition, so a condition that reads shared state has to lock for itself.
bool WaitUntil(const std::function<bool()>& condition, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr int kWorkers = 2;

struct ServiceQueueFixture : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base, root;
  Skyvane* sky = nullptr;
  ServiceLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  vozDataSet* ds = nullptr;
  // The loader keeps working with this flag's address, so the flag is declared before the loader
  // and outlives it.
  std::atomic<uint8_t> redraw{0};
  std::unique_ptr<MultithreadedGlobeTileLoader> loader;
  // The loader settings are static and shared by all displays. Tests change the queue limit and
  // the thread count, so TearDown puts this copy back.
  LoaderSettings savedSettings;
  // The earth layer whose cache folder the service hands out.
  ILayer* earthLayer = nullptr;
  ILayerOverlaySource* earthProps = nullptr;
  LayerInfo* earthRecord = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    FolderTileSource::Register(kFolderSourceClass, [] { return new FolderTileSource(); });
    UseRealReader();
    g_folderReads = 0;
    savedSettings = Skyvane::Loader();
    // mkdtemp writes the final name into the array, which is why this is not a pointer to a
    // literal.
    char pattern[] = "/tmp/nimbrel-service-queue-XXXXXX";
    base = mkdtemp(pattern);
    // Set before the display is created, so that its cache root falls inside this test's own
    // folder.
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
    root = base / "GlobeCache";
    fs::create_directories(root / "service");
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    sky->globeRadius = 6371008.77;
    const ServiceLayerSetup made = MakeServiceLayer(sky->engineManager, U16(root / "service"));
    layer = made.layer;
    props = made.props;
    ds = made.ds;
    record = made.record;
    ds->SetVersion(5);
    auto* source = new FolderTileSource(U16(root / "earth"));
    // The cast picks one of the object's several interface bases. The layer keeps the source alive
    // from here, so the creation reference is released right after.
    layer->SetTileSource(static_cast<IPersistStream*>(source));
    source->Release();
    // The layer's own replies use the same folder as the tile source. The folder stays missing
    // unless a test calls MakeEarthCache, so in the other tests it has no tiles to give.
    layer->folder = U16(root / "earth");
    layer->reply = Reply::kFolder;
    loader = std::make_unique<MultithreadedGlobeTileLoader>(sky->engineManager->GetRenderLock(), &redraw, kWorkers);
    // Started workers wait until Resume is called. Until then the queue length is stable and tests
    // can check it without a race.
    ASSERT_TRUE(loader->Start());
    SetGlobeTileLoader(loader.get());
  }
  void TearDown() override {
    // The loader is taken out of use and destroyed before anything else, because it works with the
    // engine's render lock and its requests refer to the data set and its nodes.
    SetGlobeTileLoader(nullptr);
    loader.reset();
    Skyvane::Loader() = savedSettings;
    sky->engineManager->RetireDataSet(ds, true);
    ds->SetConnection(nullptr);
    delete record;
    props->Release();
    layer->Release();
    // The earth members are set only by MakeEarthCache, and it can return early, so each is
    // checked on its own.
    if (earthRecord) {
      sky->engineManager->RetireDataSet(earthRecord->dataSet, true);
      delete earthRecord;
    }
    if (earthProps) earthProps->Release();
    if (earthLayer) earthLayer->Release();
    sky->GetNonDelegatingUnknown()->Release();
    unsetenv("NIMBREL_CACHE_DIR");
    fs::remove_all(base);
  }

  // Uses the same level as FetchFrom, so the node and the fetch for equal face, row and column
  // mean the same tile.
  Tile* Node(int face, int row = 0, int col = 0) {
    return sky->engineManager->RequestTile(ds, face, ds->GetTileLogSize(), row, col, 1.0);
  }
  struct Fetched {
    bool ok = false, refreshable = false, hasData = false, uniform = false;
    std::vector<uint8_t> pixels;
  };
  // ok is false both for a queued tile and for a failed one. Tests tell them apart by the queue
  // length and by the number of requests the layer received.
  static Fetched FetchFrom(Skyvane* sky, vozDataSet* set, Tile* node, bool background, int face, int row = 0,
                           int col = 0) {
    Fetched f;
    void* data = nullptr;
    int size = 0;
    f.ok = TileLoadingCallback(background, static_cast<SimpleSkyvane*>(sky), set, node, &data, &size, face,
                               set->GetTileLogSize(), row, col, &f.refreshable, &f.hasData, &f.uniform, false);
    if (f.ok && data != nullptr && size > 0)
      f.pixels.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    return f;
  }
  Fetched Fetch(Tile* node, bool background, int face, int row = 0, int col = 0) {
    return FetchFrom(sky, ds, node, background, face, row, col);
  }
  // The key comes from the layer's tile service interface; the loader uses it to find the source
  // id of a registered service.
  uint64_t Key() { return Skyvane::TileServiceKey(static_cast<ILayerTileService*>(layer)); }
  // A request that only takes up room in the queue. It has no node and writes no file, and the
  // test using it never resumes the workers.
  TileLoadRequest Filler(int32_t sourceId) {
    TileLoadRequest r;
    r.SetDataPath(ds->GetDataPath());
    r.sourceId = sourceId;
    r.writeToCache = 0;
    return r;
  }
  // The globe cache folder of earth.jpg with its six level-0 tiles, made by
  // the display; the service data set takes its tile parameters.
  bool MakeEarthCache(std::vector<std::vector<uint8_t>>* pixels) {
    const fs::path images = base / "images";
    fs::create_directories(images);
    fs::copy_file(kEarth, images / "earth.jpg");
    // A world file: pixel width, two rotations, pixel height, then the centre of the upper left
    // pixel. 360 degrees over 2048 pixels is 0.17578125; half of that, 0.087890625, moves the
    // centre from -180 to -179.912109375 and from 90 to 89.912109375.
    std::ofstream(images / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    if (nimbrel::om::OpenLayerFromFile((images / "earth.jpg").c_str(), &earthLayer) != S_OK) return false;
    earthProps = AttachGlobeProperties(earthLayer, 0);
    fs::create_directories(root / "earth");
    BString folder{std::u16string_view(U16(root / "earth"))};
    vozDataSet* earth = nullptr;
    if (sky->CreateDataSetForLayer(earthLayer, true, false, false, folder, earth) != 0 || earth == nullptr)
      return false;
    earthRecord = new LayerInfo();
    earthRecord->FillFromLayer(earthLayer);
    earthRecord->dataSet = earth;
    earth->SetInternalGlobeLayer(earthRecord);
    for (int face = 0; face < 6; ++face) {
      // Foreground and without a node, so the tile is made on this thread and its pixels are there
      // on return. The files left in the earth folder are what FolderTileSource hands out later.
      Fetched f = FetchFrom(sky, earth, nullptr, false, face);
      if (!f.ok || f.pixels.empty()) return false;
      pixels->push_back(std::move(f.pixels));
    }
    // The service's tiles are byte copies of the earth tiles, so its data set needs the same size,
    // format, compression and version to decode them to the same pixels.
    ds->SetTileSize(earth->GetTileSize());
    ds->SetDataFormat(earth->GetDataFormat());
    ds->SetCompressionType(earth->GetCompressionType());
    ds->SetVersion(earth->GetVersion());
    return true;
  }
};

TEST_F(ServiceQueueFixture, ABackgroundTileIsQueuedAndTheServiceRegisteredOnce) {
  UseReaderDouble();
  layer->dataId = 17;
  Fetched f = Fetch(Node(2), true, 2);
  EXPECT_FALSE(f.ok) << "a queued tile comes later";
  EXPECT_EQ(layer->requests, 0) << "the service is not asked on the calling thread";
  EXPECT_EQ(loader->GetQueueLength(), 1);
  const int32_t id = loader->FindSourceId(Key());
  ASSERT_GE(id, 0);
  // The reader got the tile source, the data id and the key's low 32 bits.
  IUnknown* sourceIdentity = nullptr;
  // COM objects are compared by their IUnknown pointers, as other interface pointers of one object
  // may differ. The script holds no reference; the layer keeps the source alive here.
  g_reader.source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&sourceIdentity));
  IUnknown* expected = nullptr;
  layer->get_TileSource(&expected);
  EXPECT_EQ(sourceIdentity, expected);
  sourceIdentity->Release();
  expected->Release();
  EXPECT_EQ(g_reader.param1, 17u);
  EXPECT_EQ(g_reader.param2, static_cast<uint32_t>(Key() & 0xFFFFFFFFu));

  // More tiles of the same service only carry its source id.
  EXPECT_FALSE(Fetch(Node(3), true, 3).ok);
  EXPECT_FALSE(Fetch(Node(4), true, 4).ok);
  EXPECT_EQ(loader->GetQueueLength(), 3);
  EXPECT_EQ(loader->FindSourceId(Key()), id);
  // The constructor counts copies too. The workers are still waiting and have made none, so this
  // is the one reader made for the registration.
  EXPECT_EQ(g_reader.made, 1) << "one reader per service";
  EXPECT_EQ(layer->requests, 0);
}

TEST_F(ServiceQueueFixture, RemovingTheLayerReleasesItsReaderCopiesAndQueuedTiles) {
  UseReaderDouble();
  Tile* node = Node(2);
  EXPECT_FALSE(Fetch(node, true, 2).ok);
  ASSERT_GE(loader->FindSourceId(Key()), 0);
  ASSERT_EQ(loader->GetQueueLength(), 1);
  ILayer* asLayer = Query<ILayer>(layer->Unknown());
  // S_FALSE reports only that the display had no such layer. The loader is cleaned up all the
  // same, as the checks below show.
  EXPECT_EQ(sky->RemoveLayer(asLayer), S_FALSE) << "the display holds no record of it";
  asLayer->Release();
  EXPECT_EQ(loader->FindSourceId(Key()), -1);
  EXPECT_EQ(loader->GetQueueLength(), 0);
  // The node's queued mark has to go along with its request, or the node would go on waiting for a
  // tile that no worker will bring.
  EXPECT_FALSE(node->IsQueued());
  EXPECT_EQ(g_reader.reads, 0);
}

TEST_F(ServiceQueueFixture, TheQueueTakesARequestUpToItsLimit) {
  UseReaderDouble();
  // The limit is compared as "more than": with 1000 waiting, one more request goes in and makes
  // 1001, and only then are tiles fetched on the calling thread.
  Skyvane::Loader().requestQueueLimit = 1000;
  // This first fetch registers the service, which gives the fillers a valid source id, and takes
  // the first place in the queue.
  EXPECT_FALSE(Fetch(Node(2), true, 2).ok);
  const int32_t id = loader->FindSourceId(Key());
  ASSERT_GE(id, 0);
  // The workers wait for the run event: nothing leaves the queue.
  while (loader->GetQueueLength() < 1000) ASSERT_TRUE(loader->QueueRequest(Filler(id)));
  EXPECT_FALSE(Fetch(Node(3), true, 3).ok);
  EXPECT_EQ(loader->GetQueueLength(), 1001) << "with 1000 queued a request is still queued";
  EXPECT_EQ(layer->requests, 0);
  // With 1001 queued the tile is fetched on the calling thread.
  Fetch(Node(4), true, 4);
  EXPECT_EQ(loader->GetQueueLength(), 1001);
  EXPECT_EQ(layer->requests, 1);
}

TEST_F(ServiceQueueFixture, TilesTheLoaderDoesNotTakeAreFetchedOnTheCallingThread) {
  UseReaderDouble();
  // The defaults describe a background tile with a node that is not current and is expected on the
  // calling thread. A row therefore spells out only what differs, and the rows expected in the
  // queue set the last field.
  struct Case {
    const char* what;
    std::function<void(ServiceQueueFixture&)> arrange;
    bool background = true, withNode = true, currentNode = false;
    bool queued = false;
  } cases[] = {
      {"texture tile", nullptr, true, true, false, true},
      {"elevation tile", [](ServiceQueueFixture& t) { t.ds->SetDataType(1); }, true, true, false, true},
      {"3D features with parallel fetching",
       [](ServiceQueueFixture& t) {
         t.ds->SetDataType(4);
         Skyvane::Loader().parallel3DFeatureFetching = true;
       },
       true, true, false, true},
      {"3D features without parallel fetching", [](ServiceQueueFixture& t) { t.ds->SetDataType(4); }},
      {"other feature tiles",
       [](ServiceQueueFixture& t) {
         // The parallel setting is on here as well, so it is the data type alone that keeps this
         // tile out of the queue.
         t.ds->SetDataType(2);
         Skyvane::Loader().parallel3DFeatureFetching = true;
       }},
      {"no helper threads", [](ServiceQueueFixture&) { Skyvane::Loader().helperLoaderThreads = 0; }},
      {"no loader", [](ServiceQueueFixture&) { SetGlobeTileLoader(nullptr); }},
      {"not on disk",
       [](ServiceQueueFixture& t) {
         ILayerTileLoading* s = Query<ILayerTileLoading>(t.props);
         s->put_CacheOnDisk(VARIANT_FALSE);
         s->Release();
       }},
      {"foreground", nullptr, false},
      {"no node", nullptr, true, false},
      {"node already current", nullptr, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework sets the fixture up once per test, not per row. Rebuilding it here undoes
    // the data type, settings and loader changes of the row before; the framework's own TearDown
    // then matches the last SetUp.
    TearDown();
    SetUp();
    UseReaderDouble();
    if (c.arrange) c.arrange(*this);
    Tile* node = c.withNode ? Node(1) : nullptr;
    // A node carrying its owner's current stamp counts as up to date, so no background request is
    // made for it.
    if (c.currentNode) node->SetStamp(node->GetOwner()->GetCurrentStamp());
    Fetch(node, c.background, 1);
    // This check and the next go together: a tile takes exactly one of the two ways, never both
    // and never neither.
    EXPECT_EQ(loader->GetQueueLength(), c.queued ? 1 : 0);
    EXPECT_EQ(layer->requests, c.queued ? 0 : 1);
  }
}

TEST_F(ServiceQueueFixture, AServiceThatCannotBeRegisteredGivesNoTileAndQueuesNothing) {
  struct Case {
    const char* what;
    std::function<void(ServiceQueueFixture&)> arrange;
  } cases[] = {
      {"no tile source", [](ServiceQueueFixture& t) { t.layer->SetTileSource(nullptr); }},
      {"a tile source without tiles (the real reader refuses it)",
       [](ServiceQueueFixture& t) {
         // Replaces the double installed just before, because the double accepts any source. A
         // plain feature layer stands in for an object that offers no tiles.
         UseRealReader();
         IUnknown* plain = nullptr;
         PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&plain));
         t.layer->SetTileSource(plain);
         plain->Release();
       }},
      {"the reader's second integer stays -1", [](ServiceQueueFixture&) { g_reader.keepParam2Unset = true; }},
      {"the reader cannot be saved", [](ServiceQueueFixture&) { g_reader.failSave = true; }},
      {"no reader class", [](ServiceQueueFixture&) { nimbrel::com::UnregisterClassFactory(CLSID_GlobeTileReader); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    UseReaderDouble();
    // Runs after the double is installed, since some rows replace it, change its script or remove
    // the class. The next SetUp registers the real reader again.
    c.arrange(*this);
    EXPECT_FALSE(Fetch(Node(2), true, 2).ok);
    EXPECT_EQ(loader->GetQueueLength(), 0);
    // A failed registration leaves no source id behind, so no later tile can be queued for a
    // service without a reader.
    EXPECT_EQ(loader->FindSourceId(Key()), -1);
    EXPECT_EQ(layer->requests, 0) << "no fetch on the calling thread either";
  }
}

TEST_F(ServiceQueueFixture, WorkersFetchThroughTheirReaderCopiesAndTheFilesServeLaterCalls) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  std::vector<std::vector<uint8_t>> earth;
  // Has to come before the nodes are requested, because it gives the service's data set its tile
  // parameters. The real reader from SetUp stays in place for this test.
  ASSERT_TRUE(MakeEarthCache(&earth));
  layer->dataId = 5;
  std::vector<Tile*> nodes;
  for (int face = 0; face < 6; ++face) {
    nodes.push_back(Node(face));
    EXPECT_FALSE(Fetch(nodes.back(), true, face).ok);
  }
  EXPECT_EQ(loader->GetQueueLength(), 6);
  loader->Resume();
  CRITICAL_SECTION* renderLock = sky->engineManager->GetRenderLock();
  // Workers change the nodes while this thread looks at them, so the nodes are read under the
  // render lock that the loader was given too.
  auto allLoaded = [&] {
    EnterCriticalSection(renderLock);
    bool all = true;
    for (Tile* n : nodes) all = all && n->IsLoaded();
    LeaveCriticalSection(renderLock);
    return all;
  };
  ASSERT_TRUE(WaitUntil(allLoaded));
  // The flag marks that a redraw is due and does not count tiles: six loaded tiles leave it at 1.
  EXPECT_EQ(redraw.load(), 1);
  // One read per face: no tile was fetched by both workers or fetched twice.
  EXPECT_EQ(g_folderReads, 6);
  EXPECT_EQ(g_lastParameter, 5) << "the reader reads with the service's data id";
  // One worker may have taken all six tiles before the other made its copy, so loaded nodes do not
  // prove that both copies exist yet; hence the wait.
  EXPECT_TRUE(WaitUntil([&] { return loader->GetLoadCountForTests() == kWorkers; })) << "a reader copy per worker";
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(loader->GetCloneCountForTests(w), 1) << w;
  EXPECT_EQ(layer->requests, 0);
  for (int face = 0; face < 6; ++face) {
    const fs::path mine(String(FormatTilePath(ds->GetDataPath(), face, ds->GetTileLogSize(), 0, 0)).ToUtf8());
    std::vector<uint8_t> theirs, written;
    ASSERT_TRUE(ReadFolderTile(U16(root / "earth"), face, ds->GetTileLogSize(), 0, 0, &theirs));
    ASSERT_TRUE(ReadFolderTile(U16(root / "service"), face, ds->GetTileLogSize(), 0, 0, &written)) << mine;
    // The worker stores the service's bytes as they came, so both cache folders hold identical
    // files.
    EXPECT_EQ(written, theirs) << face;
  }
  // The tiles now come from their files: the same pixels, nobody asked.
  for (int face = 0; face < 6; ++face) {
    // Without a node and in the foreground the loader is not involved. Neither request count
    // moves, so the pixels can only come from the files the workers wrote.
    Fetched f = Fetch(nullptr, false, face);
    ASSERT_TRUE(f.ok) << face;
    EXPECT_EQ(f.pixels, earth[size_t(face)]) << face;
  }
  EXPECT_EQ(layer->requests, 0);
  EXPECT_EQ(g_folderReads, 6);
}

}  // namespace
