// The cache generator over the layer kinds besides plain rasters: a graphics
// layer of GSHHS coasts, a raster catalog of tiles cut from the world image,
// and the map and image services of the local service server. Each is cached
// through the display as job context; the tiles' pixels are checked against
// what the layer shows there (the graphics fill, GDAL's read of the image).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../datasources/ServiceServer.h"
#include "datasources/GroupSource.h"
#include "datasources/raster/ImageServerSource.h"
#include "datasources/raster/MapServerSource.h"
#include "datasources/raster/RasterCatalogSource.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "GdalReference.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "jobs/CacheGenerator.h"
#include "jobs/TileSamplesRead.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/GraphicsLayer.h"
#include "platform/objectmodel/ImageService.h"
#include "platform/objectmodel/JobContainer.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/plinthos/String.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
namespace fs = std::filesystem;

using jobs_test::GdalPixel;
using jobs_test::Run;

namespace {

// Makes a real layer, wires it with a generator, globe properties and a job container in MakeJob,
// and runs the job through CacheFaceTwo, which decodes one tile for comparison. The class of the
// job's data source is checked as well in several tests, since the layer's kind decides which
// source serves it. MakeJob hands on the display_ of the moment, so a test that wants its own
// display replaces it before calling MakeJob. The scratch folder, the world GeoTIFF in it and the
// service server are shared by the whole suite, while the display and the cache folder are made
// anew for a test.
const char* kEarthJpg = "/usr/share/xplanet/images/earth.jpg";
const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// Returns the raw status of std::system, so callers compare it with 0 only: 0 means that the shell
// ran and the command succeeded.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// The process id keeps two runs at the same time apart, as each run deletes this folder at its
// start and end.
fs::path Scratch() {
  return fs::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / ("jobs-sources-" + std::to_string(getpid()));
}

// A place on a level-0 tile of face 2 (longitudes 0 to 90, latitudes -45 to
// 45; tile rows bottom-up) and its pixel.
struct Place {
  // The casts cut off the fraction. The Sahara (15, 25) gives x = 15 / 90 * 512 = 85 and y = 70 /
  // 90 * 512 = 398; the Ionian Sea (18, 37) gives x = 102 and y = 466. MeanAt reads two pixels to
  // every side, so a place must lie at least that far inside the tile.
  double lon, lat;
  int x() const { return static_cast<int>(lon / 90.0 * 512); }
  int y() const { return static_cast<int>((lat + 45.0) / 90.0 * 512); }
};
// The Sahara and the Ionian Sea.
constexpr Place kSahara{15, 25}, kIonian{18, 37};

class SourcesCacheTest : public ::testing::Test {
 protected:
  // Registration comes first because the tests create their objects by class id. The folder is
  // emptied too, as an earlier process may have had the same id.
  static void SetUpTestSuite() {
    nimbrel::om::RegisterObjectModelClasses();
    fs::remove_all(Scratch());
    fs::create_directories(Scratch());
  }
  static void TearDownTestSuite() {
    // The server may never have been started, and deleting a null pointer does nothing. Setting it
    // back to null lets Server() start a new one if the suite is repeated in the same process.
    delete server_;
    server_ = nullptr;
    // With an error code remove_all does not throw, so a file that cannot be deleted does not fail
    // the suite.
    std::error_code ignored;
    fs::remove_all(Scratch(), ignored);
  }

  void SetUp() override {
    folder_ = Scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
    // The false makes the Ref take over the reference the new object starts with instead of adding
    // another, which would keep the display alive for good.
    display_ = Ref<IUnknown>((new Skyvane())->GetNonDelegatingUnknown(), false);
  }

  // Starts the server on first use and keeps it for later tests. One that came up without a port
  // is kept as well, so it is not started again and callers get null each time, on which they
  // skip.
  static serviceserver::ServiceServer* Server() {
    if (server_ == nullptr && serviceserver::Available()) server_ = new serviceserver::ServiceServer();
    return server_ != nullptr && server_->port() != 0 ? server_ : nullptr;
  }

