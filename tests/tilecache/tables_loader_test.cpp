// The texture request loader and the fetch of texture files from a layer's
// service: the nearest request first, replies walked by their records, the
// rest asked again, and the loader's threads serving a real request.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/Skyvane.h"
#include "display/TextureRequests.h"
#include "framework/SettingsKey.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/CachePackage.h"
#include "platform/objectmodel/IndexList.h"
#include "platform/objectmodel/TextureService.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/display/TileServiceTestSupport.h"
#include "tests/display/LayerTestSupport.h"
#include "tests/tilecache/TempFolder.h"
#include "tilecache/TableCallbacks.h"
#include "tilecache/TextureThreads.h"

namespace {

// Copies the value's four bytes as they lie in memory; on a little-endian machine the length 2
// becomes 02 00 00 00.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// An empty string gives four zero bytes and nothing else, the same as U32(0), which the tests send
// for a texture the service did not deliver.
std::string Record(const std::string& bytes) { return U32(uint32_t(bytes.size())) + bytes; }

TEST(TextureLoader, NearestRequestFirst) {
  // Distances from the observer at the origin, oldest first.
  struct Case {
    std::vector<double> distances;
    // The index expected back, -1 when there is no request. A tie goes to the last request if it
    // is one of the nearest, so 5, 3, 3 gives 2 and 4, 1, 2, 1 gives 3; otherwise the earliest of
    // the tied ones is taken, so 3, 3, 5 gives 0.
    int expected;
  } cases[] = {{{5, 3, 3}, 2}, {{3, 3, 5}, 0}, {{7}, 0}, {{4, 1, 2, 1}, 3}, {{}, -1}};
  for (const Case& c : cases) {
    std::vector<WKSPointZ> positions;
    for (double d : c.distances) positions.push_back(WKSPointZ{d, 0, 0});
    EXPECT_EQ(PickNearestRequest(positions.data(), int(positions.size()), WKSPointZ{0, 0, 0}), c.expected);
  }
}

// A layer served by a texture service: the package provider answers the
// service connection and the layer's number; everything else is the test
// layer's.
struct ServedLayer final : ICachePackageProvider, ITextureServiceConnection {
  explicit ServedLayer(layer_test::TestLayer* layer) : layer(layer) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // The two interfaces of its own are answered here and the rest by the layer. No reference is
    // counted for them, as AddRef and Release below keep no count.
    if (iid == ICachePackageProvider::kIID) {
      *out = static_cast<ICachePackageProvider*>(this);
      return S_OK;
    }
    if (iid == ITextureServiceConnection::kIID) {
      *out = static_cast<ITextureServiceConnection*>(this);
      return S_OK;
    }
    return layer->QueryInterface(iid, out);
  }
  // Both counts are fixed, so no Release can destroy the object: the fixture makes it with new and
  // deletes it in TearDown, after the record has let go of it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_PackageId(LONG* id) override { return *id = layerNumber, S_OK; }
  HRESULT get_PackageReader(ICachePackageReader** r) override { return *r = nullptr, S_FALSE; }
  HRESULT get_ServiceConnection(IUnknown** c) override {
    *c = static_cast<ITextureServiceConnection*>(this);
    return S_OK;
  }
  // Notes what was asked before it decides on the answer, so a failing call is logged too. A
  // successful call takes the front reply off the queue, so the replies are served in the order
  // the test listed them.
  HRESULT RequestTextures(LONG, IUnknown* numbers, VARIANT_BOOL flag, VARIANT* bytes) override {
    std::vector<LONG> list;
    auto* l = static_cast<IIndexList*>(numbers);
    LONG count = 0;
    l->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      LONG v = 0;
      l->get_Element(i, &v);
      list.push_back(v);
    }
    asked.push_back(list);
    flags.push_back(flag);
    if (fail) return E_FAIL;
    // When the queue has run out the reply is empty, so a request the test did not plan for gets
    // no records at all.
    const std::string reply = replies.empty() ? std::string() : replies.front();
    if (!replies.empty()) replies.erase(replies.begin());
    tile_service_test::PutBytes(std::vector<uint8_t>(reply.begin(), reply.end()), bytes);
    return answer;
  }
  layer_test::TestLayer* layer;
  LONG layerNumber = 3;
  bool fail = false;
  HRESULT answer = S_OK;
  std::vector<std::string> replies;
  std::vector<std::vector<LONG>> asked;
  std::vector<VARIANT_BOOL> flags;
};

