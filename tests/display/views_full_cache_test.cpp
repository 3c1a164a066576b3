// Full caching of a layer on a display whose engine runs: every tile of the
// raster on disk and readable, the progress through the display's progress
// dialog, the caching events, the settings value, "Renderer.dat" and the
// layer file beside the cache, and the fully-cached state for every
// combination of keep flag, result, full and selection; the light
// preparation; cancelling; a layer kind the data set cannot take.
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <ogrsf_frmts.h>

#include "DisplayTestSupport.h"
#include "ViewsTestSupport.h"
#include "display/EngineCallbacks.h"
#include "display/FireSkyvaneEvent.h"
#include "display/GLThread.h"
#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/com/Storage.h"
#include "platform/objectmodel/ObjectStream.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/StatusBar.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Messages.h"
#include "platform/windows/Utf.h"
#include "tilecache/CacheControl.h"
#include "textures/GCTexture.h"
#include "tilecache/TileFile.h"

namespace {

using namespace views_test;
namespace fs = std::filesystem;

// The raster tests copy this image into their own folder and skip when it is not installed.
constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// A step progressor that keeps every message and position it is given.
struct RecordingProgressor final : IStepProgressor {
  std::vector<std::u16string> messages;
  std::vector<LONG> positions;
  // -1 means never set, which differs from the range 0 to 100 and step 1 that the caching has to
  // send.
  LONG minimum = -1, maximum = -1, step = -1;
  int shown = 0, hidden = 0;
  // One pointer serves the three interfaces, since they form a single line of inheritance.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != IProgressor::kIID && iid != IStepProgressor::kIID)
      return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IStepProgressor*>(this);
    return S_OK;
  }
  // Constant counts: the recorder is a fixture member, so Release must not destroy it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The comma records first and then yields S_OK. A null message is kept as an empty one, so the
  // list has one entry for each call.
  HRESULT put_Message(BSTR m) override { return messages.emplace_back(m ? m : u""), S_OK; }
  HRESULT get_Message(BSTR*) override { return E_NOTIMPL; }
  HRESULT Show() override { return ++shown, S_OK; }
  HRESULT Step() override { return S_OK; }
  HRESULT Hide() override { return ++hidden, S_OK; }
  HRESULT put_MinRange(LONG v) override { return minimum = v, S_OK; }
  HRESULT get_MinRange(LONG*) override { return E_NOTIMPL; }
  HRESULT put_MaxRange(LONG v) override { return maximum = v, S_OK; }
  HRESULT get_MaxRange(LONG*) override { return E_NOTIMPL; }
  HRESULT put_StepValue(LONG v) override { return step = v, S_OK; }
  HRESULT get_StepValue(LONG*) override { return E_NOTIMPL; }
  // Keeps the whole sequence rather than the latest value, so the tests can check that the
  // progress does not run backwards.
  HRESULT put_Position(LONG v) override { return positions.push_back(v), S_OK; }
  HRESULT get_Position(LONG*) override { return E_NOTIMPL; }
  HRESULT get_MessageCount(LONG*) override { return E_NOTIMPL; }
  HRESULT GetPutCounts(LONG*, LONG*) override { return E_NOTIMPL; }
};

// Counts the two caching events and keeps the layer name sent with the first, so a test can check
// that starts and finishes balance.
struct CachingEvents : EventSink {
  int started = 0, finished = 0;
  std::u16string name;
  HRESULT OnLayerCachingStarted(BSTR n) override { return name = n ? n : u"", ++started, S_OK; }
  HRESULT OnLayerCachingFinished() override { return ++finished, S_OK; }
};

