// The resource path scheme of the store client, seen in the requests it
// makes (no server): document ids, attachment names, content types, cloud
// object keys, names and gzip, and the read-back paths.
#include <cstring>

#include "StoreTestSupport.h"
#include "i3s/CacheWriter.h"

namespace storetest {
namespace {

constexpr char kCouch[] = "http://127.0.0.1:5999";
constexpr char kCloud[] =
    R"({"endpoint":"http://127.0.0.1:5998","bucket":"scenes","region":"us-east-1",)"
    R"("accessKeyId":"AKID","secretAccessKey":"SECRETKEY"})";

HRESULT WriteBinary(i3s::CacheWriter& w, std::u16string path, const std::string& bytes) {
  uint64_t written = 0;
  return w.WriteResource(path.data(), bytes.data(), static_cast<int32_t>(bytes.size()), &written);
}

HRESULT WriteDoc(i3s::CacheWriter& w, std::u16string path, const std::string& json, uint64_t* written = nullptr) {
  uint64_t n = 0;
  const HRESULT hr = w.WriteJsonResource(path.data(), json.data(), static_cast<uint32_t>(json.size()), &n, false);
  if (written) *written = n;
  return hr;
}

TEST(NoSqlNaming, AttachmentsTakeTheirIdNameAndContentTypeFromThePath) {
  struct Case {
    std::u16string path;
    bool dropPrefix;
    std::string url, contentType;
  } cases[] = {
      {u"nodes\\12\\geometries\\0", false, "/db/nodes_12_resources/nodes_12_geometries_0",
       "application/octet-stream; charset=binary"},
      {u"nodes/12/geometries/0", false, "/db/nodes_12_resources/nodes_12_geometries_0",
       "application/octet-stream; charset=binary"},
      {u"nodes\\12\\textures\\0_0.JPG", false, "/db/nodes_12_resources/nodes_12_textures_0_0", "image/jpg"},
      {u"nodes\\12\\textures\\2.PNG", false, "/db/nodes_12_resources/nodes_12_textures_2", "image/PNG"},
      {u"nodes\\12\\textures\\1.ktx2", false, "/db/nodes_12_resources/nodes_12_textures_1", "image/ktx2"},
      {u"nodes\\12\\attributes\\f_3\\0", false, "/db/nodes_12_resources/nodes_12_attributes_f_3_0",
       "application/octet-stream; charset=binary"},
      {u"nodes", false, "/db/nodes__resources/nodes", "application/octet-stream; charset=binary"},
      {u"layers\\0\\nodes\\12\\geometries\\0", true, "/db/nodes_12_resources/nodes_12_geometries_0",
       "application/octet-stream; charset=binary"},
      // With the prefix drop a textures folder marks the data as JPEG.
      {u"layers\\0\\nodes\\12\\textures\\0_0", true, "/db/nodes_12_resources/nodes_12_textures_0_0", "image/jpg"},
      // Names from job input are encoded, never pasted.
      {u"nodes\\a b?c#\\geometries\\0", false, "/db/nodes_a%20b%3Fc%23_resources/nodes_a%20b%3Fc%23_geometries_0",
       "application/octet-stream; charset=binary"},
  };
  for (const auto& c : cases) {
    RecordingScope scope;
    i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, c.dropPrefix);
    ASSERT_EQ(WriteBinary(w, c.path, "0123456789"), S_OK);
    auto writes = scope.transport->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].method, "PUT");
    EXPECT_EQ(writes[0].url, std::string(kCouch) + c.url) << String(c.path.c_str()).ToUtf8();
    EXPECT_EQ(scope.transport->HeaderOf(writes[0], "Content-Type"), c.contentType);
    EXPECT_EQ(writes[0].body, "0123456789");
  }
}

