// The engine's tile-loading callback on a data set made for earth.jpg: the
// first pass produces every tile through the raster source and writes its
// tile file, the second reads the files only and gives the same pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "DisplayTestSupport.h"
#include "LayerTestSupport.h"
#include "datasources/ZyrDataSource.h"
#include "display/EngineCallbacks.h"
#include "layers/LayerInfo.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Utf.h"
#include "render/Redraw.h"
#include "tilecache/CacheControl.h"
#include "tilecache/TileFile.h"
#include "tilecache/TilePixels.h"

using namespace display_test;
using namespace layer_test;
namespace fs = std::filesystem;

namespace {

// The fixture builds an engine over a temporary cache folder, and MakeEarth then adds an image
// layer, its data set and the record that ties the two together. Fetch runs the callback for one
// tile and copies out the result, while TilePath names the file of the same tile, so a test can
// compare pixels with what is on disk. Both need the data set, so it has to exist before they are
// called. Several tests destroy the record's source or plant files by hand to prove where a tile
// came from. The TilePixels tests need none of this and work on small buffers.
const char* kEarth = "/usr/share/xplanet/images/earth.jpg";
std::u16string U16(const fs::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

// The record owns the data set and the source once it is linked, so ds is a plain pointer that
// dangles after the record is deleted. The pointers start null because a skipped test reaches
// TearDown without having made a layer.
struct TileLoadingFixture : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base, root;
  Skyvane* sky = nullptr;
  ILayer* layer = nullptr;
  ILayerOverlaySource* props = nullptr;
  LayerInfo* record = nullptr;
  vozDataSet* ds = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-tile-loading-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
    root = base / "GlobeCache";
    fs::create_directories(root);
    sky = new Skyvane();
    sky->engineManager = new vozManager();
    sky->dataSourceManager = new DataSourceManager();
    sky->globeRadius = 6371008.77;
    // The tracked usage outlives a single engine, so it is zeroed here and again in TearDown to
    // keep one test's tiles out of the next test's figures.
    SetTrackedCacheUsage(0.0);
  }
  void TearDown() override {
    // The record goes first, while the layer and the engine still exist.
    delete record;  // with its data set and source
    if (props) props->Release();
    if (layer) layer->Release();
    sky->GetNonDelegatingUnknown()->Release();
    SetTrackedCacheUsage(0.0);
    unsetenv("NIMBREL_CACHE_DIR");
    fs::remove_all(base);
  }
  // The earth layer with a data set made by the display and a record.
  bool MakeEarth(bool lossy, bool format2) {
    const fs::path images = base / "images";
    fs::create_directories(images);
    fs::copy_file(kEarth, images / "earth.jpg");
    // A world file gives the pixel size, two rotations and the centre of the upper left pixel. At
    // 0.17578125 degrees a pixel, 2048 columns span 360 degrees, and half a pixel in from -180 is
    // -179.912109375. The temporary stream closes at the end of the statement, so the file is
    // complete before the layer is opened.
    std::ofstream(images / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
    if (nimbrel::om::OpenLayerFromFile((images / "earth.jpg").c_str(), &layer) != S_OK) return false;
    props = AttachGlobeProperties(layer, 0);
    // The compression and texture choices are put on the properties before the data set is created
    // from the layer.
    props->put_LossyCompression(lossy ? VARIANT_TRUE : VARIANT_FALSE, 80);
    props->put_TextureFormat2(format2 ? VARIANT_TRUE : VARIANT_FALSE);
    const fs::path folder = root / "earth";
    fs::create_directories(folder);
    BString cacheFolder{std::u16string_view(U16(folder))};
    if (sky->CreateDataSetForLayer(layer, true, false, false, cacheFolder, ds) != 0 || ds == nullptr) return false;
    record = new LayerInfo();
    record->FillFromLayer(layer);
    record->dataSet = ds;
    // The link runs both ways: the record holds the data set, and the data set leads the callback
    // back to the record, where the source it makes is kept.
    ds->SetInternalGlobeLayer(record);
    return true;
  }
  struct Fetched {
    bool ok = false, refreshable = false, hasData = false, uniform = false;
    std::vector<uint8_t> pixels;
  };
  // The grid level counts from 0 for the one tile that covers a face, and the engine's level adds
  // the tile's log size. With 256-sample tiles, grid level 2 is engine level 10.
  Fetched Fetch(int face, int gridLevel, int row, int col, bool background = false) {
    Fetched f;
    void* data = nullptr;
    int size = 0;
    f.ok = TileLoadingCallback(background, static_cast<SimpleSkyvane*>(sky), ds, nullptr, &data, &size, face,
                               gridLevel + ds->GetTileLogSize(), row, col, &f.refreshable, &f.hasData, &f.uniform,
                               false);
    // Pixels are copied only after a success with a buffer and a positive size; otherwise the
    // vector stays empty, which tests can tell from a full tile.
    if (f.ok && data != nullptr && size > 0)
      f.pixels.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    return f;
  }
  // Takes the same tile numbers as Fetch and adds the log size in the same way, so both mean the
  // same tile.
  fs::path TilePath(int face, int gridLevel, int row, int col) {
    return fs::path(String(FormatTilePath(ds->GetDataPath(), face, gridLevel + ds->GetTileLogSize(), row, col))
                        .ToUtf8());
  }
};

TEST_F(TileLoadingFixture, LevelZeroTilesAreProducedOnceAndThenReadFromTheirFiles) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  EXPECT_EQ(ds->GetCompressionType(), 9);
  // Usage is compared as a difference from here, so anything counted while the data set was made
  // does not matter.
  const double usageBefore = GetTrackedCacheUsage();
  std::vector<std::vector<uint8_t>> first;
  uint64_t bytesWritten = 0;
  for (int face = 0; face < 6; ++face) {
    Fetched f = Fetch(face, 0, 0, 0);
    ASSERT_TRUE(f.ok) << face;
    EXPECT_TRUE(f.hasData);
    EXPECT_TRUE(f.refreshable);
    ASSERT_EQ(f.pixels.size(), 512u * 512u * 4u);
    const fs::path file = TilePath(face, 0, 0, 0);
    ASSERT_TRUE(fs::exists(file)) << file;
    bytesWritten += fs::file_size(file);
    // The lead word of lossless files above version 4: the raw size.
    std::ifstream in(file, std::ios::binary);
    // The word is read in the machine's byte order and checked only where type and version call
    // for one. For a 512 x 512 tile of 4-byte pixels it is 1048576.
    uint32_t lead = 0;
    in.read(reinterpret_cast<char*>(&lead), 4);
    if (TileFileHasLeadWord(ds->GetCompressionType(), ds->GetVersion())) { EXPECT_EQ(lead, 512u * 512u * 4u); }
    first.push_back(std::move(f.pixels));
  }
  ASSERT_NE(record->dataSource, nullptr);
  // The tracker counts in units of 1048576 bytes and has to grow by the size of the files on disk,
  // not by the size of the decoded pixels.
  EXPECT_NEAR(GetTrackedCacheUsage() - usageBefore, bytesWritten / 1048576.0, 1e-9);
  // The figure stored under the cache root is compared with a wider tolerance than the one in
  // memory.
  const double recorded = ReadCacheControl(sky->cacheAccounting, SysAllocString(U16(root).c_str()), false);
  EXPECT_NEAR(recorded, GetTrackedCacheUsage(), 1e-5);

