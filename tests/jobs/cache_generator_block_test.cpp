// The tile writer with a source that renders whole 1024-sample blocks: one
// call renders the block once and writes each of its tiles as its window of
// the block, the requested tile last; where blocks do not apply (a level
// narrower than a block) the tile is asked for alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "datasources/DataSourceHost.h"
#include "datasources/ZyrDataSource.h"
#include "display/Skyvane.h"
#include "jobs/CacheGenerator.h"
#include "jobs/TileSamplesRead.h"
#include "platform/com/Bstr.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
namespace fs = std::filesystem;

namespace {

const char* kEarthJpg = "/usr/share/xplanet/images/earth.jpg";

// Sample (x, y) of a block: its coordinates in the first three bytes.
uint32_t Pattern(int x, int y) {
  // The third byte packs the bits above the low eight: x in its low nibble, y in its high one. So
  // each coordinate pair below 4096 gives its own value, and a 1024-sample block never repeats
  // one. For x 812 (0x32c) and y 529 (0x211) the bytes are 2c, 11 and 23, giving 0xff23112c.
  return static_cast<uint32_t>(x & 0xff) | static_cast<uint32_t>(y & 0xff) << 8 |
         static_cast<uint32_t>((x >> 8) | (y >> 8) << 4) << 16 | 0xffu << 24;
}

// The arguments of one RenderTile call, with size taken from the block the caller passed in.
struct Render {
  int face, level, row, column, size;
};

// Renders blocks of the coordinate pattern, and single tiles of one colour.
class PatternBlockSource : public ZyrDataSource {
 public:
  // The three pointers lead into the generator that made the source, so the records can still be
  // read after the source is deleted.
  PatternBlockSource(IUnknown* display, std::vector<Render>* renders, int* tiles, std::thread::id* diedOn)
      : ZyrDataSource(false, true, display, nullptr, kReadsDirectly), renders_(renders), tiles_(tiles),
        diedOn_(diedOn) {}
  ~PatternBlockSource() override {
    // Noted in the generator's field, since the source is gone by the time a test compares the
    // thread.
    if (diedOn_ != nullptr) *diedOn_ = std::this_thread::get_id();
  }
  bool QueryFlag() override { return true; }
  int RenderTile(bool, vozDataSet*, int face, int level, int row, int column, Block* block) override {
    renders_->push_back({face, level, row, column, block->tileSize});
    const int n = block->tileSize;
    // Install comes before buffer is read, as the loop writes straight into the block's own
    // memory: four bytes a sample, 4194304 bytes for a 1024 block.
    block->Install(nullptr, n * n * 4);
    auto* samples = reinterpret_cast<uint32_t*>(block->buffer);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) samples[static_cast<size_t>(y) * n + x] = Pattern(x, y);
    block->bytesPerPixel = 4;
    block->bytesWritten = n * n * 4;
    block->hasData = 1;
    block->uniform = 0;
    return 0;
  }
  int GetTile(bool, uint8_t* buffer, int* size, vozDataSet* dataSet, int, int, int, int, bool* hasData,
              bool* uniform) override {
    // Counted apart from renders, so a test can tell which of the two paths a write took.
    ++*tiles_;
    const int n = dataSet->GetTileSize();
    auto* samples = reinterpret_cast<uint32_t*>(buffer);
    // The remainder makes neighbouring samples differ, in keeping with the uniform flag being
    // false below. The values also differ from those of the block pattern, so a stored tile shows
    // which method filled it.
    for (int i = 0; i < n * n; ++i) samples[i] = 0xff102030u + static_cast<uint32_t>(i % 7);
    *size = n * n * 4;
    *hasData = true;
    *uniform = false;
    return 0;
  }

 private:
  std::vector<Render>* renders_;
  int* tiles_;
  std::thread::id* diedOn_;
};

// Keeps the records of its own source, so each generator starts with an empty list and a zero
// count.
class BlockGenerator : public CacheGenerator {
 public:
  std::vector<Render> renders;
  int tiles = 0;
  std::thread::id diedOn;
  HRESULT CreateDataSource() override {
    return AdoptDataSource(new PatternBlockSource(nullptr, &renders, &tiles, &diedOn));
  }
};

fs::path Scratch() {
  // The process id keeps test processes that run at the same time out of each other's files.
  return fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / ("jobs-block-" + std::to_string(getpid()));
}

class BlockWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }
  void SetUp() override {
    // A skip here leaves SetUp before anything is made; TearDown still runs, with null members.
    if (!fs::exists(kEarthJpg)) GTEST_SKIP() << "xplanet-images is not installed";
    fs::remove_all(Scratch());
    fs::create_directories(Scratch());
    display_ = Ref<IUnknown>((new Skyvane())->GetNonDelegatingUnknown(), false);
    tif_ = Scratch() / "earth.tif";
    // The picture is stretched over the whole globe: 360 degrees over 1024 columns and 180 over
    // 512 rows, 0.3515625 degrees a pixel both ways. A missing or failing gdal_translate returns
    // non-zero and ends the set-up.
    ASSERT_EQ(std::system(("gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 -outsize 1024 512 '" +
                           std::string(kEarthJpg) + "' '" + tif_.string() + "'")
                              .c_str()),
              0);
    cache_ = Scratch() / "cache";
    // An imagery cache down to file level 10, its tiles not yet written.
    ASSERT_EQ(nimbrel::om::OpenLayerFromFile(tif_.string().c_str(), layer_.put()), S_OK);
    ASSERT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                                 properties_.put_void()),
              S_OK);
    properties_->put_DataType(0);
    properties_->put_Rasterize(VARIANT_TRUE, 10);
    BSTR f = SysAllocString(String(cache_.string()).c_str());
    properties_->put_CacheFolder(f);
    SysFreeString(f);
    QueryAs<ILayerExtensions>(layer_.get())->AddExtension(properties_.get());
    {
      // A plain CacheGenerator sets up the cache; the scope drops it before a test makes its own
      // generator.
      Ref<IGlobeTileGenerator3> configure(static_cast<IGlobeTileGenerator3*>(new CacheGenerator()), false);
      configure->putref_Layer(layer_.get());
      configure->putref_LayerProperties(properties_.get());
      configure->putref_JobContext(display_.get());
      ASSERT_EQ(configure->GenerateCache(), S_OK);
    }
    // Only directories go, which takes the T, L and R folders with their tiles; files directly in
    // the cache folder stay for the generators under test.
    for (const auto& e : fs::directory_iterator(cache_))
      if (e.is_directory()) fs::remove_all(e.path());
  }
  void TearDown() override {
    // Let go of the generator before its cache folder is deleted.
    generator_ = nullptr;
    // With an error code remove_all does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    fs::remove_all(Scratch(), ignored);
  }
  // The returned pointer is kept alive by generator_ alone. A second call replaces that reference,
  // so a pointer from an earlier call must not be used afterwards.
  BlockGenerator* MakeGenerator() {
    auto* object = new BlockGenerator();
    generator_ = Ref<IGlobeTileGenerator3>(static_cast<IGlobeTileGenerator3*>(object), false);
    generator_->putref_Layer(layer_.get());
    generator_->putref_LayerProperties(properties_.get());
    generator_->putref_JobContext(display_.get());
    return object;
  }
  // Gives the 512 x 512 samples of a stored tile, or an empty vector when it cannot be read;
  // callers check the size before indexing.
  std::vector<uint32_t> ReadTile(int face, int level, int row, int column) {
    char name[96];
    // Face and level are decimal, row and column eight hex digits, as in
    // T2/L10/R00000001/C00000000.
    std::snprintf(name, sizeof name, "T%d/L%02d/R%08x/C%08x", face, level, row, column);
    vozDataSet set(nullptr, String(cache_.string()).c_str());
    DataLibrary codec;
    std::vector<uint8_t> scratch;
    std::vector<uint32_t> samples(512 * 512, 0);
    if (!nimbrel::jobs::ReadTileSamples(codec, set, (cache_ / name).string(), samples.data(), 512 * 512 * 4, &scratch))
      samples.clear();
    return samples;
  }

  Ref<IUnknown> display_;
  fs::path tif_, cache_;
  Ref<ILayer> layer_;
  Ref<ILayerGlobeProperties> properties_;
  Ref<IGlobeTileGenerator3> generator_;
};

TEST_F(BlockWriteTest, OneRenderWritesEveryTileOfTheBlockAsItsWindow) {
  BlockGenerator* generator = MakeGenerator();
  SAFEARRAY* handed = nullptr;
  // At level 10 a block spans 2 x 2 tiles of 512, so tile row 1, column 0 lies in block row 0,
  // column 0.
  ASSERT_EQ(generator->WriteTile(2, 10, 1, 0, &handed), S_OK);
  ASSERT_EQ(generator->renders.size(), 1u);
  const Render& r = generator->renders[0];
  EXPECT_EQ(r.face, 2);
  EXPECT_EQ(r.level, 10);
  EXPECT_EQ(r.row, 0);  // the block's row and column, not the tile's
  EXPECT_EQ(r.column, 0);
  EXPECT_EQ(r.size, 1024);
  EXPECT_EQ(generator->tiles, 0);
  // Each of the four tiles holds its quarter of the block.
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      SCOPED_TRACE(std::to_string(row) + "," + std::to_string(column));
      // Sample (300, 17) of tile row 1, column 0 is block sample (300, 529), so 0xff21112c is
      // expected there. A swapped row and column or a wrong offset would give another value.
      const std::vector<uint32_t> tile = ReadTile(2, 10, row, column);
      ASSERT_EQ(tile.size(), 512u * 512u);
      for (const auto& [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {300, 17}, {511, 511}})
        EXPECT_EQ(tile[static_cast<size_t>(y) * 512 + x], Pattern(column * 512 + x, row * 512 + y)) << x << "," << y;
    }
  }
  // The bytes handed back are the requested tile's, written last.
  ASSERT_NE(handed, nullptr);
  const fs::path requested = cache_ / "T2/L10/R00000001/C00000000";
  // The bound is inclusive, hence the one added below to get the byte count.
  LONG upper = -1;
  ASSERT_EQ(SafeArrayGetUBound(handed, 1, &upper), S_OK);
  EXPECT_EQ(static_cast<uintmax_t>(upper + 1), fs::file_size(requested));
  SafeArrayDestroy(handed);
  // The block's tiles now exist: the next call over them writes nothing.
  EXPECT_EQ(generator->WriteTile(2, 10, 0, 1, nullptr), E_PENDING);
  EXPECT_EQ(generator->renders.size(), 1u);
}

