// The partial update editor over a small cache held in memory: the walk on
// worker threads, the node edits, the node pages and the settings value.
#include <gtest/gtest.h>

#include <draco/compression/decode.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/SettingsKey.h"
#include "i3s/SceneLayerWriter.h"
#include "jobs/PartialUpdateGeometry.h"
#include "jobs/CacheGenerator.h"
#include "jobs/i3sEditor.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Utf.h"
#include "tests/jobs/PartialUpdateFixture.h"

using namespace nimbrel::jobs;
using nimbrel::jobs::testing::Feature;
using nimbrel::jobs::testing::Fixed;
using nimbrel::jobs::testing::PlainBuffer;
using nimbrel::jobs::testing::Strings;
using nimbrel::om::Ref;

namespace {

// The cache: documents (UTF-8 JSON) and binary resources by store path,
// shared by a writer and its clones.
struct MemoryStore {
  // Each worker edits through its own clone while the clones share this one store, so the writer
  // methods hold the lock around every access. Test bodies touch the maps without it, outside Run.
  std::mutex lock;
  // Keys carry no .json.gz ending, because reads and node page writes pass through Strip first.
  std::map<std::u16string, std::string> docs;
  std::map<std::u16string, std::vector<uint8_t>> blobs;
  std::vector<std::u16string> log;
  // Counts attempts, not successes: it goes up before a removal is refused or an unknown flag is
  // turned down, so 0 means that no write was even tried.
  int writes = 0;
  bool failClones = false;
  bool failRemovals = false;
};

// A fixed attribute cache: field 0 object ids, 1 an i32, 2 a text.
class MemoryCache : public i3s::AttributeCache {
 public:
  std::map<int64_t, int32_t> numbers;
  std::map<int64_t, std::u16string> texts;
  uint32_t rows = 0;
  void WriteField(int32_t, int64_t, VARIANT) override {}
  // Hands out a pointer into the maps themselves, so the caller must not free it. The count test
  // keeps operator[] from inserting an id that has no value; such an id, like field 0, gives null.
  void ReadField(int32_t index, int64_t id, uint8_t** value) override {
    *value = nullptr;
    if (index == 1 && numbers.count(id)) *value = reinterpret_cast<uint8_t*>(&numbers[id]);
    if (index == 2 && texts.count(id)) *value = reinterpret_cast<uint8_t*>(texts[id].data());
  }
  void Clear() override {}
  int32_t GetFieldCount() override { return 3; }
  const uint32_t* GetFieldTypes() override { return types; }
  const uint32_t* GetFieldWidths() override { return widths; }
  const uint8_t* GetSkipFlags() override { return skip; }
  uint32_t FinishWriting() override { return rows; }
  uint32_t GetRowCount() override { return rows; }
  void SetTimeInfo(const BString&) override {}
  void SetBaseId(uint64_t) override {}
  uint64_t GetBaseId() override { return 0; }

 private:
  uint32_t types[3] = {6, 1, 4};
  uint32_t widths[3] = {8, 4, 0};
  uint8_t skip[3] = {0, 0, 0};
};

// A writer whose resources land in the MemoryStore. The store is held by shared_ptr, so what a
// clone writes on a worker thread is still there for the test once the writers are gone.
class MemoryWriter : public i3s::i3s2cache {
 public:
  MemoryWriter(std::shared_ptr<MemoryStore> s, i3s::AttributeCache* cache) : store(std::move(s)) {
    attributeCache = cache;
  }
  ~MemoryWriter() override { attributeCache = nullptr; }  // the test owns the cache

