// The layer analysis over GSHHS lake layers (4385 features) saved as layer
// files: in this process and through the helper executable in mode 0, the
// symbol cache file against the features' envelopes as OGR reads them, its
// reuse, the tile list, the results saved back into the layer file; and the
// display's texture cook entry that drives it.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cooker/HelperProcessLink.h"
#include "cooker/LayerAnalysisFiles.h"
#include "datasources/DataSourceHost.h"
#include "display/Skyvane.h"
#include "layers/LYRDocument.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/windows/Utf.h"
#include "platform/windows/Files.h"
#include "tests/cooker/HelperInstall.h"

// After the platform headers: it defines names they use.
#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
// The tests need this file from the system's cartopy data; SetUp skips them where it is absent.
constexpr const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";
// The number of features in the whole layer, whatever the definition query selects. It is part of
// the cache file's name and the total in the helper's progress lines.
constexpr int kLakeCount = 4385;

// A file that cannot be opened gives an empty vector, not an error, so a caller that needs the
// file checks the size or content itself.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The caller owns the returned string and releases it with SysFreeString.
BSTR Bstr(const std::string& text) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(text);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// What OGR says of each feature: its id, envelope centre and point count.
struct OgrFeature {
  // OGR's ids have 64 bits while a cache record's id has 32; the test with an id of 2^33 covers
  // what happens in between.
  int64_t fid;
  double x, y;
  int points;
};

// A polygon reports no points of its own; they belong to its rings, which are its sub-geometries.
// The recursion therefore adds up rings, and the polygons of a multipolygon, with each ring's
// closing point included.
int OgrPointCount(OGRGeometryH g) {
  int n = OGR_G_GetPointCount(g);
  for (int i = 0; i < OGR_G_GetGeometryCount(g); ++i) n += OgrPointCount(OGR_G_GetGeometryRef(g, i));
  return n;
}

// Keeps the layer's reading order, because the cache test compares record i with entry i. Features
// without a geometry, or with an empty one, are left out. A file that does not open gives an empty
// list.
std::vector<OgrFeature> ReadWithOgr(const char* path) {
  GDALAllRegister();
  std::vector<OgrFeature> out;
  GDALDatasetH ds = GDALOpenEx(path, GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (ds == nullptr) return out;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  OGR_L_ResetReading(layer);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    // The geometry still belongs to the feature, so everything needed from it is copied before
    // OGR_F_Destroy.
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g != nullptr && !OGR_G_IsEmpty(g)) {
      OGREnvelope e;
      OGR_G_GetEnvelope(g, &e);
      out.push_back({OGR_F_GetFID(f), (e.MinX + e.MaxX) / 2, (e.MinY + e.MaxY) / 2, OgrPointCount(g)});
    }
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return out;
}

// The counts start at -1, so a missing or too short file cannot pass for a cache with 0 records or
// an empty filter.
struct CacheFileContents {
  int32_t count = -1, textLength = -1;
  std::u16string text;
  std::vector<cooker::SymbolCacheRecord> records;
};

// Count and text length are taken straight from the first eight bytes, so they can be checked even
// if the record reader refuses the rest.
CacheFileContents ReadCache(const fs::path& path) {
  CacheFileContents c;
  const std::vector<uint8_t> bytes = ReadBytes(path);
  if (bytes.size() < 8) return c;
  std::memcpy(&c.count, bytes.data(), 4);
  std::memcpy(&c.textLength, bytes.data() + 4, 4);
  cooker::ReadSymbolCacheRecords(bytes.data(), bytes.size(), &c.records);
  return c;
}

