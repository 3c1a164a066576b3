// The helper lake layer cooked through the NoSQL store writer into a cloud
// scene store (s3rver), checked object by object with curl --aws-sigv4
// against the same layer's package, and read back through the store client.
#include <filesystem>
#include <fstream>

#include "../writers/SceneLayerCook.h"
#include "../writers/WriterTestSupport.h"
#include "../writers/ReaderProcess.h"
#include "StorePeer.h"
#include "StoreTestSupport.h"
#include "i3s/CouchWriter.h"
#include "platform/objectmodel/Layer.h"

namespace storetest {
namespace {

using writertest::CookLakes;
using writertest::CookOptions;

std::filesystem::path Output(const std::string& name) { return OutputFolder(name); }

// The s3rver's documented test keys.
std::string Connection(const std::string& endpoint, const std::string& prefix) {
  // The JSON is joined from plain pieces with no escaping, so endpoint and prefix must hold no
  // quote or backslash. A prefix of lakes42 ends the text as "prefix":"lakes42"}.
  return R"({"endpoint":")" + endpoint + R"(","bucket":")" + kS3Bucket +
         R"(","region":"us-east-1","accessKeyId":"S3RVER","secretAccessKey":"S3RVER","prefix":")" + prefix + "\"}";
}

TEST(S3Peer, TheLakeLayerIsStoredAsThePackageHoldsIt) {
  const PeerAddress peer = S3Peer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  nimbrel::om::RegisterObjectModelClasses();
  if (!std::filesystem::exists(writertest::kLakesPath) || !std::filesystem::exists(writertest::kEarthPath))
    GTEST_SKIP() << "python-cartopy-data or xplanet-images is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(writertest::kLakesPath, layer.put()), S_OK);
  Ref<IFeatureClass> lakes;
  layer.As<IFeatureLayer>()->get_FeatureClass(lakes.put());
  // The process id keeps this run's objects apart from those of another process writing to the
  // same bucket at the same time.
  const std::string prefix = "lakes" + std::to_string(getpid());

  MLT::MLT_DataReadWriterParams params;
  Ref<IPropertySet> props = CloudProperties(Connection(peer.url, prefix));
  params.storeProperties = props.get();
  // storeProperties is a bare pointer, so the reference it stands for is added by hand; props
  // gives up only its own at the end of the scope.
  props->AddRef();
  i3s::i3s2Couch writer(true);
  writer.SetParams(&params);
  CookOptions options;
  options.cacheFolder = writertest::W(Output("s3_cache"));
  const auto r = CookLakes(&writer, &params, lakes.get(), layer.get(), options);
  EXPECT_TRUE(r.failures.empty()) << std::hex << (r.failures.empty() ? 0 : r.failures[0]);
  double* counters = nullptr;
  ASSERT_TRUE(writer.GetByteCounters(&counters));
  // These three counters grow only with the cloud store, so a value above zero also shows that the
  // JSON connection selected it.
  for (int i : {i3s::kStoredNodeIndex, i3s::kStoredFeatures, i3s::kStoredShared}) EXPECT_GT(counters[i], 0) << i;

  // The package of the same layer, and curl's reading of every object.
  auto folder = Output("s3_package");
  auto where = folder / "lakes.slpk";
  {
    // The inner block ends the lifetime of the package and its writer before the checker opens the
    // file. finish() has to succeed first, since the checker compares against the finished
    // package.
    auto package = i3slib::utl::Slpk_writer::create(where.string());
    i3s::i3s2Spk spk;
    spk.Init(writertest::W(where).c_str(), package, false);
    MLT::MLT_DataReadWriterParams p2;
    CookOptions o2;
    o2.cacheFolder = writertest::W(folder);
    CookLakes(&spk, &p2, lakes.get(), layer.get(), o2);
    ASSERT_TRUE(package->finish());
    spk.DeleteStore();
  }
  const auto config = folder / "curl.cfg";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the script starts. The keys reach the checker through this file and not through
  // its command line.
  std::ofstream(config) << "user = \"S3RVER:S3RVER\"\n";
  int status = 0;
  // The arguments go in the order package, endpoint, bucket with prefix, curl configuration. Error
  // output is merged into out, so a failed check shows its own explanation in the test log.
  const std::string out =
      writertest::RunCommand("python3 " + writertest::Quote(std::string(NIMBREL_SOURCE_DIR) + "/tests/i3s/store/check_s3.py") + " " +
                   writertest::Quote(where.string()) + " " + writertest::Quote(peer.url) + " " + writertest::Quote(kS3Bucket + ("/" + prefix)) +
                   " " + writertest::Quote(config.string()) + " 2>&1",
               &status);
  EXPECT_EQ(status, 0) << out;

  // Every kind read back through the store client.
  i3s::CacheWriter* store = writer.GetStore();
  ASSERT_NE(store, nullptr);
  // The switch is on for the JSON documents and is turned off again before the geometry and the
  // texture are read, because those are not documents.
  store->documentSwitch = true;
  for (std::u16string path : {u"nodes\\1\\3dNodeIndexDocument", u"nodes\\1\\shared\\sharedResource", u"nodepage\\0",
                              u"nodes\\1\\features\\0", u"statistics\\f_3\\0"}) {
    void* text = nullptr;
    uint64_t size = 0;
    // The read calls answer -1 for success and 0 for failure, not an HRESULT. The text comes back
    // in a block that the caller has to release with free.
    EXPECT_EQ(store->ReadJsonDocument(path.data(), &text, &size), -1) << String(path.c_str()).ToUtf8();
    EXPECT_GT(size, 2u);
    std::free(text);
  }
  store->documentSwitch = false;
  std::vector<uint8_t> buffer(1 << 20);
  // size goes in as the room in the buffer, here 1,048,576 bytes, and is passed by address so that
  // the call can change it.
  uint64_t size = buffer.size();
  std::u16string geometry = u"nodes\\1\\geometries\\0";
  EXPECT_EQ(store->ReadResource(geometry.data(), buffer.data(), &size), -1);
  EXPECT_GT(size, 0u);
  uint8_t* block = nullptr;
  size = 0;
  std::u16string texture = u"nodes\\1\\textures\\0.jpg";
  EXPECT_EQ(store->ReadAttachment(texture.data(), &block, &size), -1);
  ASSERT_NE(block, nullptr);
  // FF D8 is the marker that opens every JPEG stream, so the two bytes show that the image came
  // back as binary data from its first byte on.
  EXPECT_EQ(block[0], 0xFF);
  EXPECT_EQ(block[1], 0xD8);
  std::free(block);
}

TEST(S3Peer, ErrorsOfTheStoreAreFailures) {
  const PeerAddress peer = S3Peer();
  if (peer.url.empty()) GTEST_SKIP() << peer.reason;
  // A bucket that is not there: the writer is made, its writes and reads fail.
  for (const std::string& connection :
       {std::string(R"({"endpoint":")") + peer.url + R"(","bucket":"nothere","accessKeyId":"S3RVER","secretAccessKey":"S3RVER"})"}) {
    i3s::CacheWriter w(CloudProperties(connection).get(), nullptr, nullptr, false);
    std::u16string path = u"nodes\\1\\geometries\\0";
    uint64_t written = 0;
    // Writing reports through an HRESULT, while the read below reports through 0 or -1, so the two
    // failures are tested differently.
    EXPECT_TRUE(FAILED(w.WriteResource(path.data(), "abc", 3, &written)));
    std::vector<uint8_t> buffer(16);
    uint64_t size = 16;
    // The calls take a mutable pointer to the path, so it is set afresh before the second one.
    path = u"nodes\\1\\geometries\\0";
    EXPECT_EQ(w.ReadResource(path.data(), buffer.data(), &size), 0);
  }
}

}  // namespace
}  // namespace storetest