// Sets up one display, a test layer wrapped in a ServedLayer, and a layer record whose layer is
// that wrapper, so the fetch reaches RequestTextures above by way of the record. The files go to
// Tables in a temporary folder.
struct Fetch : ::testing::Test {
  void SetUp() override {
    sky = new Skyvane();
    layer = layer_test::MakeTestLayer(CLSID_RasterLayer, u"served", 2, &props);
    served = new ServedLayer(layer);
    record.layer = static_cast<ICachePackageProvider*>(served);
    folder = temp / "Tables";
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    // The record is a member and outlives TearDown, so it must drop the pointer before the object
    // is deleted.
    record.layer = nullptr;
    delete served;
    props->Release();
    layer->Release();
    sky->GetNonDelegatingUnknown()->Release();
  }
  bool Run(std::vector<uint32_t> numbers) {
    return FetchServiceTextures(sky, &numbers, &record, String(U16(folder)));
  }
  display_test::ScratchRegistry registry;
  TempFolder temp;
  std::filesystem::path folder;
  Skyvane* sky = nullptr;
  layer_test::TestLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  ServedLayer* served = nullptr;
  LayerInfo record;
};

TEST_F(Fetch, PartialRepliesAskAgainForTheRest) {
  // The first reply answers 0 to 4 by position: a for 0, c for 2, and zero lengths for 1, 3 and 4.
  // The second holds one record for each number asked again.
  served->replies = {Record("a") + U32(0) + Record("c") + U32(0) + U32(0), Record("b") + Record("d") + Record("e")};
  ASSERT_TRUE(Run({0, 1, 2, 3, 4}));
  ASSERT_EQ(served->asked.size(), 2u);
  // The order matters: the records carry no numbers, so b, d and e are matched to 1, 3 and 4 by
  // their place in this list.
  EXPECT_EQ(served->asked[1], (std::vector<LONG>{1, 3, 4}));
  for (auto [name, bytes] : std::vector<std::pair<const char*, const char*>>{
           {"i00000000.dat", "a"}, {"i00000002.dat", "c"}, {"i00000001.dat", "b"}, {"i00000003.dat", "d"},
           {"i00000004.dat", "e"}})
    EXPECT_EQ(ReadBytes(folder / name), bytes) << name;
}