// Gives each test its own cache folder, an event sink and a cancel tracker whose progress goes to
// the recorder. The display is handed pointers to members of this fixture, so TearDown unhooks
// them before the members are destroyed.
struct FullCacheFixture : ViewsFixture {
  display_test::RegisteredOptionsClass optionsClass;
  fs::path base;
  CachingEvents events;
  RecordingProgressor progressor;
  Ref<ICancelTracker> tracker;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;

  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char pattern[] = "/tmp/nimbrel-full-cache-XXXXXX";
    base = mkdtemp(pattern);
    // Set before the base fixture starts, so the display finds this folder and not a shared cache.
    setenv("NIMBREL_CACHE_DIR", (base / "cache").c_str(), 1);
    ViewsFixture::SetUp();
    Attach(32, 32);
    // The returned connection point carries a reference, which TearDown releases after ending the
    // subscription.
    ASSERT_EQ(static_cast<IConnectionPointContainer*>(sky)->FindConnectionPoint(IID_ISkyvaneEvents, &point), S_OK);
    ASSERT_EQ(point->Advise(&events, &cookie), S_OK);
    // The host's progress dialog on the display.
    ASSERT_EQ(nimbrel::om::CreateCancelTracker(tracker.put()), S_OK);
    tracker->putref_Progressor(&progressor);
    // This tracker is both the way to cancel a caching and the route its progress takes to the
    // recorder.
    sky->putref_OverlayObject(tracker.get());
  }
  void TearDown() override {
    // The layers are gathered first and removed afterwards, because removing one changes the
    // record list being walked. The references held here keep them alive meanwhile.
    std::vector<Ref<ILayer>> layers;
    for (int i = 0; i < sky->layerRecords.GetCount(); ++i)
      if (LayerInfo* r = sky->layerRecords[i]) layers.push_back(QueryAs<ILayer>(r->layer));
    for (const Ref<ILayer>& layer : layers) L()->RemoveLayer(layer.get());
    // Takes the tracker, and with it the recorder, off the display before the fixture's members
    // go.
    sky->putref_OverlayObject(nullptr);
    // Still null when SetUp stopped before finding the connection point.
    if (point) {
      point->Unadvise(cookie);
      point->Release();
    }
    ViewsFixture::TearDown();
    unsetenv("NIMBREL_CACHE_DIR");
    // Deleted last, once the display that writes into the folder has been torn down.
    fs::remove_all(base);
  }
  ISkyvaneLayers2* L() { return static_cast<ISkyvaneLayers2*>(sky); }
  // The name becomes the file name and, through it, the layer name and the cache folder: "full" is
  // cached under GlobeCache/full. The copy matters because the world file has to lie beside the
  // image.
  Ref<ILayer> Earth(const char* name) {
    const fs::path jpg = base / (std::string(name) + ".jpg");
    fs::copy_file(kEarth, jpg);
    // The world file holds the pixel size and the centre of the first pixel. 360 / 2048 =
    // 0.17578125 degrees, and half of that in from -180 and 90 gives -179.912109375 and
    // 89.912109375, so the image spans the whole globe.
    std::ofstream(base / (std::string(name) + ".jgw")) << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    Ref<ILayer> layer;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(jpg.c_str(), layer.put()), S_OK);
    return layer;
  }
  fs::path Folder(const char* name) { return base / "cache" / "GlobeCache" / name; }
  // Opens the key for writing, unlike ReadDword. The assertion returns from this helper only, so a
  // test continues even if the key cannot be opened.
  static void SetDword(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryDword(key, name, value);
    RegCloseKey(key);
  }
  // False both when the key cannot be opened and when the value cannot be read; the key is closed
  // whether or not the read succeeds.
  static bool ReadDword(const char16_t* name, DWORD* value) {
    HKEY key = nullptr;
    if (velmar::OpenSettingsKey(&key, false) != ERROR_SUCCESS) return false;
    const bool ok = velmar::ReadRegistryDword(key, name, value);
    RegCloseKey(key);
    return ok;
  }
};

// The tile files under a cache folder.
std::vector<fs::path> TileFiles(const fs::path& folder) {
  std::vector<fs::path> tiles;
  // The recursive iterator throws on a missing folder, while a layer without tiles should simply
  // give an empty list.
  if (!fs::exists(folder)) return tiles;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // Tiles are recognised by a nine-character name starting with a capital C. The case matters:
    // "cache.lyr" is nine characters long too and lies in the same folder, so ignoring case would
    // count it as a tile.
    if (e.is_regular_file() && name.size() == 9 && name[0] == 'C') tiles.push_back(e.path());
  }
  return tiles;
}

// The renderer read back from "Renderer.dat" through the object stream.
Ref<IRasterRenderer> LoadRenderer(const fs::path& file) {
  // Stays empty if the storage or the stream cannot be opened or the object does not load, so
  // callers test the reference and need no error code.
  Ref<IRasterRenderer> renderer;
  Ref<IStorage> storage;
  const std::u16string path = nimbrel::win::Utf8ToUtf16(file.string());
  if (FAILED(StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage.put())))
    return renderer;
  Ref<IStream> stream;
  if (FAILED(storage->OpenStream(u"Renderer", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put())))
    return renderer;
  Ref<IObjectStream> objects;
  PlinCreateInstance(CLSID_ObjectStream, nullptr, 0x17, IObjectStream::kIID, objects.put_void());
  // The object stream reads from the stream it is given, so this has to come before LoadObject.
  objects->putref_Stream(stream.get());
  LoadObject(objects.get(), IRasterRenderer::kIID, renderer.put_void());
  return renderer;
}

