// The partial update against pouchdb-server: a small cache written through
// the NoSQL store writer, edited by the editor through a second writer (as
// a later process would), then read back by python over the store's HTTP
// API and by draco_decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "i3s/CouchWriter.h"
#include "jobs/i3sEditor.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Utf.h"
#include "tests/i3s/store/StorePeer.h"
#include "tests/i3s/store/StoreTestSupport.h"
#include "tests/jobs/PartialUpdateFixture.h"

using nimbrel::jobs::testing::Feature;
using nimbrel::jobs::testing::Fixed;
using nimbrel::jobs::testing::PlainBuffer;
using nimbrel::jobs::testing::Strings;
using nimbrel::om::Ref;

namespace {

// Writes resources through one store writer. The writer is given the address of params once, and
// Put changes params between writes without handing it over again, so a Cache must stay where it
// was built.
struct Cache {
  MLT::MLT_DataReadWriterParams params;
  Ref<IPropertySet> props;
  i3s::i3s2Couch writer{true};
  Cache(const std::string& url, const std::string& db) {
    props = storetest::NoSqlProperties(url, db);
    params.storeProperties = props.get();
    // params holds a plain pointer, so it gets a reference of its own beside the one props keeps.
    props->AddRef();
    writer.SetParams(&params);
  }
  // Kind and attribute flag travel in params and not in the call, so both are set on every write;
  // a value left from the previous one would file the resource wrongly. A non-null compressedCount
  // is passed only for compressed geometry.
  bool Put(uint16_t kind, uint8_t attribute, const std::u16string& id, const std::vector<uint8_t>& data,
           int* compressedCount = nullptr) {
    params.resourceFlags = kind;
    params.nodePathFlag = attribute;
    uint64_t written = 0;
    return SUCCEEDED(writer.WriteNodeResource(id.c_str(), data.data(), data.size(), compressedCount, &written, false));
  }
  bool PutJson(uint16_t kind, const std::u16string& id, const std::string& json) {
    return Put(kind, 0, id, std::vector<uint8_t>(json.begin(), json.end()));
  }
  // Stores five resources for a node: index document, plain geometry, feature data and two
  // attribute buffers. All are built from the same feature list, so ids, names and faces line up
  // by position.
  void Node(const std::u16string& id, const std::vector<Feature>& features, const std::string& index) {
    EXPECT_TRUE(PutJson(12, id, index));
    EXPECT_TRUE(Put(1, 0, id, PlainBuffer(features, false)));
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    std::string data = R"({"featureData":[)";
    uint32_t face = 0;
    for (size_t i = 0; i < features.size(); ++i) {
      // Face ranges include both ends and follow each other without gaps. Features with 1, 2 and 1
      // faces get [0,0], [1,2] and [3,3].
      ids.push_back(features[i].id);
      names.push_back("n" + std::to_string(features[i].id));
      data += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(features[i].id) +
              R"(,"geometries":[{"params":{"faceRange":[)" + std::to_string(face) + "," +
              std::to_string(face + features[i].faces - 1) + "]}}]}";
      face += features[i].faces;
    }
    EXPECT_TRUE(PutJson(9, id, data + "]}"));
    EXPECT_TRUE(Put(9, 1, id + u"\\attributes\\f_0\\0", Fixed(ids)));
    EXPECT_TRUE(Put(9, 1, id + u"\\attributes\\f_1\\0", Strings(names)));
  }
};

// Describes the two attribute buffers that Node writes, 64-bit ids under f_0 and strings under
// f_1. nodesPerPage matches the 64 given to the editor below.
constexpr char kLayer[] = R"({"attributeStorageInfo":[
 {"key":"f_0","ordering":["ObjectIds"],"objectIds":{"valueType":"UInt64"}},
 {"key":"f_1","ordering":["attributeByteCounts","attributeValues"],"attributeByteCounts":{"valueType":"UInt32"},
  "attributeValues":{"valueType":"String"}}],"spatialReference":{"wkid":4326},"nodePages":{"nodesPerPage":64}})";

}  // namespace

