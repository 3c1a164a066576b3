// Node resources (documents and attachments) written through the NoSQL
// store writer into pouchdb-server (unbuffered and buffered) and into
// s3rver, beside plain libcurl PUTs of the same bodies to the same server in
// the same run. Prints documents/s, attachment MB/s and the ratios.
//   bench_store_writer [nodes=1500] [attachment bytes=32768]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "StorePeer.h"
#include "i3s/CouchWriter.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/nexolis/HttpTransport.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PropertySet.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/BString.h"

namespace {

using nimbrel::om::Ref;
using Clock = std::chrono::steady_clock;

// Holds one side of a comparison. Both figures come from wall time over sequential calls, and
// attachment megabytes are decimal (1e6 bytes).
struct Rates {
  double docsPerSecond = 0, attachmentMBps = 0;
};

// VariantClear frees the string a VT_BSTR variant holds, so the variant gets a copy of its own and
// not the buffer of the temporary BString.
void Set(IPropertySet* set, const char16_t* name, const std::string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = BString(text.c_str()).Copy();
  set->SetProperty(BString(name), v);
  VariantClear(&v);
}

// The connection text is stored under two names, so one property set serves both kinds of store: a
// plain URL with type 0 and a JSON object with type 1.
Ref<IPropertySet> Properties(int type, const std::string& connection, const std::string& db) {
  Ref<IPropertySet> set;
  PlinCreateInstance(CLSID_PropertySet, nullptr, 23, __uuidof(IPropertySet), reinterpret_cast<void**>(set.put()));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = type;
  set->SetProperty(BString(u"type"), v);
  Set(set.get(), u"connectionStr", connection);
  Set(set.get(), u"couchdburl", connection);
  Set(set.get(), u"reservedbname", db);
  return set;
}

// Both the writer and the raw loop send this body, so their document rates compare equal work.
// Only the id differs from node to node.
std::string Document(int node) {
  return R"({"id":")" + std::to_string(node) +
         R"(","level":3,"mbs":[-100.5,40.25,0,1200.75],"children":[],"neighbors":[],"sharedResource":{"href":"./shared"}})";
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs two timed passes over the same node ids, documents first and then attachments. The writer
// gets the address of params once, and the loops change resourceFlags in place before each write.
Rates ThroughWriter(IPropertySet* props, int nodes, const std::string& attachment, bool buffered) {
  MLT::MLT_DataReadWriterParams params;
  params.storeProperties = props;
  // The caller's Ref keeps its own reference; this extra one is taken for the pointer stored in
  // params.
  props->AddRef();
  i3s::i3s2Couch writer(true);
  writer.SetParams(&params);
  if (buffered) writer.EnableBufferedIO(VARIANT_TRUE);
  uint64_t written = 0;
  Rates r;
  auto start = Clock::now();
  for (int n = 0; n < nodes; ++n) {
    const std::string doc = Document(n);
    const std::u16string id = String::FromUtf8(std::to_string(n)).c_str();
    params.resourceFlags = 0x000C;
    writer.WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr, &written,
                             false);
  }
  // The flush comes before the clock is read, so documents still held by a buffering writer count
  // towards the time and not just the calls that queued them.
  writer.FlushBuffer();
  r.docsPerSecond = nodes / Seconds(start);
  start = Clock::now();
  for (int n = 0; n < nodes; ++n) {
    const std::u16string id = String::FromUtf8(std::to_string(n)).c_str();
    params.resourceFlags = 0x0001;
    writer.WriteNodeResource(id.c_str(), reinterpret_cast<const uint8_t*>(attachment.data()), attachment.size(),
                             nullptr, &written, false);
  }
  // With the defaults this is 1500 * 32768 = 49,152,000 bytes, or 49.152 MB; a pass of 2 s gives
  // about 24.6 MB/s.
  r.attachmentMBps = nodes * attachment.size() / 1e6 / Seconds(start);
  return r;
}

// Sends the same bodies with no writer in between. The address callback fills in URL, headers and
// credentials for node n, with true for a document and false for an attachment, so one loop serves
// both servers.
Rates RawPuts(const std::function<void(nexolis::HttpRequest&, int, bool)>& address, int nodes,
              const std::string& attachment) {
  auto transport = nexolis::MakeCurlTransport();
  Rates r;
  auto start = Clock::now();
  for (int n = 0; n < nodes; ++n) {
    // A fresh request for each PUT matters because address appends headers; a reused one would
    // collect duplicates.
    nexolis::HttpRequest q;
    q.method = "PUT";
    q.body = Document(n);
    address(q, n, true);
    nexolis::HttpReply reply;
    transport->Perform(q, &reply);
  }
  r.docsPerSecond = nodes / Seconds(start);
  start = Clock::now();
  for (int n = 0; n < nodes; ++n) {
    nexolis::HttpRequest q;
    q.method = "PUT";
    q.body = attachment;
    address(q, n, false);
    nexolis::HttpReply reply;
    transport->Perform(q, &reply);
  }
  r.attachmentMBps = nodes * attachment.size() / 1e6 / Seconds(start);
  return r;
}