// Reads the compound file with a separate Python reader as a cross-check on the project's own
// storage code. Error output is merged into the result, so a failing script shows its message
// where the test prints the text. If the command cannot be started the result is empty.
std::string OleStreams(const fs::path& file) {
  const std::string command = std::string("/usr/bin/python3 ") + NIMBREL_SOURCE_DIR + "/tests/layers/olefile_dump.py '" +
                              file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The test does not call the caching itself: with the propagation setting at 1 and the layer
// asking to be cached, AddLayer has to run it before returning.
TEST_F(FullCacheFixture, AddingALayerThatAsksForItCachesEveryTileWithProgressEventsAndFiles) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  SetDword(kFullCachePropagationModeValue, 1);
  Ref<ILayer> layer = Earth("full");
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  properties->put_CacheFully(VARIANT_TRUE);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);

  // Every tile of the raster from the first level with tiles (the tile log
  // size) up to the maximum level the source's samples call for, once each.
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  vozDataSet* ds = record->dataSet;
  ASSERT_NE(ds, nullptr);
  const int first = ds->GetTileLogSize();
  ASSERT_GE(ds->GetMaxLevel(), first);
  // CountTilesByLevel takes no data set, so the target has to be set before it is asked.
  sky->dataSourceManager->SetTargetDataSet(ds);
  const int expected = int(sky->dataSourceManager->CountTilesByLevel(first, ds->GetMaxLevel()));
  // A raster over the whole globe needs at least one tile on each of the six faces.
  ASSERT_GE(expected, 6);
  const std::vector<fs::path> tiles = TileFiles(Folder("full"));
  // Together with the existence checks below this shows that the folder holds exactly the wanted
  // tiles: none is missing and none is extra.
  ASSERT_EQ(int(tiles.size()), expected);
  for (int level = first; level <= ds->GetMaxLevel(); ++level) {
    for (int face = 0; face < 6; ++face) {
      // The ends are inclusive. Starting them at -1 makes the loops run zero times if a range is
      // not filled in.
      int r0 = 0, c0 = 0, r1 = -1, c1 = -1;
      ASSERT_TRUE(sky->dataSourceManager->GetTileRange(ds, face, level, &r0, &c0, &r1, &c1));
      for (int row = r0; row <= r1; ++row) {
        for (int col = c0; col <= c1; ++col) {
          SCOPED_TRACE(testing::Message() << "tile " << face << " " << level << " " << row << " " << col);
          EXPECT_TRUE(fs::exists(fs::path(String(FormatTilePath(ds->GetDataPath(), face, level, row, col)).ToUtf8())));
          // Each decodes: the tile-loading callback reads it from its file.
          void* data = nullptr;
          int size = 0;
          bool refreshable = false, hasData = false, uniform = false;
          ASSERT_TRUE(TileLoadingCallback(false, static_cast<SimpleSkyvane*>(sky), ds, nullptr, &data, &size, face,
                                          level, row, col, &refreshable, &hasData, &uniform, false));
          // 512 by 512 pixels of four bytes, 1048576 in all.
          EXPECT_EQ(size, 512 * 512 * 4);
          EXPECT_FALSE(refreshable) << "read from its file, not produced again";
        }
      }
    }
  }

  // The progress: 0 to 100, step 1, shown with a blank message first, then
  // the counted messages, positions climbing to 100, hidden at the end.
  EXPECT_EQ(progressor.minimum, 0);
  EXPECT_EQ(progressor.maximum, 100);
  EXPECT_EQ(progressor.step, 1);
  EXPECT_GE(progressor.shown, 1);
  EXPECT_GE(progressor.hidden, 1);
  ASSERT_GE(progressor.messages.size(), 2u);
  // The blank line that comes before the counted messages is 74 spaces.
  EXPECT_EQ(progressor.messages.front(), std::u16string(74, u' '));
  // The last message names the total twice: with 30 tiles it reads "Processing 30 of 30" and a
  // line break.
  const std::u16string last = u"Processing " + nimbrel::win::Utf8ToUtf16(std::to_string(expected)) + u" of " +
                             nimbrel::win::Utf8ToUtf16(std::to_string(expected)) + u"\n";
  EXPECT_EQ(progressor.messages.back(), last);
  ASSERT_FALSE(progressor.positions.empty());
  EXPECT_EQ(progressor.positions.front(), 0);
  EXPECT_EQ(progressor.positions.back(), 100);
  // Sorted, not strictly rising: the same percentage may be reported more than once.
  EXPECT_TRUE(std::is_sorted(progressor.positions.begin(), progressor.positions.end()));

  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(events.finished, 1);
  EXPECT_EQ(events.name, u"full");
  DWORD value = 0;
  // The test does not write this value, so it reads what the display's own code left there.
  ASSERT_TRUE(ReadDword(u"Use new full cache implementation", &value));
  EXPECT_EQ(value, 1u);

  // "Renderer.dat": a compound file with stream "Renderer" whose renderer loads again.
  const fs::path rendererFile = Folder("full") / "Renderer.dat";
  ASSERT_TRUE(fs::exists(rendererFile));
  Ref<IRasterRenderer> renderer = LoadRenderer(rendererFile);
  ASSERT_TRUE(renderer);
  // -1 cannot pass for the expected kind 0 if the call leaves the variable alone.
  LONG kind = -1;
  renderer->get_Kind(&kind);
  EXPECT_EQ(kind, 0);  // RGB
  // An extra check where the Python module is installed; elsewhere the test goes on without it.
  if (fs::exists("/usr/lib/python3/dist-packages/olefile")) {
    EXPECT_NE(OleStreams(rendererFile).find("stream Renderer "), std::string::npos) << OleStreams(rendererFile);
  }
  EXPECT_TRUE(fs::exists(Folder("full") / "cache.lyr"));
  EXPECT_TRUE(fs::exists(Folder("full") / "voz.xml"));

  // The layer's properties and the data set hold separate flags, and a finished caching has to set
  // both.
  VARIANT_BOOL fully = 0;
  properties->get_FullyCached(&fully);
  EXPECT_TRUE(fully);
  EXPECT_TRUE(ds->GetFullyCached());
}

