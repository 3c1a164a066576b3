// The NoSQL store writer's path scheme, byte counters, node pages and log
// levels, seen in the requests of its store client (no server).
#include "StoreTestSupport.h"
#include "i3s/CouchWriter.h"
#include "platform/objectmodel/Json.h"
#include "platform/procyra/ServerMsgMgr.h"

namespace storetest {
namespace {

constexpr char kCouch[] = "http://127.0.0.1:5999";
constexpr char kCloud[] =
    R"({"endpoint":"http://127.0.0.1:5998","bucket":"scenes","accessKeyId":"AKID","secretAccessKey":"SECRETKEY"})";

// The recording scope is the first member, so it is in place before the writer exists and is
// destroyed after it. params is likewise declared before the writer that is given its address.
struct WriterFixture {
  RecordingScope scope;
  Ref<IPropertySet> properties;
  MLT::MLT_DataReadWriterParams params;
  i3s::i3s2Couch writer{true};
  explicit WriterFixture(bool cloud = false) {
    properties = cloud ? CloudProperties(kCloud) : NoSqlProperties(kCouch, "db");
    params.storeProperties = properties.get();
    // params holds a bare pointer, so its reference is added by hand beside the one that
    // properties owns.
    properties->AddRef();
    writer.SetParams(&params);
  }
  // The kind of resource is chosen through params.resourceFlags, which the writer reads by way of
  // the pointer from SetParams. The flags are set on each call because a write may change them. A
  // caller that does not want the byte count gets a local one in its place.
  HRESULT Write(uint16_t flags, const char16_t* node, const std::string& data, int* kind = nullptr,
                uint64_t* written = nullptr) {
    params.resourceFlags = flags;
    uint64_t n = 0;
    return writer.WriteNodeResource(node, reinterpret_cast<const uint8_t*>(data.data()), data.size(), kind,
                                    written ? written : &n, false);
  }
  // An empty string means that no write has reached the transport.
  std::string LastWriteUrl() {
    auto w = scope.transport->Writes();
    return w.empty() ? "" : w.back().url;
  }
  double Counter(int i) {
    double* c = nullptr;
    writer.GetByteCounters(&c);
    return c[i];
  }
};

const std::string kJson = R"({"id":"12"})";
// The payloads open with the real signatures, eight bytes for PNG and twelve for KTX2.
const std::string kPng = "\x89PNG\r\n\x1a\n....";
const std::string kKtx2 = "\xABKTX 20\xBB\r\n\x1a\n";

// Separators in a store path become underscores. JSON documents lie directly under the database,
// while binary resources lie under the document nodes_12_resources. For flags 0x0001 the kind
// picks the geometry: 0 gives geometries_0, and both -1 and 2 give geometries_1.
TEST(CouchWriterPaths, EachResourceKindHasItsStorePath) {
  struct Case {
    uint16_t flags;
    int kind;
    std::string data, url;
  } cases[] = {
      {0x000C, 0, kJson, "/db/nodes_12"},
      {0x0009, 0, kJson, "/db/nodes_12_features_0"},
      {0x000A, 0, kJson, "/db/nodes_12_shared"},
      {0x0018, 0, kJson, "/db/layerinfo"},
      {0x0001, -1, "geom", "/db/nodes_12_resources/nodes_12_geometries_1"},
      {0x0001, 0, "geom", "/db/nodes_12_resources/nodes_12_geometries_0"},
      {0x0001, 2, "geom", "/db/nodes_12_resources/nodes_12_geometries_1"},
      {0x0015, 0, "geom", "/db/nodes_12_resources/nodes_12"},
      {0x0002, 0, kPng, "/db/nodes_12_resources/nodes_12_textures_0"},
      {0x0802, 0, kPng, "/db/nodes_12_resources/nodes_12_textures_2"},
      {0x0022, 0, kKtx2, "/db/nodes_12_resources/nodes_12_textures_1"},
      {0x0020, 0, "dds", "/db/nodes_12_resources/nodes_12_textures_0_0_1"},
      {0x0100, 0, "ktx", "/db/nodes_12_resources/nodes_12_textures_0_0_2"},
      {0x1002, 0, "jpg", "/db/nodes_12_resources/nodes_12_textures_3"},
      {0x2002, 0, kKtx2, "/db/nodes_12_resources/nodes_12_textures_7"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps flags and recorded requests of one case out of the next.
    WriterFixture f;
    // The writer takes the kind through a mutable pointer, so it gets a copy of the constant table
    // entry.
    int kind = c.kind;
    ASSERT_EQ(f.Write(c.flags, u"12", c.data, &kind), S_OK) << std::hex << c.flags;
    EXPECT_EQ(f.LastWriteUrl(), std::string(kCouch) + c.url) << std::hex << c.flags;
  }
}

TEST(CouchWriterPaths, TexturesAndTheirVariants) {
  WriterFixture f;
  // Flags 0x4000 alone name no texture.
  EXPECT_EQ(f.Write(0x4000, u"12", "abc"), S_OK);
  // The write is accepted with S_OK but must not send anything.
  EXPECT_TRUE(f.scope.transport->Writes().empty());
  // A variant resets the staging buffer and the flags.
  EXPECT_EQ(f.Write(0x0020, u"12", "dds"), S_OK);
  // The call went in with 0x0020 and leaves 0x000A behind, so a caller has to set the flags again
  // before its next write.
  EXPECT_EQ(f.params.resourceFlags, 0x000A);
  // Legacy names put every main texture at 0_0.jpg.
  RecordingScope scope;
  // The second writer gets parameters of its own but shares the property set, which therefore
  // needs one more reference.
  MLT::MLT_DataReadWriterParams params;
  params.storeProperties = f.properties.get();
  f.properties->AddRef();
  i3s::i3s2Couch legacy(false);
  legacy.SetParams(&params);
  // The same flags give textures_2 with a writer made with true; here they have to end at
  // textures_0_0.
  params.resourceFlags = 0x0802;
  uint64_t written = 0;
  ASSERT_EQ(legacy.WriteNodeResource(u"12", reinterpret_cast<const uint8_t*>(kPng.data()), kPng.size(), nullptr,
                                     &written, false),
            S_OK);
  EXPECT_EQ(scope.transport->Writes().back().url, std::string(kCouch) + "/db/nodes_12_resources/nodes_12_textures_0_0");
  // The content type follows the legacy name and not the payload, which begins as a PNG.
  EXPECT_EQ(scope.transport->HeaderOf(scope.transport->Writes().back(), "Content-Type"), "image/jpg");
}

TEST(CouchWriterPaths, AttributesStatisticsAndRawPaths) {
  WriterFixture f;
  // With this flag the node argument is already the whole path, with no node prefix or resource
  // name added. Its four bytes count both as input and as stored.
  f.params.nodePathFlag = 1;
  EXPECT_EQ(f.Write(0x0019, u"12\\attributes\\f_3\\0", "attr"), S_OK);
  EXPECT_EQ(f.LastWriteUrl(), std::string(kCouch) + "/db/nodes_12_resources/nodes_12_attributes_f_3_0");
  EXPECT_EQ(f.Counter(i3s::kInputNodePath), 4);
  EXPECT_EQ(f.Counter(i3s::kStoredNodePath), 4);
  f.params.nodePathFlag = 0;
  // A raw path is used without the nodes prefix, so statistics\f_3 becomes statistics_f_3 even
  // with flags of 0. The other path flag is cleared first so that just one of them applies.
  f.params.rawPathFlag = 1;
  EXPECT_EQ(f.Write(0, u"statistics\\f_3", R"({"stats":{}})"), S_OK);
  EXPECT_EQ(f.LastWriteUrl(), std::string(kCouch) + "/db/statistics_f_3");
}

TEST(CouchWriterPaths, AStorePathThatDoesNotFitIsRefused) {
  WriterFixture f;
  // The limit holds for the finished path: 6 characters of prefix and 121 of name make 127, which
  // passes, and 122 make 128, which does not.
  const std::u16string fits(127 - 6, u'n');  // "nodes\" + 121
  const std::u16string tooLong(122, u'n');
  EXPECT_EQ(f.Write(0x000C, fits.c_str(), kJson), S_OK);
  // Comparing the request counts shows that the long path is refused before anything is sent.
  const size_t before = f.scope.transport->requests.size();
  EXPECT_EQ(f.Write(0x000C, tooLong.c_str(), kJson), E_INVALIDARG);
  EXPECT_EQ(f.scope.transport->requests.size(), before);
}

TEST(CouchWriterCounters, StoredBytesOfDocumentsCountOnlyWithTheCloudStore) {
  for (bool cloud : {false, true}) {
    WriterFixture f(cloud);
    for (uint16_t flags : {0x000C, 0x0009, 0x000A}) ASSERT_EQ(f.Write(flags, u"12", kJson), S_OK);
    ASSERT_EQ(f.Write(0x0001, u"12", "geometry"), S_OK);
    // Input counters hold the payload as handed in, 11 bytes for each document and 8 for the
    // geometry, whichever store is used.
    EXPECT_EQ(f.Counter(i3s::kInputNodeIndex), kJson.size());
    EXPECT_EQ(f.Counter(i3s::kInputFeatures), kJson.size());
    EXPECT_EQ(f.Counter(i3s::kInputShared), kJson.size());
    EXPECT_EQ(f.Counter(i3s::kInputGeometry), 8);
    for (int i : {i3s::kStoredNodeIndex, i3s::kStoredFeatures, i3s::kStoredShared})
      EXPECT_EQ(f.Counter(i) > 0, cloud) << i << " cloud " << cloud;
    // Geometry is a binary resource, and its stored bytes are counted with both stores.
    EXPECT_GT(f.Counter(i3s::kStoredGeometry), 0);
  }
}

TEST(CouchWriterNodePages, APageIsStoredAsADocumentAndItsResultIsTold) {
  WriterFixture f;
  BString page(u"{\"nodes\":[]}");
  // The page number is taken from between the folder and the extension: nodepages\7.json.gz is
  // stored as nodepage_7. The name without a folder, tried below, is refused before any request.
  EXPECT_TRUE(f.writer.WriteNodePage("nodepages\\7.json.gz", page));
  EXPECT_EQ(f.LastWriteUrl(), std::string(kCouch) + "/db/nodepage_7");
  const size_t before = f.scope.transport->requests.size();
  EXPECT_FALSE(f.writer.WriteNodePage("7.json.gz", page));
  EXPECT_EQ(f.scope.transport->requests.size(), before);
  // A store that refuses the page: false.
  f.scope.transport->reply = [](const nexolis::HttpRequest&, nexolis::HttpReply* out) {
    out->status = 500;
    out->body = "{}";
  };
  EXPECT_FALSE(f.writer.WriteNodePage("nodepages\\8.json.gz", page));
}

TEST(CouchWriterLog, LevelsMapToTypesAndCodes) {
  ServerMsgMgr sink;
  i3s::i3s2Couch before(true);
  // The sink is kept for the whole process, and a writer picks it up when it is made. This one was
  // made earlier and so stays silent, while the next one logs.
  before.SetLogSink(&sink);
  EXPECT_TRUE(before.LogMessage(u"s", u"t", 0));  // made without a sink: nothing logged
  i3s::i3s2Couch writer(true);
  EXPECT_TRUE(writer.LogMessage(u"s", u"a", 0));
  EXPECT_TRUE(writer.LogMessage(u"s", u"b", 1));
  EXPECT_TRUE(writer.LogMessage(u"s", u"c", 2));
  EXPECT_FALSE(writer.LogMessage(u"s", u"d", 3));
  const auto m = sink.loggedMessages();
  ASSERT_EQ(m.size(), 3u);
  // The type falls as the level rises and the code climbs with it: level 0 gives 3 and 4057, level
  // 1 gives 2 and 4058, level 2 gives 1 and 4059. Level 3 is refused and leaves no message.
  EXPECT_EQ(m[0].type, 3);
  EXPECT_EQ(m[0].code, 4057);
  EXPECT_EQ(m[1].type, 2);
  EXPECT_EQ(m[1].code, 4058);
  EXPECT_EQ(m[2].type, 1);
  EXPECT_EQ(m[2].code, 4059);
  // A failed read is logged at information level with the path.
  WriterFixture f;
  f.scope.transport->reply = [](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
    // An address that ends in a slash is answered with 200, so that the client can connect; the
    // document itself then gets 404, and the failure is that of the read.
    out->status = r.url.back() == '/' ? 200 : 404;
    out->body = "{}";
  };
  i3s::i3s2Couch reader(true);
  reader.SetParams(&f.params);
  nimbrel::om::Ref<IJSONObject> target;
  PlinCreateInstance(CLSID_JSONObject, nullptr, 23, IJSONObject::kIID, reinterpret_cast<void**>(target.put()));
  EXPECT_TRUE(FAILED(reader.GetJSONFromFile(String(u"nodes\\FullCacheState"), target.get())));
  const auto after = sink.loggedMessages();
  // One message has joined the three from above, so the failed read is logged exactly once.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].source, u"i3s2Couch.GetJSONFromFile");
  EXPECT_EQ(after[3].text, u"Failed to Get From Cache File=nodes\\FullCacheState");
  EXPECT_EQ(after[3].code, 4057);
  // Clearing it through one writer clears it for the process. This has to happen before the local
  // sink is destroyed, or a writer made later would pick up a dangling pointer.
  writer.SetLogSink(nullptr);
  EXPECT_EQ(i3s::i3s2Couch::ProcessLogSink(), nullptr);
}

// The writer is never given parameters. Each call reports that in its own way, with E_INVALIDARG,
// false or E_FAIL, and the recording scope shows that no request was sent.
TEST(CouchWriterMissingParameters, OperationsFailWithoutCreatingAStore) {
  RecordingScope scope;
  i3s::i3s2Couch writer(true);
  uint64_t written = 0;
  EXPECT_EQ(writer.WriteNodeResource(u"1", reinterpret_cast<const uint8_t*>("a"), 1, nullptr, &written, false),
            E_INVALIDARG);
  uint64_t size = 4;
  uint8_t buffer[4];
  EXPECT_FALSE(writer.ReadNodeResource(u"1", buffer, &size));
  EXPECT_FALSE(writer.DeleteStore());
  EXPECT_FALSE(writer.CompactStore());
  EXPECT_EQ(writer.FlushBuffer(), E_FAIL);
  EXPECT_EQ(writer.GetStore(), nullptr);
  EXPECT_TRUE(scope.transport->requests.empty());
}

}  // namespace
}  // namespace storetest