// Both ratios are writer rate over raw rate, so 0.80 means the writer reaches 80% of plain PUTs
// and a value above 1 means it is faster.
void Report(const char* what, const Rates& w, const Rates& raw) {
  std::printf("%-28s documents %8.1f/s (raw %8.1f/s, ratio %.2f)   attachments %7.2f MB/s (raw %7.2f MB/s, ratio %.2f)\n",
              what, w.docsPerSecond, raw.docsPerSecond, w.docsPerSecond / raw.docsPerSecond, w.attachmentMBps,
              raw.attachmentMBps, w.attachmentMBps / raw.attachmentMBps);
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 1500;
  const size_t bytes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 32768;
  nimbrel::om::RegisterObjectModelClasses();
  std::string attachment(bytes, '\0');
  // Fills the attachment with a fixed pattern, the same in each run: byte 0 is 0 and byte 1 is
  // 187, the low eight bits of 2654435761 >> 13.
  for (size_t i = 0; i < bytes; ++i) attachment[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string pid = std::to_string(getpid());

  const storetest::PeerAddress couch = storetest::CouchPeer();
  // An empty URL means there is no server to measure. The reason is printed and the other store
  // still gets its turn.
  if (couch.url.empty()) {
    std::printf("document store: %s\n", couch.reason.c_str());
  } else {
    for (bool buffered : {false, true}) {
      // Each mode writes to a database of its own, marked with the process id, so the second pass
      // does not meet documents left by the first.
      const std::string db = std::string("bench_") + (buffered ? "buffered_" : "plain_") + pid;
      const Rates w = ThroughWriter(Properties(0, couch.url, db).get(), nodes, attachment, buffered);
      const std::string rawDb = "bench_raw_" + std::to_string(buffered) + "_" + pid;
      nexolis::HttpRequest create;
      create.method = "PUT";
      create.url = couch.url + "/" + rawDb;
      nexolis::HttpReply reply;
      // The raw database must exist before documents can be put into it. It is created outside the
      // timed loops.
      nexolis::MakeCurlTransport()->Perform(create, &reply);
      const Rates raw = RawPuts(
          [&](nexolis::HttpRequest& q, int n, bool doc) {
            q.headers.emplace_back("Content-Type", doc ? "application/json" : "application/octet-stream");
            // For node 7 the document goes to nodes_7 and the attachment to nodes_7_resources/g.
            // CouchDB wants the current revision for a change to an existing document, so the
            // separate id lets the attachment go up without one.
            q.url = couch.url + "/" + rawDb + "/" + (doc ? "nodes_" + std::to_string(n)
                                                         : "nodes_" + std::to_string(n) + "_resources/g");
          },
          nodes, attachment);
      Report(buffered ? "pouchdb-server, buffered" : "pouchdb-server, unbuffered", w, raw);
    }
  }
  const storetest::PeerAddress s3 = storetest::S3Peer();
  if (s3.url.empty()) {
    std::printf("cloud store: %s\n", s3.reason.c_str());
  } else {
    // Here the connection is a JSON object. Its prefix keeps the writer's objects under bench plus
    // the process id, apart from the raw loop's, which go under raw plus the process id.
    const std::string connection = R"({"endpoint":")" + s3.url + R"(","bucket":")" + storetest::kS3Bucket +
                                   R"(","accessKeyId":"S3RVER","secretAccessKey":"S3RVER","prefix":"bench)" + pid +
                                   "\"}";
    const Rates w = ThroughWriter(Properties(1, connection, "").get(), nodes, attachment, false);
    const Rates raw = RawPuts(
        [&](nexolis::HttpRequest& q, int n, bool doc) {
          q.url = s3.url + "/" + storetest::kS3Bucket + "/raw" + pid + "/nodes/" + std::to_string(n) +
                  (doc ? "" : "/geometries/0");
          q.user = "S3RVER";
          q.password = "S3RVER";
          q.awsSigV4 = "aws:amz:us-east-1:s3";
          // Tells S3 that the body's hash is not part of the signature, so the raw loop spends no
          // time hashing what it sends.
          q.headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        },
        nodes, attachment);
    // Both attachment rates count the bytes before compression, so the writer's figure includes
    // the cost of its gzip and the gain of a smaller body.
    Report("s3rver (writer gzips)", w, raw);
  }
  return 0;
}