TEST_F(FullCacheFixture, TheFullyCachedStateFollowsKeepFlagResultFullAndSelection) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("state");
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  vozDataSet* ds = record->dataSet;
  Ref<ILayerCacheSettings> settings = QueryAs<ILayerCacheSettings>(properties.get());
  // -1: left as it was (each starts true).
  struct Case {
    // Inputs first, then the state expected afterwards. Keep with full and no selection marks
    // everything cached. Keep without full leaves the request on but clears both cached flags, yet
    // still writes the two files. A selection writes no files. Without keep, or after a cancel,
    // the three flags end up cleared. For example, keep, full and cancel expect 0, 0, 0 and a
    // false result.
    bool keep, full, selection, cancel;
    bool result;
    int fullyCached, cacheFully, dataSetFully;
    bool files;
  } cases[] = {
      {true, true, false, false, true, 1, 1, 1, true},
      {true, false, false, false, true, 0, 1, 0, true},
      {true, true, true, false, true, 0, 0, 0, false},
      {true, false, true, false, true, -1, 1, 0, false},
      {false, false, false, false, true, 0, 0, 0, false},
      {false, true, false, false, true, 0, 0, 0, false},
      {true, true, false, true, false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keep << " full " << c.full << " selection " << c.selection
                                    << " cancel " << c.cancel);
    // What the previous case left is deleted, so files found afterwards come from this case.
    // Removing a file that is not there is no error.
    fs::remove(Folder("state") / "Renderer.dat");
    fs::remove(Folder("state") / "cache.lyr");
    for (const fs::path& tile : TileFiles(Folder("state"))) fs::remove(tile);
    settings->put_KeepCache(c.keep ? VARIANT_TRUE : VARIANT_FALSE);
    // The three flags start true, so each expected 0 needs an actual change by the call.
    properties->put_CacheFully(VARIANT_TRUE);
    properties->put_FullyCached(VARIANT_TRUE);
    ds->SetFullyCached(true);
    // A cancel stays on the tracker, so it is lifted before the next case.
    tracker->ResumeWork();
    // Cancelled before the caching begins; the started and finished events are still expected once
    // each.
    if (c.cancel) tracker->Cancel();
    // Assigned in place: the sink keeps its address, so the subscription made in SetUp remains
    // valid.
    events = CachingEvents{};
    EXPECT_EQ(sky->CacheLayerFully(ds, layer.get(), c.full, c.selection), c.result);
    VARIANT_BOOL fully = 0, asked = 0;
    properties->get_FullyCached(&fully);
    properties->get_CacheFully(&asked);
    // Comparing with zero lets -1 count as true, which is right because the flag was true before
    // the call.
    EXPECT_EQ(fully != 0, c.fullyCached != 0);
    EXPECT_EQ(asked != 0, c.cacheFully == 1);
    EXPECT_EQ(ds->GetFullyCached(), c.dataSetFully == 1);
    EXPECT_EQ(fs::exists(Folder("state") / "Renderer.dat"), c.files);
    EXPECT_EQ(fs::exists(Folder("state") / "cache.lyr"), c.files);
    // Events only with full, always balanced; no tiles without full.
    EXPECT_EQ(events.started, c.full ? 1 : 0);
    EXPECT_EQ(events.finished, events.started);
    if (!c.full) {
      EXPECT_TRUE(TileFiles(Folder("state")).empty());
    }
    // Nothing of the caching is left behind.
    EXPECT_EQ(sky->cachingSource, nullptr);
    EXPECT_EQ(record->dataSource, nullptr);
    EXPECT_EQ(sky->dataSourceManager->FirstSource(), nullptr);
  }
  // The last case cancels, and teardown should not run with a cancelled tracker.
  tracker->ResumeWork();
}

TEST_F(FullCacheFixture, ALayerWithoutAMaximumLevelGetsTheDataSetsOne) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("levels");
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* ds = sky->FindLayerInfo(layer.get())->dataSet;
  properties->put_Draped(VARIANT_TRUE);
  // -1 stands for no maximum level; the caching has to replace it with the one the data set worked
  // out.
  properties->put_MaxLevel(-1);
  ASSERT_TRUE(sky->CacheLayerFully(ds, layer.get(), true, false));
  // -2 differs from the unset -1, so a getter that wrote nothing could be told from a level that
  // was not stored.
  LONG level = -2;
  properties->get_MaxLevel(&level);
  EXPECT_GE(level, ds->GetTileLogSize());
  EXPECT_EQ(level, ds->GetMaxLevel());
}