  // No source from now on: a tile that needed one would fail.
  LayerInfo::DestroySource(record->dataSource);
  // The pointer is cleared because deleting the record destroys whatever source it still holds. A
  // null here afterwards also shows that none was made again.
  record->dataSource = nullptr;
  const double meterBefore = FrameRateStatistics().totals[3].load();
  for (int face = 0; face < 6; ++face) {
    Fetched f = Fetch(face, 0, 0, 0);
    ASSERT_TRUE(f.ok) << face;
    EXPECT_EQ(f.pixels, first[face]) << face;
  }
  EXPECT_EQ(record->dataSource, nullptr) << "no source was made for the second pass";
  EXPECT_GT(FrameRateStatistics().totals[3].load(), meterBefore);
}

TEST_F(TileLoadingFixture, UseCacheOffWritesNothingAndLevelsBelowTheCutRefuse) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  ILayerTileLoading* settings = Query<ILayerTileLoading>(props);
  ASSERT_NE(settings, nullptr);
  // With the disk cache off the fetch still succeeds. It leaves no file, so the refusals below
  // cannot be confused with a tile already on disk.
  settings->put_CacheOnDisk(VARIANT_FALSE);
  Fetched f = Fetch(2, 0, 0, 0);
  EXPECT_TRUE(f.ok);
  EXPECT_FALSE(fs::exists(TilePath(2, 0, 0, 0)));
  settings->put_CacheOnDisk(VARIANT_TRUE);
  // Each setting is put back before the next is tried, so each refusal has a single cause.
  settings->put_Blocking(VARIANT_TRUE);
  EXPECT_FALSE(Fetch(2, 0, 0, 0).ok);
  settings->put_Blocking(VARIANT_FALSE);
  settings->put_GatingFlags(VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE);
  EXPECT_FALSE(Fetch(2, 0, 0, 0).ok);
  settings->put_GatingFlags(VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE);
  settings->Release();
  // The tile asked for is at the log size itself, one level below this cut in number, so it is
  // refused.
  ds->SetCutLevel(ds->GetTileLogSize() + 1);
  EXPECT_FALSE(Fetch(2, 0, 0, 0).ok);
  EXPECT_FALSE(fs::exists(TilePath(2, 0, 0, 0)));
}