TEST(NoSqlNaming, DocumentsAreNamedByAllTheirParts) {
  struct Case {
    std::u16string path;
    std::string url;
  } cases[] = {
      {u"nodes\\FullCacheState\\default.json.gz", "/db/nodes_FullCacheState"},
      {u"nodes\\12\\features\\0", "/db/nodes_12_features_0"},
      {u"nodes\\12\\shared", "/db/nodes_12_shared"},
      {u"layerinfo", "/db/layerinfo"},
      {u"nodepage\\3.json.gz", "/db/nodepage_3"},
      {u"statistics\\f_3", "/db/statistics_f_3"},
  };
  for (const auto& c : cases) {
    RecordingScope scope;
    i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
    uint64_t written = 0;
    ASSERT_EQ(WriteDoc(w, c.path, R"({"id":"12"})", &written), S_OK);
    EXPECT_GT(written, 0u);
    auto writes = scope.transport->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].url, std::string(kCouch) + c.url);
    EXPECT_EQ(writes[0].body, R"({"id":"12"})");
  }
}

TEST(NoSqlNaming, TheDocumentSwitchSendsWritesToTheDocumentRuleUnlessThePrefixIsDropped) {
  RecordingScope scope;
  i3s::CacheWriter plain(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  plain.documentSwitch = true;
  ASSERT_EQ(WriteBinary(plain, u"nodes\\12", R"({"a":1})"), S_OK);
  i3s::CacheWriter dropping(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, true);
  dropping.documentSwitch = true;
  ASSERT_EQ(WriteBinary(dropping, u"layers\\0\\nodes\\12", R"({"a":1})"), S_OK);
  auto writes = scope.transport->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].url, std::string(kCouch) + "/db/nodes_12");
  EXPECT_EQ(writes[1].url, std::string(kCouch) + "/db/nodes_12_resources/nodes_12");
}

TEST(NoSqlNaming, BadInputIsRefusedBeforeAnyStoreIsCalled) {
  RecordingScope scope;
  i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  const size_t before = scope.transport->requests.size();
  EXPECT_EQ(WriteDoc(w, u"nodes\\12", "{not json"), E_FAIL);
  EXPECT_EQ(WriteDoc(w, u"nodes\\12", "[1,2]"), E_FAIL);
  EXPECT_EQ(WriteBinary(w, u"", "abc"), E_INVALIDARG);
  EXPECT_EQ(WriteBinary(w, u"nodes\\1", ""), E_INVALIDARG);
  EXPECT_EQ(scope.transport->requests.size(), before);
  i3s::CacheWriter noName(NoSqlProperties(kCouch, "").get(), nullptr, nullptr, false);
  EXPECT_EQ(WriteBinary(noName, u"nodes\\1\\geometries\\0", "abc"), E_INVALIDARG);
  EXPECT_EQ(WriteDoc(noName, u"nodes\\1", "{}"), E_INVALIDARG);
  // A database name outside the store's rule never reaches a URL.
  i3s::CacheWriter badName(NoSqlProperties(kCouch, "Upper/../x").get(), nullptr, nullptr, false);
  EXPECT_EQ(WriteBinary(badName, u"nodes\\1\\geometries\\0", "abc"), E_INVALIDARG);
  for (const auto& r : scope.transport->requests) EXPECT_EQ(r.url.find("Upper"), std::string::npos);
}

TEST(NoSqlNaming, ADatabaseNameWithASlashIsEncoded) {
  RecordingScope scope;
  i3s::CacheWriter w(NoSqlProperties(kCouch, "layers/one").get(), nullptr, nullptr, false);
  ASSERT_EQ(WriteDoc(w, u"layerinfo", "{}"), S_OK);
  auto writes = scope.transport->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().url, std::string(kCouch) + "/layers%2Fone/layerinfo");
}