  // Turns nodes\1\3dNodeIndexDocument.json.gz into nodes\1\3dNodeIndexDocument; a path without the
  // ending comes back unchanged.
  static std::u16string Strip(std::u16string path) {
    const std::u16string ext = u".json.gz";
    if (path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0)
      path.resize(path.size() - ext.size());
    return path;
  }
  // The text is copied under the lock and parsed after its release, so parsing holds up no other
  // worker. A path without a document gives E_FAIL; text that is not JSON gets whatever FromString
  // returns.
  HRESULT GetJSONFromFile(String path, IJSONObject* target) override {
    std::string text;
    {
      std::lock_guard<std::mutex> hold(store->lock);
      auto it = store->docs.find(Strip(std::u16string(path.View())));
      if (it == store->docs.end()) return E_FAIL;
      text = it->second;
    }
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(text);
    return target->FromString(BString(wide.c_str()));
  }
  bool ReadNodeAttachment(const char16_t* nodeId, uint8_t** buffer, uint64_t* size) override {
    return Read(u"nodes\\" + std::u16string(nodeId) + u"\\geometries\\0", buffer, size);
  }
  bool ReadResource(const char16_t* path, uint8_t** buffer, uint64_t* size) override {
    return Read(path, buffer, size);
  }
  // Picks the destination from the flags in params, which must be set before the first write. With
  // nodePathFlag 1 the nodeId holds the rest of the path as well: 1\attributes\f_1\0 becomes the
  // blob nodes\1\attributes\f_1\0. That case is tested before the plain flag 9, which would
  // otherwise store the bytes as the features document.
  HRESULT WriteNodeResource(const char16_t* nodeId, const uint8_t* data, uint64_t size, int* compressed,
                            uint64_t* written, bool) override {
    const std::u16string node = u"nodes\\" + std::u16string(nodeId);
    std::lock_guard<std::mutex> hold(store->lock);
    ++store->writes;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // A positive *compressed selects geometries\1; a null pointer or 0 selects the plain
    // geometries\0.
    if (params->resourceFlags == 1)
      store->blobs[node + (compressed && *compressed > 0 ? u"\\geometries\\1" : u"\\geometries\\0")]
          .assign(data, data + size);
    else if (params->resourceFlags == 12)
      store->docs[node + u"\\3dNodeIndexDocument"] = bytes;
    else if (params->resourceFlags == 9 && params->nodePathFlag == 1)
      store->blobs[node].assign(data, data + size);
    else if (params->resourceFlags == 9)
      store->docs[node + u"\\features\\0"] = bytes;
    else
      return E_FAIL;
    if (written) *written = size;
    return S_OK;
  }
  // Removing a path that holds nothing still succeeds.
  HRESULT RemoveResource(const char16_t* path) override {
    std::lock_guard<std::mutex> hold(store->lock);
    ++store->writes;
    if (store->failRemovals) return E_FAIL;
    store->blobs.erase(path);
    return S_OK;
  }
  bool WriteNodePage(std::string path, BSTR json) override {
    std::lock_guard<std::mutex> hold(store->lock);
    ++store->writes;
    // Whatever folder stands before the first backslash is replaced by nodepage, so a page lands
    // under the key that SetUp uses. The path must contain a backslash, since substr throws when
    // find returns npos.
    const std::u16string p = nimbrel::win::Utf8ToUtf16(path);
    store->docs[Strip(u"nodepage" + p.substr(p.find(u'\\')))] = nimbrel::win::Utf16ToUtf8(json);
    return true;
  }
  // The new writer belongs to the caller and works on the same store and cache, so no edit has to
  // be merged back afterwards.
  HRESULT Clone(MLT::MLT_DataReadWriter** out) override {
    *out = nullptr;
    if (store->failClones) return E_FAIL;
    *out = new MemoryWriter(store, attributeCache);
    return S_OK;
  }
  bool SetLogSink(ServerMsgMgr*) override { return true; }
  HRESULT BuildStatisticsJson(IUnknown*, StringQuad, const std::vector<String>*, IJSONObject**) override {
    return E_NOTIMPL;
  }
  bool LogMessage(const char16_t*, const char16_t* text, int) override {
    std::lock_guard<std::mutex> hold(store->lock);
    store->log.push_back(text);
    return true;
  }