TEST_F(TileLoadingFixture, SpecialTileFiles) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  // An output stream does not create folders, and no tile has been produced yet, so the folder for
  // this tile has to be made before the test writes into it.
  MakeTileFolders(ds->GetDataPath(), 1, ds->GetTileLogSize(), 0, true);
  const fs::path file = TilePath(1, 0, 0, 0);
  // Truncation drops the bytes of the previous case, and the stream closes before the lambda
  // returns, so the next fetch sees the complete new file.
  auto write = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
  };
  // The service-empty marker: no tile, has data.
  write({9});
  Fetched f = Fetch(1, 0, 0, 0);
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.hasData);
  // A uniform tile: its first pixel over the whole tile (8 bytes with the lead word).
  write({4, 0, 0, 0, 10, 20, 30, 255});
  f = Fetch(1, 0, 0, 0);
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(f.uniform);
  ASSERT_EQ(f.pixels.size(), 512u * 512u * 4u);
  // Byte 4002 is the third channel of pixel 1000, far from the start, so the stored pixel must
  // have been repeated across the tile.
  EXPECT_EQ(f.pixels[4 * 1000 + 2], 30);
  // A zero pixel: no data.
  write({4, 0, 0, 0, 0, 0, 0, 0});
  f = Fetch(1, 0, 0, 0);
  ASSERT_TRUE(f.ok);
  EXPECT_FALSE(f.hasData);
  EXPECT_FALSE(f.uniform);
  // Damaged files of any length fail and stay.
  for (size_t n : {2u, 3u, 5u, 12u, 100u, 5000u}) {
    write(std::vector<uint8_t>(n, 0x5a));
    EXPECT_FALSE(Fetch(1, 0, 0, 0).ok) << n;
    EXPECT_TRUE(fs::exists(file));
  }
}

TEST(TilePixels, FiveFiveFiveOneRoundingOfChannels) {
  // The values sit on both sides of the rounding steps: 12 scales to about 1.46 and gives 1, while
  // 13 scales to about 1.58 and gives 2.
  struct Case {
    uint8_t c;
    uint16_t five;
  } cases[] = {{0, 0}, {4, 0}, {5, 1}, {8, 1}, {12, 1}, {13, 2}, {127, 15}, {128, 16}, {251, 31}, {255, 31}};
  for (const Case& c : cases) {
    // The rounding: c x 31/255 in single precision, + 0.5 in double.
    const float scaled = float(c.c) * 31.0f / 255.0f;
    EXPECT_EQ(uint16_t(double(scaled) + 0.5), c.five) << int(c.c);
    std::vector<uint8_t> tile(4 * 4 * 4, 0);
    tile[0] = c.c, tile[1] = c.c, tile[2] = c.c, tile[3] = 0xff;
    ASSERT_TRUE(ExpandUniformTile(tile.data(), 4, true));
    uint16_t word = 0;
    // The 16-bit pixels replace the 4-byte ones in the same buffer. Word 15, at byte 30, is the
    // last of the 16 pixels, so the whole tile must have been filled.
    std::memcpy(&word, tile.data() + 2 * 15, 2);
    // Three five-bit channels sit above one alpha bit. For 13 the channel is 2, and 4096 + 128 + 4
    // + 1 gives 4229.
    EXPECT_EQ(word, uint16_t((c.five << 11) | (c.five << 6) | (c.five << 1) | 1)) << int(c.c);
  }
}

