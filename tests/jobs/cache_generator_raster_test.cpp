// The cache generator on real data: the xplanet world image as a GeoTIFF
// (made by gdal_translate) and the EGM96 geoid grid, cached through the
// display as job context; pixels checked against GDAL's own read.
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GdalReference.h"
#include "display/Skyvane.h"
#include "jobs/CacheGenerator.h"
#include "jobs/TileSamplesRead.h"
#include "platform/com/Bstr.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/String.h"
#include "platform/tabulan/Tabulan.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
namespace fs = std::filesystem;

using jobs_test::GdalPixel;
using jobs_test::Run;

namespace {

// A missing image fails the tests that use it, at their check that earth.tif exists or at the copy
// of the image itself, whereas a missing geoid grid makes its one test skip.
const char* kEarthJpg = "/usr/share/xplanet/images/earth.jpg";
const char* kGeoid = "/usr/share/proj/egm96_15.gtx";

fs::path Scratch() { return fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "jobs-raster"; }

// The world image as a georeferenced GeoTIFF of 4096 x 2048 pixels (tile
// levels 0 and 1 well inside its resolution, level 2 at it), made once.
fs::path EarthTif() {
  const fs::path tif = Scratch() / "earth.tif";
  if (!fs::exists(tif)) {
    // Test programs run in parallel: each writes its own copy and renames it
    // into place, so no one ever reads a half-written raster.
    fs::create_directories(Scratch());
    // The process id keeps the temporary names of parallel programs apart. It lies in the same
    // folder as the final name, so the rename stays within one file system and replaces the target
    // in one step.
    const fs::path made = Scratch() / ("earth.tif." + std::to_string(getpid()));
    // 4096 pixels over 360 degrees are about 0.088 degrees each, the same as a 512-pixel tile of
    // level 1, which spans 45 degrees.
    Run("gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 -outsize 4096 2048 '" +
        std::string(kEarthJpg) + "' '" + made.string() + "' 2>&1");
    // A failed rename or a failed gdal_translate is not reported here. The callers find out by
    // asserting that the returned path exists.
    std::error_code ignored;
    fs::rename(made, tif, ignored);
    // After a successful rename this name is gone and the call does nothing; after a failed one it
    // clears away the leftover copy.
    fs::remove(made, ignored);
  }
  return tif;
}

// Fixture that runs a CacheGenerator over a real raster and looks at what lands on disk. A test
// usually builds a Job with MakeJob, adjusts its properties, calls GenerateCache to write the
// cache's description, then generates through GenerateAll or Generate and compares the tile files.
// Several jobs may share one cache folder, which is how the tests check that a fresh object can go
// on from the files alone.
class RasterCacheTest : public ::testing::Test {
 protected:
  // Registered before any test body runs, because MakeJob and the area tests create objects by
  // class id.
  static void SetUpTestSuite() { nimbrel::om::RegisterObjectModelClasses(); }

  // The folder carries the test's name and is emptied first, so tiles of an earlier run can't be
  // counted. The shared earth.tif lies one level up and survives this.
  void SetUp() override {
    folder_ = Scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    display_ = Ref<IUnknown>((new Skyvane())->GetNonDelegatingUnknown(), false);
  }