// Bytes after the last whole integer are dropped: a file of 10 bytes gives 2 values.
std::vector<int32_t> ReadInts(const fs::path& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<int32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Each test works in a folder and a local data directory of its own, so a cache file left by one
// test cannot be reused by another. Analyses run in this process through display_, or in the
// helper through link_, which starts when a test first needs it.
class LayerAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, but TearDown still runs, with display_ null and folder_
    // empty.
    if (!fs::exists(kLakes)) GTEST_SKIP() << kLakes << " missing (python-cartopy-data)";
    nimbrel::om::RegisterObjectModelClasses();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name together keep tests that run at the same time in separate
    // processes out of each other's files.
    folder_ = fs::temp_directory_path() /
              ("nimbrel-analysis-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // A folder left by an earlier process with the same id would bring an old cache file along.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "data");
    // The symbol cache folder lies below the user's local data.
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("NIMBREL_INSTALL_DIR", NIMBREL_BINARY_DIR, 1);
    ::unsetenv("NIMBREL_HELPER_PROGRESS");
    display_ = new SimpleSkyvane();
  }
  void TearDown() override {
    // The helper is ended before the folder it may have been working in is removed.
    HelperProcessLink::Close(&link_);
    if (display_) display_->GetNonDelegatingUnknown()->Release();
    // With an error code, remove_all does not throw on a failed deletion, which would be reported
    // as a failure of the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A layer of the data file with globe properties (heights offset 10 and
  // factor 2, the given feature level) and a definition query.
  Ref<ILayer> Layer(const std::string& where, LONG featureLevel = 6, const char* data = kLakes) {
    Ref<ILayer> layer;
    // A function that returns a value cannot use ASSERT, so failures are recorded with EXPECT and
    // the caller gets whatever layer there is, possibly none.
    EXPECT_EQ(nimbrel::om::OpenLayerFromFile(data, layer.put()), S_OK);
    if (!layer) return layer;
    Ref<ILayerGlobeProperties> globe;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerGlobeProperties::kIID,
                       reinterpret_cast<void**>(globe.put()));
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER, ILayerHeightProperties::kIID,
                       reinterpret_cast<void**>(heights.put()));
    EXPECT_TRUE(globe && heights);
    if (!globe || !heights) return layer;
    // These two values give the centre height the cache test expects: ground at 0 becomes (0 + 10)
    // x 2 = 20.
    heights->put_BaseHeight(10);
    heights->put_HeightFactor(2);
    globe->putref_HeightProperties(heights.get());
    QueryAs<ILayerFeatureLevels>(globe.get())->put_FeatureLevel(featureLevel);
    QueryAs<ILayerExtensions>(layer.get())->AddExtension(globe.get());
    BSTR q = Bstr(where);
    QueryAs<IFeatureLayer>(layer.get())->put_DefinitionQuery(q);
    SysFreeString(q);
    return layer;
  }
  fs::path LayerFile(const std::string& where, LONG featureLevel = 6, const char* data = kLakes) {
    // The name is the same for every call in a test, so a second call replaces the earlier layer
    // file along with any results saved in it.
    const fs::path path = folder_ / "lakes.lyr";
    Ref<ILayer> layer = Layer(where, featureLevel, data);
    EXPECT_EQ(SaveLayerToLyrFile(layer.get(), nimbrel::win::Utf8ToUtf16(path.string()).c_str()), S_OK);
    return path;
  }
  HRESULT Analyze(const fs::path& path) {
    return display_->AnalyzeLayerFile(String::FromUtf8(path.string()));
  }
  fs::path CacheFolder() const { return folder_ / "data" / "nimbrel" / "VELMAR" / "Local Caches" / "SymbolCache"; }
  // The filter enters the name by its length alone. "FID < 400" gives
  // l_FC_GSHHS_l_L2_4385_9_2.dat, as does any other filter of nine characters; the text in the
  // header tells them apart. The count is that of the whole feature class, not of the selected
  // features.
  fs::path CacheFile(const std::string& where, const std::string& folderPart = "l",
                     const std::string& className = "GSHHS_l_L2", int count = kLakeCount) const {
    return CacheFolder() / (folderPart + "_FC_" + className + "_" + std::to_string(count) + "_" +
                            std::to_string(where.size()) + "_2.dat");
  }
  // Changes record 0 of a cache file to a place no lake lies (face 1 at its
  // corner): an analysis that reuses the file hands that corner to the layer.
  void MarkFirstRecord(const fs::path& cache) {
    std::vector<uint8_t> bytes = ReadBytes(cache);
    ASSERT_GT(bytes.size(), 8u);
    int32_t length = 0;
    std::memcpy(&length, bytes.data() + 4, 4);
    // The records follow the two header integers and the UTF-16 filter text with its terminating
    // zero. For the nine characters of "FID < 313" they start at 8 + (9 + 1) x 2 = 28.
    const size_t records = 8 + (static_cast<size_t>(length) + 1) * 2;
    ASSERT_GE(bytes.size(), records + cooker::kSymbolCacheRecordBytes);
    cooker::SymbolCacheRecord r = cooker::DecodeSymbolCacheRecord(bytes.data() + records);
    // The new place must still be a valid one, a face from 0 to 5 and coordinates within 0 and 1,
    // or the reader would refuse the whole file and the analysis would scan again.
    r.face = 1;
    r.faceX = 0.001;
    r.faceY = 0.001;
    cooker::EncodeSymbolCacheRecord(r, bytes.data() + records);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next analysis opens it.
    std::ofstream(cache, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The face extents the layer file carries after an analysis.
  std::vector<double> SavedExtent(const fs::path& path, LONG face, LONG* level = nullptr,
                                  std::vector<LONG>* textured = nullptr) {
    Ref<ILayer> layer;
    EXPECT_EQ(ReadLayerFile(nimbrel::win::Utf8ToUtf16(path.string()).c_str(), layer.put()), S_OK);
    // Filled in the order smallest x, largest x, smallest y, largest y.
    std::vector<double> e(4, 0);
    auto extensions = QueryAs<ILayerExtensions>(layer.get());
    Ref<IUnknown> extension;
    // Extension 0 is the globe properties object that Layer added as the first one.
    if (extensions) extensions->get_Extension(0, extension.put());
    auto levels = QueryAs<ILayerFeatureLevels>(extension.get());
    EXPECT_TRUE(levels);
    if (!levels) return e;
    levels->get_FaceExtent(face, &e[0], &e[1], &e[2], &e[3]);
    if (level) levels->get_FeatureLevel(level);
    if (textured) {
      LONG n = 0;
      levels->get_TexturedFeatureCount(&n);
      textured->resize(static_cast<size_t>(n));
      for (LONG i = 0; i < n; ++i) levels->get_TexturedFeature(i, &(*textured)[static_cast<size_t>(i)]);
    }
    return e;
  }
  // One command through the helper link, the progress lines it answered.
  std::string RunInHelper(const fs::path& path, int* progressLines, int cancelAt = -1) {
    *progressLines = 0;
    // A child that is already there is used again, so a second call in one test also shows that
    // the helper survived the first command.
    if (!HelperProcessLink::HasChild(&link_) && !HelperProcessLink::Start(&link_, 0)) return "(no helper)";
    if (!HelperProcessLink::SendCommand(&link_, String::FromUtf8(path.string()))) return "(not sent)";
    for (;;) {
      // cancelAt counts progress lines from 1. With 4, three lines are answered to go on, and when
      // the counter stands at 3 the next answer is the cancel. The default of -1 matches no line.
      const bool goOn = *progressLines + 1 != cancelAt;
      // PollReply gives 0 for a progress line it has answered and another value once link_.reply
      // holds the final reply.
      if (HelperProcessLink::PollReply(&link_, goOn) != 0) return link_.reply;
      ++*progressLines;
      EXPECT_EQ(std::strncmp(link_.reply, "PROGRESS: ", 10), 0) << link_.reply;
    }
  }

  fs::path folder_;
  SimpleSkyvane* display_ = nullptr;
  // Value-initialised, so that HasChild and Close can be called on it before any Start.
  HelperProcessLink link_{};
};

TEST_F(LayerAnalysisTest, TheCacheFileHoldsEveryLakeWhereOgrPutsIt) {
  const fs::path lyr = LayerFile("");
  ASSERT_EQ(Analyze(lyr), S_OK);
  const CacheFileContents cache = ReadCache(CacheFile(""));
  EXPECT_EQ(cache.textLength, 0);
  const std::vector<OgrFeature> lakes = ReadWithOgr(kLakes);
  ASSERT_EQ(lakes.size(), static_cast<size_t>(kLakeCount));
  ASSERT_EQ(cache.count, kLakeCount);
  ASSERT_EQ(cache.records.size(), lakes.size());
  // Collects the extents from OGR's envelope centres, independently of the cache file, for the
  // comparison with what the layer file carries.
  cooker::FaceExtents expected;
  for (size_t i = 0; i < lakes.size(); ++i) {
    SCOPED_TRACE(i);
    // Pairing by index is sound because both sides list the features in the layer's reading order;
    // the id check below would show a shift.
    const cooker::SymbolCacheRecord& r = cache.records[i];
    int32_t face = -1;
    double s = 0, t = 0;
    cooker::CubeFaceOf(lakes[i].x, lakes[i].y, &face, &s, &t);
    expected.Widen(face, s, t);
    ASSERT_EQ(r.featureId, lakes[i].fid);
    ASSERT_EQ(r.face, face);
    ASSERT_NEAR(r.faceX, s, 1e-9);
    ASSERT_NEAR(r.faceY, t, 1e-9);
    ASSERT_NEAR(r.centerX, lakes[i].x, 1e-9);
    ASSERT_NEAR(r.centerY, lakes[i].y, 1e-9);
    ASSERT_EQ(r.centerZ, 20.0);  // ((0 + 10) x 2 + (0 + 10) x 2) / 2
    ASSERT_EQ(r.pointCount, lakes[i].points);
    ASSERT_GT(r.radius, 0.0f);
    ASSERT_EQ(r.textureKilopixels, 0);
  }
  // The layer file carries the extents and keeps its feature level.
  int facesWithLakes = 0;
  for (LONG f = 0; f < 6; ++f) {
    LONG level = -1;
    const std::vector<double> e = SavedExtent(lyr, f, &level);
    EXPECT_EQ(level, 6);
    // Compared exactly, without a tolerance: the values must survive saving and loading the layer
    // file unchanged. On a face without lakes both sides must hold the same empty extent.
    EXPECT_EQ(e[0], expected.minX[f]);
    EXPECT_EQ(e[1], expected.maxX[f]);
    EXPECT_EQ(e[2], expected.minY[f]);
    EXPECT_EQ(e[3], expected.maxY[f]);
    facesWithLakes += expected.Has(f) ? 1 : 0;
  }
  // Guards against a comparison of nothing but empty faces.
  EXPECT_GE(facesWithLakes, 4);

  // The tile list at the layer's level 6: every tile of each face's range,
  // the lakes' points all counted once.
  const std::vector<int32_t> tiles = ReadInts(lyr.string() + ".tls");
  ASSERT_FALSE(tiles.empty());
  // The first integer is the number of entries, and six integers follow for each.
  ASSERT_EQ(tiles.size(), 1 + 6 * static_cast<size_t>(tiles[0]));
  int64_t points = 0, expectedPoints = 0;
  std::map<int, int64_t> perFace;
  for (int32_t i = 0; i < tiles[0]; ++i) {
    const int32_t* e = &tiles[1 + 6 * i];
    EXPECT_EQ(e[1], 6);
    // A face number raised by 6 marks a tile without points or with more than the limit, so the
    // mark and the point count must agree in both directions.
    EXPECT_EQ(e[0] >= 6, e[4] == 0 || e[4] > cooker::kTilePointLimit);
    points += e[4];
    // The remainder undoes that raise: 8 and 2 both count for face 2.
    ++perFace[e[0] % 6];
  }
  for (const auto& lake : lakes) expectedPoints += lake.points;
  EXPECT_EQ(points, expectedPoints);
  for (const auto& [face, count] : perFace) {
    // Level 6 divides a face into 2^6 = 64 columns and rows. An extent from 0.25 to 0.5 covers
    // columns 16 to 32, which is 17, and empty tiles inside the range are listed too.
    const int64_t columns = int64_t(std::floor(expected.maxX[face] * 64)) - int64_t(std::floor(expected.minX[face] * 64)) + 1;
    const int64_t rows = int64_t(std::floor(expected.maxY[face] * 64)) - int64_t(std::floor(expected.minY[face] * 64)) + 1;
    EXPECT_EQ(count, columns * rows) << face;
  }
}

TEST_F(LayerAnalysisTest, ThreeHundredThirteenLakesAreScannedOnceAndThreeHundredTwelveEveryTime) {
  // "FID < 312" and "FID < 313" give the same file name.
  ASSERT_EQ(CacheFile("FID < 312"), CacheFile("FID < 313"));
  const fs::path cache = CacheFile("FID < 313");

  // Lake ids start at 0, so this filter selects 312 features, one fewer than are worth keeping.
  ASSERT_EQ(Analyze(LayerFile("FID < 312")), S_OK);
  EXPECT_FALSE(fs::exists(cache)) << "fewer than 313 records are not kept";
  // The folder is made even when the file in it is not kept.
  EXPECT_TRUE(fs::is_directory(CacheFolder()));

  ASSERT_EQ(Analyze(LayerFile("FID < 313")), S_OK);
  ASSERT_TRUE(fs::exists(cache));
  CacheFileContents c = ReadCache(cache);
  EXPECT_EQ(c.count, 313);
  EXPECT_EQ(c.textLength, 9);

  // Reused: the marked record reaches the layer (face 1's corner).
  MarkFirstRecord(cache);
  struct Case {
    const char* where;
    bool reused;
  } cases[] = {{"FID < 313", true}, {"fid < 313", true}, {"FID < 314", false}};
  // The order matters. The first two cases leave the marked file in place, while the last one has
  // another text of the same length, so it scans again and replaces the file and its mark. Run
  // earlier, it would leave nothing marked to reuse.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    const fs::path lyr = LayerFile(k.where);
    ASSERT_EQ(Analyze(lyr), S_OK);
    const std::vector<double> e = SavedExtent(lyr, 1);
    EXPECT_EQ(e[0] == 0.001, k.reused);
    c = ReadCache(cache);
    EXPECT_EQ(c.count, k.reused ? 313 : 314);
    EXPECT_EQ(c.records.at(0).face == 1 && c.records.at(0).faceX == 0.001, k.reused);
  }
}