  struct Job {
    Ref<IGlobeTileGenerator3> generator;
    // The same object that generator holds, as its class, for calls such as OpenDataSet and
    // DataSource. It owns no reference and is valid only while generator is.
    CacheGenerator* object = nullptr;
    Ref<ILayer> layer;
    Ref<ILayerGlobeProperties> properties;
    Ref<IJobContainer> container;
  };
  // An imagery cache of the layer, made down to file level 9 (tile level 0).
  Job MakeJob(ILayer* layer, const fs::path& cache) {
    Job job;
    job.layer = Ref<ILayer>(layer);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a Job.
    EXPECT_EQ(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, ILayerGlobeProperties::kIID,
                                 job.properties.put_void()),
              S_OK);
    job.properties->put_DataType(0);
    // File level 9 is where CacheFaceTwo looks for the tile (T2/L09), so the two have to change
    // together.
    job.properties->put_Rasterize(VARIANT_TRUE, 9);
    BSTR f = SysAllocString(String(cache.string()).c_str());
    job.properties->put_CacheFolder(f);
    SysFreeString(f);
    // The properties hang on the layer as an extension and are also given to the generator below,
    // so both ways to them lead to the same object.
    QueryAs<ILayerExtensions>(layer)->AddExtension(job.properties.get());
    nimbrel::om::CreateJobContainer(job.container.put());
    job.container->AddLayer(layer);
    // GenerateCache takes no arguments, so the generator needs the layer, the properties and the
    // context itself. Generate is handed the container, which therefore carries the layer and the
    // context too.
    job.container->putref_JobContext(display_.get());
    job.object = new CacheGenerator();
    job.generator = Ref<IGlobeTileGenerator3>(static_cast<IGlobeTileGenerator3*>(job.object), false);
    job.generator->putref_Layer(layer);
    job.generator->putref_LayerProperties(job.properties.get());
    job.generator->putref_JobContext(display_.get());
    return job;
  }

  // GenerateCache, then the level-0 walk; the tile of face 2 decoded.
  void CacheFaceTwo(Job& job, const fs::path& cache, std::vector<uint8_t>* pixels) {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop before they look at pixels that were never read.
    ASSERT_EQ(job.generator->GenerateCache(), S_OK);
    // One call need not finish the walk, so Generate is called again until the resume position
    // shows the end. The limit of 100 keeps a walk that never gets there from hanging the test.
    for (int calls = 0; calls < 100; ++calls) {
      ASSERT_EQ(job.generator->Generate(job.container.get(), 0, nullptr, 0, 0, 0, nullptr), S_OK);
      LONG face = 0, level = 0, row = 0, column = 0;
      job.generator->get_ResumePosition(&face, &level, &row, &column);
      // Face 6 with level 32 marks a finished walk. The level alone would not do, as a fresh
      // generator also stands at level 32, but on face 0.
      if (face == 6 && level == 32) break;
    }
    vozDataSet set(nullptr, String(cache.string()).c_str());
    DataLibrary codec;
    std::vector<uint8_t> scratch;
    // Room for 512 x 512 pixels of four bytes, 1048576 in all, cleared so that nothing from an
    // earlier tile can pass for a result.
    pixels->assign(512 * 512 * 4, 0);
    // The path names face 2, file level 9, row 0 and column 0, the tile that Place computes its
    // pixels for.
    ASSERT_TRUE(nimbrel::jobs::ReadTileSamples(codec, set, (cache / "T2/L09/R00000000/C00000000").string(),
                                               pixels->data(), 512 * 512 * 4, &scratch));
  }

  // The mean colour of the 5 x 5 pixels about a place.
  static std::array<int, 4> MeanAt(const std::vector<uint8_t>& pixels, const Place& p) {
    std::array<int, 4> sum{};
    // Rows are 512 pixels of four bytes. The middle pixel of the Sahara starts at byte (398 * 512
    // + 85) * 4 = 815444. Nothing is checked against the tile's edges here.
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        for (int c = 0; c < 4; ++c) sum[c] += pixels[(static_cast<size_t>(p.y() + dy) * 512 + p.x() + dx) * 4 + c];
    // The division drops the remainder, so a mean alpha of 255 needs all 25 pixels opaque: one
    // pixel of 254 makes the sum 6374 and the mean 254.
    for (int& s : sum) s /= 25;
    return sum;
  }
  static void ExpectImageColours(const std::vector<uint8_t>& pixels, const fs::path& reference, int tolerance) {
    for (const Place& p : {kSahara, kIonian}) {
      const std::array<int, 4> drawn = MeanAt(pixels, p);
      // The reference has three colours and no alpha, so the drawn alpha is checked by itself
      // below, and exactly: an image that covers the world leaves no transparent pixel.
      const std::array<int, 3> gdal = GdalPixel(reference, p.lon, p.lat);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(drawn[c], gdal[c], tolerance) << p.lon << "," << p.lat << " channel " << c;
      EXPECT_EQ(drawn[3], 255);
    }
  }