  // A generator over a raster file's layer with globe properties of its own.
  struct Job {
    Ref<IGlobeTileGenerator3> generator;
    // The same object as generator, kept as its concrete class for DataSet and OpenDataSet. It
    // holds no reference, so it is valid only as long as generator is.
    CacheGenerator* object = nullptr;
    Ref<ILayer> layer;
    Ref<ILayerGlobeProperties> properties;
    Ref<IJobContainer> container;
  };
  // Builds a layer, properties, container and generator that no other job shares, so a setting
  // changed on one job can't leak into the next. If the raster doesn't open, the job comes back
  // with a null layer and a null generator, and a caller that goes on would dereference null. The
  // tests pass kind 0 for image caches and 1 for the elevation cache.
  Job MakeJob(const fs::path& raster, const fs::path& cache, LONG kind, const char16_t* name = nullptr) {
    Job job;
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(raster.string().c_str(), job.layer.put()), S_OK);
    if (!job.layer) return job;
    if (name != nullptr) {
      BSTR n = SysAllocString(name);
      job.layer->put_Name(n);
      SysFreeString(n);
    }
    EXPECT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                                 job.properties.put_void()),
              S_OK);
    job.properties->put_DataType(kind);
    BSTR f = SysAllocString(String(cache.string()).c_str());
    job.properties->put_CacheFolder(f);
    SysFreeString(f);
    // The properties are reachable in two ways: as an extension of the layer and, further down,
    // handed to the generator directly. Both are the same object, so tests can still change
    // settings through job.properties after this.
    QueryAs<ILayerExtensions>(job.layer.get())->AddExtension(job.properties.get());
    nimbrel::om::CreateJobContainer(job.container.put());
    job.container->AddLayer(job.layer.get());
    job.container->putref_JobContext(display_.get());
    job.object = new CacheGenerator();
    job.generator = Ref<IGlobeTileGenerator3>(static_cast<IGlobeTileGenerator3*>(job.object), false);
    job.generator->putref_Layer(job.layer.get());
    job.generator->putref_LayerProperties(job.properties.get());
    job.generator->putref_JobContext(display_.get());
    return job;
  }

  // Generate until the position reads face 6, level 32; the calls made.
  int GenerateAll(Job& job, LONG from, LONG to, HRESULT* last = nullptr) {
    int calls = 0;
    for (;;) {
      // Each call goes on from the position the generator itself keeps, so the arguments stay the
      // same from call to call.
      const HRESULT hr = job.generator->Generate(job.container.get(), 0, nullptr, from, to, 0, nullptr);
      ++calls;
      if (last) *last = hr;
      LONG face = 0, level = 0, row = 0, column = 0;
      job.generator->get_ResumePosition(&face, &level, &row, &column);
      // Faces run from 0 to 5, so face 6 is a position that no tile has and marks the end.
      // S_FALSE, which a call returns when its tile budget runs out, is not a failure and leads to
      // another call. The limit on calls keeps a generator that makes no progress from hanging the
      // test.
      if (FAILED(hr) || (face == 6 && level == 32) || calls > 10000) return calls;
    }
  }

  // Maps each file's path relative to root to its whole content, so comparing two such maps
  // compares both the names and the bytes of two caches.
  static std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[fs::relative(e.path(), root).string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }
  // Keeps the paths that begin with T, such as T2/L11/R00000002/C00000001, and so drops voz.xml,
  // cache.lyr and the lock files at the root. A claim file left beside a tile would still show up
  // here.
  static std::map<std::string, std::string> Tiles(const fs::path& root) {
    std::map<std::string, std::string> tiles;
    for (auto& [name, bytes] : Files(root))
      if (name.rfind("T", 0) == 0) tiles[name] = bytes;
    return tiles;
  }

  fs::path folder_;
  Ref<IUnknown> display_;
};

TEST_F(RasterCacheTest, ConfigurationOfTheCache) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  struct Case {
    const char16_t* name;
    bool lossy;
    double far, near;
    const char16_t* dataSetName;
    int compression, quality;
    int16_t low, high;
  };
  // In the first name the space, both brackets, the slash and the dot each become one underscore,
  // while letters and digits stay. The first case also pins the values without lossy compression
  // or distances: quality 75 and the full level range 0 to 31. In the second, the far distance of
  // 1024 raises the low limit to 15, and the near distance of 0 leaves the high one at 31.
  const Case cases[] = {
      {u"Roads (2020)/North.East", false, 0, 0, u"Roads__2020__North_East", 9, 75, 0, 31},
      {u"lossy", true, 1024, 0, u"lossy", 10, 60, 15, 31},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path cache = folder_ / std::to_string(i++);
    Job job = MakeJob(tif, cache, 0, c.name);
    // The settings have to be in place before GenerateCache, since the data set checked below is
    // configured from them there.
    if (c.lossy) job.properties->put_LossyCompression(VARIANT_TRUE, 60);
    job.properties->put_FarDistance(c.far);
    job.properties->put_NearDistance(c.near);
    ASSERT_EQ(job.generator->GenerateCache(), S_OK);
    vozDataSet* set = job.object->DataSet();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(std::u16string(set->GetName().c_str()), c.dataSetName);
    EXPECT_EQ(set->GetCompressionType(), c.compression);
    EXPECT_EQ(set->GetCompressionQuality(), c.quality);
    int16_t low = -1, high = -1;
    set->GetLevelLimits(&low, &high);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(set->GetTileSize(), 512);
    // The cut level is the tile log size; the maximum level comes from the
    // raster's resolution.
    EXPECT_EQ(set->GetCutLevel(), 9);
    EXPECT_GE(set->GetMaxLevel(), 11);
    EXPECT_TRUE(fs::exists(cache / "voz.xml"));
    EXPECT_TRUE(fs::exists(cache / "cache.lyr"));
  }
}