 private:
  // Hands over a malloc copy, to be released with free. The extra byte keeps the request above
  // zero for an empty blob, where malloc(0) could return null. On a missing path buffer and size
  // stay as they were.
  bool Read(const std::u16string& path, uint8_t** buffer, uint64_t* size) {
    std::lock_guard<std::mutex> hold(store->lock);
    auto it = store->blobs.find(path);
    if (it == store->blobs.end()) return false;
    *buffer = static_cast<uint8_t*>(std::malloc(it->second.size() + 1));
    std::memcpy(*buffer, it->second.data(), it->second.size());
    *size = it->second.size();
    return true;
  }
  std::shared_ptr<MemoryStore> store;
};

// Lives on the test's stack, so AddRef and Release count nothing and must not delete it.
// AddMessage texts are kept in order of arrival; warnings and errors are accepted and dropped.
class Messages : public IGPMessages {
 public:
  std::vector<std::u16string> texts;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT AddMessage(BSTR text) override {
    texts.emplace_back(text);
    return S_OK;
  }
  HRESULT AddWarning(BSTR) override { return S_OK; }
  HRESULT AddError(LONG, BSTR) override { return S_OK; }
  HRESULT get_Count(LONG* n) override {
    *n = static_cast<LONG>(texts.size());
    return S_OK;
  }
  HRESULT GetMessage(LONG, LONG*, LONG*, BSTR*) override { return E_NOTIMPL; }
};

// Stands for the compressed geometry an earlier cook stored.
std::vector<uint8_t> OldDraco() { return {'o', 'l', 'd'}; }

// In decimal 4294967306, the form an id list needs; modulo 1000 it gives 306.
constexpr uint64_t kWide = (uint64_t{1} << 32) | 10;  // the same low word as id 10

// The keys f_0 to f_2 are the attribute folders that Node fills, in the field order of
// MemoryCache. The two geometryBuffers line up with geometries\0 and geometries\1.
constexpr char kLayer[] = R"({"attributeStorageInfo":[
 {"key":"f_0","ordering":["ObjectIds"],"objectIds":{"valueType":"UInt64"}},
 {"key":"f_1","ordering":["attributeValues"],"attributeValues":{"valueType":"Int32"}},
 {"key":"f_2","ordering":["attributeByteCounts","attributeValues"],"attributeByteCounts":{"valueType":"UInt32"},
  "attributeValues":{"valueType":"String"}}],
 "geometryDefinitions":[{"geometryBuffers":[{"offset":8},{"compressedAttributes":{"encoding":"draco",
  "attributes":["position","normal","uv0","color","feature-index"]}}]}]})";

// root -> 1, 2; 1 -> 3. Node 1 holds 10, 11 and kWide; node 2 holds 20;
// node 3 holds 10 alone. Node page records: 0 root, 1, 2, 3 (resource ids
// equal to the node ids).
class EditorTest : public ::testing::Test {
 protected:
  // Some tests call TearDown and SetUp again for each case, so whatever a run can change is
  // rebuilt here: registry folder, store, cache values and queue.
  void SetUp() override {
    // mkdtemp writes the folder name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/nimbrel-edit-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
    nimbrel::om::RegisterObjectModelClasses();
    store = std::make_shared<MemoryStore>();
    auto& d = store->docs;
    d[u"nodes\\root\\3dNodeIndexDocument"] = R"({"id":"root","children":[{"id":"1"},{"id":"2"}]})";
    // Node 1 has a text version and node 2 a number, so one run shows both ways the editor treats
    // the field.
    d[u"nodes\\1\\3dNodeIndexDocument"] = R"({"id":"1","version":"v0","children":[{"id":"3"}]})";
    d[u"nodes\\2\\3dNodeIndexDocument"] = R"({"id":"2","version":3,"children":[]})";
    d[u"nodes\\3\\3dNodeIndexDocument"] = R"({"id":"3","version":"v0"})";
    Node(u"1", {{10, 1}, {11, 2}, {kWide, 1}}, {100, 110, 120}, {"a", "bb", "ccc"});
    Node(u"2", {{20, 1}}, {200}, {"z"});
    Node(u"3", {{10, 1}}, {100}, {"a"});
    // The counts must agree with the Node calls above: node 1 has 1 + 2 + 1 = 4 faces, hence 12
    // vertices, and 3 features.
    d[u"nodepage\\0"] =
        R"({"nodes":[{"index":0,"children":[1,2]},)"
        R"({"index":1,"parentIndex":0,"children":[3],"mesh":{"geometry":{"resource":1,"vertexCount":12,"featureCount":3}}},)"
        R"({"index":2,"parentIndex":0,"children":[],"mesh":{"geometry":{"resource":2,"vertexCount":3,"featureCount":1}}},)"
        R"({"index":3,"parentIndex":1,"children":[],"mesh":{"geometry":{"resource":3,"vertexCount":3,"featureCount":1}}}]})";
    cache.rows = 5;
    for (int64_t id : {int64_t{10}, int64_t{11}, static_cast<int64_t>(kWide), int64_t{20}}) {
      // These differ from what the nodes store (10 against 100 for id 10, 306 against 120 for
      // kWide), so it shows whether a value came from the cache.
      cache.numbers[id] = static_cast<int32_t>(id % 1000);
      cache.texts[id] = u"t";
    }
    // Pop is called without an editor, so the queue outlives a test; entries left by an earlier
    // run could otherwise reach the next run's workers.
    while (EditWorkQueue::Pop(nullptr, nullptr, nullptr, false)) {
    }
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    unsetenv("NIMBREL_REGISTRY_DIR");
    std::filesystem::remove_all(folder);
  }