TEST_F(Fetch, ArchivesTrailerAndFlag) {
  props->put_RequestFlag(VARIANT_TRUE);
  served->answer = 1;
  // An archive record holding the texture file, then the layer settings.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Takes a second reference: zip_close gives up the archive's own, and the buffer must still be
  // there to be read back.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  const std::string content = "DDT packed";
  // The 0 given to zip_source_buffer leaves the memory with the caller, so content must live until
  // zip_close has written it.
  zip_file_add(archive, "i00000007.dat.ddt", zip_source_buffer(archive, content.data(), content.size(), 0), 0);
  zip_close(archive);
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  std::string bytes(size_t(zip_source_tell(buffer)), '\0');
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, bytes.data(), zip_int64_t(bytes.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  // The settings follow the record with no length in front. The count of 7 is needed because the
  // bytes contain zeros, at which a plain C string would end.
  served->replies = {Record(bytes) + std::string("\x0A\x00\x02\x00\x01\x00\x01", 7)};
  ASSERT_TRUE(Run({7}));
  EXPECT_EQ(ReadBytes(folder / "i00000007.dat.ddt"), content);
  EXPECT_FALSE(std::filesystem::exists(folder / "i00000007.dat.ddt.zip"));
  EXPECT_EQ(ReadBytes(folder / "l00000000.dat"), std::string("\x0A\x00\x02\x00\x01\x00\x01", 7));
  // None of the starting values is an expected one, so a value left unwritten fails its check.
  BYTE a = 9, c = 9, e = 9;
  double b = 0, d = 0;
  props->GetDrawingSettings(&a, &b, &c, &d, &e);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 10.0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(served->flags.at(0), VARIANT_TRUE);
  VARIANT_BOOL flag = VARIANT_TRUE;
  props->get_RequestFlag(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
}

TEST_F(Fetch, FailuresGiveFalse) {
  EXPECT_FALSE(Run({}));
  served->fail = true;
  EXPECT_FALSE(Run({1}));
  served->fail = false;
  // The service answers again by now, so the negative layer number alone has to stop the fetch.
  served->layerNumber = -1;
  EXPECT_FALSE(Run({1}));
  record.layer = nullptr;
  EXPECT_FALSE(Run({1}));
}

// Sets the worker count of the texture loader.
void UseWorkers(DWORD count) {
  HKEY key = nullptr;
  // In a helper a failed ASSERT leaves the helper and not the test that called it.
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  DWORD on = 1;
  RegSetValueExW(key, u"Tile Fetching: Enable parallel fetching of 3D Features", 0, REG_DWORD,
                 reinterpret_cast<BYTE*>(&on), 4);
  RegSetValueExW(key, u"Tile Fetching: Max. Number of 3D Texture Loader Threads", 0, REG_DWORD,
                 reinterpret_cast<BYTE*>(&count), 4);
  RegCloseKey(key);
}

// Whether every texture node of the tree names a record of the table
// (read under the texture table lock, as the workers resolve under it).
bool Resolved(GCacheTree& tree, LayerInfo& record, int count) {
  std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
  if (record.textures.GetCount() < count) return false;
  for (int i = 0; i < tree.NodeCapacity(); ++i)
    if (GCacheNode* n = tree.Node(i); n && n->kind == kGCacheTexture && !static_cast<GCacheTextureNode*>(n)->record)
      return false;
  return true;
}

// Waits for the loader with a deadline generous enough for a loaded
// machine under the sanitizers.
bool WaitResolved(GCacheTree& tree, LayerInfo& record, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The lock is taken anew for each look and is free during the sleep, so the workers can get on
  // with resolving.
  while (!Resolved(tree, record, count) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (TextureLoaderBusy().load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Looked at again rather than assumed, since the loop also ends when the deadline has passed.
  return Resolved(tree, record, count);
}

TEST_F(Fetch, TheTextureDisplayGoesWhileAnotherStays) {
  UseWorkers(4);
  vozManager manager;
  record.dataSet = new vozDataSet(&manager, U16(temp.path()).c_str());
  std::string reply;
  for (int i = 0; i < 8; ++i) reply += Record("tx");
  served->replies = {reply, reply};
  InstallTextureLoader();
  Skyvane* second = new Skyvane();
  GCacheTree first, later;
  for (GCacheTree* t : {&first, &later}) {
    t->AddGroupNode();
    // The first tree names textures 0 to 7 and the later one 8 to 15, so the second request cannot
    // be met by what the first one fetched.
    for (int i = 0; i < 8; ++i) t->AddTextureNode(t == &first ? i : 8 + i);
    t->flags |= kGCacheHasTextures;
  }
  void* a[] = {&first};
  ASSERT_TRUE(RequestTexturesCallback(sky, &record, 0, 0, 0, 0, 1, a, WKSPointZ{0, 0, 1}));
  ASSERT_TRUE(WaitResolved(first, record, 8));
  // The first display goes; the other's requests are served on.
  sky->GetNonDelegatingUnknown()->Release();
  // TearDown releases sky, so it must now name the display that is still alive.
  sky = second;
  void* b[] = {&later};
  ASSERT_TRUE(RequestTexturesCallback(sky, &record, 0, 0, 0, 0, 1, b, WKSPointZ{0, 0, 1}));
  EXPECT_TRUE(WaitResolved(later, record, 16));
  // The trees and the manager are locals, so the loader is wound up before they leave scope.
  FlushTextureRequests(0, nullptr);
  HandOverTextureRequests(sky, nullptr);
}

TEST_F(Fetch, TheLoaderServesARequestWithItsWorkers) {
  // Four workers; one tree naming 30 textures, none on disk: one fetch of
  // all 30, then the tree's texture nodes resolve and it is no longer busy.
  HKEY key = nullptr;
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  DWORD on = 1, four = 4;
  RegSetValueExW(key, u"Tile Fetching: Enable parallel fetching of 3D Features", 0, REG_DWORD,
                 reinterpret_cast<BYTE*>(&on), 4);
  RegSetValueExW(key, u"Tile Fetching: Max. Number of 3D Texture Loader Threads", 0, REG_DWORD,
                 reinterpret_cast<BYTE*>(&four), 4);
  RegCloseKey(key);
  vozManager manager;
  record.dataSet = new vozDataSet(&manager, U16(temp.path()).c_str());
  std::string reply;
  for (int i = 0; i < 30; ++i) reply += Record("tx");
  served->replies = {reply};
  GCacheTree tree;
  tree.AddGroupNode();
  for (int i = 0; i < 30; ++i) tree.AddTextureNode(i);
  tree.flags |= kGCacheHasTextures;
  InstallTextureLoader();
  void* trees[] = {&tree};
  ASSERT_TRUE(RequestTexturesCallback(sky, &record, 0, 0, 0, 0, 1, trees, WKSPointZ{0, 0, 1}));
  // Served once every texture node names its table record (the worker
  // resolves under the texture table lock).
  auto served30 = [&] {
    std::lock_guard<std::mutex> lock(TextureRequests().tableLock);
    if (record.textures.GetCount() < 30) return false;
    for (int i = 0; i < tree.NodeCapacity(); ++i)
      if (GCacheNode* n = tree.Node(i); n && n->kind == kGCacheTexture && !static_cast<GCacheTextureNode*>(n)->record)
        return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!served30() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(served30());
  while (TextureLoaderBusy().load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tree.busy, 0);
  ASSERT_EQ(served->asked.size(), 1u);
  EXPECT_EQ(served->asked[0].size(), 30u);
  // File names carry the number in hexadecimal: the last of the 30 is 29, which is 1d.
  EXPECT_TRUE(std::filesystem::exists(folder / "i0000001d.dat"));
  EXPECT_EQ(record.dataSet->GetTextureTableSize(), 30);
  EXPECT_EQ(record.textures.GetCount(), 30);
  FlushTextureRequests(0, nullptr);
  HandOverTextureRequests(sky, nullptr);
}

}  // namespace
