// Feature tile caches: the GSHHS coastlines (python-cartopy-data) cached
// through the display as job context; the whole-layer run writes the tiles
// of the feature level, the tile writer draws the deeper ones one at a time
// into their claims.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "display/Skyvane.h"
#include "jobs/CacheGenerator.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
namespace fs = std::filesystem;

namespace {

const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
// 1 << 8 is 256, so at level 8 a whole face is one tile, row 0 and column 0; level 9 splits it
// into 2 by 2.
constexpr int kTileLog = 8;  // feature data sets keep the engine's tile size of 256

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A feature tile file: empty, or the payload length, then "OVT1".
bool WellFormed(const std::string& bytes) {
  // An empty file passes as a tile without data, so a test that needs content has to check the
  // size as well.
  if (bytes.empty()) return true;
  if (bytes.size() < 12) return false;
  uint32_t lead = 0;
  std::memcpy(&lead, bytes.data(), 4);
  // The length leaves out its own four bytes: a file of 100 bytes must start with 96.
  return lead == bytes.size() - 4 && bytes.compare(4, 4, "OVT1") == 0;
}

class VectorCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }

  // A skip or a failed ASSERT here keeps the test body from running, so the tests use the members
  // without null checks.
  void SetUp() override {
    if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
    cache_ = fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "jobs-vector" /
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The folder is named after the test and emptied first, since tiles left from an earlier run
    // would be counted again or passed over as already written.
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    display_ = Ref<IUnknown>((new Skyvane())->GetNonDelegatingUnknown(), false);
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer_.put()), S_OK);
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                       properties_.put_void());
    properties_->put_DataType(2);
    BSTR f = SysAllocString(String(cache_.string()).c_str());
    properties_->put_CacheFolder(f);
    SysFreeString(f);
    // Tile level 0 from the whole-layer run, tile level 1 tile by tile.
    QueryAs<ILayerFeatureLevels>(properties_.get())->put_FeatureLevel(kTileLog);
    // One level below the feature level leaves exactly four tiles per face for the tile writer.
    properties_->put_SourceMaxLevel(kTileLog + 1);
    QueryAs<ILayerExtensions>(layer_.get())->AddExtension(properties_.get());
    nimbrel::om::CreateJobContainer(container_.put());
    container_->AddLayer(layer_.get());
    container_->putref_JobContext(display_.get());
    object_ = new CacheGenerator();
    generator_ = Ref<IGlobeTileGenerator3>(static_cast<IGlobeTileGenerator3*>(object_), false);
    generator_->putref_Layer(layer_.get());
    generator_->putref_LayerProperties(properties_.get());
    generator_->putref_JobContext(display_.get());
  }

  // Level is two decimal digits, row and column eight hex digits: face 0, level 9, row 1, column 1
  // gives T0/L09/R00000001/C00000001.
  fs::path Tile(int face, int level, int row, int column) const {
    char part[64];
    std::snprintf(part, sizeof part, "T%d/L%02d/R%08x/C%08x", face, level, row, column);
    return cache_ / part;
  }

  // Members are destroyed in reverse order, so generator_ lets go before the container,
  // properties, layer and display it was given.
  fs::path cache_;
  Ref<IUnknown> display_;
  Ref<ILayer> layer_;
  Ref<ILayerGlobeProperties> properties_;
  Ref<IJobContainer> container_;
  // Plain pointer to the object held by generator_, kept for DataSet(); it must not be deleted or
  // used after generator_ is released.
  CacheGenerator* object_ = nullptr;
  Ref<IGlobeTileGenerator3> generator_;
};