  // Builds a node's resources from one feature list so that they agree with each other. numbers
  // and texts go by position and need one entry for each feature, which is not checked.
  void Node(const std::u16string& id, const std::vector<Feature>& features, const std::vector<int32_t>& numbers,
            const std::vector<std::string>& texts) {
    const std::u16string n = u"nodes\\" + id;
    store->blobs[n + u"\\geometries\\0"] = PlainBuffer(features, false);
    store->blobs[n + u"\\geometries\\1"] = OldDraco();  // what the cook compressed
    std::vector<uint64_t> ids;
    std::string data = R"({"featureData":[)";
    uint32_t face = 0;
    for (size_t i = 0; i < features.size(); ++i) {
      ids.push_back(features[i].id);
      // faceRange includes both ends and counts on across the features: 1, 2 and 1 faces give
      // [0,0], [1,2] and [3,3]. A feature needs at least one face, since the end is start + faces
      // - 1.
      data += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(features[i].id) +
              R"(,"geometries":[{"params":{"faceRange":[)" + std::to_string(face) + "," +
              std::to_string(face + features[i].faces - 1) + "]}}]}";
      face += features[i].faces;
    }
    store->docs[n + u"\\features\\0"] = data + "]}";
    store->blobs[n + u"\\attributes\\f_0\\0"] = Fixed(ids);
    store->blobs[n + u"\\attributes\\f_1\\0"] = Fixed(numbers);
    store->blobs[n + u"\\attributes\\f_2\\0"] = Strings(texts);
  }

  // The type is a parameter so that a test can store the same four bytes as something other than
  // REG_DWORD. A failed ASSERT returns from this helper, while the calling test goes on.
  void SetWorkers(DWORD count, DWORD type = REG_DWORD) {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    RegSetValueExW(key, kEditorWorkerThreadsValue, 0, type, reinterpret_cast<const BYTE*>(&count), sizeof(count));
    RegCloseKey(key);
  }

  // Makes one complete update with a new writer and editor; the store, the attribute cache and the
  // registry carry over from call to call. total defaults to the four nodes of the tree.
  bool Run(const char16_t* deletes, const char16_t* modifies, Messages* messages = nullptr, long total = 4) {
    Ref<IJSONObject> layer;
    PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, layer.put_void());
    const std::u16string text = nimbrel::win::Utf8ToUtf16(kLayer);
    EXPECT_EQ(layer->FromString(BString(text.c_str())), S_OK);
    MemoryWriter writer(store, &cache);
    MLT::MLT_DataReadWriterParams params;
    // WriteNodeResource reads its destination through this pointer, so the params are set before
    // the edit starts and have to outlive it.
    writer.SetParams(&params);
    i3sEditor editor(12, 12, 8, 4, 8, layer.get(), true, 4326, 64);
    editor.SetWriter(&writer);
    editor.deleteIds = BString(deletes);
    editor.modifyIds = BString(modifies);
    return editor.EditFeatures(messages, total, BString(u"prisms"));
  }

  rapidjson::Document Doc(const std::u16string& path) {
    rapidjson::Document d;
    // operator[] creates an empty text for a path without a document; that does not parse, so a
    // missing document shows up as the failure below.
    d.Parse(store->docs[path].c_str());
    EXPECT_FALSE(d.HasParseError()) << nimbrel::win::Utf16ToUtf8(path);
    return d;
  }

  std::vector<uint64_t> GeometryIds(const std::u16string& node) {
    const std::vector<uint8_t>& b = store->blobs[u"nodes\\" + node + u"\\geometries\\0"];
    PlainGeometryLayout layout;
    EXPECT_TRUE(ReadPlainGeometryLayout(b.data(), b.size(), nullptr, &layout, nullptr));
    std::vector<uint64_t> ids(layout.featureCount);
    if (!ids.empty()) std::memcpy(ids.data(), b.data() + layout.idsOffset, 8 * ids.size());
    return ids;
  }

  std::string folder;
  std::shared_ptr<MemoryStore> store;
  MemoryCache cache;
};