TEST_F(BlockWriteTest, ALevelNarrowerThanABlockIsWrittenTileByTile) {
  BlockGenerator* generator = MakeGenerator();
  // Level 9 is 2^9 = 512 samples wide, less than the 1024 of a block.
  ASSERT_EQ(generator->WriteTile(2, 9, 0, 0, nullptr), S_OK);
  EXPECT_TRUE(generator->renders.empty());
  EXPECT_EQ(generator->tiles, 1);
  const std::vector<uint32_t> tile = ReadTile(2, 9, 0, 0);
  ASSERT_EQ(tile.size(), 512u * 512u);
  // Index 8 leaves remainder 1 when divided by 7, which ties the stored sample to GetTile.
  EXPECT_EQ(tile[8], 0xff102030u + 1u);
}

TEST_F(BlockWriteTest, ABlockTileThatExistsLeavesTheBlockUnrendered) {
  BlockGenerator* generator = MakeGenerator();
  // An empty file at row 0, column 1 is enough to count as an existing tile, though the request is
  // for row 1, column 1 of the same block.
  fs::create_directories(cache_ / "T2/L10/R00000000");
  { std::FILE* f = std::fopen((cache_ / "T2/L10/R00000000/C00000001").c_str(), "wb"); std::fclose(f); }
  EXPECT_EQ(generator->WriteTile(2, 10, 1, 1, nullptr), E_PENDING);
  EXPECT_TRUE(generator->renders.empty());
  // No other tile of the block was left behind.
  EXPECT_FALSE(fs::exists(cache_ / "T2/L10/R00000000/C00000000"));
  EXPECT_FALSE(fs::exists(cache_ / "T2/L10/R00000001"/ "C00000001"));
}

// A stand-in for the GL thread: runs each job on a thread of its own and
// notes the job kinds it was given.
struct FakeGLThread {
  // Static, because Run is handed over as a plain function pointer and has no object to record
  // into; the test clears it before use.
  static inline std::vector<int> kinds;
  static inline std::thread::id ranOn;
  static bool Run(vozDataSource* source, int kind, void*) {
    kinds.push_back(kind);
    std::thread thread([&] {
      ranOn = std::this_thread::get_id();
      if (kind == 2) delete source;
    });
    // Waiting here means the source is deleted and ranOn is set before the caller goes on.
    thread.join();
    return true;
  }
};

TEST_F(BlockWriteTest, ASourceOfAnotherThreadIsDeletedOnTheGLThread) {
  // Restore puts these services back when the test ends, also when a failed ASSERT returns early.
  const DataSourceHostServices saved = GetDataSourceHostServices();
  DataSourceHostServices services = saved;
  services.runOnGLThread = &FakeGLThread::Run;
  SetDataSourceHostServices(services);
  FakeGLThread::kinds.clear();
  struct Restore {
    DataSourceHostServices saved;
    ~Restore() { SetDataSourceHostServices(saved); }
  } restore{saved};

  // Made on the caller's thread: deleted there, at once.
  BlockGenerator* here = MakeGenerator();
  // Opening the data set creates the source, so the thread that calls it is the one the source
  // belongs to.
  ASSERT_EQ(here->OpenDataSet(), S_OK);
  here->ReleaseJobObjects();
  EXPECT_EQ(here->diedOn, std::this_thread::get_id());
  EXPECT_TRUE(FakeGLThread::kinds.empty());

  // Made on another thread: deleted by the GL thread's job, which the
  // caller waits for.
  BlockGenerator* there = MakeGenerator();
  // Starts as a failure and is checked after the join, on the test's own thread, where an ASSERT
  // can end the test.
  HRESULT opened = E_FAIL;
  std::thread maker([&] { opened = there->OpenDataSet(); });
  maker.join();
  ASSERT_EQ(opened, S_OK);
  ASSERT_NE(there->DataSource(), nullptr);
  there->ReleaseJobObjects();
  // Exactly one job, of the deleting kind, was handed over.
  EXPECT_EQ(FakeGLThread::kinds, std::vector<int>{2});
  EXPECT_EQ(there->diedOn, FakeGLThread::ranOn);
  EXPECT_EQ(there->DataSource(), nullptr);
}

}  // namespace