TEST(TilePixels, ColourBleedsIntoTransparentPixelsFromTheOriginalPixels) {
  // 4 x 4 tile: one opaque pixel at (1, 1); every other pixel transparent.
  const int n = 4;
  std::vector<uint8_t> tile(n * n * 4, 0), scratch(n * n * 4, 0);
  // Gives the address of a pixel's first channel; pixel (1, 1) starts at byte 20.
  auto px = [&](std::vector<uint8_t>& t, int x, int y) { return &t[4 * (y * n + x)]; };
  px(tile, 1, 1)[0] = 100, px(tile, 1, 1)[1] = 50, px(tile, 1, 1)[2] = 10, px(tile, 1, 1)[3] = 200;
  ASSERT_TRUE(BleedColour(tile.data(), n, n, scratch.data()));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const uint8_t* p = px(tile, x, y);
      if (x == 1 && y == 1) {
        EXPECT_EQ(p[3], 200);
        continue;
      }
      // (1, 1) lies in the window dx, dy in [-2, 1] of (x, y).
      const int dx = 1 - x, dy = 1 - y;
      const bool reached = dx >= -2 && dx <= 1 && dy >= -2 && dy <= 1;
      EXPECT_EQ(p[0], reached ? 100 : 0) << x << "," << y;
      // The alpha comes only from (-1, -1), (0, -1) or (-1, 0), on the original pixels.
      const bool alphaFrom = (dx == -1 && dy == -1) || (dx == 0 && dy == -1) || (dx == -1 && dy == 0);
      EXPECT_EQ(p[3], alphaFrom ? 200 : 0) << x << "," << y;
    }
  }
}

}  // namespace

namespace {

TEST_F(TileLoadingFixture, GeneratedTilesAreWrittenAndReadBack) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  bool hasData = false, uniform = true;
  // This callback hands back no pixels, so its result is judged by the file and by a later fetch.
  // At grid level 1 a face has two rows and two columns, and this is row 1, column 0.
  ASSERT_TRUE(GenerateTileCallback(static_cast<SimpleSkyvane*>(sky), ds, 3, ds->GetTileLogSize() + 1, 1, 0, &hasData,
                                   &uniform));
  EXPECT_TRUE(hasData);
  ASSERT_TRUE(fs::exists(TilePath(3, 1, 1, 0)));
  // No source from now on: the tile comes from its file.
  LayerInfo::DestroySource(record->dataSource);
  record->dataSource = nullptr;
  Fetched f = Fetch(3, 1, 1, 0);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.pixels.size(), 512u * 512u * 4u);
  EXPECT_EQ(record->dataSource, nullptr);
}

TEST_F(TileLoadingFixture, AnElevationTileAboveTheDeepestLevelIsWrittenWithoutChildren) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  // The same folder read as elevation: no child tile exists below.
  ds->SetDataType(1);
  ds->SetDataFormat(7);
  ds->SetTileSize(256);
  // The deepest level lies three below the tile generated here, so the tile is not at the bottom,
  // and the missing children must not make the call fail.
  ds->SetMaxLevel(ds->GetTileLogSize() + 5);
  bool hasData = false, uniform = false;
  ASSERT_TRUE(GenerateTileCallback(static_cast<SimpleSkyvane*>(sky), ds, 2, ds->GetTileLogSize() + 2, 0, 0, &hasData,
                                   &uniform));
  EXPECT_TRUE(fs::exists(TilePath(2, 2, 0, 0)));
}

// A source that answers 4 (nothing to write for this tile): the callback
// succeeds and leaves no tile file, so the engine asks again later.
class NothingToWriteSource final : public ZyrDataSource {
 public:
  NothingToWriteSource() : ZyrDataSource(false, false, nullptr, nullptr, 0) {}
  int GetTile(bool, uint8_t*, int* bytes, vozDataSet*, int, int, int, int, bool*, bool*) override {
    ++calls;
    *bytes = 0;
    return 4;
  }
  // Counts the requests, so the test can tell that the callback asked this source and did not
  // succeed without it.
  int calls = 0;
};