  // The world image as a georeferenced GeoTIFF, made once per process.
  static fs::path EarthTif() {
    const fs::path tif = Scratch() / "earth.tif";
    // The JPEG is given its coordinate system and world extent here, which places it on the globe.
    // The command's status is dropped; tests that work on the file itself assert that it exists.
    if (!fs::exists(tif))
      Shell("gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -180 90 180 -90 '" + std::string(kEarthJpg) + "' '" +
            tif.string() + "'");
    return tif;
  }

  // The cache folders of one test go below this folder, which bears the test's name.
  fs::path folder_;
  Ref<IUnknown> display_;
  // Static because it outlives the single test: gtest makes a new fixture object for each one.
  static inline serviceserver::ServiceServer* server_ = nullptr;
};

TEST_F(SourcesCacheTest, AGraphicsLayerIsCachedAsTheDrawnFill) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenGraphicsLayerFromFile(kCoast, layer.put()), S_OK);
  const fs::path cache = folder_ / "coast";
  Job job = MakeJob(layer.get(), cache);
  std::vector<uint8_t> pixels;
  ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(job, cache, &pixels));
  // The cast gives null for any other class, so this shows which source the generator chose for
  // the layer.
  EXPECT_NE(dynamic_cast<ZyrRasterizedVectorsSource*>(job.object->DataSource()), nullptr);
  const std::array<int, 4> land = MeanAt(pixels, kSahara), sea = MeanAt(pixels, kIonian);
  // An exact comparison works because the fill is one flat colour: the mean of 25 equal pixels is
  // that colour itself. The sea has no shape over it and must stay fully transparent.
  EXPECT_EQ(land, (std::array<int, 4>{46, 139, 87, 255}));
  EXPECT_EQ(sea[3], 0);
}

TEST_F(SourcesCacheTest, ARasterCatalogIsCachedWithTheColoursOfTheUncutImage) {
  // The shell's command -v succeeds only if the tool is on the path, so a machine without GDAL's
  // programs skips the test instead of failing it.
  if (!fs::exists(kEarthJpg) || Shell("command -v gdaltindex >/dev/null") != 0)
    GTEST_SKIP() << "xplanet-images or gdal-bin missing";
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  // Four overlapping items across the image, indexed.
  const fs::path items = folder_ / "items";
  fs::create_directories(items);
  // The windows are column, row, width and height in a 2048 x 1024 image. Columns 1000 to 1099 and
  // rows 500 to 559 lie in more than one item. Both places fall into b.tif, the Sahara at about
  // column 1109, row 369. The cd comes first so that the index is given bare file names, and the
  // && chain makes any failing step fail the whole command.
  ASSERT_EQ(Shell("cd '" + items.string() + "' && gdal_translate -q -srcwin 0 0 1100 560 '" + tif.string() +
                  "' a.tif && gdal_translate -q -srcwin 1000 0 1048 560 '" + tif.string() +
                  "' b.tif && gdal_translate -q -srcwin 0 500 1100 524 '" + tif.string() +
                  "' c.tif && gdal_translate -q -srcwin 1000 500 1048 524 '" + tif.string() +
                  "' d.tif && gdaltindex -f GPKG index.gpkg a.tif b.tif c.tif d.tif"),
            0);
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenRasterCatalogLayer((items / "index.gpkg").c_str(), layer.put()), S_OK);
  const fs::path cache = folder_ / "catalog";
  Job job = MakeJob(layer.get(), cache);
  std::vector<uint8_t> pixels;
  ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(job, cache, &pixels));
  EXPECT_NE(dynamic_cast<RasterCatalogSource*>(job.object->DataSource()), nullptr);
  ExpectImageColours(pixels, tif, 32);
}