TEST_F(LayerAnalysisTest, AFilterTooLongForTheHeaderIsAnalysedWithoutACacheFile) {
  // The condition holds for every lake, so only the length is unusual. Eight characters grow by 13
  // at a time until they pass 1023, which happens at 8 + 79 x 13 = 1035.
  std::string where = "FID >= 0";
  while (where.size() <= 1023) where += " AND FID >= 0";
  const fs::path lyr = LayerFile(where);
  ASSERT_EQ(Analyze(lyr), S_OK);
  // Whether the folder itself gets created is left open; what counts is that no file is in it.
  EXPECT_TRUE(!fs::exists(CacheFolder()) || fs::is_empty(CacheFolder()));
  EXPECT_TRUE(fs::exists(lyr.string() + ".tls"));
  // An empty face has a negative maximum, so this shows that features were found on face 2.
  EXPECT_TRUE(SavedExtent(lyr, 2)[1] >= 0);
}

TEST_F(LayerAnalysisTest, LayerFilesThatDoNotLoadFailAndWriteNothing) {
  // Named as the tile list of missing.lyr would be, so the failing analysis has something to
  // remove.
  const fs::path stale = folder_ / "missing.lyr.tls";
  std::ofstream(stale) << "old";
  EXPECT_TRUE(FAILED(Analyze(folder_ / "missing.lyr")));
  EXPECT_FALSE(fs::exists(stale)) << "an old tile list must not pass for a new one";
  const fs::path junk = folder_ / "junk.lyr";
  std::ofstream(junk) << "not a compound file";
  EXPECT_TRUE(FAILED(Analyze(junk)));
  EXPECT_FALSE(fs::exists(CacheFolder()));
}