TEST_F(TileLoadingFixture, ASourceWithNothingToWriteLeavesNoTileFile) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  ASSERT_TRUE(MakeEarth(false, false));
  auto* source = new NothingToWriteSource();
  // The source is in place before the first call, so the callback finds it and has no reason to
  // make its own.
  record->dataSource = source;  // the record destroys it
  // An elevation tile at the deepest level comes from the source too.
  const int level = ds->GetTileLogSize() + 1;
  // Making the requested level the deepest one means the elevation tile cannot be built from
  // children.
  ds->SetMaxLevel(level);
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    ds->SetDataType(type);
    bool hasData = false, uniform = false;
    EXPECT_TRUE(GenerateTileCallback(static_cast<SimpleSkyvane*>(sky), ds, 2, level, 0, 0, &hasData, &uniform));
    EXPECT_FALSE(fs::exists(TilePath(2, 1, 0, 0)));
  }
  EXPECT_EQ(source->calls, 2);
}

// A feature tile the source writes stays on disk with the disk cache on;
// with it off the tile's level goes once the tile was handed over.
TEST_F(TileLoadingFixture, WithoutTheDiskCacheAProducedFeatureTilesLevelIsDeleted) {
  const char* lakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
  if (!fs::exists(lakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(lakes, &layer), S_OK);
  props = AttachGlobeProperties(layer, 2);
  ILayerGlobeProperties* globe = Query<ILayerGlobeProperties>(props);
  ASSERT_NE(globe, nullptr);
  // The layer is taken off the surface before its data set is made; the test then requires a data
  // type of 2 or more, a feature set.
  globe->put_Draped(VARIANT_FALSE);
  globe->Release();
  const fs::path folder = root / "lakes";
  fs::create_directories(folder);
  BString cacheFolder{std::u16string_view(U16(folder))};
  ASSERT_EQ(sky->CreateDataSetForLayer(layer, true, false, false, cacheFolder, ds), 0);
  ASSERT_NE(ds, nullptr);
  ASSERT_GE(ds->GetDataType(), 2);
  record = new LayerInfo();
  record->FillFromLayer(layer);
  record->dataSet = ds;
  ds->SetInternalGlobeLayer(record);
  sky->dataLibrary->SetDataSet(ds);
  // Feature tiles from grid level 2 (256-sample tiles).
  ds->SetCutLevel(10);
  ds->SetMaxLevel(12);
  // Lake Victoria's tile at the cut level.
  const int level = ds->GetCutLevel();
  const int grid = level - ds->GetTileLogSize();
  // A face is 90 degrees wide, so at grid level 2 a tile spans 22.5.
  const double span = 90.0 / (1 << grid);
  const int face = orbicon::FaceOfGeographic(33.0, -1.0);
  double x = 0, y = 0;
  orbicon::GeographicToFrame(face, 33.0, -1.0, x, y);
  const orbicon::FaceOrigin origin = orbicon::FaceOriginOf(face);
  // The offset from the face's origin is divided by the span and truncated: an offset of 50
  // degrees gives 2.22 and so tile 2.
  const int col = static_cast<int>((x - origin.x0) / span), row = static_cast<int>((y - origin.y0) / span);
  const fs::path levelFolder = fs::path(String(FormatLevelFolder(ds->GetDataPath(), face, level)).ToUtf8());
  ILayerTileLoading* settings = Query<ILayerTileLoading>(props);
  ASSERT_NE(settings, nullptr);
  for (const bool onDisk : {true, false}) {
    SCOPED_TRACE(onDisk ? "disk cache on" : "disk cache off");
    // Without this the second pass would find the tile kept by the first and would not have to
    // produce it.
    fs::remove_all(levelFolder);
    settings->put_CacheOnDisk(onDisk ? VARIANT_TRUE : VARIANT_FALSE);
    Fetched f = Fetch(face, grid, row, col);
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.hasData);
    // The data has to be handed over in both passes, even when its file does not survive the call.
    EXPECT_FALSE(f.pixels.empty());
    EXPECT_EQ(fs::exists(TilePath(face, grid, row, col)), onDisk);
    EXPECT_EQ(fs::exists(levelFolder), onDisk);
  }
  settings->Release();
}

}  // namespace
