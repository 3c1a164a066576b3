// The document store client against bad replies: HTTP errors, revision
// conflicts, bodies that are not JSON or are cut short, documents larger
// than the caller's buffer.
#include <cstring>

#include "StoreTestSupport.h"
#include "platform/nexolis/CouchDBClient.h"

namespace storetest {
namespace {

struct Reply {
  long status;
  std::string body;
};

// A client connected to a transport that answers GET / and then each
// request with the next reply of the script (the last one repeats).
struct Scripted {
  RecordingScope scope;
  std::vector<Reply> script;
  size_t next = 0;
  CouchDBClient client;
  explicit Scripted(std::vector<Reply> replies) : script(std::move(replies)) {
    scope.transport->reply = [this](const nexolis::HttpRequest& r, nexolis::HttpReply* out) {
      if (r.method == "GET" && r.url.back() == '/') {
        out->status = 200;
        out->body = "{}";
        return;
      }
      const Reply& s = script[std::min(next, script.size() - 1)];
      ++next;
      out->status = s.status;
      out->body = s.body;
    };
    client.SetTransport(scope.transport);
    EXPECT_EQ(client.Connect(u"http://127.0.0.1:5999"), S_OK);
  }
  HRESULT Attach() {
    uint64_t stored = 0;
    return client.AddDocumentAttachment(u"db", u"application/octet-stream", u"", u"n_1_resources", u"n_1_g_0", 3,
                                        &stored, "abc", u"", true);
  }
  size_t Puts() {
    size_t n = 0;
    for (const auto& r : scope.transport->requests) n += r.method == "PUT";
    return n;
  }
};

const std::string kOk = R"({"ok":true,"id":"n","rev":"2-b"})";
const std::string kRev = R"({"_id":"n","_rev":"1-a","v":1})";

TEST(StoreReplies, AConflictReReadsTheRevisionABoundedNumberOfTimes) {
  Scripted once({{409, R"({"error":"conflict"})"}, {200, kRev}, {201, kOk}});
  EXPECT_EQ(once.Attach(), S_OK);
  EXPECT_EQ(once.Puts(), 2u);
  EXPECT_NE(once.scope.transport->requests.back().url.find("?rev=1-a"), std::string::npos);

  Scripted always({{409, R"({"error":"conflict"})"}, {200, kRev}});
  always.script = {{409, "{}"}};  // every reply a conflict (the revision read too)
  EXPECT_TRUE(FAILED(always.Attach()));
  EXPECT_LE(always.scope.transport->requests.size(), 2u + 2 * CouchDBClient::kConflictRetries + 1);
}

TEST(StoreReplies, AnAttachmentIsDeletedAtTheStoresRevisionAndAMissingOneIsNoFailure) {
  struct Case {
    const char* name;
    std::vector<Reply> script;  // the revision read, then the deletes (and re-reads)
    bool ok;
    size_t deletes;
  } cases[] = {
      {"deleted", {{200, kRev}, {200, kOk}}, true, 1},
      {"no document", {{404, R"({"error":"not_found"})"}}, true, 0},
      {"no such attachment", {{200, kRev}, {404, R"({"error":"not_found"})"}}, true, 1},
      {"a conflict re-reads the revision", {{200, kRev}, {409, "{}"}, {200, kRev}, {200, kOk}}, true, 2},
      {"a store error", {{200, kRev}, {500, "{}"}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.script);
    const HRESULT hr = s.client.DeleteAttachment(u"db", u"n_1_resources", u"n_1_g_1");
    EXPECT_EQ(SUCCEEDED(hr), c.ok);
    size_t deletes = 0;
    for (const auto& r : s.scope.transport->requests)
      if (r.method == "DELETE") {
        ++deletes;
        EXPECT_NE(r.url.find("/db/n_1_resources/n_1_g_1?rev=1-a"), std::string::npos) << r.url;
      }
    EXPECT_EQ(deletes, c.deletes);
  }
  // The new revision is the one the client's next write uses.
  Scripted s({{200, kRev}, {200, kOk}, {201, kOk}});
  ASSERT_EQ(s.client.DeleteAttachment(u"db", u"n_1_resources", u"n_1_g_1"), S_OK);
  EXPECT_EQ(s.Attach(), S_OK);
  EXPECT_NE(s.scope.transport->requests.back().url.find("?rev=2-b"), std::string::npos);
  EXPECT_EQ(s.client.DeleteAttachment(u"db", u"", u"n_1_g_1"), E_INVALIDARG);
}

TEST(StoreReplies, ErrorsAndBadBodiesAreFailures) {
  const Reply cases[] = {{500, R"({"error":"x"})"}, {404, R"({"error":"not_found"})"}, {412, "{}"},
                         {201, "not json"},         {201, R"({"ok":true,"re)"},     {201, R"({"ok":true})"},
                         {302, ""}};
  for (const auto& c : cases) {
    Scripted s({c});
    EXPECT_TRUE(FAILED(s.Attach())) << c.status << " " << c.body;
    uint64_t stored = 0;
    EXPECT_TRUE(FAILED(s.client.AddDocumentText(u"db", u"n_1", R"({"a":1})", nullptr, nullptr, &stored, false)))
        << c.status << " " << c.body;
    EXPECT_EQ(stored, 0u);
  }
}

TEST(StoreReplies, DocumentReadsNeverWritePastTheCallersSize) {
  const std::string doc = R"({"_id":"n","_rev":"1-a","value":"0123456789"})";
  const std::string text = R"({"value":"0123456789"})";
  for (uint64_t room : {uint64_t{0}, uint64_t{5}, text.size() - 1, text.size(), text.size() + 8}) {
    Scripted s({{200, doc}});
    std::vector<char> buffer(text.size() + 16, '#');
    uint64_t size = room;
    const HRESULT hr = s.client.GetDocument(u"db", u"n", u"", u"", static_cast<void*>(buffer.data()), &size, nullptr);
    EXPECT_EQ(size, text.size());
    if (room < text.size()) {
      EXPECT_EQ(hr, kE_StoreBufferTooSmall);
      EXPECT_EQ(buffer[0], '#');
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(std::string(buffer.data(), text.size()), text);
    }
    for (size_t i = room; i < buffer.size(); ++i) {
      if (!(i == text.size() && room > text.size())) {
        EXPECT_EQ(buffer[i], '#') << room << " " << i;
      }
    }
  }
  for (const std::string& bad : {std::string("{\"a\":"), std::string("[]"), std::string("")}) {
    Scripted s({{200, bad}});
    char* out = nullptr;
    uint64_t size = 0;
    EXPECT_TRUE(FAILED(s.client.GetDocument(u"db", u"n", u"", u"", &out, &size, nullptr)));
    EXPECT_EQ(out, nullptr);
  }
}

TEST(StoreReplies, BufferedDocumentsGoInOneBulkRequest) {
  Scripted s({{201, R"([{"ok":true,"id":"a","rev":"1-a"},{"ok":true,"id":"b","rev":"1-b"}])"}});
  s.client.EnableBufferedIO(true);
  uint64_t stored = 0;
  ASSERT_EQ(s.client.AddDocumentText(u"db", u"a", R"({"v":1})", nullptr, nullptr, &stored, false), S_OK);
  ASSERT_EQ(s.client.AddDocumentText(u"db", u"b", R"({"v":2})", nullptr, nullptr, &stored, false), S_OK);
  ASSERT_EQ(s.client.AddDocumentText(u"db", u"a", R"({"v":3})", nullptr, nullptr, &stored, false), S_OK);
  EXPECT_EQ(s.scope.transport->requests.size(), 1u);  // only the connection
  ASSERT_EQ(s.client.FlushDocBuffer(), S_OK);
  ASSERT_EQ(s.scope.transport->requests.size(), 2u);
  const auto& bulk = s.scope.transport->requests[1];
  EXPECT_EQ(bulk.url, "http://127.0.0.1:5999/db/_bulk_docs");
  EXPECT_EQ(bulk.body, R"({"docs":[{"v":3,"_id":"a"},{"v":2,"_id":"b"}]})");
  // A bulk reply of another length than the request is a failure.
  s.script = {{201, R"([{"ok":true,"id":"a","rev":"2-a"}])"}};
  s.next = 0;
  s.client.AddDocumentText(u"db", u"a", R"({"v":4})", nullptr, nullptr, &stored, false);
  s.client.AddDocumentText(u"db", u"b", R"({"v":5})", nullptr, nullptr, &stored, false);
  EXPECT_EQ(s.client.FlushDocBuffer(), E_FAIL);
}

}  // namespace
}  // namespace storetest