// A data file of our own: polygons with the given point counts (rings closed
// within the count), with the given feature ids, in a GeoPackage.
fs::path WritePolygons(const fs::path& path, const std::vector<std::pair<int64_t, int>>& features) {
  GDALAllRegister();
  GDALDriverH driver = GDALGetDriverByName("GPKG");
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  OGRSpatialReferenceH sr = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(sr, 4326);
  // Without this, GDAL takes EPSG:4326 coordinates as latitude first and the x values below would
  // be read as latitudes.
  OSRSetAxisMappingStrategy(sr, OAMS_TRADITIONAL_GIS_ORDER);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "shapes", sr, wkbPolygon, nullptr);
  // The shapes are 20 degrees apart: features 1, 2 and 3 of the big feature test have their
  // centres at -170, -150 and -130.
  double x = -170;
  for (const auto& [fid, points] : features) {
    OGRGeometryH ring = OGR_G_CreateGeometry(wkbLinearRing);
    OGR_G_SetPointCount(ring, points);  // one allocation, not one a point
    // The last point repeats the first to close the ring. With 5 points the loop sets four corners
    // a quarter turn apart, and the fifth returns to (x + 1, 10).
    for (int i = 0; i < points - 1; ++i) {
      const double a = 2 * M_PI * i / (points - 1);
      OGR_G_SetPoint_2D(ring, i, x + std::cos(a), 10 + std::sin(a));
    }
    OGR_G_SetPoint_2D(ring, points - 1, x + 1, 10);
    OGRGeometryH polygon = OGR_G_CreateGeometry(wkbPolygon);
    // The polygon takes over the ring here and the feature takes over the polygon below, so
    // destroying the feature frees all three.
    OGR_G_AddGeometryDirectly(polygon, ring);
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGR_F_SetFID(f, fid);
    OGR_F_SetGeometryDirectly(f, polygon);
    EXPECT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
    OGR_F_Destroy(f);
    x += 20;
  }
  OSRDestroySpatialReference(sr);
  // Closing writes out what is pending, so the analysis can open a complete file.
  GDALClose(ds);
  return path;
}