// The record must have a children array, because rapidjson asserts on a missing member.
std::vector<int> Children(const rapidjson::Value& record) {
  std::vector<int> out;
  for (const auto& c : record["children"].GetArray()) out.push_back(c.GetInt());
  return out;
}

}  // namespace

// Id 10 is in nodes 1 and 3: the first loses one feature of three, the other its last one, and
// node 2 is not hit. The checks are repeated for one to four workers, because the result must not
// depend on how the nodes are shared out among threads.
TEST_F(EditorTest, DeletingAFeatureCutsItFromEveryNodeWhateverTheWorkerCount) {
  for (DWORD workers : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(workers);
    // The round before has already cut id 10, so each round needs a new cache and registry.
    TearDown();
    SetUp();
    SetWorkers(workers);
    ASSERT_TRUE(Run(u"10", u""));
    EXPECT_EQ(GeometryIds(u"1"), (std::vector<uint64_t>{11, kWide})) << "the 64-bit id with the same low word stays";
    // Eight bytes are the header alone, its vertex and feature counts.
    EXPECT_EQ(store->blobs[u"nodes\\3\\geometries\\0"].size(), 8u);
    EXPECT_EQ(GeometryIds(u"2"), (std::vector<uint64_t>{20}));
    EXPECT_EQ(store->blobs[u"nodes\\1\\attributes\\f_0\\0"], Fixed<uint64_t>({11, kWide}));
    EXPECT_EQ(store->blobs[u"nodes\\1\\attributes\\f_1\\0"], Fixed<int32_t>({110, 120}));
    EXPECT_EQ(store->blobs[u"nodes\\1\\attributes\\f_2\\0"], Strings({"bb", "ccc"}));
    EXPECT_EQ(store->blobs[u"nodes\\3\\attributes\\f_0\\0"], Fixed<uint64_t>({})) << "no buffer keeps the id";
    rapidjson::Document features = Doc(u"nodes\\1\\features\\0");
    ASSERT_EQ(features["featureData"].Size(), 2u);
    EXPECT_EQ(features["featureData"][0]["id"].GetUint64(), 11u);
    // Feature 11 had faces 1 to 2; with the single face of id 10 gone from in front of it, its
    // range starts at 0.
    EXPECT_EQ(features["featureData"][0]["geometries"][0]["params"]["faceRange"][0].GetInt(), 0);
    EXPECT_EQ(Doc(u"nodes\\3\\features\\0")["featureData"].Size(), 0u);
    // Index documents: a text "version" becomes the session id; a number stays.
    const std::string version = Doc(u"nodes\\1\\3dNodeIndexDocument")["version"].GetString();
    EXPECT_NE(version, "v0");
    EXPECT_EQ(version.size(), 36u);
    EXPECT_EQ(Doc(u"nodes\\2\\3dNodeIndexDocument")["version"].GetInt(), 3);
    // Node pages: node 1's new counts; node 3 gone from node 1's children.
    rapidjson::Document page = Doc(u"nodepage\\0");
    const rapidjson::Value& n1 = page["nodes"][1];
    EXPECT_EQ(n1["mesh"]["geometry"]["featureCount"].GetInt(), 2);
    // The 12 vertices less the three of the one face that was cut.
    EXPECT_EQ(n1["mesh"]["geometry"]["vertexCount"].GetInt(), 9);
    EXPECT_TRUE(Children(n1).empty());
    EXPECT_EQ(Children(page["nodes"][0]), (std::vector<int>{1, 2}));
    // The emptied record keeps its place in the page, so the indices of other records still hold;
    // what goes is the link from its parent.
    EXPECT_EQ(page["nodes"][3]["mesh"]["geometry"]["featureCount"].GetInt(), 0);
    // The compressed geometry of node 1 decodes with the plain counts.
    const std::vector<uint8_t>& draco = store->blobs[u"nodes\\1\\geometries\\1"];
    ASSERT_FALSE(draco.empty());
    draco::DecoderBuffer in;
    in.Init(reinterpret_cast<const char*>(draco.data()), draco.size());
    draco::Decoder decoder;
    auto mesh = decoder.DecodeMeshFromBuffer(&in);
    ASSERT_TRUE(mesh.ok());
    EXPECT_EQ(mesh.value()->num_faces(), 3u);
    // count is used because operator[] would create the very entry whose absence is checked.
    EXPECT_EQ(store->blobs.count(u"nodes\\3\\geometries\\1"), 0u)
        << "an emptied node keeps no compressed geometry with the deleted feature";
    EXPECT_EQ(store->blobs[u"nodes\\2\\geometries\\1"], OldDraco()) << "an untouched node is not rewritten";
  }
}