TEST_F(RasterCacheTest, OpenDataSetTellsTheLayerWhetherTheCacheHasAlpha) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path cache = folder_ / "alpha";
  Job made = MakeJob(tif, cache, 0);
  ASSERT_EQ(made.generator->GenerateCache(), S_OK);
  std::ifstream in(cache / "voz.xml");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  ASSERT_NE(text.find("<HasAlpha>1</HasAlpha>"), std::string::npos) << text;  // the raster source draws with alpha
  for (const bool alpha : {true, false}) {
    // Each round edits the original text, not the file of the round before, so the search for the
    // value 1 succeeds in the second round too.
    std::string edited = text;
    // 22 is the length of the whole element, which is the same with 0 and with 1.
    edited.replace(edited.find("<HasAlpha>1</HasAlpha>"), 22, alpha ? "<HasAlpha>1</HasAlpha>" : "<HasAlpha>0</HasAlpha>");
    std::ofstream(cache / "voz.xml", std::ios::trunc) << edited;
    Job job = MakeJob(tif, cache, 0);
    // The layer is first told the opposite of what the file says. Reading back the file's value
    // then proves that OpenDataSet set it, and not that it happened to be there already.
    QueryAs<ILayerOverlaySource>(job.properties.get())->put_Alpha(alpha ? VARIANT_FALSE : VARIANT_TRUE);
    ASSERT_EQ(job.object->OpenDataSet(), S_OK);
    VARIANT_BOOL told = VARIANT_FALSE;
    QueryAs<ILayerOverlaySource>(job.properties.get())->get_Alpha(&told);
    EXPECT_EQ(told != VARIANT_FALSE, alpha);
  }
}

TEST_F(RasterCacheTest, OpenDataSetNeedsAConfiguredFolder) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path cache = folder_ / "empty";
  fs::create_directories(cache);
  Job job = MakeJob(tif, cache, 0);
  // Opening is read-only in this respect: without a description it fails, leaves no data set
  // behind and creates nothing in the folder.
  EXPECT_EQ(job.object->OpenDataSet(), E_FAIL);
  EXPECT_EQ(job.object->DataSet(), nullptr);
  EXPECT_TRUE(fs::is_empty(cache));
  // A damaged description and one of an elevation cache for an image layer.
  for (const char* text : {"<vozDataSet><TileSize>", "<vozDataSet formatVersion=\"1\"><DataType>1</DataType></vozDataSet>"}) {
    // The stream opens with truncation, so the second text replaces the first. The elevation
    // description is the one left in place for the generation after the loop.
    std::ofstream(cache / "voz.xml") << text;
    Job again = MakeJob(tif, cache, 0);
    EXPECT_EQ(again.object->OpenDataSet(), E_FAIL) << text;
  }
  // A generation over it fails without writing tiles.
  Job bad = MakeJob(tif, cache, 0);
  EXPECT_EQ(bad.generator->Generate(bad.container.get(), 0, nullptr, 0, 1, 0, nullptr), E_FAIL);
  EXPECT_FALSE(fs::exists(cache / "T0"));
}

TEST_F(RasterCacheTest, CachePathsThatCouldLeadElsewhereAreRefused) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  fs::create_directories(folder_ / "real");
  fs::create_symlink(folder_ / "real", folder_ / "link");
  // The three cases are a link as the cache folder itself, a path with a parent step in it, and a
  // link higher up in the path.
  const fs::path cases[] = {folder_ / "link", folder_ / "sub" / ".." / "up", folder_ / "link" / "inside"};
  for (const fs::path& cache : cases) {
    Job job = MakeJob(tif, cache, 0);
    EXPECT_EQ(job.generator->GenerateCache(), E_FAIL) << cache;
  }
  // Both link cases would have written into this folder, and the parent step would have ended in
  // "up", so these two checks cover every place a refused path leads to.
  EXPECT_TRUE(fs::is_empty(folder_ / "real"));
  EXPECT_FALSE(fs::exists(folder_ / "up"));
}

TEST_F(RasterCacheTest, ARasterWithoutGeoreferenceIsRefused) {
  const fs::path plain = folder_ / "plain.jpg";
  fs::copy_file(kEarthJpg, plain);
  const fs::path cache = folder_ / "cache";
  Job job = MakeJob(plain, cache, 0);
  // The layer itself opens, so the refusal below comes from GenerateCache.
  ASSERT_TRUE(job.layer);
  EXPECT_EQ(job.generator->GenerateCache(), E_FAIL);
  // is_empty throws on a path that doesn't exist, so this check also requires that the folder was
  // created before the refusal.
  EXPECT_TRUE(fs::is_empty(cache));  // nothing but the folder
}