TEST_F(LayerAnalysisTest, FeaturesAboveSixHundredSixtySixThousandPointsAreBig) {
  // The first two counts lie on either side of the limit: 666666 points are still ordinary, 666667
  // are big.
  const fs::path data = WritePolygons(folder_ / "shapes.gpkg", {{1, 666666}, {2, 666667}, {3, 5}});
  const fs::path lyr = LayerFile("", 6, data.c_str());
  ASSERT_EQ(Analyze(lyr), S_OK);
  std::vector<LONG> big;
  SavedExtent(lyr, 0, nullptr, &big);
  EXPECT_EQ(big, std::vector<LONG>{2});
  // Feature 1 (at longitude -170) and 3 (-130) widen face 0; 2 (-150) does not
  // count there, so face 0's extent comes from the other two.
  const std::vector<double> e = SavedExtent(lyr, 0);
  int32_t face = 0;
  double s1 = 0, t1 = 0, s3 = 0, t3 = 0;
  cooker::CubeFaceOf(-170, 10, &face, &s1, &t1);
  cooker::CubeFaceOf(-130, 10, &face, &s3, &t3);
  // The tolerance has to cover the ring's shape. Feature 1 has 666665 distinct corners, an odd
  // number, so none lies exactly opposite the start and the envelope's centre is off by a few
  // 1e-12 degrees.
  EXPECT_NEAR(e[0], s1, 1e-9);
  EXPECT_NEAR(e[1], s3, 1e-9);
  // Three records are not kept.
  EXPECT_FALSE(fs::exists(CacheFile("", "shapes_gpkg", "shapes", 3)));
}

TEST_F(LayerAnalysisTest, AFeatureIdBeyondThirtyTwoBitsFailsTheAnalysis) {
  // The record of conversion errors is shared by the whole process, so an id noted earlier must
  // not pass for the one expected here.
  nimbrel::plinthos::ResetConversionErrors();
  const fs::path data = WritePolygons(folder_ / "wide.gpkg", {{5, 8}, {int64_t{1} << 33, 8}});
  const fs::path lyr = LayerFile("", 6, data.c_str());
  // Taken after LayerFile has saved the layer and before the analysis, so any later difference
  // comes from the analysis.
  const std::vector<uint8_t> before = ReadBytes(lyr);
  EXPECT_EQ(Analyze(lyr), E_FAIL);
  EXPECT_EQ(nimbrel::plinthos::ConversionErrors().lastOid, int64_t{1} << 33);
  EXPECT_FALSE(fs::exists(CacheFile("", "wide_gpkg", "wide", 2)));
  EXPECT_EQ(ReadBytes(lyr), before) << "the layer file is not saved";
  EXPECT_FALSE(fs::exists(lyr.string() + ".tls"));
}

