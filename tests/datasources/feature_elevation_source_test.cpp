// The feature elevation source: coverage tiles of 3D polygons made with
// GDAL's vector translation from the GSHHS coastlines at a constant
// 12.7 m, of 3D contour lines of the geoid made by GDAL's contour
// generator, and of a layer without z; the projection of each band, failed
// drawings, the cube extents and the recolouring of a private copy.
#include <gtest/gtest.h>

#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ElevationTestSupport.h"
#include "RasterTestSupport.h"
#include "datasources/elevation/ZyrRasterizedFeatureElevationSource.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Surface.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/Messages.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using rastertest::MakeDataSet;

const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";

// The coastline polygons at a constant height of 12.7 m, as ogr2ogr makes
// them (-dialect sqlite -sql "SELECT *, 12.7 AS z ..." -zfield z).
std::string Land3d() {
  const fs::path out = rastertest::Scratch("land3d.gpkg");
  // A file from an earlier call is reused, so several tests share one translation. A change to the
  // arguments below has no effect until the old file is gone.
  if (fs::exists(out)) return out.string();
  GDALAllRegister();
  GDALDatasetH src = GDALOpenEx(kCoast, GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  if (src == nullptr) return {};
  const char* args[] = {"-f", "GPKG", "-dialect", "sqlite", "-sql", "SELECT *, 12.7 AS z FROM GSHHS_c_L1",
                        "-zfield", "z", "-nln", "land3d", nullptr};
  GDALVectorTranslateOptions* options = GDALVectorTranslateOptionsNew(const_cast<char**>(args), nullptr);
  int failed = 0;
  GDALDatasetH made = GDALVectorTranslate(out.c_str(), nullptr, 1, &src, options, &failed);
  GDALVectorTranslateOptionsFree(options);
  if (made) GDALClose(made);
  GDALClose(src);
  return made && !failed ? out.string() : std::string();
}

// 3D contour lines of the geoid every 20 m (gdal_contour -3d -i 20) from 60
// to 100 east and 15 south to 30 north: the lowest is -100 m.
std::string GeoidContours() {
  const fs::path out = rastertest::Scratch("contours.gpkg");
  if (fs::exists(out)) return out.string();
  GDALAllRegister();
  GDALDatasetH geoid = GDALOpen(rastertest::kEgm96, GA_ReadOnly);
  if (geoid == nullptr) return {};
  // The geoid around its lowest place, south of India.
  const char* window[] = {"-of", "MEM", "-projwin", "60", "30", "100", "-15", nullptr};
  // GDAL takes -projwin as upper left x and y, then lower right x and y, so 30 north stands before
  // 15 south.
  GDALTranslateOptions* cut = GDALTranslateOptionsNew(const_cast<char**>(window), nullptr);
  GDALDatasetH dem = GDALTranslate("", geoid, cut, nullptr);
  GDALTranslateOptionsFree(cut);
  GDALClose(geoid);
  if (dem == nullptr) return {};
  GDALDriverH gpkg = GDALGetDriverByName("GPKG");
  GDALDatasetH ds = GDALCreate(gpkg, out.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  OGRSpatialReferenceH sr = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(sr, 4326);
  // The 25D line type makes the contour generator store the level as z on the vertices. With a
  // flat line type the height would be in the elev field alone and the lines would have no z.
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "contours", sr, wkbLineString25D, nullptr);
  OGRFieldDefnH field = OGR_Fld_Create("elev", OFTReal);
  OGR_L_CreateField(layer, field, TRUE);
  OGR_Fld_Destroy(field);
  const char* options[] = {"LEVEL_INTERVAL=20", "ELEV_FIELD=elev", nullptr};
  const CPLErr err = GDALContourGenerateEx(GDALGetRasterBand(dem, 1), layer, const_cast<char**>(options), nullptr,
                                           nullptr);
  OSRDestroySpatialReference(sr);
  GDALClose(ds);
  GDALClose(dem);
  return err == CE_None ? out.string() : std::string();
}

// Gives an empty reference for an empty path or a file that does not open, which callers catch
// with ASSERT_TRUE. A failure to set the surface is recorded with EXPECT_EQ, since gtest's ASSERT
// macros cannot be used in a function that returns a value; the layer is still returned then.
Ref<ILayer> SurfaceFeatureLayer(const std::string& path) {
  Ref<ILayer> layer;
  if (path.empty() || FAILED(nimbrel::om::OpenLayerFromFile(path.c_str(), layer.put()))) return {};
  EXPECT_EQ(nimbrel::om::GiveFeatureLayerSurface(layer.get()), S_OK);
  return layer;
}

// ---- A layer that fails to draw as often as told, its copies sharing that.

constexpr CLSID CLSID_FailingLayer = MakeGuid("7C1E2AF0-3B5D-4F60-8A71-92B3C4D5E6F7");

// Controls and records for the FailingLayer objects, kept outside them so that a source's private
// copy obeys and counts together with the layer it was copied from. failDraws is how many of the
// coming drawings fail, and draws counts the attempts, failed ones included.
struct Behaviour {
  int failDraws = 0, draws = 0;
  bool saveFails = false;
  double extent[4] = {-10, -30, 100, 50};  // xmin, ymin, xmax, ymax
  double zMin = NAN;                        // the extent's lowest height
};
// Points to the running test's Behaviour: SetUp sets it and TearDown clears it. FailingLayer reads
// it without a null check, so such a layer must not be drawn, saved or asked for its extent
// outside a test.
Behaviour* g_behaviour = nullptr;

// Takes no state through the stream: Save and Load move no bytes, and a copy needs the class id
// alone, with which the creator registered in SetUpTestSuite makes a new object. Setting saveFails
// is how tests get a source that has no private copy.
class FailingLayer final : public elevationtest::PlainLayer, public ILayerExtentSource, public IPersistStream {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
    else if (iid == ILayerExtentSource::kIID) *ppv = static_cast<ILayerExtentSource*>(this);
    else if (iid == IPersistStream::kIID || iid == IID_IPersist) *ppv = static_cast<IPersistStream*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override {
    ++g_behaviour->draws;
    if (g_behaviour->failDraws > 0) {
      --g_behaviour->failDraws;
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return *sr = nullptr, S_OK; }
  HRESULT get_Extent(IEnvelope** e) override {
    const double* x = g_behaviour->extent;
    const HRESULT hr = nimbrel::om::CreateEnvelope(x[0], x[1], x[2], x[3], nullptr, e);
    if (SUCCEEDED(hr)) (*e)->put_ZMin(g_behaviour->zMin);
    return hr;
  }
  HRESULT GetClassID(CLSID* id) override { return *id = CLSID_FailingLayer, S_OK; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream*, BOOL) override { return g_behaviour->saveFails ? E_FAIL : S_OK; }
  HRESULT Load(IStream*) override { return S_OK; }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override { return size->QuadPart = 0, S_OK; }

 private:
  ~FailingLayer() = default;
  ULONG refs_ = 1;
};

struct FeatureSourceTest : rastertest::RasterFixture {
  static void SetUpTestSuite() {
    RasterFixture::SetUpTestSuite();
    nimbrel::com::RegisterClassCreator(CLSID_FailingLayer, [](IUnknown*, REFIID iid, void** ppv) {
      // The new object starts with one reference, QueryInterface raises it to two and Release
      // brings it back to one, held by the caller. When the interface is not supported, the same
      // Release takes it to zero and deletes the object.
      auto* layer = new FailingLayer();
      const HRESULT hr = layer->QueryInterface(iid, ppv);
      layer->Release();
      return hr;
    });
  }
  void SetUp() override {
    RasterFixture::SetUp();
    display.radius = 6371008.77;
    manager.SetPageSize(256);
    g_behaviour = &behaviour;
  }
  void TearDown() override {
    g_behaviour = nullptr;
    RasterFixture::TearDown();
  }
  std::unique_ptr<ZyrRasterizedFeatureElevationSource> Make(IUnknown* layer, bool sixteenBit,
                                                            bool creationFlag = false) {
    // The sample width is written to the layer's display properties before the source is built,
    // which is how the tests switch between 16-bit and 16.16 samples on one layer.
    display.PropertiesOf(layer)->put_ElevationFormat6(sixteenBit ? VARIANT_TRUE : VARIANT_FALSE);
    return std::make_unique<ZyrRasterizedFeatureElevationSource>(false, creationFlag, &manager, &display, layer, 1);
  }
  struct Made {
    std::vector<uint8_t> tile;
    bool hasData = false, uniform = false;
  };
  // Asks for one tile of a data set with tile size 256, which comes as 257 x 257 samples. The
  // buffer has room for four bytes a sample, 264196 bytes, and is cut to the size GetTile reports,
  // 132098 bytes for 16-bit samples. The 0x11 filling shows up in the values if a part is not
  // written.
  Made Tile(ZyrRasterizedFeatureElevationSource& source, int face, int level, int row, int col, int maxLevel = 20) {
    auto ds = MakeDataSet(1, 256);
    ds->SetMaxLevel(maxLevel);
    Made m;
    m.tile.assign(257 * 257 * 4, 0x11);
    int bytes = 0;
    EXPECT_EQ(source.GetTile(false, m.tile.data(), &bytes, ds.get(), face, level, row, col, &m.hasData, &m.uniform),
              0);
    m.tile.resize(static_cast<size_t>(bytes));
    return m;
  }
  static std::set<double> Values(const Made& m, int bps) {
    std::set<double> v;
    for (size_t i = 0; i < m.tile.size() / bps; ++i) v.insert(elevationtest::Sample(m.tile, i, bps) * (bps == 4 ? 65536 : 1));
    return v;
  }
  Behaviour behaviour;
};

// ---- Coverage values

TEST_F(FeatureSourceTest, FeaturesGiveTwiceTheirLowestHeightPlusOneWhereTheyAreDrawn) {
  if (!fs::exists(kCoast) || !fs::exists(rastertest::kEgm96)) GTEST_SKIP() << "cartopy or proj data missing";
  // The heights are cut to whole metres, doubled and raised by one. 12.7 gives 2 x 12 + 1 = 25,
  // -100 gives -199, and a layer without z counts as height 0 and gives 1. A coverage value is
  // therefore odd and cannot be mistaken for the 0 of empty ground.
  struct Case {
    const char* what;
    std::string path;
    bool sixteenBit;
    double v;  // in the tile's own units
  } cases[] = {
      {"12.7 m polygons, 16-bit", Land3d(), true, 25},
      {"12.7 m polygons, 16.16", Land3d(), false, 25 * 65536},
      {"polygons without z", kCoast, true, 1},
      {"contours down to -100 m", GeoidContours(), true, -199},
      {"contours down to -100 m, 16.16", GeoidContours(), false, -199 * 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<ILayer> layer = SurfaceFeatureLayer(c.path);
    ASSERT_TRUE(layer);
    auto source = Make(layer.get(), c.sixteenBit);
    EXPECT_TRUE(source->IsPrivateCopy());
    // Face 2, grid level 2: longitudes 0 to 22.5 (the contours: 67.5 to
    // 90), latitudes 0 to 22.5.
    const bool contours = c.v == -199 || c.v == -199 * 65536;
    // With 256 samples a tile, engine level 10 is grid level 2: four tiles of 22.5 degrees along a
    // face that spans 45 south to 45 north. Row 2 starts at -45 + 2 x 22.5 = 0, and column 3 at 3
    // x 22.5 = 67.5 east.
    const Made m = Tile(*source, 2, 10, 2, contours ? 3 : 0);
    const int bps = c.sixteenBit ? 2 : 4;
    ASSERT_EQ(m.tile.size(), 257u * 257u * bps);
    EXPECT_EQ(Values(m, bps), (std::set<double>{0, c.v}));
    EXPECT_TRUE(m.hasData);
    EXPECT_FALSE(m.uniform);
    if (!contours) {
      const double step = 22.5 / 256;  // widened by a sample on both axes
      // Row 0 is the southern edge, so latitude gives the row directly. The Sahara point falls on
      // row 22 / 0.0879 = 250 and column 227, which is sample 250 x 257 + 227 = 64477.
      auto at = [&](double lon, double lat) {
        return elevationtest::Sample(m.tile, static_cast<size_t>(lat / step) * 257 + static_cast<size_t>(lon / step),
                                     bps) * (bps == 4 ? 65536 : 1);
      };
      EXPECT_EQ(at(20, 22), c.v) << "the Sahara";
      EXPECT_EQ(at(5, 2), 0) << "the Gulf of Guinea";
    }
  }
}

TEST_F(FeatureSourceTest, TheCoverageValueFitsTheSampleWidth) {
  // The cut to whole metres goes towards zero, which -0.5 shows: it becomes 0 and gives 1, while
  // rounding down would give -1. Results are held within -32767 to 32767, so 20000, which would
  // give 40001, ends at 32767, and so does infinity. 16383.9 still fits: 2 x 16383 + 1 = 32767.
  // NaN is treated as 0.
  struct Case {
    double z;
    int32_t sixteen;  // 16-bit; the 16.16 value is 65536 times it
  } cases[] = {{12.7, 25}, {0, 1}, {NAN, 1}, {-0.5, 1}, {-100, -199}, {16383.9, 32767}, {20000, 32767},
               {-20000, -32767}, {INFINITY, 32767}};
  for (const Case& c : cases) {
    behaviour.zMin = c.z;
    Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
    EXPECT_EQ(Make(layer.get(), true)->CoverageValue(), c.sixteen) << c.z;
    EXPECT_EQ(Make(layer.get(), false)->CoverageValue(), c.sixteen * 65536) << c.z;
  }
}

TEST_F(FeatureSourceTest, ATileWithoutFeaturesHoldsZerosNotNoData) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer = SurfaceFeatureLayer(Land3d());
  ASSERT_TRUE(layer);
  for (bool sixteenBit : {true, false}) {
    auto source = Make(layer.get(), sixteenBit);
    // Face 0, grid level 4: the Pacific around 140 W, 20 S.
    const Made m = Tile(*source, 0, 12, 4, 7);
    EXPECT_EQ(m.tile, std::vector<uint8_t>(m.tile.size(), 0)) << sixteenBit;
    EXPECT_FALSE(m.hasData);
    EXPECT_TRUE(m.uniform);
  }
}

TEST_F(FeatureSourceTest, EachBandIsDrawnInItsOwnProjection) {
  Ref<ILayer> nothing(static_cast<ILayer*>(new FailingLayer()), false);
  auto source = Make(nothing.get(), true);
  struct Case {
    int face, level, row, col;
    int cube;  // the cube option of the drawing's reference (0 geographic)
  } cases[] = {
      {0, 9, 1, 0, 901},  // the top row of face 0 reaches beyond 45
      {1, 9, 1, 0, 0}, {2, 9, 1, 1, 0}, {3, 9, 1, 1, 0},  // the top rows of faces 1-3 do not
      {0, 9, 0, 0, 0}, {4, 9, 0, 1, 901}, {5, 9, 1, 0, 902},
  };
  // The tiles are thrown away: the layer draws nothing, and what counts is the reference the
  // source used last. At level 9 a face has 2 x 2 tiles, so on the side faces row 1 runs from the
  // equator to 45 north.
  for (const Case& c : cases) {
    Tile(*source, c.face, c.level, c.row, c.col);
    ASSERT_NE(source->GetLastReference(), nullptr);
    EXPECT_EQ(nimbrel::om::CubeOption(source->GetLastReference()), c.cube) << "face " << c.face << " row " << c.row;
  }
  // Polar samples next to the poles (the last sample of the tiles whose
  // upper right corner is the face's centre): the North Pole is in the sea,
  // the South Pole on land.
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer = SurfaceFeatureLayer(Land3d());
  ASSERT_TRUE(layer);
  auto drawn = Make(layer.get(), true);
  const Made north = Tile(*drawn, 4, 10, 1, 1), south = Tile(*drawn, 5, 10, 1, 1);
  EXPECT_EQ(elevationtest::Sample(north.tile, 256 * 257 + 256, 2), 0);
  EXPECT_EQ(elevationtest::Sample(south.tile, 256 * 257 + 256, 2), 25);
}

TEST_F(FeatureSourceTest, DeepLevelsAreTheLastEightOfTheDataSet) {
  Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
  auto source = Make(layer.get(), true);
  // The border is the maximum level less 8: with 20, level 12 is deep and level 11 is not. Both
  // sides of it are listed, so a shift by one level is noticed.
  struct Case {
    int level;
    bool deep;
  } cases[] = {{8, false}, {11, false}, {12, true}, {20, true}};
  for (const Case& c : cases) {
    Tile(*source, 2, c.level, 0, 0, 20);
    EXPECT_EQ(source->GetDeepLevel(), c.deep) << c.level;
  }
}

// ---- Failed drawings

TEST_F(FeatureSourceTest, FailedDrawingsAreRetriedTwiceThenGiveAZeroTileAndOneBeep) {
  // A drawing is tried three times at the most, and a retry needs a new private copy. Two failures
  // are therefore mended by the third drawing without a beep, while three end in one beep. In the
  // last case the copy for the first retry cannot be made, so it stops after one drawing.
  struct Case {
    const char* what;
    int failDraws;
    bool saveFailsAfterConstruction;
    int draws;
    unsigned long beeps;
  } cases[] = {
      {"drawn at once", 0, false, 1, 0},
      {"two failures, the third drawing holds", 2, false, 3, 0},
      {"three failures give up", 3, false, 3, 1},
      {"a copy that cannot be made gives up", 1, true, 1, 1},
  };
  for (const Case& c : cases) {
    behaviour = Behaviour{};
    Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
    auto source = Make(layer.get(), true);
    ASSERT_TRUE(source->IsPrivateCopy()) << c.what;
    // Failures are switched on after construction. With saveFails set earlier the source would
    // have no private copy at all, and the last case would test something else.
    behaviour.failDraws = c.failDraws;
    behaviour.saveFails = c.saveFailsAfterConstruction;
    const unsigned long before = nimbrel::win::GetMessageBeepCount();
    const Made m = Tile(*source, 2, 10, 1, 1);
    EXPECT_EQ(behaviour.draws, c.draws) << c.what;
    EXPECT_EQ(nimbrel::win::GetMessageBeepCount() - before, c.beeps) << c.what;
    EXPECT_EQ(ZyrRasterizedFeatureElevationSource::FailedDrawingCount(), 0) << c.what;
    // Given up or drawn on nothing: zeros, never the no-data pre-fill.
    EXPECT_EQ(m.tile, std::vector<uint8_t>(m.tile.size(), 0)) << c.what;
    EXPECT_FALSE(m.hasData) << c.what;
  }
  // After giving up the count starts again: two more failures are retried.
  behaviour = Behaviour{};
  Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
  auto source = Make(layer.get(), true);
  behaviour.failDraws = 3;
  Tile(*source, 2, 10, 1, 1);
  behaviour.failDraws = 2;
  // The first tile used up three drawings and gave up. The counter is cleared so that the 3
  // expected below are the second tile's own: two failures and the success. A failure count
  // carried over would have ended it sooner and beeped.
  behaviour.draws = 0;
  const unsigned long before = nimbrel::win::GetMessageBeepCount();
  Tile(*source, 2, 10, 1, 1);
  EXPECT_EQ(behaviour.draws, 3);
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), before);
}