TEST_F(RasterCacheTest, DeleteTilesOfAnArea) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path cache = folder_ / "cache";
  Job job = MakeJob(tif, cache, 0);
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  GenerateAll(job, 0, 1);
  // 6 faces with 1 tile at level 0 and 4 at level 1.
  ASSERT_EQ(Tiles(cache).size(), 30u);
  // The box of face 2 (longitudes 0 to 90 about the equator), inside its edges.
  Ref<IEnvelope> box;
  ASSERT_EQ(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, box.put_void()), S_OK);
  box->PutCoords(10, -30, 80, 30);
  // A fresh generator that never calls GenerateCache: the deletion has to work from the
  // configuration already in the folder.
  Job deleter = MakeJob(tif, cache, 0);
  EXPECT_EQ(deleter.generator->DeleteTilesInArea(deleter.container.get(), 0, box.get(), 0, 1, nullptr), S_OK);
  const auto left = Tiles(cache);
  // The five are the face's single tile of level 0 and its four of level 1. Those are split at
  // longitude 45 and latitude 0, and the box reaches across both lines.
  EXPECT_EQ(left.size(), 30u - 5u);
  for (const auto& [name, bytes] : left) EXPECT_NE(name.rfind("T2/", 0), 0u) << name;
  EXPECT_FALSE(fs::exists(cache / "lock"));
}

TEST_F(RasterCacheTest, AnAreaGeometryWritesOnlyTheTilesItsOutlineMeets) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path cache = folder_ / "triangle";
  Job job = MakeJob(tif, cache, 0);
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  // A triangle on face 2 (longitudes and latitudes 0 to 40, the long side
  // from (40, 0) to (0, 40)): at tile level 2 (squares of 22.5 degrees) the
  // square of row 3, column 1 lies inside its bounds but beyond its long side.
  Ref<ISpatialReference> geographic;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, geographic.put()), S_OK);
  Ref<IGeometry> triangle;
  ASSERT_EQ(nimbrel::om::CreateGeometry(4, {{{0, 0, 0}, {40, 0, 0}, {0, 40, 0}, {0, 0, 0}}}, false, geographic.get(),
                                        triangle.put()),
            S_OK);
  ASSERT_EQ(job.generator->GenerateInArea(job.container.get(), 0, triangle.get(), 2, 2, 0, nullptr), S_OK);
  std::set<std::string> written;
  for (const auto& [name, bytes] : Tiles(cache)) written.insert(name);
  // L11 is tile level 2 plus 9. Rows count from latitude -45, so row 2 begins at the equator. The
  // triangle's lower side only touches row 1 and its left side only touches face 1, and neither
  // counts as met. The square of row 3, column 1 has its nearest corner at (22.5, 22.5), whose sum
  // of 45 lies beyond the long side's 40.
  EXPECT_EQ(written, (std::set<std::string>{"T2/L11/R00000002/C00000000", "T2/L11/R00000002/C00000001",
                                            "T2/L11/R00000003/C00000000"}));
  LONG done = 0;
  job.generator->get_TilesDone(&done);
  EXPECT_EQ(done, 3);
}