TEST(PartialUpdateStore, DeletedFeaturesLeaveEveryStoredResource) {
  const storetest::PeerAddress peer = storetest::CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  // mkdtemp writes the folder name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/nimbrel-edit-store-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // The variable is set before the reset, so that the registry is next read from the test's own
  // folder.
  setenv("NIMBREL_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
  nimbrel::win::ResetRegistryForTests();
  // The process id keeps runs against the same server out of each other's database.
  const std::string db = "nimbrel_partial_" + std::to_string(getpid());
  {
    Cache cache(peer.url, db);
    cache.Node(u"root", {{1, 1}}, R"({"id":"root","children":[{"id":"1"},{"id":"2"}]})");
    // The third id is 2^32 + 10 and shares its low 32 bits with feature 10. Deleting 10 must leave
    // it in place, which a comparison of 32-bit ids would not.
    cache.Node(u"1", {{10, 1}, {11, 2}, {(uint64_t{1} << 32) | 10, 1}},
               R"({"id":"1","version":"v0","children":[{"id":"3"}]})");
    cache.Node(u"2", {{20, 1}, {21, 1}}, R"({"id":"2","version":"v0","children":[]})");
    cache.Node(u"3", {{10, 1}}, R"({"id":"3","version":"v0"})");
    // The compressed geometry the cook stored for node 3: it holds feature 10,
    // so it must not outlive the node's emptying.
    int vertices = 3;
    EXPECT_TRUE(cache.Put(1, 0, u"3", {'o', 'l', 'd'}, &vertices));
    const std::u16string page = nimbrel::win::Utf8ToUtf16(
        R"({"nodes":[{"index":0,"children":[1,2]},)"
        R"({"index":1,"parentIndex":0,"children":[3],"mesh":{"geometry":{"resource":1,"vertexCount":12,"featureCount":3}}},)"
        R"({"index":2,"parentIndex":0,"children":[],"mesh":{"geometry":{"resource":2,"vertexCount":6,"featureCount":2}}},)"
        R"({"index":3,"parentIndex":1,"children":[],"mesh":{"geometry":{"resource":3,"vertexCount":3,"featureCount":1}}}]})");
    EXPECT_TRUE(cache.writer.WriteNodePage("nodepages\\0.json.gz", BString(page.c_str())));
    // Flushed before the second writer opens the database, so the editor finds everything that was
    // written here.
    cache.writer.FlushBuffer();
  }

  // A later process edits the cache.
  Cache later(peer.url, db);
  Ref<IJSONObject> layer;
  PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, layer.put_void());
  ASSERT_EQ(layer->FromString(BString(nimbrel::win::Utf8ToUtf16(kLayer).c_str())), S_OK);
  {
    nimbrel::jobs::i3sEditor editor(12, 12, 8, 4, 8, layer.get(), true, 4326, 64);
    editor.SetWriter(&later.writer);
    // Feature 10 occurs in nodes 1 and 3 and feature 21 in node 2, so each node below the root
    // changes, and node 3 loses its only feature.
    editor.deleteIds = BString(u"10 21");
    ASSERT_TRUE(editor.EditFeatures(nullptr, 4, BString(u"layer")));
  }
  later.writer.FlushBuffer();

  // Counts are features, then vertices. Node 1 keeps features of 2 and 1 faces, so 3 * 3 = 9
  // vertices; node 2 keeps one face, so 3. Node 3 is emptied and leaves node 1, which stays under
  // the root as a leaf.
  const std::string expected =
      R"({"counts":{"1":[2,9],"2":[1,3],"3":[0,0]},"children":{"0":[1,2],"1":[]}})";
  int status = 0;
  // The single quotes keep the double quotes of the JSON intact in the shell. Error output is
  // merged in, so a python traceback appears in the failure message.
  const std::string command = "python3 '" + std::string(NIMBREL_SOURCE_DIR) + "/tests/jobs/check_partial_update.py' '" +
                              peer.url + "' '" + db + "' '10 21' '" + expected + "' 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  status = pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  nimbrel::win::ResetRegistryForTests();
  unsetenv("NIMBREL_REGISTRY_DIR");
  std::filesystem::remove_all(folder);
}