TEST_F(FeatureSourceTest, APolarRequestWithoutTheCubeReferenceKeepsTheBufferAndDoesNotBeep) {
  Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
  auto source = Make(layer.get(), true);
  source->CleanUp();  // no reference is left
  std::vector<uint8_t> buffer(16 * 16 * 2, 0x80);
  const unsigned long before = nimbrel::win::GetMessageBeepCount();
  // The area from 50 to 60 lies beyond the 45 degree border of the side faces, so it needs the
  // north cube's reference that CleanUp has dropped. The refusal is told by the return value
  // alone.
  EXPECT_FALSE(source->SampleArea(buffer.data(), 16, 16, 16, 50, 60, 0, 10));
  EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0x80));
  EXPECT_EQ(nimbrel::win::GetMessageBeepCount(), before);
}

// ---- Construction

TEST_F(FeatureSourceTest, CubeExtentsComeFromTheCornersAndTheLinesThatCrossTheExtent) {
  Ref<ILayer> layer(static_cast<ILayer*>(new FailingLayer()), false);
  auto source = Make(layer.get(), true);
  const double* e = source->GetSourceExtent();
  // The source gives its extent as xmin, xmax, ymin, ymax, while Behaviour and the envelope use
  // xmin, ymin, xmax, ymax.
  ASSERT_EQ(std::vector<double>(e, e + 4), (std::vector<double>{-10, 100, -30, 50}));
  // The clusters of nine points around the corners, the meridians 0 and 90
  // (-90 and 180 lie outside) and the parallels 0 and 45.
  const double points[][2] = {{-10, -30}, {-10, 50}, {100, 50}, {100, -30}, {0, -30}, {0, 50},
                              {90, -30},  {90, 50},  {-10, 0},  {100, 0},   {-10, 45}, {100, 45}};
  const char16_t* texts[] = {nimbrel::om::kWorldCubeWkt, nimbrel::om::kCube901Wkt, nimbrel::om::kCube902Wkt};
  Ref<ISpatialReference> gcs;
  nimbrel::om::CreateSpatialReferenceFromCode(4326, gcs.put());
  for (int which = 0; which < 3; ++which) {
    Ref<ISpatialReference> cube;
    ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromText(texts[which], cube.put()), S_OK);
    // The boxes start inside out, so that the first projected point sets all four sides. want
    // takes all twelve clusters, corners just the first four.
    double want[4] = {DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX}, corners[4] = {DBL_MAX, -DBL_MAX, DBL_MAX, -DBL_MAX};
    // Each of the twelve points is tried with small shifts of 0.00001 degrees in both directions,
    // 108 points in all, since projected coordinates can jump where a line such as 45 north parts
    // two cube faces.
    for (size_t p = 0; p < std::size(points); ++p)
      for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) {
          double x = points[p][0] + i * 0.00001, y = points[p][1] + j * 0.00001;
          nimbrel::om::ProjectPoints(gcs.get(), cube.get(), 1, &x, &y, nullptr);
          if (std::isnan(x) || std::isnan(y)) continue;
          for (double* box : p < 4 ? std::vector<double*>{want, corners} : std::vector<double*>{want}) {
            box[0] = std::min(box[0], x), box[1] = std::max(box[1], x);
            box[2] = std::min(box[2], y), box[3] = std::max(box[3], y);
          }
        }
    const double* got = source->GetCubeExtent(which);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1e-6 * std::max(1.0, std::fabs(want[k]))) << which;
    // Makes sure the test means something: if the corners alone gave the same box, a source that
    // ignored the meridians and parallels would pass too.
    if (which == 1) {
      // The north cube: the meridians and parallels widen what the corners give.
      bool wider = false;
      for (int k = 0; k < 4; ++k) wider = wider || std::fabs(want[k] - corners[k]) > 1;
      EXPECT_TRUE(wider);
    }
  }
}