TEST_F(LayerAnalysisTest, InThisProcessProgressThatCannotBeWrittenTurnsItselfOff) {
  // As if inside the helper, but standard output cannot be written and
  // standard input is empty: an analysis that read an answer would see the
  // end of its input and cancel.
  ::setenv("NIMBREL_HELPER_PROGRESS", "1", 1);
  // Text that is already buffered must reach the real output before descriptor 1 is replaced.
  std::fflush(stdout);
  const int savedOut = ::dup(1), savedIn = ::dup(0);
  // Every write to /dev/full fails for lack of space, and a read from /dev/null meets the end of
  // input at once.
  const int full = ::open("/dev/full", O_WRONLY), empty = ::open("/dev/null", O_RDONLY);
  // Checked before the standard descriptors are replaced, because an ASSERT that returned later
  // would leave the process without its output.
  ASSERT_GE(full, 0);
  ASSERT_GE(empty, 0);
  ::dup2(full, 1);
  ::dup2(empty, 0);
  const HRESULT hr = Analyze(LayerFile("FID < 400"));
  // The flush still goes to the full device and may set the error flag again, hence the second
  // clearing. A flag left set would outlast the return to the real output.
  std::clearerr(stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
  ::dup2(savedOut, 1);
  ::dup2(savedIn, 0);
  // The end of input seen on /dev/null would otherwise stay marked on stdin.
  std::clearerr(stdin);
  for (int fd : {savedOut, savedIn, full, empty}) ::close(fd);
  ::unsetenv("NIMBREL_HELPER_PROGRESS");
  // The result is checked after the descriptors are back, so that a failure message can be seen.
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(ReadCache(CacheFile("FID < 400")).count, 400);
}

TEST_F(LayerAnalysisTest, ThroughTheHelperTheProgressLinesAreAnsweredByTheClient) {
  const fs::path lyr = LayerFile("");
  int lines = 0;
  // The final reply carries the analysis's HRESULT as eight hexadecimal digits; zero is S_OK.
  EXPECT_EQ(RunInHelper(lyr, &lines), "done 0x00000000\n");
  // 1 to 50, every hundredth up to 4300, and the last.
  EXPECT_EQ(lines, 50 + 43 + 1);
  EXPECT_EQ(ReadCache(CacheFile("")).count, kLakeCount);
  EXPECT_TRUE(fs::exists(lyr.string() + ".tls"));
  EXPECT_GE(SavedExtent(lyr, 2)[1], 0);
  // The helper serves on.
  EXPECT_EQ(RunInHelper(folder_ / "none.lyr", &lines).rfind("done 0x", 0), 0u);
  // RunInHelper resets the counter, so this says that a layer file which does not load produces no
  // progress line.
  EXPECT_EQ(lines, 0);
}

TEST_F(LayerAnalysisTest, ACancelInAnyCaseStopsTheHelpersAnalysisAndDeletesTheCacheFile) {
  struct Case {
    const char* answer;
  } cases[] = {{"CANCEL!\n"}, {"cancel!\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const fs::path lyr = LayerFile("");
    const std::vector<uint8_t> before = ReadBytes(lyr);
    // The second case uses the child of the first, which also shows that a cancelled helper goes
    // on serving.
    ASSERT_TRUE(HelperProcessLink::HasChild(&link_) || HelperProcessLink::Start(&link_, 0));
    ASSERT_TRUE(HelperProcessLink::SendCommand(&link_, String::FromUtf8(lyr.string())));
    // Three progress lines go on, the fourth is answered with the cancel,
    // written as it is.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(HelperProcessLink::PollReply(&link_, true), 0);
    // From here the test reads the pipe itself, since PollReply would send its own fixed "CANCEL!"
    // and the lower case answer could not be tried.
    char reply[1025] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(link_.readPipe, reply, 1024, &got, nullptr));
    EXPECT_EQ(std::string(reply, got), "PROGRESS: 4, 4385\n");
    ASSERT_TRUE(HelperProcessLink::WriteWord(&link_, c.answer));
    got = 0;
    ASSERT_TRUE(ReadFile(link_.readPipe, reply, 1024, &got, nullptr));
    // 0x80004005 is E_FAIL, the helper's answer for a cancelled analysis.
    EXPECT_EQ(std::string(reply, got), "done 0x80004005\n");
    // The final reply was read past the link, which still expects one. Left set, the flag would
    // make the next SendCommand wait for a reply that has already been taken.
    link_.awaitingReply = false;
    EXPECT_FALSE(fs::exists(CacheFile("")));
    EXPECT_FALSE(fs::exists(lyr.string() + ".tls"));
    EXPECT_EQ(ReadBytes(lyr), before);
  }
}

// The display's texture cook entry.
class CookLayerTexturesTest : public LayerAnalysisTest {
 protected:
  void SetUp() override {
    LayerAnalysisTest::SetUp();
    // GTEST_SKIP in the base class returns from that function alone, so the skip has to be checked
    // here before anything else is created.
    if (IsSkipped()) return;
    sky_ = new Skyvane();
    nimbrel::om::RegisterProgressObjectClasses();
    PlinCreateInstance(CLSID_CancelTracker, nullptr, CLSCTX_INPROC_SERVER, ICancelTracker::kIID,
                       reinterpret_cast<void**>(tracker_.put()));
    ASSERT_TRUE(tracker_);
    sky_->putref_OverlayObject(tracker_.get());
    Skyvane::ProgressLineTargetState() = {sky_, nullptr, 0};
  }
  void TearDown() override {
    // The target is shared by the process and points to sky_, so it is cleared before the display
    // is released.
    Skyvane::ProgressLineTargetState() = {};
    if (sky_) {
      sky_->putref_OverlayObject(nullptr);
      sky_->GetNonDelegatingUnknown()->Release();
    }
    LayerAnalysisTest::TearDown();
  }
  // A null file name becomes "(null)" to keep it apart from an empty string, which is what a
  // cancelled cook must hand back.
  HRESULT Cook(ILayer* layer, Ref<ILayer>* cooked, std::string* tileList) {
    BSTR file = nullptr;
    const HRESULT hr = sky_->CookLayerTextures(layer, cooked->put(), &file);
    *tileList = file ? nimbrel::win::Utf16ToUtf8(std::u16string_view(file, SysStringLen(file))) : "(null)";
    SysFreeString(file);
    return hr;
  }
  // This process's cook layer files in a folder (other test processes cook
  // at the same time).
  static size_t LayerFilesIn(const fs::path& folder) {
    size_t n = 0;
    // With an error code, a folder that does not exist counts as holding no files.
    std::error_code error;
    // The hyphen ends the process id, so that process 12 does not count the files of process 123.
    const std::string mine = "layer" + std::to_string(::getpid()) + "-";
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".lyr" && entry.path().filename().string().rfind(mine, 0) == 0) ++n;
    return n;
  }
  Skyvane* sky_ = nullptr;
  Ref<ICancelTracker> tracker_;
};