// Sumatra (the island of the GSHHS coasts at 101 E on the equator), which lies
// across its bounding box from north-west to south-east: at tile level 4
// (squares of 5.625 degrees on face 3) the area writes, and first deletes,
// exactly the tiles whose squares OGR finds meeting the island's outline.
TEST_F(RasterCacheTest, AnIslandWritesAndDeletesOnlyTheTilesItMeets) {
  // The low resolution coasts, else the coarse ones (python-cartopy-data
  // ships one or both).
  std::string coast = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L1.shp";
  if (!fs::exists(coast)) coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!fs::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  // GDAL has no drivers before this call, and the open below would return null.
  GDALAllRegister();
  GDALDataset* ogr = GDALDataset::Open(coast.c_str(), GDAL_OF_VECTOR);
  ASSERT_NE(ogr, nullptr);
  OGRPoint inland(101.0, 0.0);
  std::unique_ptr<OGRGeometry> island;
  for (auto& feature : *ogr->GetLayer(0)) {
    const OGRGeometry* g = feature->GetGeometryRef();
    // The feature owns its geometry and goes away with the loop step, so the island must be cloned
    // to outlive it and the closing of the dataset.
    if (g != nullptr && g->Contains(&inland)) island.reset(g->clone());
  }
  GDALClose(ogr);
  ASSERT_NE(island, nullptr);
  // Flattening drops the Z and M variants of the type, so this tells a polygon from a
  // multipolygon, which toPolygon below could not handle.
  ASSERT_EQ(wkbFlatten(island->getGeometryType()), wkbPolygon);
  const OGRLinearRing* ring = island->toPolygon()->getExteriorRing();
  std::vector<WKSPointZ> points;
  for (int i = 0; i < ring->getNumPoints(); ++i) points.push_back({ring->getX(i), ring->getY(i), 0});
  Ref<ISpatialReference> geographic;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(4326, geographic.put()), S_OK);
  Ref<IGeometry> area;
  ASSERT_EQ(nimbrel::om::CreateGeometry(4, {points}, false, geographic.get(), area.put()), S_OK);

  // OGR's tiles of the island's box, and of those the ones it meets.
  constexpr int kLevel = 4, kFileLevel = kLevel + 9;
  constexpr double kSpan = 90.0 / (1 << kLevel);
  OGREnvelope box;
  island->getEnvelope(&box);
  auto name = [](int row, int column) {
    char text[64];
    std::snprintf(text, sizeof text, "T3/L%02d/R%08x/C%08x", kFileLevel, row, column);
    return std::string(text);
  };
  std::set<std::string> inBox, meeting;
  // The cast cuts towards zero, which equals rounding down only because the island lies wholly on
  // face 3, where both differences are positive. Latitude 0, for example, gives 45 / 5.625 = 8,
  // the row that starts at the equator.
  for (int row = static_cast<int>((box.MinY + 45) / kSpan); row <= static_cast<int>((box.MaxY + 45) / kSpan); ++row) {
    for (int column = static_cast<int>((box.MinX - 90) / kSpan); column <= static_cast<int>((box.MaxX - 90) / kSpan);
         ++column) {
      const double x0 = 90 + column * kSpan, y0 = -45 + row * kSpan;
      OGRLinearRing square;
      square.addPoint(x0, y0);
      square.addPoint(x0 + kSpan, y0);
      square.addPoint(x0 + kSpan, y0 + kSpan);
      square.addPoint(x0, y0 + kSpan);
      square.closeRings();
      OGRPolygon tile;
      tile.addRing(&square);
      inBox.insert(name(row, column));
      if (tile.Intersects(island.get())) meeting.insert(name(row, column));
    }
  }
  // If the outline met every tile of the box, the test could not tell a generator that follows the
  // outline from one that uses only the bounds.
  ASSERT_LT(meeting.size(), inBox.size()) << "the island should leave some of its box's tiles";

  const fs::path cache = folder_ / "island";
  Job job = MakeJob(tif, cache, 0);
  job.properties->put_Rasterize(VARIANT_TRUE, kFileLevel);  // levels beyond the image's own
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  // Empty files (what a fresh start deletes) on every tile of the box.
  for (const std::string& tile : inBox) {
    fs::create_directories((cache / tile).parent_path());
    // An empty file works as a marker. A tile that is met gets real bytes, one left alone stays
    // empty, and one deleted without being written again vanishes from both sets below.
    std::ofstream(cache / tile).close();
  }
  ASSERT_EQ(job.generator->GenerateInArea(job.container.get(), 0, area.get(), kLevel, kLevel, 0, nullptr), S_OK);
  LONG done = 0;
  job.generator->get_TilesDone(&done);
  EXPECT_EQ(done, static_cast<LONG>(meeting.size()));
  std::set<std::string> written, leftEmpty;
  for (const auto& [tile, bytes] : Tiles(cache)) (bytes.empty() ? leftEmpty : written).insert(tile);
  EXPECT_EQ(written, meeting);
  std::set<std::string> untouched;
  for (const std::string& tile : inBox)
    if (meeting.count(tile) == 0) untouched.insert(tile);
  // This catches a deletion that goes by the bounding box: the tiles beyond the outline would then
  // be missing here, although the written set would still be right.
  EXPECT_EQ(leftEmpty, untouched);
}