TEST_F(SourcesCacheTest, MapAndImageServicesAreCachedWithTheImageColours) {
  serviceserver::ServiceServer* server = Server();
  if (server == nullptr) GTEST_SKIP() << "xplanet-images or python3-gdal missing";
  const fs::path reference = EarthTif();
  struct Case {
    const char* name;
    // Chooses both the function that makes the layer and the source class expected for it.
    bool map;
    std::string url;
  };
  const Case cases[] = {{"wms", true, server->Url("/wms#layers=earth")}, {"image", false, server->Url("/image/earth")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ILayer> layer;
    std::string why;
    const HRESULT made = c.map ? nimbrel::om::CreateMapServiceLayer(c.url, -1, layer.put(), &why)
                               : nimbrel::om::CreateImageServiceLayer(c.url, layer.put(), &why);
    ASSERT_EQ(made, S_OK) << why;
    // A folder for each case, so that the second cannot pass on tiles the first has written.
    const fs::path cache = folder_ / c.name;
    Job job = MakeJob(layer.get(), cache);
    std::vector<uint8_t> pixels;
    ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(job, cache, &pixels));
    if (c.map) {
      EXPECT_NE(dynamic_cast<MapServerSource*>(job.object->DataSource()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<ImageServerSource*>(job.object->DataSource()), nullptr);
    }
    ExpectImageColours(pixels, reference, 40);
  }
}

TEST_F(SourcesCacheTest, AGroupLayerGetsTheGroupSourceUnlessDrawnAsAMap) {
  // A display with an engine manager that serves it.
  auto* sky = new Skyvane();
  // This drops the display from SetUp and has to come before MakeJob. The raw pointer sky stays
  // valid as long as display_ holds the object.
  display_ = Ref<IUnknown>(sky->GetNonDelegatingUnknown(), false);
  sky->engineManager = new vozManager();
  // The link is needed both ways: the display names its manager, and the manager names the display
  // that the source's callback context is compared with below.
  sky->engineManager->SetSkyvane(sky);
  Ref<ILayer> group;
  ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_ALL, ILayer::kIID, group.put_void()), S_OK);
  const fs::path cache = folder_ / "group";
  Job job = MakeJob(group.get(), cache);
  // No tiles are walked in this test. Making the cache and opening its data set is enough for the
  // generator to choose a source.
  ASSERT_EQ(job.generator->GenerateCache(), S_OK);
  ASSERT_EQ(job.object->OpenDataSet(), S_OK);
  auto* source = dynamic_cast<GroupSource*>(job.object->DataSource());
  ASSERT_NE(source, nullptr);
  // Member tiles are asked of the display the engine manager serves.
  ASSERT_EQ(job.object->EngineManager(), sky->engineManager);
  EXPECT_EQ(source->GetCallbackContext(), static_cast<void*>(sky));
  // Drawn as one map, a group is drawn by the map source.
  Job asMap = MakeJob(group.get(), folder_ / "map");
  // Set between MakeJob and GenerateCache, since the choice of the source has to see it.
  QueryAs<ILayerCacheSettings>(asMap.properties.get())->put_RasterizeGroup(VARIANT_TRUE);
  ASSERT_EQ(asMap.generator->GenerateCache(), S_OK);
  ASSERT_EQ(asMap.object->OpenDataSet(), S_OK);
  EXPECT_NE(dynamic_cast<ZyrRasterizedMapSource*>(asMap.object->DataSource()), nullptr);
}