TEST_F(FullCacheFixture, ALayerKindTheDataSetCannotTakeFailsAndLeavesTheDataSet) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("kind");
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* ds = sky->FindLayerInfo(layer.get())->dataSet;
  // A kind the data set refuses. The failure comes before the started event, so no finished event
  // is owed.
  properties->put_DataType(7);
  EXPECT_FALSE(sky->CacheLayerFully(ds, layer.get(), true, false));
  EXPECT_EQ(events.started, 0);
  // The data set is still the record's and usable (AddressSanitizer checks).
  EXPECT_EQ(ds->GetDataType(), 0);
  EXPECT_NE(std::u16string(ds->GetDataPath()), u"");
  // Back to the real kind, because TearDown still removes this layer.
  properties->put_DataType(0);
}

// The host's status bar, whose progress bar is the recording progressor.
struct ProgressStatusBar final : IStatusBar {
  // A plain pointer without a reference: the recorder has to outlive this bar.
  IStepProgressor* bar;
  explicit ProgressStatusBar(IStepProgressor* b) : bar(b) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (iid != IID_IUnknown && iid != IStatusBar::kIID) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IStatusBar*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT put_Message(LONG, BSTR) override { return S_OK; }
  HRESULT StatusBarReserved4() override { return E_NOTIMPL; }
  HRESULT StatusBarReserved5() override { return E_NOTIMPL; }
  // An empty mask offers no panes, so the bar serves for its progress bar alone.
  HRESULT get_Panes(LONG* mask) override { return *mask = 0, S_OK; }
  // Handed out without AddRef, because the recorder behind it keeps fixed counts.
  HRESULT get_ProgressBar(IUnknown** out) override { return *out = bar, S_OK; }
};

TEST_F(FullCacheFixture, WithoutADialogTheDisplayMakesOneOnTheStatusBarsProgressBar) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("dialog");
  AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* ds = sky->FindLayerInfo(layer.get())->dataSet;
  // Removes the tracker that SetUp installed; otherwise the display would have a dialog and no
  // reason to make one.
  sky->putref_OverlayObject(nullptr);
  ProgressStatusBar statusBar(&progressor);
  sky->statusBar = &statusBar;
  ASSERT_TRUE(sky->CacheLayerFully(ds, layer.get(), true, false));
  Ref<IUnknown> dialog;
  sky->get_OverlayObject(dialog.put());
  ASSERT_TRUE(dialog);
  Ref<IUnknown> held;
  QueryAs<ICancelTracker>(dialog.get())->get_Progressor(held.put());
  // Shows that the new dialog reports to the status bar's progress bar and not to one of its own.
  EXPECT_EQ(held.get(), static_cast<IUnknown*>(&progressor));
  EXPECT_EQ(progressor.positions.back(), 100);
  // Kept for the next caching.
  ASSERT_TRUE(sky->CacheLayerFully(ds, layer.get(), true, false));
  Ref<IUnknown> again;
  sky->get_OverlayObject(again.put());
  // The same object again, so the second caching reused the dialog the first one made.
  EXPECT_EQ(again.get(), dialog.get());
  // The status bar is a local, so the display has to drop it before the test returns.
  sky->statusBar = nullptr;
}

TEST_F(FullCacheFixture, TheImplementationSettingOfAnotherTypeOrSizeIsWrittenBackAsOne) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("setting");
  AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* ds = sky->FindLayerInfo(layer.get())->dataSet;
  const char16_t* name = u"Use new full cache implementation";
  // Type and size are both checked by the display. The REG_SZ case has four bytes like a DWORD, so
  // only its type gives it away; the last case has the right type and only two bytes. A
  // well-formed 0 has to survive, which shows that the value is not simply replaced by 1.
  struct Case {
    DWORD type;
    std::vector<uint8_t> bytes;
    DWORD expected;
  } cases[] = {
      {REG_DWORD, {0, 0, 0, 0}, 0},  // a DWORD is passed as it is
      {REG_SZ, {'0', 0, 0, 0}, 1},
      {REG_BINARY, {0, 0}, 1},
      {REG_DWORD, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.bytes.size() << " bytes");
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    // Written through the raw call, since the settings helper writes proper DWORDs only.
    RegSetValueExW(key, name, 0, c.type, c.bytes.data(), DWORD(c.bytes.size()));
    RegCloseKey(key);
    // 7 is in none of the cases, so the value read afterwards has to come from the caching call.
    sky->dataSourceManager->UseNewFullCachingImplementation(7);
    ASSERT_TRUE(sky->CacheLayerFully(ds, layer.get(), true, false));
    EXPECT_EQ(sky->dataSourceManager->GetNewFullCachingImplementation(), c.expected);
    DWORD value = 9;
    ASSERT_TRUE(ReadDword(name, &value));
    EXPECT_EQ(value, c.expected);
  }
}