TEST_F(CookLayerTexturesTest, TheHelpersAnalysisComesBackAsTheCookedLayer) {
  Ref<ILayer> layer = Layer("");
  Ref<ILayer> cooked;
  std::string tileList;
  ASSERT_EQ(Cook(layer.get(), &cooked, &tileList), S_OK);
  ASSERT_TRUE(cooked);
  BSTR name = nullptr;
  cooked->get_Name(&name);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"GSHHS_l_L2");
  SysFreeString(name);
  Ref<IFeatureClass> fc;
  QueryAs<IFeatureLayer>(cooked.get())->get_FeatureClass(fc.put());
  LONGLONG count = 0;
  ASSERT_TRUE(fc);
  fc->FeatureCount(nullptr, &count);
  EXPECT_EQ(count, kLakeCount);
  Ref<IUnknown> extension;
  QueryAs<ILayerExtensions>(cooked.get())->get_Extension(0, extension.put());
  auto levels = QueryAs<ILayerFeatureLevels>(extension.get());
  ASSERT_TRUE(levels);
  // The bounds start reversed, so the comparison fails if get_FaceExtent leaves them untouched or
  // the face is empty.
  double c0 = 0, c1 = -1, r0 = 0, r1 = -1;
  levels->get_FaceExtent(2, &c0, &c1, &r0, &r1);
  EXPECT_LE(c0, c1);
  LONG level = -1;
  levels->get_FeatureLevel(&level);
  EXPECT_EQ(level, 6);
  // The tile list is the caller's; the layer file is gone.
  ASSERT_EQ(fs::path(tileList).extension(), ".tls");
  EXPECT_TRUE(fs::exists(tileList));
  EXPECT_EQ(LayerFilesIn(fs::path(tileList).parent_path()), 0u);
  EXPECT_EQ(ReadCache(CacheFile("")).count, kLakeCount);
  // Deleting the tile list falls to the caller of the cook, here the test.
  fs::remove(tileList);
}