TEST_F(FeatureSourceTest, FillSymbolsAreRecolouredOnThePrivateCopyOnly) {
  if (!fs::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer = SurfaceFeatureLayer(Land3d());
  ASSERT_TRUE(layer);
  // Walks from the layer's renderer through the first legend group and its first class to the
  // symbol. It gives an empty reference when there is no fill symbol to reach, so the tests assert
  // on the result before reading a colour.
  auto fillOf = [](ILayer* l) {
    Ref<IUnknown> renderer, symbol;
    Ref<ILegendGroup> group;
    Ref<ILegendClass> item;
    if (Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(l)) drawing->get_Renderer(renderer.put());
    if (Ref<ILegendInfo> legend = QueryAs<ILegendInfo>(renderer.get())) legend->get_LegendGroup(0, group.put());
    if (group) group->get_Class(0, item.put());
    if (item) item->get_Symbol(symbol.put());
    return QueryAs<IFillSymbol>(symbol.get());
  };
  auto colourOf = [](IFillSymbol* fill) {
    Ref<IColor> colour;
    fill->get_Color(colour.put());
    LONG rgb = -1;
    colour->get_RGB(&rgb);
    return rgb;
  };
  ASSERT_TRUE(fillOf(layer.get()));
  const LONG hostColour = colourOf(fillOf(layer.get()).get());
  ASSERT_NE(hostColour, 255);
  auto source = Make(layer.get(), true, true);
  ASSERT_TRUE(source->IsPrivateCopy());
  Ref<IFillSymbol> copied = fillOf(source->GetWorkingLayer());
  ASSERT_TRUE(copied);
  EXPECT_EQ(colourOf(copied.get()), 255);
  // The default fill of a loaded layer has no outline to widen.
  Ref<ILineSymbol> outline;
  copied->get_Outline(outline.put());
  if (outline) {
    double width = 0;
    outline->get_Width(&width);
    EXPECT_EQ(width, 5.0);
  }
  EXPECT_EQ(colourOf(fillOf(layer.get()).get()), hostColour);
  // A layer that cannot be copied is the host's own: it is never recoloured.
  behaviour.saveFails = true;
  Ref<ILayer> own(static_cast<ILayer*>(new FailingLayer()), false);
  auto uncopied = Make(own.get(), true, true);
  ASSERT_FALSE(uncopied->IsPrivateCopy());
  EXPECT_FALSE(uncopied->RecolorFillSymbols());
  // Still drawn as coverage.
  EXPECT_EQ(Values(Tile(*source, 2, 10, 2, 0), 2), (std::set<double>{0, 25}));
}

}  // namespace