TEST(StoreConstruction, ConnectsUpToTenTimesThenCreatesTheDatabase) {
  RecordingScope scope;
  int gets = 0;
  scope.transport->reply = [&](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
    if (r.method == "GET") {
      if (++gets < 4) return;  // no reply: the store is not up yet
      out->status = 200;
      out->body = "{}";
    } else {
      out->status = 201;
      out->body = R"({"ok":true})";
    }
  };
  i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  EXPECT_EQ(gets, 4);
  ASSERT_EQ(scope.transport->requests.size(), 5u);
  EXPECT_EQ(scope.transport->requests[4].method, "PUT");
  EXPECT_EQ(scope.transport->requests[4].url, std::string(kCouch) + "/db");

  RecordingScope down;
  down.transport->reply = [](const nexolis::HttpRequest&, nexolis::HttpReply*) {};
  i3s::CacheWriter unreachable(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  EXPECT_EQ(down.transport->requests.size(), 10u);
  EXPECT_EQ(unreachable.storeType, 0);
  EXPECT_TRUE(FAILED(WriteBinary(unreachable, u"nodes\\1\\geometries\\0", "abc")));
}

TEST(StoreConstruction, PropertySetsChooseTheStore) {
  RecordingScope scope;
  nimbrel::om::RegisterObjectModelClasses();
  i3s::CacheWriter none(nullptr, nullptr, nullptr, false);
  EXPECT_EQ(none.storeType, 2);
  EXPECT_EQ(WriteBinary(none, u"nodes\\1\\geometries\\0", "abc"), S_OK);
  EXPECT_EQ(WriteDoc(none, u"nodes\\1", "{}"), E_FAIL);
  Ref<IPropertySet> textType = NoSqlProperties(kCouch, "db");
  SetText(textType.get(), u"type", "0");
  i3s::CacheWriter text(textType.get(), nullptr, nullptr, false);
  EXPECT_EQ(text.storeType, 2);
  Ref<IPropertySet> sixteen = NoSqlProperties(kCouch, "db");
  SetInt(sixteen.get(), u"type", 0, true);
  i3s::CacheWriter couch16(sixteen.get(), nullptr, nullptr, false);
  EXPECT_EQ(couch16.storeType, 0);
  EXPECT_EQ(scope.transport->requests.size(), 2u);  // only the 16-bit one connected (GET /, PUT /db)
  // Connection strings without host or with a bad port: writers whose operations fail.
  for (const char* bad : {"http://:5984", "http://127.0.0.1:99999", "http://127.0.0.1:x", "ftp://h:1", "127.0.0.1"}) {
    i3s::CacheWriter w(NoSqlProperties(bad, "db").get(), nullptr, nullptr, false);
    EXPECT_EQ(WriteBinary(w, u"nodes\\1\\geometries\\0", "abc"), E_INVALIDARG) << bad;
  }
  EXPECT_EQ(scope.transport->requests.size(), 2u);
}

TEST(NoSqlNaming, CredentialsTravelOnlyAsCredentials) {
  RecordingScope scope;
  i3s::CacheWriter w(NoSqlProperties(R"({"host":"127.0.0.1","port":5999,"username":"admin","password":"pw1"})", "db").get(),
                     nullptr, nullptr, false);
  ASSERT_EQ(WriteDoc(w, u"layerinfo", "{}"), S_OK);
  i3s::CacheWriter u(NoSqlProperties("http://admin:pw2@127.0.0.1:5999", "db").get(), nullptr, nullptr, false);
  ASSERT_EQ(WriteDoc(u, u"layerinfo", "{}"), S_OK);
  ASSERT_FALSE(scope.transport->requests.empty());
  for (const auto& r : scope.transport->requests) {
    EXPECT_EQ(r.url.rfind("http://127.0.0.1:5999/", 0), 0u) << r.url;
    EXPECT_EQ(r.url.find("pw"), std::string::npos);
    EXPECT_EQ(r.body.find("pw"), std::string::npos);
    EXPECT_EQ(r.user, "admin");
  }
}

struct CloudFixture {
  RecordingScope scope;
  i3s::CacheWriter w{CloudProperties(kCloud).get(), nullptr, nullptr, false};
};

TEST(CloudNaming, ObjectsTakeTheirKeyNameTypeAndCompressionFromThePath) {
  struct Case {
    std::u16string path;
    bool document;
    std::string key, name, contentType;
    bool gzip;
  } cases[] = {
      {u"nodes\\12\\attributes\\f_3\\0", false, "nodes/12/attributes/f_3/0", "0.bin",
       "application/octet-stream; charset=binary", true},
      {u"nodes\\12\\geometries\\0", false, "nodes/12/geometries/0", "0.bin", "application/octet-stream; charset=binary",
       true},
      {u"nodes\\12\\textures\\0_0.jpg", false, "nodes/12/textures/0_0", "0_0.jpg", "image/jpeg", false},
      {u"nodes\\12\\textures\\2.png", false, "nodes/12/textures/2", "2.png", "image/png", false},
      {u"nodes\\12\\textures\\1.ktx2", false, "nodes/12/textures/1", "1.ktx2", "image/ktx2", false},
      {u"nodes\\12\\textures\\0_0_1.dds.gz", false, "nodes/12/textures/0_0_1", "0_0_1.bin",
       "application/octet-stream; charset=binary", true},
      {u"nodes\\12", false, "nodes/12", "3dNodeIndexDocument.json", "application/octet-stream", true},
      {u"nodes\\12", true, "nodes/12", "3dNodeIndexDocument.json", "application/json", true},
      {u"nodes\\12\\shared", true, "nodes/12/shared", "sharedResource.json", "application/json", true},
      {u"nodes\\12\\features\\0", true, "nodes/12/features/0", "0.json", "application/json", true},
      {u"nodepage\\3.json.gz", true, "nodepages/3", "", "application/json", true},
      {u"statistics\\f_3", true, "statistics/f_3/0", "filename%3D0.json.gz", "application/json", true},
      {u"statistics\\size", true, "statistics/size", "", "application/json", true},
      {u"layerinfo", true, "layerinfo", "layerInfo.json", "application/json", false},
  };
  for (const auto& c : cases) {
    CloudFixture f;
    ASSERT_EQ(f.w.cloudSeparator, u"/");
    const std::string body = R"({"a":"b"})";
    ASSERT_EQ(c.document ? WriteDoc(f.w, c.path, body) : WriteBinary(f.w, c.path, body), S_OK);
    auto writes = f.scope.transport->Writes();
    ASSERT_EQ(writes.size(), 1u);
    const auto& r = writes[0];
    const std::string label = String(c.path.c_str()).ToUtf8();
    EXPECT_EQ(r.url, "http://127.0.0.1:5998/scenes/" + c.key) << label;
    EXPECT_EQ(f.scope.transport->HeaderOf(r, "x-amz-meta-name"), c.name) << label;
    EXPECT_EQ(f.scope.transport->HeaderOf(r, "Content-Type"), c.contentType) << label;
    EXPECT_EQ(f.scope.transport->HeaderOf(r, "Content-Encoding"), c.gzip ? "gzip" : "") << label;
    EXPECT_EQ(r.body == body, !c.gzip) << label;
    EXPECT_EQ(r.awsSigV4, "aws:amz:us-east-1:s3");
    EXPECT_EQ(f.scope.transport->HeaderOf(r, "x-amz-content-sha256").size(), 64u);
    EXPECT_EQ(r.url.find("SECRET"), std::string::npos);
  }
}

TEST(StoreRemoval, AResourceIsRemovedUnderTheNameItsWriteUses) {
  {
    RecordingScope scope;
    scope.transport->reply = [](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
      out->status = 200;
      out->body = r.method == "GET" && r.url.back() != '/' ? R"({"_id":"x","_rev":"3-c"})" : R"({"ok":true,"rev":"4-d"})";
    };
    i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
    std::u16string path = u"nodes\\12\\geometries\\1";
    ASSERT_EQ(w.RemoveResource(path.data()), S_OK);
    auto writes = scope.transport->Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().method, "DELETE");
    EXPECT_EQ(writes.back().url, std::string(kCouch) + "/db/nodes_12_resources/nodes_12_geometries_1?rev=3-c");
  }
  {
    CloudFixture f;
    f.scope.transport->reply = [](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
      out->status = r.method == "DELETE" ? 204 : 200;
    };
    std::u16string path = u"nodes\\12\\geometries\\1";
    ASSERT_EQ(f.w.RemoveResource(path.data()), S_OK);
    const auto& r = f.scope.transport->requests.back();
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.url, "http://127.0.0.1:5998/scenes/nodes/12/geometries/1");
    EXPECT_EQ(r.awsSigV4, "aws:amz:us-east-1:s3");
    f.scope.transport->reply = [](const nexolis::HttpRequest&, nexolis::HttpReply* out) { out->status = 403; };
    EXPECT_TRUE(FAILED(f.w.RemoveResource(path.data())));
  }
}