// Id 10 has another value in the cache too but is not listed, so nodes 1 and 3 must keep its 100.
// For kWide the number changes from 120 to 306 while the text stays the same.
TEST_F(EditorTest, ModifiedFeaturesTakeTheirValuesFromTheAttributeCache) {
  SetWorkers(2);
  cache.numbers[11] = -5;
  // Longer than the bb it replaces, so the string buffer needs new byte counts and the text behind
  // it has to move.
  cache.texts[11] = u"longer text";
  cache.texts[kWide] = u"ccc";  // unchanged
  ASSERT_TRUE(Run(u"", u"11 4294967306"));
  EXPECT_EQ(store->blobs[u"nodes\\1\\attributes\\f_1\\0"], Fixed<int32_t>({100, -5, static_cast<int32_t>(kWide % 1000)}));
  EXPECT_EQ(store->blobs[u"nodes\\1\\attributes\\f_2\\0"], Strings({"a", "longer text", "ccc"}));
  EXPECT_EQ(GeometryIds(u"1"), (std::vector<uint64_t>{10, 11, kWide})) << "no geometry is cut";
  EXPECT_EQ(store->blobs[u"nodes\\3\\attributes\\f_1\\0"], Fixed<int32_t>({100}));
}

// The update is still announced in a message, but no write may be tried, so the versions in the
// index documents stay as they are too.
TEST_F(EditorTest, EmptyListsChangeNothing) {
  SetWorkers(4);
  Messages messages;
  ASSERT_TRUE(Run(u"", u"", &messages));
  EXPECT_EQ(store->writes, 0);
  ASSERT_FALSE(messages.texts.empty());
  EXPECT_EQ(messages.texts[0],
            u"INFO:::Layer name: prisms, Partial Updating Geometry AND/OR Attributes - nNodes 4 total cached.");
}

// Each text is tried as the delete list and as the modify list. In "10 x" the first token is an id
// that exists, so the list has to be refused as a whole and not applied up to the bad token.
TEST_F(EditorTest, ListsThatAreNotIdsAreRefusedBeforeAnyNodeIsTouched) {
  SetWorkers(2);
  for (const char16_t* bad : {u"10 x", u"ten", u"-1"}) {
    EXPECT_FALSE(Run(bad, u""));
    EXPECT_FALSE(Run(u"", bad));
  }
  EXPECT_EQ(store->writes, 0);
}

// Clone hands out no writer here, and EditFeatures must report that instead of returning true for
// nodes left unedited.
TEST_F(EditorTest, AWorkerThatCannotRunFailsTheUpdate) {
  SetWorkers(2);
  store->failClones = true;
  EXPECT_FALSE(Run(u"10", u""));
}

// Node 3 is the one node this delete empties, so the refused removal concerns its compressed
// geometry. The update has to finish the other edits first and still return false.
TEST_F(EditorTest, AnEmptiedNodesCompressedGeometryThatStaysFailsTheUpdateAndLosesNoOtherEdit) {
  SetWorkers(2);
  store->failRemovals = true;
  EXPECT_FALSE(Run(u"10", u""));
  EXPECT_EQ(store->blobs[u"nodes\\3\\geometries\\1"], OldDraco());
  bool logged = false;
  // Searched for among all messages, since with two workers the order in the log is not fixed.
  for (const std::u16string& m : store->log)
    logged = logged || m == u"Partial Update: the compressed geometry of nodeId(3) could not be removed and still "
                            u"holds deleted features";
  EXPECT_TRUE(logged);
  // Every other edit landed: node 1 cut and recompressed, node 3 emptied and detached.
  EXPECT_EQ(GeometryIds(u"1"), (std::vector<uint64_t>{11, kWide}));
  EXPECT_NE(store->blobs[u"nodes\\1\\geometries\\1"], OldDraco());
  EXPECT_EQ(store->blobs[u"nodes\\3\\geometries\\0"].size(), 8u);
  EXPECT_EQ(store->blobs[u"nodes\\3\\attributes\\f_0\\0"], Fixed<uint64_t>({}));
  EXPECT_EQ(Doc(u"nodes\\3\\features\\0")["featureData"].Size(), 0u);
  rapidjson::Document page = Doc(u"nodepage\\0");
  EXPECT_TRUE(Children(page["nodes"][1]).empty());
  EXPECT_EQ(page["nodes"][1]["mesh"]["geometry"]["featureCount"].GetInt(), 2);
}