// A source made on the background GL thread.
struct GLThreadSource final : vozDataSource {
  // Static, because the source is gone by the time the test asks, and atomic, because one thread
  // writes it and another reads it.
  static inline std::atomic<DWORD> destroyedOn{0};
  GLThreadSource() : vozDataSource(false) {}
  // Notes which thread runs the destructor; that is the whole purpose of this type.
  ~GLThreadSource() override { destroyedOn = GetCurrentThreadId(); }
};
// Its CleanUp, run as a GL thread job, makes one there for the manager.
struct SourceMaker final : vozDataSource {
  gmxtManager* manager;
  explicit SourceMaker(gmxtManager* m) : vozDataSource(false), manager(m) {}
  // CleanUp is borrowed as a way to run code on the GL thread. A source takes the thread that
  // creates it, so making it here rather than in the test is what counts.
  void CleanUp() override { (new GLThreadSource())->RegisterWith(manager); }
};

TEST_F(FullCacheFixture, SourcesOfTheGLThreadAreDestroyedThere) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  Ref<ILayer> layer = Earth("threads");
  AddProperties(layer.get(), {.type = 0});
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);
  vozDataSet* ds = sky->FindLayerInfo(layer.get())->dataSet;
  {
    // The maker is a local, so its job has to be finished before this block ends.
    SourceMaker maker(sky->dataSourceManager);
    ASSERT_TRUE(RunOnGLThread(&maker, kGLJobCleanUp, nullptr));
  }
  const vozDataSource* made = sky->dataSourceManager->FirstSource();
  ASSERT_NE(made, nullptr);
  // Confirms the setup: had the source been made on the test's own thread, the check below would
  // prove nothing.
  ASSERT_NE(made->GetThreadId(), std::this_thread::get_id());
  // Cleared so that the id read below can only come from the destruction this caching causes.
  GLThreadSource::destroyedOn = 0;
  // Neither full nor a selection: the old sources have to go even when no tiles are made.
  ASSERT_TRUE(sky->CacheLayerFully(ds, layer.get(), false, false));
  EXPECT_EQ(GLThreadSource::destroyedOn.load(), GetGLThreadState().threadId);
  EXPECT_NE(GLThreadSource::destroyedOn.load(), GetCurrentThreadId());
  EXPECT_EQ(sky->dataSourceManager->FirstSource(), nullptr);
}

}  // namespace

namespace {

// The feature layer tests read this shapefile in place and skip when it is not installed.
constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

TEST_F(FullCacheFixture, AFeatureLayerCachedFullyRunsEveryFeatureIntoItsCache) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer.put()), S_OK);
  SetDword(kFullCachePropagationModeValue, 1);
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 2});
  properties->put_CacheFully(VARIANT_TRUE);
  properties->put_MaxLevel(4);  // known: no refresh after adding
  // Features go into tiles of this one level, which is why the tile folders below are named L01.
  QueryAs<ILayerFeatureLevels>(properties.get())->put_FeatureLevel(1);
  // A symbol drawn before: the caching starts its symbols afresh.
  Ref<IUnknown> symbol;
  // The symbol list takes plain IUnknown pointers, so an object of another kind serves as a
  // placeholder.
  ASSERT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0, IID_IUnknown, symbol.put_void()), S_OK);
  static_cast<SimpleSkyvane*>(sky)->SetSymbol(symbol.get());
  // A texture cached by earlier drawing: it belongs to no table of this layer.
  auto* stale = new GCTexture();
  // The record and the hash entry are made by hand and have to agree: key 77 leads to index 0, the
  // first place in the table.
  stale->key = 77;
  sky->textureRecords.Add(stale);
  sky->textureKeyHash.SetAt(77, 0);
  ASSERT_EQ(L()->AddLayer(layer.get()), S_OK);

  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->dataSet, nullptr);
  const fs::path folder = fs::path(String(record->dataSet->GetDataPath()).ToUtf8());
  // Coastlines touch every face: each has its tiles of the feature level.
  std::set<std::string> faces;
  for (const fs::path& tile : TileFiles(folder)) {
    // Tiles lie under face, level and row folders, so two steps up from a tile's own folder chain
    // give the level and three give the face.
    EXPECT_EQ(tile.parent_path().parent_path().filename(), "L01") << tile;
    EXPECT_GT(fs::file_size(tile), 8u) << tile;
    faces.insert(tile.parent_path().parent_path().parent_path().filename().string());
  }
  // A set keeps each face name once, so six entries mean six different faces, however many tiles
  // each one has.
  EXPECT_EQ(faces.size(), 6u);
  EXPECT_TRUE(fs::exists(folder / "cache.lyr"));
  EXPECT_EQ(events.started, 1);
  EXPECT_EQ(events.finished, 1);
  EXPECT_EQ(events.name, u"GSHHS_c_L1");
  VARIANT_BOOL fully = 0;
  properties->get_FullyCached(&fully);
  EXPECT_TRUE(fully);
  EXPECT_TRUE(record->dataSet->GetFullyCached());
  // The caching state ended with the call.
  EXPECT_FALSE(sky->vectorCaching.active);
  EXPECT_EQ(sky->vectorCaching.tree, nullptr);
  EXPECT_EQ(sky->drawMode, 0);
  EXPECT_EQ(sky->cachingSource, nullptr);
  EXPECT_EQ(record->dataSource, nullptr);
  EXPECT_GE(progressor.hidden, 1);
  // The cached textures went before the features were run: none came into
  // the layer's texture table.
  EXPECT_EQ(sky->textureRecords.GetCount(), 0);
  EXPECT_EQ(sky->textureKeyHash.Lookup(77), nullptr);
  EXPECT_EQ(record->dataSet->GetTextureTableSize(), 0);
  // The layer's feature renderer in "Renderer.dat", loading again.
  const fs::path rendererFile = folder / "Renderer.dat";
  ASSERT_TRUE(fs::exists(rendererFile));
  {
    // LoadRenderer asks for a raster renderer, so the steps are repeated here for a simple one.
    // The block also releases the storage before the Python reader opens the same file.
    Ref<IStorage> storage;
    ASSERT_EQ(StgOpenStorage(nimbrel::win::Utf8ToUtf16(rendererFile.string()).c_str(), nullptr,
                             STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, storage.put()),
              S_OK);
    Ref<IStream> stream;
    ASSERT_EQ(storage->OpenStream(u"Renderer", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()), S_OK);
    Ref<IObjectStream> objects;
    PlinCreateInstance(CLSID_ObjectStream, nullptr, 0x17, IObjectStream::kIID, objects.put_void());
    objects->putref_Stream(stream.get());
    Ref<ISimpleRenderer> renderer;
    ASSERT_EQ(LoadObject(objects.get(), ISimpleRenderer::kIID, renderer.put_void()), S_OK);
    Ref<IUnknown> fill;
    renderer->get_Symbol(fill.put());
    EXPECT_TRUE(fill);
  }
  if (fs::exists("/usr/lib/python3/dist-packages/olefile")) {
    EXPECT_NE(OleStreams(rendererFile).find("stream Renderer "), std::string::npos) << OleStreams(rendererFile);
  }
  // The list is guarded by this lock. It has to be empty again, although the test put a symbol
  // into it before the caching.
  std::lock_guard<std::mutex> lock(sky->drawableSymbolsLock);
  EXPECT_TRUE(sky->drawableSymbols.empty());
}