// A vector source asks for the cook through the display's services with no
// progress target of its own: the helper's progress lines must reach this
// display (whose tracker goes on) and not cancel the cook; the target is
// put back afterwards.
TEST_F(CookLayerTexturesTest, TheSourcesCookReportsItsProgressToTheDisplayThatAsked) {
  // Takes away the target that SetUp installed, so the cook has to set one for itself. The last
  // check expects this empty state again.
  Skyvane::ProgressLineTargetState() = {};
  const DataSourceHostServices host = GetDataSourceHostServices();
  ASSERT_NE(host.cookLayerTextures, nullptr);
  Ref<ILayer> layer = Layer("");
  IUnknown* cooked = nullptr;
  BSTR file = nullptr;
  EXPECT_EQ(host.cookLayerTextures(static_cast<ISkyvane3*>(sky_), nullptr, layer.get(), &cooked, &file), S_OK);
  EXPECT_NE(cooked, nullptr);
  const std::string tileList = file ? nimbrel::win::Utf16ToUtf8(std::u16string_view(file, SysStringLen(file))) : "";
  SysFreeString(file);
  if (cooked) cooked->Release();
  EXPECT_EQ(fs::path(tileList).extension(), ".tls");
  if (!tileList.empty()) fs::remove(tileList);
  EXPECT_EQ(Skyvane::ProgressLineTargetState().display, nullptr);
}

TEST_F(CookLayerTexturesTest, ACancelledCookAnswersOneAndLeavesNoLayerFile) {
  // The texture helper is a scripted child that notes what it reads.
  const fs::path log = folder_ / "texture-helper.log";
  {
    // This installation is needed just to start the scripted child, which must go on running after
    // the block because the cook and the test still write to it.
    HelperInstall install;
    // The log is unbuffered so that the test can read it while the child runs. Only "Test" gets a
    // reply; the other words are just noted.
    install.Script("log = open('" + log.string() + "', 'ab', buffering=0)\n"
                   "while True:\n"
                   "    l = line()\n"
                   "    if not l: break\n"
                   "    log.write(l)\n"
                   "    if l == b'Test\\n': say(b'ready\\n')\n");
    ASSERT_TRUE(HelperProcessLink::Start(&sky_->helperLinks[0], 1));
  }
  ::setenv("NIMBREL_INSTALL_DIR", NIMBREL_BINARY_DIR, 1);
  // Cancelled before the cook begins, so the analysis is told to stop at its first question.
  tracker_->Cancel();
  Ref<ILayer> cooked;
  std::string tileList;
  // The value 1 is S_FALSE, which is a success code: a cancel is not reported as a failure.
  EXPECT_EQ(Cook(Layer("").get(), &cooked, &tileList), 1);
  EXPECT_FALSE(cooked);
  EXPECT_EQ(tileList, "");
  // A command after the cook: its answer comes once the words before it were read.
  ASSERT_TRUE(HelperProcessLink::SendCommand(&sky_->helperLinks[0], u"Test"));
  while (HelperProcessLink::PollReply(&sky_->helperLinks[0], true) == 0) {
  }
  std::ifstream in(log, std::ios::binary);
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first "Test" is the handshake from Start, the last is the command above. Between them the
  // cook pauses the texture helper and, although it was cancelled, lets it continue.
  EXPECT_EQ(seen, "Test\n_PAUSE!\n_CONTINUE!\nTest\n");
  // The fixture closes just its own link_, so this child is ended here.
  HelperProcessLink::Close(&sky_->helperLinks[0]);
  // The private folder holds no layer file of the cook.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().rfind("nimbrel-cook-", 0) == 0 && fs::is_directory(entry.path())) {
      // Folders of other test processes may match too, but LayerFilesIn counts this process's
      // files alone.
      EXPECT_EQ(LayerFilesIn(entry.path()), 0u) << entry.path();
    }
}

TEST_F(CookLayerTexturesTest, WithoutAHelperTheLayerIsAnalysedInThisProcess) {
  HelperInstall install;  // an installation without bin/Kilnhouse
  Ref<ILayer> cooked;
  std::string tileList;
  ASSERT_EQ(Cook(Layer("FID < 500").get(), &cooked, &tileList), S_OK);
  EXPECT_TRUE(cooked);
  EXPECT_TRUE(fs::exists(tileList));
  // The cache holds the filtered features, ids 0 to 499, which shows that the analysis ran without
  // a helper.
  EXPECT_EQ(ReadCache(CacheFile("FID < 500")).count, 500);
  fs::remove(tileList);
}

TEST_F(CookLayerTexturesTest, NullArguments) {
  BSTR file = nullptr;
  EXPECT_EQ(sky_->CookLayerTextures(Layer("").get(), nullptr, &file), E_POINTER);
  // A value that is not null, so the check below proves that the call cleared the result even
  // though it had no layer to cook. It is compared, not followed.
  ILayer* cooked = reinterpret_cast<ILayer*>(0x1);
  EXPECT_EQ(sky_->CookLayerTextures(nullptr, &cooked, &file), S_FALSE);
  EXPECT_EQ(cooked, nullptr);
}

}  // namespace