// A group's children are the data sets of its members that the job
// context's display holds, its depth is theirs and its tiles come from
// theirs.
TEST_F(SourcesCacheTest, AGroupsChildrenAreTheMembersTheDisplayHolds) {
  if (!fs::exists(kEarthJpg) || Shell("command -v gdal_translate >/dev/null") != 0)
    GTEST_SKIP() << "xplanet-images or gdal-bin missing";
  const fs::path tif = EarthTif();
  ASSERT_TRUE(fs::exists(tif));
  // A display whose engine runs (an offscreen viewer), as hosts make it.
  auto* sky = new Skyvane();
  display_ = Ref<IUnknown>(sky->GetNonDelegatingUnknown(), false);
  Ref<IGlobeObject> globe;
  PlinCreateInstance(CLSID_Globe, nullptr, CLSCTX_ALL, IGlobeObject::kIID, globe.put_void());
  ASSERT_TRUE(globe);
  Ref<ISkyvane3> display3 = QueryAs<ISkyvane3>(display_.get());
  display3->putref_Globe(globe.get());
  Ref<ISceneViewer> viewer;
  ASSERT_EQ(nimbrel::om::CreateOffscreenViewer(64, 64, 0, u"group job", viewer.put()), S_OK);
  ASSERT_EQ(display3->AddViewer(viewer.get()), S_OK);
  // Undoes the set-up also when an ASSERT leaves the test early. It is declared after the globe,
  // display and viewer references, so it is destroyed before them and its raw pointers are still
  // good.
  struct Detach {
    ISkyvane3* display;
    ISceneViewer* viewer;
    ~Detach() {
      display->RemoveViewer(viewer);
      display->putref_Globe(nullptr);
    }
  } detach{display3.get(), viewer.get()};
  Ref<ILayer> member;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(tif.c_str(), member.put()), S_OK);
  // The member's own cache is made first; the display then holds the member
  // over it.
  Job memberJob = MakeJob(member.get(), folder_ / "member");
  std::vector<uint8_t> memberPixels;
  ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(memberJob, folder_ / "member", &memberPixels));
  Ref<ISkyvaneLayers2> layers = QueryAs<ISkyvaneLayers2>(display_.get());
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->AddLayer(member.get()), S_OK);
  // The record belongs to the display's entry for the member, so it is used only in the case where
  // the member is still held.
  LayerInfo* record = sky->FindLayerInfo(member.get());
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->dataSet, nullptr);

  Ref<ILayer> group;
  ASSERT_EQ(PlinCreateInstance(CLSID_GroupLayer, nullptr, CLSCTX_ALL, ILayer::kIID, group.put_void()), S_OK);
  QueryAs<IGroupLayerTag>(group.get())->Add(member.get());
  // The order of the cases matters: the second takes the member out of the display, and nothing
  // puts it back.
  struct Case {
    const char* name;
    bool held;
    int children;
  } cases[] = {{"held", true, 1}, {"not held", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.held) {
      ASSERT_EQ(layers->RemoveLayer(member.get()), S_OK);
    }
    const fs::path cache = folder_ / (std::string("group-") + (c.held ? "held" : "alone"));
    Job job = MakeJob(group.get(), cache);
    // Takes back the fixed level MakeJob has set, so that the depth of the group's cache comes
    // from its children.
    job.properties->put_Rasterize(VARIANT_FALSE, -1);
    ASSERT_EQ(job.generator->GenerateCache(), S_OK);
    ASSERT_EQ(job.object->OpenDataSet(), S_OK);
    auto* source = dynamic_cast<GroupSource*>(job.object->DataSource());
    ASSERT_NE(source, nullptr);
    // Starts at -1 so that a count the source never wrote matches neither expected value.
    int count = -1;
    vozDataSet** children = source->GetChildrenDatasets(&count);
    EXPECT_EQ(count, c.children);
    // EXPECT_EQ does not stop the test, so the count is tested again before children[0] is read.
    if (c.held && count == 1) {
      EXPECT_EQ(children[0], record->dataSet);
      // The group reaches as deep as its member.
      vozDataSet written(nullptr, String(cache.string()).c_str());
      // The data set is opened anew from the folder, so this level is the one GenerateCache stored
      // there.
      EXPECT_EQ(written.GetMaxLevel(), record->dataSet->GetMaxLevel());
      // Its tiles are its member's: the image's colours.
      std::vector<uint8_t> pixels;
      ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(job, cache, &pixels));
      ExpectImageColours(pixels, tif, 40);
      // Stricter than the colour check: the group's tile must equal the member's in every byte.
      EXPECT_EQ(pixels, memberPixels);
    }
  }
}

// A layer no other source serves (a feature layer as an image) is drawn as
// a map: the default fill over land, transparency over the sea.
TEST_F(SourcesCacheTest, AFeatureLayerAsAnImageIsDrawnByTheMapSource) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer;
  // The same shapefile as in the graphics layer test, but opened as a feature layer, which
  // therefore shows another fill colour.
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(kCoast, layer.put()), S_OK);
  const fs::path cache = folder_ / "map";
  Job job = MakeJob(layer.get(), cache);
  std::vector<uint8_t> pixels;
  ASSERT_NO_FATAL_FAILURE(CacheFaceTwo(job, cache, &pixels));
  const std::array<int, 4> land = MeanAt(pixels, kSahara), sea = MeanAt(pixels, kIonian);
  EXPECT_EQ(land, (std::array<int, 4>{200, 200, 200, 255}));
  EXPECT_EQ(sea[3], 0);
}

}  // namespace