// The least feature that overflows a feature tile: one line whose vertex
// record (24 bytes a vertex) passes the engine's 32 MiB tile limit, inside
// one face (the feature level's tile is the whole face).
TEST_F(FullCacheFixture, AFeatureTileAboveTheTileLimitFailsTheCachingWithEvent11) {
  // A second sink beside the fixture's own. It keeps the layers sent with both events, so the test
  // can tell that the overflow raised Event11 and not Event12.
  struct Overflows : CachingEvents {
    std::vector<ILayer*> event11, event12;
    HRESULT Event11(ILayer* layer) override { return event11.push_back(layer), S_OK; }
    HRESULT Event12(ILayer* layer) override { return event12.push_back(layer), S_OK; }
  } overflows;
  DWORD overflowCookie = 0;
  ASSERT_EQ(point->Advise(&overflows, &overflowCookie), S_OK);
  // A failed assertion leaves the test early, so the subscription is ended by a destructor.
  // Declared after the sink, the guard is destroyed before it, and the connection point is not
  // left with a dead pointer.
  struct Unadvise {
    IConnectionPoint* point;
    DWORD cookie;
    ~Unadvise() { point->Unadvise(cookie); }
  } unadvise{point, overflowCookie};

  // 33554432 / 24 gives 1398101 whole vertices; 1000 more make 1399101, or 33578424 bytes, which
  // is 23992 above the limit.
  constexpr int kVertices = (32 << 20) / 24 + 1000;
  const fs::path file = base / "dense.shp";
  {
    // Drivers have to be registered before one can be looked up by name.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    GDALDataset* out = driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(out, nullptr);
    OGRSpatialReference wgs;
    wgs.importFromEPSG(4326);
    OGRLayer* lines = out->CreateLayer("dense", &wgs, wkbLineString, nullptr);
    ASSERT_NE(lines, nullptr);
    OGRLineString line;
    // Sized once up front, so setting the points does not grow the line step by step.
    line.setNumPoints(kVertices);
    for (int i = 0; i < kVertices; ++i)  // a zigzag over Africa
      line.setPoint(i, 10.0 + 60.0 * i / kVertices, (i % 2 == 0) ? -20.0 : 20.0);
    OGRFeature* feature = OGRFeature::CreateFeature(lines->GetLayerDefn());
    // SetGeometry copies the line, so the local one stays the test's own and the feature frees its
    // copy.
    feature->SetGeometry(&line);
    ASSERT_EQ(lines->CreateFeature(feature), OGRERR_NONE);
    OGRFeature::DestroyFeature(feature);
    // Closing writes the shapefile out, so it has to happen before the layer is opened from it.
    GDALClose(out);
  }
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(file.c_str(), layer.put()), S_OK);
  SetDword(kFullCachePropagationModeValue, 1);
  Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = 2});
  properties->put_CacheFully(VARIANT_TRUE);
  properties->put_MaxLevel(4);
  QueryAs<ILayerFeatureLevels>(properties.get())->put_FeatureLevel(1);
  // The return value is left open here, as the caching inside is meant to fail; the outcome is
  // read from the events and properties instead.
  L()->AddLayer(layer.get());
  LayerInfo* record = sky->FindLayerInfo(layer.get());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->dataSet, nullptr);
  // The caching failed with the overflow: Event11 for the layer, once.
  ASSERT_EQ(overflows.event11.size(), 1u);
  // Compared through IUnknown, because COM promises one identity pointer per object for that
  // interface only.
  EXPECT_EQ(QueryAs<IUnknown>(overflows.event11[0]).get(), QueryAs<IUnknown>(layer.get()).get());
  EXPECT_TRUE(overflows.event12.empty());
  EXPECT_EQ(events.started, 1);
  // A failed caching still has to send its finished event.
  EXPECT_EQ(events.finished, 1);
  // Starts true, so the check passes only if the getter reports false.
  VARIANT_BOOL fully = VARIANT_TRUE;
  properties->get_FullyCached(&fully);
  EXPECT_FALSE(fully);
  LONG overflowLevel = -1;
  QueryAs<ILayerFeatureLevels>(properties.get())->get_OverflowLevel(&overflowLevel);
  // The features were cached at level 1, and the overflow stores 1 + 1 = 2.
  EXPECT_EQ(overflowLevel, 2);  // the next level down
}

