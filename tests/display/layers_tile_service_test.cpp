// The tile-loading callback's service path with a tile service of the
// test's own: replies of no array (with and without the empty-tile probe),
// 1 byte, a uniform 8-byte tile, a lead word longer than the reply, and a
// compressed tile; the request count and what reaches the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "TileServiceTestSupport.h"
#include "display/EngineCallbacks.h"
#include "layers/LayerInfo.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "tilecache/TileFile.h"

using namespace display_test;
using namespace layer_test;
using namespace tile_service_test;
namespace fs = std::filesystem;

namespace {

struct TileServiceFixture : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base;
  Skyvane* sky = nullptr;
  ServiceLayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  vozDataSet* ds = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    char pattern[] = "/tmp/nimbrel-tile-service-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
    fs::create_directories(base / "GlobeCache" / "service");
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    const ServiceLayerSetup made =
        MakeServiceLayer(sky->engineManager, nimbrel::win::Utf8ToUtf16((base / "GlobeCache" / "service").string()));
    layer = made.layer;
    props = made.props;
    ds = made.ds;
    record = made.record;
  }
  void TearDown() override {
    ds->SetConnection(nullptr);
    delete record;
    props->Release();
    layer->Release();
    sky->GetNonDelegatingUnknown()->Release();
    unsetenv("NIMBREL_CACHE_DIR");
    fs::remove_all(base);
  }
  struct Fetched {
    bool ok = false, refreshable = false, hasData = false, uniform = false;
    std::vector<uint8_t> pixels;
  };
  Fetched Fetch() {
    Fetched f;
    void* data = nullptr;
    int size = 0;
    f.ok = TileLoadingCallback(false, static_cast<SimpleSkyvane*>(sky), ds, nullptr, &data, &size, 2,
                               ds->GetTileLogSize(), 0, 0, &f.refreshable, &f.hasData, &f.uniform, false);
    if (f.ok && data != nullptr && size > 0)
      f.pixels.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    return f;
  }
  fs::path TileFile() {
    return fs::path(String(FormatTilePath(ds->GetDataPath(), 2, ds->GetTileLogSize(), 0, 0)).ToUtf8());
  }
};

TEST_F(TileServiceFixture, AUniformReplyIsAWholeTileOfItsPixelAndIsCached) {
  layer->reply = Reply::kUniform;
  Fetched f = Fetch();
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.uniform);
  EXPECT_TRUE(f.hasData);
  EXPECT_FALSE(f.refreshable);
  ASSERT_EQ(f.pixels.size(), 64u * 64u * 4u);
  EXPECT_EQ(f.pixels[4 * 100 + 1], 20);
  ASSERT_TRUE(fs::exists(TileFile()));
  EXPECT_EQ(fs::file_size(TileFile()), 8u);
  // Read back from the file, without asking the service again.
  const int before = layer->requests;
  Fetched again = Fetch();
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.pixels, f.pixels);
  EXPECT_EQ(layer->requests, before);
}

TEST_F(TileServiceFixture, ShortRepliesAndLeadWordsBeyondTheReply) {
  // One byte of a texture tile: a uniform tile of zeros, under the lead word
  // of compression 9 a raw size of 0, so the tile is produced by the layer's
  // own source (the layer drawn as a map) and cached.
  layer->reply = Reply::kOneByte;
  const int before = layer->requests;
  EXPECT_TRUE(Fetch().ok);
  EXPECT_EQ(layer->requests, before + 1);
  fs::remove(TileFile());
  ds->SetCompressionType(10);
  Fetched f = Fetch();
  ASSERT_TRUE(f.ok);
  EXPECT_FALSE(f.hasData);
  ds->SetCompressionType(9);
  fs::remove(TileFile());
  // A lead word longer than the reply is no size: nothing is handed over,
  // the tile is the layer's own drawing (it draws nothing).
  layer->reply = Reply::kLongLead;
  Fetched drawn = Fetch();
  ASSERT_TRUE(drawn.ok);
  EXPECT_FALSE(drawn.hasData && drawn.uniform);
  fs::remove(TileFile());
  // Elevation: a 1-byte reply is no tile.
  ds->SetDataType(1);
  layer->reply = Reply::kOneByte;
  EXPECT_FALSE(Fetch().ok);
}

TEST_F(TileServiceFixture, NoArrayWithAndWithoutTheEmptyProbe) {
  layer->reply = Reply::kNone;
  layer->dataId = -1;
  EXPECT_FALSE(Fetch().ok);
  EXPECT_EQ(layer->requests, 0) << "a negative data id is not asked";
  EXPECT_EQ(layer->probes, 1);
  EXPECT_FALSE(fs::exists(TileFile()));
  layer->probeAnswers = true;
  Fetched f = Fetch();
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.hasData);
  ASSERT_TRUE(fs::exists(TileFile()));
  EXPECT_EQ(fs::file_size(TileFile()), 1u) << "the service-empty marker";
  // The marker is read as no tile from now on.
  EXPECT_FALSE(Fetch().ok);
  EXPECT_EQ(layer->probes, 2);
}

TEST_F(TileServiceFixture, ACompressedReplyIsDecodedAndWrittenAsItCame) {
  std::vector<uint8_t> tile(64 * 64 * 4);
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i * 7);
  DataLibrary codec;
  std::vector<uint8_t> encoded(DataLibrary::MaxCompressedSize(int(tile.size())));
  int size = int(tile.size());
  Tile::SwapTileNL(tile.data(), size, ds);
  ASSERT_TRUE(codec.CompressTile(tile.data(), encoded.data(), &size, int(encoded.size()), 9));
  Tile::SwapTileLN(tile.data(), int(tile.size()), ds);
  encoded.resize(size_t(size));
  const uint32_t lead = uint32_t(tile.size());
  layer->compressed.assign(reinterpret_cast<const uint8_t*>(&lead), reinterpret_cast<const uint8_t*>(&lead) + 4);
  layer->compressed.insert(layer->compressed.end(), encoded.begin(), encoded.end());
  layer->reply = Reply::kCompressed;
  Fetched f = Fetch();
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.pixels, tile);
  EXPECT_EQ(fs::file_size(TileFile()), layer->compressed.size());
}

}  // namespace