TEST_F(RasterCacheTest, WholeCacheMatchesGdalsPixels) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path cache = folder_ / "earth";
  Job job = MakeJob(tif, cache, 0);
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  HRESULT last = E_FAIL;
  GenerateAll(job, 0, 2, &last);
  EXPECT_EQ(last, S_OK);
  const auto tiles = Tiles(cache);
  EXPECT_EQ(tiles.size(), 126u);  // 6 x (1 + 4 + 16)
  // Claim files start with the same T path as their tiles, so a leftover would be in this map, and
  // its name shows which tile it belongs to.
  for (const auto& [name, bytes] : tiles) EXPECT_EQ(name.find(".claim"), std::string::npos) << name;

  vozDataSet set(nullptr, String(cache.string()).c_str());
  DataLibrary codec;
  std::vector<uint8_t> scratch, pixels(512 * 512 * 4);
  struct Place {
    int face, level, row, column, x, y;  // tile and pixel (rows bottom-up)
    double lon, lat;
  };
  // Gives the longitude and latitude of a pixel's centre, hence the half pixel. Pixel 510 of face
  // 3, level 1, column 1 lies at 90 + 45 + 510.5 * 45 / 512, about 179.87 degrees. It is called
  // for the equatorial faces only; the caps below give their coordinates by hand, since longitude
  // and latitude don't run along their rows and columns.
  auto at = [](int face, int level, int row, int column, int x, int y) {
    const double x0[6] = {-180, -90, 0, 90, -180, -90}, y0[6] = {-45, -45, -45, -45, 45, -135};
    const double span = 90.0 / (1 << level);
    return std::pair<double, double>{x0[face] + column * span + (x + 0.5) * span / 512,
                                     y0[face] + row * span + (y + 0.5) * span / 512};
  };
  std::vector<Place> places;
  for (int face = 0; face < 4; ++face) {  // the centres of the equatorial faces
    auto [lon, lat] = at(face, 0, 0, 0, 256, 256);
    places.push_back({face, 0, 0, 0, 256, 256, lon, lat});
  }
  // Next to the date line: the last column of face 3's eastern tile.
  {
    auto [lon, lat] = at(3, 1, 0, 1, 510, 300);
    places.push_back({3, 1, 0, 1, 510, 300, lon, lat});
  }
  // The polar caps: near the centre of faces 4 and 5.
  places.push_back({4, 0, 0, 0, 256, 256, 0, 89.5});
  places.push_back({5, 0, 0, 0, 256, 256, 0, -89.5});
  for (const Place& p : places) {
    // The zeros are fixed text, which fits as long as row and column have a single digit, as they
    // do in all places listed above. Level 0 becomes L09 and level 1 becomes L10.
    const std::string path = (cache / ("T" + std::to_string(p.face))).string() + "/L" +
                             std::string(p.level + 9 < 10 ? "0" : "") + std::to_string(p.level + 9) + "/R0000000" +
                             std::to_string(p.row) + "/C0000000" + std::to_string(p.column);
    ASSERT_TRUE(nimbrel::jobs::ReadTileSamples(codec, set, path, pixels.data(), 512 * 512 * 4, &scratch)) << path;
    const std::array<int, 3> gdal = GdalPixel(tif, p.lon, p.lat);
    // The caps are compared with GDAL's pixel half a degree from the pole, with a wider tolerance
    // than the other faces, and they skip the alpha check at the end of the loop.
    if (p.face >= 4) {
      // The pole lies near the centre: compare with the mean of GDAL's
      // row there (the cap is one colour in the image).
      const uint8_t* px = pixels.data() + (static_cast<size_t>(p.y) * 512 + p.x) * 4;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], gdal[c], 48) << "face " << p.face << " channel " << c;
      continue;
    }
    // Rows are stored from the south upwards, so y counts from the tile's lower edge, as in the
    // coordinates above. At level 0 a tile pixel covers two raster pixels each way, so the colours
    // can be close but need not be equal.
    const uint8_t* px = pixels.data() + (static_cast<size_t>(p.y) * 512 + p.x) * 4;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(px[c], gdal[c], 40) << "face " << p.face << " level " << p.level << " channel " << c << " at "
                                      << p.lon << ", " << p.lat;
    EXPECT_EQ(px[3], 255);
  }
}