TEST_F(FullCacheFixture, TheFeatureLevelCheckStoresTheComputedLevelAndBeepsOnABigJump) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // A full caching takes over the computed level. The distance becomes the smaller of the two, 3e6
  // against 2e6 giving 2e6, but a stored 0 stays 0. The beep needs type 4 and a jump of at least
  // six: 2 to 8 beeps, 3 to 8 does not, and type 2 stays quiet even from 3 to 12.
  const struct {
    const char* what;
    LONG type;
    bool full;
    LONG storedLevel;
    double storedDistance;
    LONG computedLevel;  // -1: nothing worked out
    double computedDistance;
    LONG level;  // afterwards
    double distance;
    unsigned long beeps;
  } cases[] = {
      {"consistent", 2, true, 6, 1e6, 6, 2e6, 6, 1e6, 0},
      {"other level", 2, true, 3, 1e6, 12, 2e6, 12, 1e6, 0},
      {"nearer computed distance", 2, true, 6, 3e6, 6, 2e6, 6, 2e6, 0},
      {"no stored distance", 2, true, 6, 0, 6, 2e6, 6, 0, 0},
      {"type 4, six levels apart", 4, true, 2, 1e6, 8, 2e6, 8, 1e6, 1},
      {"type 4, five levels apart", 4, true, 3, 1e6, 8, 2e6, 8, 1e6, 0},
      {"nothing worked out", 4, true, 2, 1e6, -1, 0, 2, 1e6, 0},
      {"not full", 4, false, 2, 1e6, 8, 2e6, 2, 1e6, 0},
  };
  SetDword(kFullCachePropagationModeValue, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ILayer> layer;
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer.put()), S_OK);
    Ref<ILayerGlobeProperties> properties = AddProperties(layer.get(), {.type = c.type, .farDistance = c.storedDistance});
    properties->put_CacheFully(c.full ? VARIANT_TRUE : VARIANT_FALSE);
    properties->put_MaxLevel(c.storedLevel);
    auto levels = QueryAs<ILayerFeatureLevels>(properties.get());
    levels->put_FeatureLevel(1);
    // Skipped for -1, so the layer really has no computed levels rather than odd ones.
    if (c.computedLevel >= 0) levels->put_ComputedLevels(c.computedLevel, c.computedDistance);
    // The counter runs on through the cases, so the difference is compared and not the total.
    const unsigned long before = nimbrel::win::GetMessageBeepCount();
    L()->AddLayer(layer.get());
    EXPECT_EQ(nimbrel::win::GetMessageBeepCount() - before, c.beeps);
    if (c.beeps != 0) {
      EXPECT_EQ(nimbrel::win::GetLastMessageBeepType(), 0u);
    }
    // Neither start value is among the expected results, so a getter that writes nothing is
    // noticed.
    LONG level = -2;
    double distance = -1;
    properties->get_MaxLevel(&level);
    properties->get_FarDistance(&distance);
    EXPECT_EQ(level, c.level);
    // Exact equality is fine here, since the distance is one of two stored numbers and not the
    // result of arithmetic.
    EXPECT_EQ(distance, c.distance);
    // The cases open the same shapefile, so the layer is taken off before the next one is added.
    L()->RemoveLayer(layer.get());
  }
}

}  // namespace