TEST_F(VectorCacheTest, TheWholeLayerRunThenTheWalkWriteEveryTileOnce) {
  ASSERT_EQ(generator_->GenerateCache(), S_OK);
  vozDataSet* set = object_->DataSet();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->GetDataType(), 2);
  EXPECT_EQ(set->GetCutLevel(), kTileLog);
  EXPECT_EQ(set->GetMaxLevel(), kTileLog + 1);
  EXPECT_TRUE(fs::exists(cache_ / "voz.xml"));
  // The coastlines reach every face at the feature level.
  int withData = 0;
  // The exists test comes first because file_size throws on a missing file.
  for (int face = 0; face < 6; ++face) withData += fs::exists(Tile(face, kTileLog, 0, 0)) && fs::file_size(Tile(face, kTileLog, 0, 0)) > 0;
  EXPECT_EQ(withData, 6);

  int calls = 0;
  // Each call carries on from the stored resume position; face 6, level 32 marks the end. The cap
  // of 100 calls only stops a walk that never gets there, and the tile count below then has to
  // show the gap.
  for (;;) {
    const HRESULT hr = generator_->Generate(container_.get(), 0, nullptr, 0, 1, 0, nullptr);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    LONG face = 0, level = 0, row = 0, column = 0;
    generator_->get_ResumePosition(&face, &level, &row, &column);
    if ((face == 6 && level == 32) || ++calls > 100) break;
  }
  int tiles = 0, drawn = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache_)) {
    const std::string name = e.path().filename().string();
    // These two checks stand before the filter so that they see folders and files of any name.
    EXPECT_EQ(name.find(".claim"), std::string::npos) << e.path();
    EXPECT_NE(name, "lock_Tables");
    if (!e.is_regular_file() || name[0] != 'C') continue;
    ++tiles;
    const std::string bytes = Bytes(e.path());
    EXPECT_TRUE(WellFormed(bytes)) << e.path();
    // Two parents up from the C file, past its R folder, is the level folder.
    if (e.path().parent_path().parent_path().filename() == "L09" && !bytes.empty()) ++drawn;
  }
  // Six faces with one tile at level 8 and four at level 9 make 30.
  EXPECT_EQ(tiles, 6 * (1 + 4));
  // Land lies in some quarter of every face.
  EXPECT_GE(drawn, 6);
}

TEST_F(VectorCacheTest, WriteTileHandsBackTheFileAndPassesOverAClaimedOrWrittenTile) {
  ASSERT_EQ(generator_->GenerateCache(), S_OK);
  // Face 0 (Africa and Europe), level 9, row 1, column 1.
  SAFEARRAY* array = nullptr;
  ASSERT_EQ(generator_->WriteTile(0, kTileLog + 1, 1, 1, &array), S_OK);
  ASSERT_NE(array, nullptr);
  const std::string file = Bytes(Tile(0, kTileLog + 1, 1, 1));
  EXPECT_TRUE(WellFormed(file));
  EXPECT_FALSE(file.empty());
  // The array holds the file byte for byte, leading length included.
  EXPECT_EQ(array->rgsabound[0].cElements, file.size());
  EXPECT_EQ(std::memcmp(array->pvData, file.data(), file.size()), 0);
  SafeArrayDestroy(array);
  EXPECT_FALSE(fs::exists(cache_ / "lock_Tables"));

  // The tile exists from the call above, so this one reports E_PENDING and must leave its bytes
  // alone.
  EXPECT_EQ(generator_->WriteTile(0, kTileLog + 1, 1, 1, nullptr), E_PENDING);
  EXPECT_EQ(Bytes(Tile(0, kTileLog + 1, 1, 1)), file);
}

TEST_F(VectorCacheTest, ALockThatCannotBeOpenedFailsTheTileAndLeavesNoClaim) {
  ASSERT_EQ(generator_->GenerateCache(), S_OK);
  // A folder under the lock's name cannot be opened as a file, which forces the failure.
  fs::create_directories(cache_ / "lock_Tables");
  EXPECT_EQ(generator_->WriteTile(1, kTileLog + 1, 0, 0, nullptr), E_FAIL);
  EXPECT_FALSE(fs::exists(Tile(1, kTileLog + 1, 0, 0)));
  // A claim left behind would make later runs pass over a tile that was never written.
  EXPECT_FALSE(fs::exists(Tile(1, kTileLog + 1, 0, 0).string() + ".claim"));
}

TEST_F(VectorCacheTest, WithoutAFeatureLevelTheCacheFails) {
  // Replaces the level 8 from SetUp on the same properties object the generator already holds.
  QueryAs<ILayerFeatureLevels>(properties_.get())->put_FeatureLevel(-1);
  EXPECT_EQ(generator_->GenerateCache(), E_FAIL);
}

}  // namespace
