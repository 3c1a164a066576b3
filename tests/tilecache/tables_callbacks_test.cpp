// The engine's symbol and texture table callbacks over a scratch data set:
// symbol files read once per load with use counts, service replies written
// into the tables, texture numbers collected once and keys read from files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "display/EngineCallbacks.h"
#include "display/SimpleSkyvane.h"
#include "layers/LayerInfo.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/ByteCompressor.h"
#include "platform/objectmodel/IndexList.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "render/cachetree/GCacheTree.h"
#include "tests/display/DisplayTestSupport.h"
#include "tests/display/TileServiceTestSupport.h"
#include "tests/tilecache/TempFolder.h"
#include "textures/GCTexture.h"
#include "tilecache/TableCallbacks.h"
#include "tilecache/TableFiles.h"

namespace {

// Takes the four bytes in the machine's own order. The explicit length matters because small
// values contain zero bytes, which would end a C string early.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The saved bytes of a tree of one colour node.
std::string SavedColorTree(uint8_t red) {
  // The result is copied into the string while the tree still exists, and by length, since the
  // saved bytes may contain zeros.
  GCacheTree tree;
  tree.AddGroupNode();
  tree.AddColorNode(red, 0, 0, 255);
  uint32_t length = 0;
  const uint8_t* bytes = tree.Save(1.0, &length);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A tile service whose server answers symbol requests with a fixed reply.
struct FakeService final : ILayerTileService, ITileServer, ITileSymbolServer {
  HRESULT QueryInterface(REFIID iid, void** out) override {
    // Each of the three bases brings its own IUnknown, so the identity query must settle on one of
    // them; a plain cast would be ambiguous.
    if (iid == IID_IUnknown || iid == ILayerTileService::kIID) *out = static_cast<ILayerTileService*>(this);
    else if (iid == ITileServer::kIID) *out = static_cast<ITileServer*>(this);
    else if (iid == ITileSymbolServer::kIID) *out = static_cast<ITileSymbolServer*>(this);
    else return E_NOINTERFACE;
    return S_OK;
  }
  // The counts are fixed because the service lives on the test's stack: no Release may delete it,
  // and unbalanced calls do no harm.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT get_TileSource(IUnknown** s) override { return *s = nullptr, S_FALSE; }
  HRESULT get_DataId(LONG* id) override { return *id = dataId, S_OK; }
  HRESULT get_TileServer(ITileServer** s) override { return *s = static_cast<ITileServer*>(this), S_OK; }
  HRESULT ProbeEmptyTile(LONG, LONG, LONG, LONG, LONG, VARIANT*) override { return S_OK; }
  HRESULT RequestTile(LONG, LONG, LONG, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
  HRESULT RequestSymbols(LONG, IUnknown* numbers, VARIANT* bytes) override {
    // Counting and recording come before the failure check, so a refused request leaves its trace
    // too. The list is cleared first and therefore holds the numbers of the latest request only.
    ++requests;
    asked.clear();
    auto* list = static_cast<IIndexList*>(numbers);
    LONG count = 0;
    list->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      LONG v = 0;
      list->get_Element(i, &v);
      asked.push_back(v);
    }
    if (fail) return E_FAIL;
    tile_service_test::PutBytes(std::vector<uint8_t>(reply.begin(), reply.end()), bytes);
    return S_OK;
  }
  // The test sets this to -1 to play a service without data.
  LONG dataId = 0;
  bool fail = false;
  int requests = 0;
  std::vector<LONG> asked;
  // Raw bytes handed out unchanged, so a test has to build the whole reply layout itself.
  std::string reply;
};

// Sets up a display, a data set in a temporary folder and the layer record that joins them, and
// wraps the first two in the gmxiDataSet the callbacks receive. The raw pointers are owned here
// and freed in TearDown.
struct Callbacks : ::testing::Test {
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    sky = new SimpleSkyvane();
    set = new vozDataSet(&manager, U16(temp.path()).c_str());
    record = new LayerInfo();
    // The set only gets a pointer to the record; the fixture keeps ownership, so TearDown detaches
    // it before deleting it.
    set->SetInternalGlobeLayer(record);
    data = new gmxiDataSet(sky, set);
    // Tests write files straight into this folder, so it has to exist before their bodies run.
    std::filesystem::create_directories(temp / "Tables");
  }
  void TearDown() override {
    // Trees still loaded at the end of a test are released here, while the entries that point to
    // them exist. Entries without a tree are skipped.
    for (auto& entry : data->Symbols())
      if (entry.tree) static_cast<GCacheTree*>(entry.tree)->Release();
    delete data;
    set->SetInternalGlobeLayer(nullptr);
    delete record;
    delete set;
    sky->GetNonDelegatingUnknown()->Release();
    // The fetcher is not tied to the fixture's objects, so one installed by a test would otherwise
    // stay in place for the next.
    SetTextureFetcher(nullptr);
  }
  // Cuts the first character from the entry path and joins the rest to the folder with a
  // backslash; number 3 ends up in s00000003.dat. A failed ASSERT leaves only this helper, not the
  // calling test.
  void WriteSymbol(uint32_t number, uint8_t red) {
    const std::string tree = SavedColorTree(red);
    ASSERT_TRUE(tables::WriteSymbolFile(tables::FolderOf(String(U16(temp.path()))) + u"\\" +
                                            String(tables::EntryPath(String(), "s", number)).View().substr(1),
                                        reinterpret_cast<const uint8_t*>(tree.data()), uint32_t(tree.size()),
                                        nullptr));
  }
  display_test::ScratchRegistry registry;
  TempFolder temp;
  vozManager manager;
  SimpleSkyvane* sky = nullptr;
  vozDataSet* set = nullptr;
  LayerInfo* record = nullptr;
  gmxiDataSet* data = nullptr;
};

TEST_F(Callbacks, SymbolsLoadOnceAndCleanByUseCount) {
  WriteSymbol(3, 30);
  WriteSymbol(5, 50);
  // Number 3 appears twice to give a use count of 2. The last id has its top bit set, 0x8005, and
  // must still land in entry 5.
  uint16_t ids[] = {3, 3, 0x8000 | 5};
  ASSERT_TRUE(SymbolLoadingCallback(false, sky, data, 3, ids));
  // The table grows to the highest number plus one, 5 + 1 = 6, which leaves entry 4 present but
  // empty.
  ASSERT_EQ(data->GetSymbolCount(), 6);
  auto& entries = data->Symbols();
  ASSERT_NE(entries[3].tree, nullptr);
  ASSERT_NE(entries[5].tree, nullptr);
  EXPECT_EQ(entries[3].useCount, 2);
  EXPECT_EQ(entries[5].useCount, 1);
  EXPECT_EQ(entries[4].tree, nullptr);
  // Loaded trees are not read again.
  void* three = entries[3].tree;
  // Without the file a second read could not produce a tree, so the unchanged pointer shows that
  // the loaded one was reused.
  std::filesystem::remove(temp / "Tables" / "s00000003.dat");
  uint16_t again[] = {3};
  ASSERT_TRUE(SymbolLoadingCallback(false, sky, data, 1, again));
  EXPECT_EQ(entries[3].tree, three);
  EXPECT_EQ(entries[3].useCount, 3);
  // The count stands at 3 here. Two uses given back leave 1 and the tree stays; the next call
  // brings it to 0 and the entry is cleared.
  uint16_t clean[] = {3, 3};
  ASSERT_TRUE(SymbolCleaningCallback(sky, data, 2, clean));
  EXPECT_NE(entries[3].tree, nullptr);
  ASSERT_TRUE(SymbolCleaningCallback(sky, data, 1, clean));
  EXPECT_EQ(entries[3].tree, nullptr);
  // Counts below 1, null contexts and background calls without a record.
  EXPECT_TRUE(SymbolLoadingCallback(false, sky, data, 0, ids));
  EXPECT_FALSE(SymbolLoadingCallback(false, nullptr, data, 1, ids));
  gmxiDataSet orphan(sky, nullptr);
  EXPECT_FALSE(SymbolLoadingCallback(true, sky, &orphan, 1, ids));
}

TEST_F(Callbacks, DamagedSymbolFilesGiveNoTree) {
  const std::string tree = SavedColorTree(1);
  // The words are laid out as in a good file, but the third claims 9999 bytes, far more than the
  // tree that follows.
  WriteBytes(temp / "Tables" / "s00000001.dat", U32(1) + U32(0) + U32(9999) + U32(uint32_t(tree.size())) + tree);
  // Here the second word is 1, and the sizes promise 64 bytes out of the 4 that follow.
  WriteBytes(temp / "Tables" / "s00000002.dat", U32(1) + U32(1) + U32(64) + U32(4) + "zzzz");
  // Three bytes cannot even hold the four header words.
  WriteBytes(temp / "Tables" / "s00000003.dat", "cut");
  uint16_t ids[] = {1, 2, 3};
  // Damaged files do not fail the call: it still answers true, and the entries simply stay without
  // a tree.
  ASSERT_TRUE(SymbolLoadingCallback(false, sky, data, 3, ids));
  for (int i : {1, 2, 3}) EXPECT_EQ(data->Symbols()[size_t(i)].tree, nullptr) << i;
}

TEST_F(Callbacks, MissingSymbolsComeFromTheService) {
  FakeService service;
  set->SetConnection(static_cast<ILayerTileService*>(&service));
  WriteSymbol(1, 10);
  const std::string tree = SavedColorTree(20);
  // A whole symbol file: four header words, the last two both giving the tree's size, then the
  // tree itself.
  const std::string file = U32(1) + U32(0) + U32(uint32_t(tree.size())) + U32(uint32_t(tree.size())) + tree;
  // The reply puts the file's length before the file, then two zero words and the text that must
  // end up in labels.dat.
  service.reply = U32(uint32_t(file.size())) + file + U32(0) + U32(0) + "labels";
  uint16_t ids[] = {1, 2};
  ASSERT_TRUE(SymbolLoadingCallback(false, sky, data, 2, ids));
  // Symbol 1 has a file on disk, so only 2 may be requested.
  EXPECT_EQ(service.asked, std::vector<LONG>{2});
  ASSERT_NE(data->Symbols()[2].tree, nullptr);
  EXPECT_EQ(ReadBytes(temp / "Tables" / "labels.dat"), "labels");
  // A failing request, or a service without data, gives false.
  uint16_t more[] = {7};
  service.fail = true;
  // Number 7 has neither a loaded tree nor a file, so the answer depends on the service alone.
  EXPECT_FALSE(SymbolLoadingCallback(false, sky, data, 1, more));
  service.fail = false;
  service.dataId = -1;
  EXPECT_FALSE(SymbolLoadingCallback(false, sky, data, 1, more));
  // The service is a local of this test, so the set must let go of it before the test returns.
  set->SetConnection(nullptr);
}

// Kept outside the fixture because RecordFetch is a plain function with no state of its own.
// Numbers are appended across calls, so a texture fetched twice would show up twice; a test has to
// clear the list first.
std::vector<uint32_t> g_fetched;
void RecordFetch(SimpleSkyvane*, LayerInfo*, const std::vector<uint32_t>& numbers, const String&) {
  g_fetched.insert(g_fetched.end(), numbers.begin(), numbers.end());
}

TEST_F(Callbacks, TexturesOfPendingTreesAreFetchedOnceAndResolved) {
  SetTextureFetcher(RecordFetch);
  g_fetched.clear();
  // Symbol trees 1 and 2 both use texture 4; texture 6 is on disk.
  WriteBytes(temp / "Tables" / "i00000006.dat", "present");
  for (uint32_t n : {1u, 2u}) {
    GCacheTree tree;
    tree.AddGroupNode();
    tree.AddTextureNode(4);
    tree.AddTextureNode(6);
    uint32_t length = 0;
    const uint8_t* bytes = tree.Save(1.0, &length);
    ASSERT_TRUE(tables::WriteSymbolFile(String(U16(temp / "Tables")) + (n == 1 ? u"\\s00000001.dat" : u"\\s00000002.dat"),
                                        bytes, length, nullptr));
  }
  uint16_t ids[] = {1, 2};
  ASSERT_TRUE(SymbolLoadingCallback(false, sky, data, 2, ids));
  // Both trees name 4, yet it is listed once, and 6 is left out because its file exists.
  EXPECT_EQ(g_fetched, std::vector<uint32_t>{4});
  // The size follows the highest number used, 6 + 1 = 7, although only two textures are named.
  EXPECT_EQ(set->GetTextureTableSize(), 7);
  ASSERT_GE(record->textures.GetCount(), 7);
  // Trees wait in this list until their textures are resolved; the load must leave none behind.
  EXPECT_EQ(record->pendingTrees.GetCount(), 0);
  // Both trees' nodes name the table's record of number 4.
  auto* tree = static_cast<GCacheTree*>(data->Symbols()[1].tree);
  // Node slots can be empty, so the loop runs over the capacity and tests each pointer before
  // reading its kind.
  for (int i = 0; i < tree->NodeCapacity(); ++i)
    if (GCacheNode* n = tree->Node(i); n && n->kind == kGCacheTexture) {
      EXPECT_EQ(static_cast<GCacheTextureNode*>(n)->record,
                record->textures[static_cast<GCacheTextureNode*>(n)->number]);
    }
  // A stored tree that names a number far past any table grows nothing.
  GCacheTree far;
  far.AddGroupNode();
  far.AddTextureNode(0x7FFFFFFF);
  void* trees[] = {&far};
  EXPECT_TRUE(TextureLoadingCallback(false, sky, data, 1, trees));
  // The call succeeds, but sizing the table by 0x7FFFFFFF would need about two billion records, so
  // the count must stay small.
  EXPECT_LT(record->textures.GetCount(), 100);
  // Cleaning lowers the use counts; at 0 the slots are released.
  record->textures[4]->useCount = 2;
  // The count and flags are set by hand, so the steps below start from 2 whatever the load left.
  // The extra 3 shows that release clears kDefined and keeps the other bits.
  record->textures[4]->slotFlags[0] = GCTexture::kDefined | 3;
  EXPECT_TRUE(TextureCleaningCallback(sky, data, tree));
  EXPECT_EQ(record->textures[4]->useCount, 1);
  EXPECT_EQ(record->textures[4]->slotFlags[0], GCTexture::kDefined | 3);
  EXPECT_TRUE(TextureCleaningCallback(sky, data, tree));
  EXPECT_EQ(record->textures[4]->useCount, 0);
  EXPECT_EQ(record->textures[4]->slotFlags[0], 3);
  // One more cleaning than there were uses: the count stops at 0 instead of going negative.
  EXPECT_TRUE(TextureCleaningCallback(sky, data, tree));
  EXPECT_EQ(record->textures[4]->useCount, 0);
  EXPECT_FALSE(TextureCleaningCallback(sky, data, nullptr));
}

TEST_F(Callbacks, TextureKeysFromFileHeaders) {
  struct Case {
    size_t length;
    // Both files carry the same signature and key and differ by one byte in length, so the length
    // alone decides: 140 bytes are enough, 139 are not.
    bool entered;
  } cases[] = {{140, true}, {139, false}};
  for (const Case& c : cases) {
    // Both cases use the same key, so an entry left by the first would make the second seem to
    // have been entered.
    sky->textureIdHash.RemoveAll();
    std::string file(c.length, '\0');
    std::memcpy(file.data(), "DDT ", 4);
    const uint32_t key = 0xABCD;
    // The key occupies bytes 36 to 39, so the copy needs at least 40 bytes in the string.
    if (c.length >= 40) std::memcpy(file.data() + 36, &key, 4);
    WriteBytes(temp / "t.ddt", file);
    GCTexture texture;
    texture.filePath = String(U16(temp / "t.ddt"));
    GCacheTree tree;
    tree.AddGroupNode();
    // The returned value is the node's index in the tree, not the texture number 9; the hash must
    // map the key to the number.
    const int index = tree.AddTextureNode(9);
    static_cast<GCacheTextureNode*>(tree.Node(index))->record = &texture;
    GetTextureIDsCallback(sky, &tree);
    uint32_t* found = sky->textureIdHash.Lookup(key);
    EXPECT_EQ(found != nullptr, c.entered) << c.length;
    if (found) {
      EXPECT_EQ(*found, 9u);
    }
    // The record is a local borrowed by the node, so it is detached before the tree is destroyed.
    static_cast<GCacheTextureNode*>(tree.Node(index))->record = nullptr;
    // The callback must leave the tree's busy count as it found it, at 0.
    EXPECT_EQ(tree.busy, 0);
  }
}

}  // namespace