// Zero workers is an accepted setting: the update returns true and edits nothing. A total of 0
// leaves nothing to take a percentage of, so no message may speak of one.
TEST_F(EditorTest, NoWorkerMeansNothingIsEdited) {
  SetWorkers(0);
  Messages messages;
  EXPECT_TRUE(Run(u"10", u"", &messages, 0));
  EXPECT_EQ(store->writes, 0);
  for (const std::u16string& m : messages.texts) EXPECT_EQ(m.find(u"percent"), std::u16string::npos);
}

// A missing value and one of another type both give the default 4, and 1000 is capped to 64, while
// a stored 0 is kept as a real choice and not taken for missing.
TEST_F(EditorTest, TheWorkerCountSetting) {
  struct Case {
    const char* name;
    bool present;
    DWORD value;
    DWORD type;
    int count;
  };
  const std::vector<Case> cases = {
      {"absent", false, 0, REG_DWORD, 4},      {"one", true, 1, REG_DWORD, 1},
      {"zero", true, 0, REG_DWORD, 0},         {"capped", true, 1000, REG_DWORD, 64},
      {"another type", true, 7, REG_BINARY, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry folder for each case keeps the value stored by the case before from being
    // read again.
    TearDown();
    SetUp();
    if (c.present) SetWorkers(c.value, c.type);
    EXPECT_EQ(i3sEditor::ReadWorkerCount(), c.count);
    HKEY key = nullptr;
    // Opened after ReadWorkerCount, which by then has stored the default where it found no usable
    // value; so the read below succeeds in the absent case as well.
    ASSERT_EQ(velmar::OpenSettingsKey(&key, false), ERROR_SUCCESS);
    DWORD stored = 0;
    EXPECT_TRUE(velmar::ReadRegistryDword(key, kEditorWorkerThreadsValue, &stored));
    if (!c.present || c.type != REG_DWORD) {
      EXPECT_EQ(stored, 4u) << "written back";
    }
    RegCloseKey(key);
  }
}

TEST_F(EditorTest, BadNodesAreLoggedAndSkipped) {
  SetWorkers(1);
  // Node 1's geometry is one byte short; its child lists itself and a child
  // without id; node 2's document cannot be read.
  auto& g = store->blobs[u"nodes\\1\\geometries\\0"];
  g.pop_back();
  // The walk must follow 3, must not go round in a circle through 1, and must pass over the two
  // entries that name no node.
  store->docs[u"nodes\\1\\3dNodeIndexDocument"] = R"({"id":"1","children":[{"id":"3"},{"id":"1"},{"x":1},7]})";
  store->docs[u"nodes\\2\\3dNodeIndexDocument"] = "not json";
  ASSERT_TRUE(Run(u"10", u""));
  EXPECT_EQ(store->blobs[u"nodes\\1\\geometries\\0"].size(), g.size()) << "node 1 is not written";
  EXPECT_EQ(store->blobs[u"nodes\\3\\geometries\\0"].size(), 8u) << "its child is still edited";
  EXPECT_GE(store->log.size(), 3u);
}

// Both totals span the pages: 4 + 1 records make 5 nodes, and the next resource id is one above
// the highest found, 3 + 1 = 4. Going by the last record would give 3, which node 3 already uses.
TEST_F(EditorTest, TheCacheGeneratorReadsTheTotalsThroughTheWriter) {
  store->docs[u"nodepage\\1"] =
      R"({"nodes":[{"index":4,"parentIndex":0,"mesh":{"geometry":{"resource":2,"vertexCount":3,"featureCount":1}}}]})";
  MemoryWriter writer(store, &cache);
  int32_t nodes = -1, next = -1;
  CacheGenerator::ReadNodePageTotals(&writer, &nodes, &next);
  EXPECT_EQ(nodes, 5);
  EXPECT_EQ(next, 4) << "above resource 3 of page 0, though page 1 ends with 2";
}