TEST_F(RasterCacheTest, BudgetResumeAndSlicesGiveOneCallsTiles) {
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  const fs::path whole = folder_ / "whole", sliced = folder_ / "sliced", handed = folder_ / "handed";
  Job one = MakeJob(tif, whole, 0);
  ASSERT_EQ(one.generator->GenerateCache(), S_OK);
  // With no budget set, a single call does all 30 tiles.
  EXPECT_EQ(GenerateAll(one, 0, 1), 1);

  Job slices = MakeJob(tif, sliced, 0);
  ASSERT_EQ(slices.generator->GenerateCache(), S_OK);
  slices.generator->put_TilesPerCall(5);
  // S_FALSE says that the call stopped at its budget with work left.
  EXPECT_EQ(slices.generator->Generate(slices.container.get(), 0, nullptr, 0, 1, 0, nullptr), S_FALSE);
  LONG done = 0;
  slices.generator->get_TilesDone(&done);
  EXPECT_EQ(done, 6);  // the budget's own off-by-one, as built
  EXPECT_EQ(Tiles(sliced).size(), 6u);
  // A fresh object handed the position goes on where the first stopped.
  LONG face = 0, level = 0, row = 0, column = 0;
  slices.generator->get_ResumePosition(&face, &level, &row, &column);
  Job next = MakeJob(tif, sliced, 0);
  // Only the position passes from one object to the other; the configuration comes from the
  // folder, as GenerateCache isn't called again.
  next.generator->put_ResumePosition(face, level, row, column);
  next.generator->put_TilesPerCall(5);
  EXPECT_EQ(next.generator->Generate(next.container.get(), 0, nullptr, 0, 1, 0, nullptr), S_FALSE);
  next.generator->get_TilesDone(&done);
  EXPECT_EQ(done, 6);  // the sixth of the first call was passed over
  EXPECT_EQ(Tiles(sliced).size(), 12u);
  GenerateAll(next, 0, 1);
  // Compares contents as well as names, so cutting the work into calls must not change a single
  // byte of a tile.
  EXPECT_EQ(Tiles(sliced), Tiles(whole));

  // A tile written by hand answers E_PENDING when written again.
  Job direct = MakeJob(tif, handed, 0);
  ASSERT_EQ(direct.generator->GenerateCache(), S_OK);
  EXPECT_EQ(direct.generator->WriteTile(2, 9, 0, 0, nullptr), S_OK);
  EXPECT_EQ(direct.generator->WriteTile(2, 9, 0, 0, nullptr), E_PENDING);
  // WriteTile takes the engine's level, where 9 is tile level 0.
  EXPECT_EQ(direct.generator->WriteTile(2, 8, 0, 0, nullptr), S_FALSE);  // below the cut level
  // Faces end at 5 and rows can't be negative. Level 9 has one tile per face, so column 1 is
  // outside, and level 10 has two rows, so row 2 is.
  const struct {
    LONG face, level, row, column;
  } bad[] = {{6, 9, 0, 0}, {-1, 9, 0, 0}, {0, 9, -1, 0}, {0, 9, 0, 1}, {0, 10, 2, 0}};
  for (const auto& b : bad) EXPECT_EQ(direct.generator->WriteTile(b.face, b.level, b.row, b.column, nullptr), E_INVALIDARG);
  SAFEARRAY* bytes = nullptr;
  EXPECT_EQ(direct.generator->WriteTile(2, 10, 1, 1, &bytes), S_OK);
  ASSERT_NE(bytes, nullptr);
  LONG upper = -1;
  SafeArrayGetUBound(bytes, 1, &upper);
  // The array starts at index 0, so its upper bound plus one is its length, which must match the
  // file written along with it.
  EXPECT_EQ(static_cast<uintmax_t>(upper + 1), fs::file_size(handed / "T2/L10/R00000001/C00000001"));
  SafeArrayDestroy(bytes);
  bytes = nullptr;
  // The same level that gives S_FALSE when only a file is wanted gives an error when the bytes are
  // asked back.
  EXPECT_EQ(direct.generator->WriteTile(2, 8, 0, 0, &bytes), static_cast<HRESULT>(0x8004090C));

  // Either hand-back flag refuses a tile asked back at any level, by the
  // nearer end of the data set's levels; nothing is written.
  const LONG cut = direct.object->DataSet()->GetCutLevel(), top = direct.object->DataSet()->GetMaxLevel();
  // Makes sure that cut + 1 lies strictly between the two ends, so the last two cases test neither
  // end itself.
  ASSERT_GE(top, cut + 2);
  // The code ending in C belongs to the cut level's end and the one ending in B to the maximum
  // level's. With both flags set, a tie goes to the cut: for levels 9 to 11, level 10 is one step
  // from each and expects the C code.
  const struct {
    VARIANT_BOOL first, second;
    LONG level;
    HRESULT result;
  } flagged[] = {
      {VARIANT_TRUE, VARIANT_FALSE, cut, static_cast<HRESULT>(0x8004090C)},
      {VARIANT_FALSE, VARIANT_TRUE, top, static_cast<HRESULT>(0x8004090B)},
      {VARIANT_TRUE, VARIANT_TRUE, cut + 1, (top - (cut + 1) >= 1) ? static_cast<HRESULT>(0x8004090C)
                                                                    : static_cast<HRESULT>(0x8004090B)},
      {VARIANT_FALSE, VARIANT_FALSE, cut + 1, S_OK},
  };
  for (const auto& f : flagged) {
    QueryAs<ILayerOverlaySource>(direct.properties.get())->put_HandBackFlags(f.first, f.second);
    bytes = nullptr;
    // The last row of the level, for example row 1 at level cut + 1. Face 3 has had no tile
    // written so far, so E_PENDING can't get in the way, and the final case can reuse the tile of
    // the third because that one was refused.
    const LONG last = (1 << (f.level - cut)) - 1;
    EXPECT_EQ(direct.generator->WriteTile(3, f.level, last, 0, &bytes), f.result) << f.level;
    EXPECT_EQ(bytes != nullptr, f.result == S_OK) << f.level;
    if (bytes != nullptr) SafeArrayDestroy(bytes);
    char name[64];
    std::snprintf(name, sizeof name, "T3/L%02d/R%08x/C00000000", static_cast<int>(f.level),
                  static_cast<unsigned>(last));
    // A refused tile must not leave a file either, so the flags are checked before anything is
    // written.
    EXPECT_EQ(fs::exists(handed / name), f.result == S_OK) << name;
  }
}

