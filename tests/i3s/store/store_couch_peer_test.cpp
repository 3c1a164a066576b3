// The helper lake layer cooked through the NoSQL store writer into
// pouchdb-server, then read back by python's urllib and compared with the
// same layer cooked into a package; buffered and unbuffered writes; a
// second client rewriting documents; the store's housekeeping.
#include <filesystem>

#include "../writers/SceneLayerCook.h"
#include "../writers/WriterTestSupport.h"
#include "../writers/ReaderProcess.h"
#include "StorePeer.h"
#include "StoreTestSupport.h"
#include "i3s/CouchWriter.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"

namespace storetest {
namespace {

using writertest::CookLakes;
using writertest::CookOptions;
using writertest::CookResult;

std::filesystem::path Output(const std::string& name) { return OutputFolder(name); }

bool OpenLakes(Ref<IFeatureClass>& lakes, Ref<ILayer>& layer) {
  nimbrel::om::RegisterObjectModelClasses();
  if (!std::filesystem::exists(writertest::kLakesPath) || !std::filesystem::exists(writertest::kEarthPath))
    return false;
  EXPECT_EQ(nimbrel::om::OpenLayerFromFile(writertest::kLakesPath, layer.put()), S_OK);
  Ref<IFeatureLayer> fl = layer.As<IFeatureLayer>();
  if (fl) fl->get_FeatureClass(lakes.put());
  return lakes && layer;
}

// A database name of its own for each test and run.
std::string DbName(const std::string& test) { return "nimbrel_" + test + "_" + std::to_string(getpid()); }

CookResult CookIntoCouch(const std::string& url, const std::string& db, IFeatureClass* lakes, ILayer* layer,
                         bool buffered, const std::string& folder) {
  MLT::MLT_DataReadWriterParams params;
  Ref<IPropertySet> props = NoSqlProperties(url, db);
  params.storeProperties = props.get();
  props->AddRef();
  i3s::i3s2Couch writer(true);
  writer.SetParams(&params);
  if (buffered) {
    EXPECT_EQ(writer.EnableBufferedIO(VARIANT_TRUE), 1);
  }
  CookOptions options;
  options.cacheFolder = writertest::W(Output(folder));
  CookResult r = CookLakes(&writer, &params, lakes, layer, options);
  EXPECT_EQ(writer.FlushBuffer(), S_OK);
  return r;
}

std::filesystem::path CookPackage(IFeatureClass* lakes, ILayer* layer) {
  auto folder = Output("package");
  auto where = folder / "lakes.slpk";
  auto package = i3slib::utl::Slpk_writer::create(where.string());
  i3s::i3s2Spk writer;
  writer.Init(writertest::W(where).c_str(), package, false);
  MLT::MLT_DataReadWriterParams params;
  CookOptions options;
  options.cacheFolder = writertest::W(folder);
  CookLakes(&writer, &params, lakes, layer, options);
  EXPECT_TRUE(package->finish());
  writer.DeleteStore();
  return where;
}

std::string Checker() { return std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/store/check_couch.py"; }

TEST(CouchPeer, TheLakeLayerIsStoredAsThePackageHoldsIt) {
  const PeerAddress peer = CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  Ref<IFeatureClass> lakes;
  Ref<ILayer> layer;
  if (!OpenLakes(lakes, layer)) GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  const std::string db = DbName("lakes");
  const CookResult r = CookIntoCouch(peer.url, db, lakes.get(), layer.get(), false, "couch_cache");
  EXPECT_TRUE(r.failures.empty()) << std::hex << (r.failures.empty() ? 0 : r.failures[0]);
  EXPECT_EQ(r.layerInfoResult, S_OK);
  const auto package = CookPackage(lakes.get(), layer.get());
  int status = 0;
  const std::string out = writertest::RunCommand("python3 " + writertest::Quote(Checker()) + " " + writertest::Quote(package.string()) + " " +
                                  writertest::Quote(peer.url) + " " + writertest::Quote(db) + " 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;

  // Buffered writes give the same database.
  const std::string db2 = DbName("lakes_buffered");
  const CookResult r2 = CookIntoCouch(peer.url, db2, lakes.get(), layer.get(), true, "couch_cache2");
  EXPECT_TRUE(r2.failures.empty());
  const std::string same = writertest::RunCommand("python3 " + writertest::Quote(Checker()) + " same " + writertest::Quote(peer.url) + " " +
                                   writertest::Quote(db) + " " + writertest::Quote(db2) + " 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << same;
}

TEST(CouchPeer, DocumentsAreReadBackThroughTheWriter) {
  const PeerAddress peer = CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  MLT::MLT_DataReadWriterParams params;
  Ref<IPropertySet> props = NoSqlProperties(peer.url, DbName("readback"));
  params.storeProperties = props.get();
  props->AddRef();
  i3s::i3s2Couch writer(true);
  writer.SetParams(&params);
  const std::string doc = R"({"id":"12","level":2})";
  const std::string geometry(96, 'g');
  uint64_t written = 0;
  params.resourceFlags = 0x000C;
  ASSERT_EQ(writer.WriteNodeResource(u"12", reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr,
                                     &written, false),
            S_OK);
  params.resourceFlags = 0x0001;
  ASSERT_EQ(writer.WriteNodeResource(u"12", reinterpret_cast<const uint8_t*>(geometry.data()), geometry.size(),
                                     nullptr, &written, false),
            S_OK);
  std::vector<uint8_t> buffer(200, 0xEE);
  uint64_t size = 100;
  ASSERT_TRUE(writer.ReadNodeResource(u"12", buffer.data(), &size));
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(std::string(buffer.begin() + 4, buffer.begin() + 100), geometry);
  params.resourceFlags = 0x000C;
  size = buffer.size();
  ASSERT_TRUE(writer.ReadNodeResource(u"12", buffer.data(), &size));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(size)), doc);
  Ref<IJSONObject> target;
  PlinCreateInstance(CLSID_JSONObject, nullptr, 23, IJSONObject::kIID, reinterpret_cast<void**>(target.put()));
  EXPECT_EQ(writer.GetJSONFromFile(String(u"nodes\\12"), target.get()), S_OK);
  BString id;
  target->GetString(BString(u"id"), &id);
  EXPECT_EQ(id, u"12");
}

TEST(CouchPeer, WithCurrentRevisionsOffASecondClientRewritesDocuments) {
  const PeerAddress peer = CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  const std::string db = DbName("rewrite");
  auto write = [&](bool currentRev, const std::string& doc) {
    MLT::MLT_DataReadWriterParams params;
    Ref<IPropertySet> props = NoSqlProperties(peer.url, db);
    params.storeProperties = props.get();
    props->AddRef();
    i3s::i3s2Couch writer(true);
    writer.SetParams(&params);
    writer.EnableCurrentRev(currentRev ? VARIANT_TRUE : VARIANT_FALSE);
    params.resourceFlags = 0x000C;
    uint64_t written = 0;
    HRESULT a = writer.WriteNodeResource(u"3", reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr,
                                         &written, false);
    params.resourceFlags = 0x0001;
    HRESULT b = writer.WriteNodeResource(u"3", reinterpret_cast<const uint8_t*>(doc.data()), doc.size(), nullptr,
                                         &written, false);
    return SUCCEEDED(a) && SUCCEEDED(b);
  };
  ASSERT_TRUE(write(true, R"({"v":1})"));
  EXPECT_TRUE(write(false, R"({"v":2})"));
  // A client that trusts only its own revisions still gets there: the conflict
  // re-reads the revision.
  EXPECT_TRUE(write(true, R"({"v":3})"));
  int status = 0;
  const std::string out =
      writertest::RunCommand("python3 -c " + writertest::Quote("import json,sys,urllib.request;print(json.load(urllib.request.urlopen(sys.argv[1]))['v'])") +
              " " + writertest::Quote(peer.url + "/" + db + "/nodes_3"),
          &status);
  EXPECT_EQ(out, "3\n");
}

TEST(CouchPeer, Housekeeping) {
  const PeerAddress peer = CouchPeer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  const std::string db = DbName("housekeeping");
  MLT::MLT_DataReadWriterParams params;
  Ref<IPropertySet> props = NoSqlProperties(peer.url, db);
  params.storeProperties = props.get();
  props->AddRef();
  i3s::i3s2Couch writer(true);
  writer.SetParams(&params);
  params.resourceFlags = 0x0018;
  const std::string info = R"({"layer":1})";
  uint64_t written = 0;
  ASSERT_EQ(writer.WriteNodeResource(u"0", reinterpret_cast<const uint8_t*>(info.data()), info.size(), nullptr,
                                     &written, false),
            S_OK);
  EXPECT_TRUE(writer.CompactStore());
  char status[16] = {};
  uint64_t progress = 0;
  EXPECT_TRUE(writer.GetCompactionStatus(nullptr, status, &progress));
  EXPECT_TRUE(std::string(status) == "idle" || std::string(status) == "running");
  EXPECT_TRUE(writer.DeleteStore());
  int rc = 0;
  const std::string code = writertest::RunCommand("curl -s -o /dev/null -w '%{http_code}' " + writertest::Quote(peer.url + "/" + db), &rc);
  EXPECT_EQ(code, "404");
}

}  // namespace
}  // namespace storetest