TEST(CloudNaming, APathWithoutPartsIsNotWritten) {
  CloudFixture f;
  EXPECT_EQ(WriteBinary(f.w, u"\\\\", "abc"), S_OK);
  EXPECT_EQ(WriteDoc(f.w, u"\\", "{}"), E_FAIL);
  EXPECT_TRUE(f.scope.transport->Writes().empty());
}

// Reads: a store that holds one attachment and one document.
struct ReadFixture {
  RecordingScope scope;
  std::string attachment = std::string(96, 'g');
  std::string document = R"({"id":"12","level":1})";
  ReadFixture() {
    scope.transport->reply = [this](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
      out->status = 200;
      if (r.url.back() == '/') out->body = "{}";
      else if (r.url.find("_resources/") != std::string::npos || r.url.find("/geometries/") != std::string::npos)
        out->body = attachment;
      else
        out->body = document;
      if (r.method == "PUT") out->status = 201;
    };
  }
  std::string LastUrl() { return scope.transport->requests.back().url; }
};

TEST(StoreReads, BinaryDataIsPlacedByTheExpectedSizeAndNeverBeyondIt) {
  ReadFixture f;
  i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  struct Case {
    std::u16string path;
    uint64_t expected;
    int32_t result;
    size_t at;
  } cases[] = {
      {u"nodes\\12\\geometries\\0", 100, -1, 4},
      {u"nodes\\12\\geometries\\0", 96, -1, 0},
      {u"nodes\\12\\textures\\0_0.jpg", 100, -1, 0},
      // Larger than the caller said (or no room for the placement): nothing copied.
      {u"nodes\\12\\geometries\\0", 50, 0, 0},
      {u"nodes\\12\\geometries\\0", 99, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(c.expected + 16, 0xEE);
    uint64_t size = c.expected;
    std::u16string path = c.path;
    ASSERT_EQ(w.ReadResource(path.data(), buffer.data(), &size), c.result) << c.expected;
    if (c.result == 0) {
      EXPECT_EQ(size, c.expected);
      EXPECT_EQ(buffer[0], 0xEE);
      continue;
    }
    EXPECT_EQ(size, 96u);
    EXPECT_EQ(std::string(buffer.begin() + static_cast<long>(c.at), buffer.begin() + static_cast<long>(c.at) + 96),
              f.attachment);
    if (c.at) {
      EXPECT_EQ(buffer[0], 0);
    }
    EXPECT_EQ(buffer[c.at + 96], 0xEE);
    EXPECT_EQ(f.LastUrl(), std::string(kCouch) + "/db/nodes_12_resources/nodes_12_" +
                               (c.path.find(u"jpg") != std::u16string::npos ? "textures_0_0" : "geometries_0"));
  }
  uint8_t* block = nullptr;
  uint64_t size = 100;
  std::u16string path = u"nodes\\12\\geometries\\0";
  ASSERT_EQ(w.ReadAttachment(path.data(), &block, &size), -1);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(std::memcmp(block + 4, f.attachment.data(), 96), 0);
  std::free(block);
}

TEST(StoreReads, DocumentIdsFollowTheResourceKind) {
  ReadFixture f;
  i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  w.documentSwitch = true;
  struct Case {
    std::u16string path;
    std::string id;
  } cases[] = {
      {u"nodes\\12", "nodes_12"},
      {u"nodes\\12\\shared", "nodes_12_shared"},
      {u"nodes\\12\\features\\0", "nodes_12_features_0"},
      {u"layerinfo", "layerinfo"},
      {u"nodes\\FullCacheState\\default.json.gz", "nodes_FullCacheState"},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(64, 'x');
    uint64_t size = buffer.size();
    std::u16string path = c.path;
    ASSERT_EQ(w.ReadResource(path.data(), buffer.data(), &size), -1);
    EXPECT_EQ(f.LastUrl(), std::string(kCouch) + "/db/" + c.id);
    EXPECT_EQ(std::string(buffer.data(), size), f.document);
    void* text = nullptr;
    path = c.path;
    ASSERT_EQ(w.ReadJsonDocument(path.data(), &text, &size), -1);
    EXPECT_EQ(f.LastUrl(), std::string(kCouch) + "/db/" + c.id);
    EXPECT_EQ(std::string(static_cast<char*>(text), size), f.document);
    std::free(text);
  }
  // A document larger than the caller's buffer is not copied.
  std::vector<char> small(8, 'x');
  uint64_t size = small.size();
  std::u16string path = u"nodes\\12";
  EXPECT_EQ(w.ReadResource(path.data(), small.data(), &size), 0);
  EXPECT_EQ(small[0], 'x');
}

TEST(StoreReads, ReadsSplitAtBackslashesOnly) {
  ReadFixture f;
  i3s::CacheWriter w(NoSqlProperties(kCouch, "db").get(), nullptr, nullptr, false);
  std::vector<uint8_t> buffer(200);
  uint64_t size = 100;
  std::u16string path = u"nodes/12/geometries/0";
  w.ReadResource(path.data(), buffer.data(), &size);
  EXPECT_EQ(f.LastUrl(), std::string(kCouch) + "/db/nodes%2F12%2Fgeometries%2F0__resources/nodes%2F12%2Fgeometries%2F0");
}

TEST(StoreReads, CloudPathsAreRebuiltWithoutNames) {
  ReadFixture f;
  i3s::CacheWriter w(CloudProperties(kCloud).get(), nullptr, nullptr, false);
  struct Case {
    std::u16string path;
    std::string key;
  } cases[] = {
      {u"nodes\\12\\3dNodeIndexDocument", "nodes/12"},
      {u"nodes\\12\\shared\\sharedResource", "nodes/12/shared"},
      {u"nodepage\\3", "nodepages/3"},
      {u"layerinfo", "layerinfo"},
  };
  for (const auto& c : cases) {
    void* text = nullptr;
    uint64_t size = 0;
    std::u16string path = c.path;
    ASSERT_EQ(w.ReadJsonDocument(path.data(), &text, &size), -1);
    EXPECT_EQ(f.LastUrl(), "http://127.0.0.1:5998/scenes/" + c.key);
    EXPECT_EQ(size, f.document.size());
    std::free(text);
  }
  std::vector<uint8_t> buffer(200);
  uint64_t size = 100;
  std::u16string path = u"nodes\\12\\geometries\\0";
  ASSERT_EQ(w.ReadResource(path.data(), buffer.data(), &size), -1);
  EXPECT_EQ(f.LastUrl(), "http://127.0.0.1:5998/scenes/nodes/12/geometries/0");
  EXPECT_EQ(size, 96u);
  // Nothing named: nothing read, and no success either.
  for (std::u16string empty : {u"", u"\\"}) {
    size = 100;
    EXPECT_EQ(w.ReadResource(empty.data(), buffer.data(), &size), 0);
    uint8_t* block = nullptr;
    EXPECT_EQ(w.ReadAttachment(empty.data(), &block, &size), 0);
    void* text = nullptr;
    EXPECT_EQ(w.ReadJsonDocument(empty.data(), &text, &size), 0);
  }
}

}  // namespace
}  // namespace storetest