TEST_F(RasterCacheTest, ElevationLevelsFromTheirChildren) {
  if (!fs::exists(kGeoid)) GTEST_SKIP() << kGeoid << " is missing";
  const fs::path cache = folder_ / "geoid";
  Job job = MakeJob(kGeoid, cache, 1);
  // Levels above the grid's own are asked for through the rasterization
  // level (the engine level of tile level 3 is 3 + 8).
  job.properties->put_Rasterize(VARIANT_TRUE, 3 + 8);
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  HRESULT last = E_FAIL;
  GenerateAll(job, 1, 3, &last);
  EXPECT_EQ(last, S_OK);
  // The three levels have 4, 16 and 64 tiles on each face, 504 in all.
  EXPECT_EQ(Tiles(cache).size(), 6u * (4 + 16 + 64));
  for (const auto& [name, bytes] : Files(cache)) EXPECT_EQ(name.rfind("lock", 0), std::string::npos) << name;

  // Every tile of level 2 is every second sample of its four children.
  vozDataSet set(nullptr, String(cache.string()).c_str());
  ASSERT_EQ(set.GetDataType(), 1);
  // 257 samples a side are 256 steps and a shared border line, which is why the offset between
  // tile and file level is 8 here and 9 for the 512-pixel images.
  const int n = 257, b = set.GetDataFormat() == 6 ? 2 : 4;
  DataLibrary codec;
  std::vector<uint8_t> scratch, parent(n * n * b), child(n * n * b);
  auto path = [&](int face, int level, int row, int column) {
    char p[64];
    std::snprintf(p, sizeof p, "/T%d/L%02d/R%08x/C%08x", face, level + 8, row, column);
    return cache.string() + p;
  };
  for (int face = 0; face < 6; ++face) {
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        ASSERT_TRUE(nimbrel::jobs::ReadTileSamples(codec, set, path(face, 2, row, column), parent.data(),
                                                   static_cast<int>(parent.size()), &scratch));
        for (int qy = 0; qy < 2; ++qy) {
          for (int qx = 0; qx < 2; ++qx) {
            ASSERT_TRUE(nimbrel::jobs::ReadTileSamples(codec, set, path(face, 3, 2 * row + qy, 2 * column + qx),
                                                       child.data(), static_cast<int>(child.size()), &scratch));
            const int h = n / 2;
            // The middle lines are shared: the quadrant written later keeps them.
            for (int i = 0; i <= h - (qy == 0 ? 1 : 0); i += 3)
              for (int j = 0; j <= h - (qx == 0 ? 1 : 0); j += 5)
                ASSERT_EQ(std::memcmp(&parent[((h * qy + i) * n + h * qx + j) * b], &child[(2 * i * n + 2 * j) * b], b),
                          0)
                    << face << " " << row << " " << column << " quadrant " << qy << qx << " at " << i << "," << j;
          }
        }
      }
    }
  }
}

}  // namespace
