// The feature source: construction, geometry feeding into the engine's
// feature run (region cuts, corrections), whole-layer runs and per-tile
// loading, checked against OGR over the GSHHS shapefiles.
#include <ogrsf_frmts.h>

#include <cmath>
#include <set>

#include "VectorTestSupport.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/orbicon/DataLibrary.h"

using nimbrel::om::Ref;
using namespace vectortest;
using rastertest::OpenLayer;
using rastertest::Scratch;

namespace {

// A feature class that reports a count and nothing else.
class CountingClass final : public IFeatureClass {
 public:
  explicit CountingClass(LONGLONG n) : count(n) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == IFeatureClass::kIID ? static_cast<IFeatureClass*>(this) : nullptr; }
  HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
  HRESULT get_HasOID(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_OIDFieldName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_ShapeType(LONG* t) override { return *t = 4, S_OK; }
  HRESULT get_FeatureType(LONG*) override { return E_NOTIMPL; }
  HRESULT get_ShapeFieldName(BSTR*) override { return E_NOTIMPL; }
  // A negative count stands for a class that cannot count and makes the call fail, so one fake
  // serves both bad cases: 2^31 features, one more than a signed 32-bit id can hold, and -1 for
  // the failure.
  HRESULT FeatureCount(IQueryFilter*, LONGLONG* n) override { return count < 0 ? E_FAIL : (*n = count, S_OK); }
  HRESULT GetFeature(LONGLONG, IFeature**) override { return E_NOTIMPL; }
  HRESULT Search(IQueryFilter*, VARIANT_BOOL, IFeatureCursor**) override { return E_NOTIMPL; }
  HRESULT CreateSelectionSet(ISelectionSet**) override { return E_NOTIMPL; }
  LONGLONG count;
};

// Base of the fixtures here. Each test gets an empty tile folder and a data set writing into it,
// joined to the codec and the manager by raw pointers. Members are destroyed in reverse order, so
// the manager and codec go before the data set they point to; keep that order when adding members.
class VectorSourceTest : public ::testing::Test {
 protected:
  // The object model classes have to be registered before a test creates a layer or label class by
  // its CLSID, and the GDAL drivers before a shapefile is opened. Derived fixtures call this first
  // for the same reason.
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    GDALAllRegister();
    display.Install();
    // The folder carries the test's name, so tests do not read each other's tiles. It is emptied
    // first because DistinctRuns reads whatever lies under it, including tiles left by an earlier
    // run.
    root = Scratch("vector/cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root);
    fs::create_directories(root);
    dataSet = std::make_unique<vozDataSet>(nullptr, root.u16string().c_str());
    dataSet->SetDataType(2);
    dataSet->SetMaxLevel(12);
    dataSet->SetCutLevel(0);
    codec.SetDataSet(dataSet.get());
    manager.SetDataLibrary(&codec);
    manager.SetTargetDataSet(dataSet.get());  // the source takes its data set from the manager
  }
  // The source is given plain pointers to the fixture's display, codec and manager, so it must be
  // destroyed before them. Sources local to a test satisfy this, and so does a member of a derived
  // fixture, as derived members are destroyed before those of the base.
  std::unique_ptr<ZyrVectorSource> Make(IUnknown* layer, int type = 2) {
    return std::make_unique<ZyrVectorSource>(false, true, static_cast<IScreenDisplay*>(&display), layer, &codec,
                                             &manager, type);
  }
  void ClearCache() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  // The distinct runs of the tiles written (a run is in every tile it touches).
  std::vector<TileRun> DistinctRuns() {
    std::vector<TileRun> runs;
    std::set<std::vector<double>> seen;
    for (auto& [path, tile] : ReadTileFiles(root))
      for (TileRun& r : tile) {
        // The id joins the vertices in the key, so two features with the same shape stay two runs
        // while copies of one run in neighbouring tiles collapse into one. The label is not in the
        // key. The result keeps the order in which runs are first met in the files.
        std::vector<double> key = r.vertices;
        key.push_back(r.id);
        if (seen.insert(key).second) runs.push_back(r);
      }
    return runs;
  }
  // Feeds geometries through an open whole-layer run and writes it.
  std::vector<TileRun> Feed(ZyrVectorSource* source, const std::vector<Ref<IGeometry>>& geometries,
                        const DisplayZSettings* z = nullptr) {
    // One complete run: set the target, open the run, add each geometry with ids counting from 1,
    // then close it, which must succeed before the tiles are read back. Since the result covers
    // everything in the cache folder, callers that feed more than once clear the cache in between.
    manager.SetTargetDataSet(dataSet.get());
    manager.ProcessFeaturesInit(true, true, 0, 0, 0, false);
    int32_t id = 1;
    for (const auto& g : geometries) source->AddFeature(g.get(), 0, id++, z);
    EXPECT_TRUE(manager.ProcessFeaturesEnd(0, 0));
    return DistinctRuns();
  }
  FeedingDisplay display;
  fs::path root;
  std::unique_ptr<vozDataSet> dataSet;
  DataLibrary codec;
  gmxtManager manager;
};

// Builds a geometry with a single part from the points. The type is passed through unchanged, so
// despite the name the point test uses it as well, with type 2 in place of 3.
Ref<IGeometry> Line(LONG type, std::vector<WKSPointZ> points, bool z = false) {
  Ref<IGeometry> g;
  EXPECT_EQ(nimbrel::om::CreateGeometry(type, {points}, z, nullptr, g.put()), S_OK);
  return g;
}

// Counts vertices the way the runs store them: a polygon adds the points of all its rings, closing
// point included, and a multi-part geometry adds up its parts by recursion. Flattening the type
// first lets shapes with Z or M values take the same cases. A null or unlisted geometry counts as
// zero.
size_t OgrVertexCount(const OGRGeometry* g) {
  if (g == nullptr) return 0;
  switch (wkbFlatten(g->getGeometryType())) {
    case wkbPolygon: {
      size_t n = 0;
      for (const auto* ring : *g->toPolygon()) n += ring->getNumPoints();
      return n;
    }
    case wkbMultiPolygon:
    case wkbMultiLineString:
    case wkbGeometryCollection: {
      size_t n = 0;
      for (const auto* part : *g->toGeometryCollection()) n += OgrVertexCount(part);
      return n;
    }
    case wkbLineString: return g->toLineString()->getNumPoints();
    case wkbPoint: return 1;
    default: return 0;
  }
}

// Numbers twelve regions: four longitude quarters, plus 4 north of latitude 45 or 8 south of -45.
// Longitude -100 on the equator gives 0 and -80 gives 1; (10, 50) gives 2 + 4 = 6. A point exactly
// on a border belongs to the western quarter or to the middle band.
int Region(double lon, double lat) {
  int q = lon <= -90 ? 0 : lon <= 0 ? 1 : lon <= 90 ? 2 : 3;
  return q + (lat > 45 ? 4 : lat < -45 ? 8 : 0);
}

// Runs the constructor over bad and good arguments. A bad one must leave code 1 and its own text;
// a good one must leave code 0, the renderer wrapper in place and the layer's feature count
// readable.
TEST_F(VectorSourceTest, ConstructionStopsAtTheFirstError) {
  Ref<ILayer> lakes = OpenLayer(kLakes);
  if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> huge;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, 0x17, ILayer::kIID, huge.put_void());
  // 2^31 is the smallest count that no longer fits a signed 32-bit id, so this case sits right at
  // the limit.
  Ref<IFeatureClass> hugeClass(new CountingClass(LONGLONG(1) << 31), false);
  huge.As<IFeatureLayer>()->putref_FeatureClass(hugeClass.get());
  Ref<ILayer> failing;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, 0x17, ILayer::kIID, failing.put_void());
  Ref<IFeatureClass> failingClass(new CountingClass(-1), false);
  failing.As<IFeatureLayer>()->putref_FeatureClass(failingClass.get());
  struct Case {
    IUnknown* layer;
    int type;
    int code;
    const char* text;
  } cases[] = {
      {nullptr, 2, 1, "ZyrVectorSource: No feature layer"},
      {lakes.get(), 0, 1, "ZyrVectorSource: Wrong type"},
      {lakes.get(), 1, 1, "ZyrVectorSource: Wrong type"},
      {lakes.get(), 6, 1, "ZyrVectorSource: Wrong type"},
      {huge.get(), 2, 1, "ZyrVectorSource: Non-32-bit OID value"},
      {failing.get(), 3, 1, "ZyrVectorSource: Non-32-bit OID value"},
      {lakes.get(), 2, 0, ""}, {lakes.get(), 3, 0, ""}, {lakes.get(), 4, 0, ""}, {lakes.get(), 5, 0, ""},
  };
  // Taken before the first source exists, so that it is the layer's own renderer and not a
  // wrapper.
  Ref<IUnknown> original;
  lakes.As<IFeatureLayerDrawing>()->get_Renderer(original.put());
  for (const Case& c : cases) {
    auto source = Make(c.layer, c.type);
    EXPECT_EQ(source->GetErrorCode(), c.code) << c.type << " " << c.text;
    if (c.code == 0) {
      Ref<IUnknown> installed;
      lakes.As<IFeatureLayerDrawing>()->get_Renderer(installed.put());
      EXPECT_TRUE(installed.As<IRendererWrapper>());  // the wrapper draws while the source lives
    }
    if (c.code) EXPECT_EQ(source->GetErrorText(), c.text);
    else {
      EXPECT_EQ(source->GetDrawingCopy(), lakes.get());  // a feature layer of ours is drawn itself
      EXPECT_EQ(source->GetFeatureCount(), 4385);
      EXPECT_EQ(source->GetVertexCapacity(), 256);
    }
    // The renderer goes back when the source is destroyed, so the source has to go before the
    // comparison. The check also runs after failed constructions, which must leave the lakes layer
    // with the renderer it had.
    source.reset();
    Ref<IUnknown> after;
    lakes.As<IFeatureLayerDrawing>()->get_Renderer(after.put());
    EXPECT_EQ(after.get(), original.get());  // the user's layer gets its renderer back
  }
}

// Derives a point and a line layer from the lake polygons and checks the flags for combinations of
// layer, source type and height mode. The points flag needs both a point layer and a fitting type:
// types 2 and 4 set it, type 3 does not. In these rows modes 3 and 4 ask for the render lock,
// except for the type 3 source.
TEST_F(VectorSourceTest, ShapeTypesSetThePointsFlagAndRenderLockByHeightMode) {
  const std::string points = Derive("centroids", kLakes, "-dialect sqlite -sql \"SELECT ST_Centroid(geometry) AS geometry, id FROM GSHHS_l_L2\"");
  const std::string lines = Derive("boundaries", kLakes, "-nlt MULTILINESTRING -sql \"SELECT ST_Boundary(geometry) AS geometry, id FROM GSHHS_l_L2\" -dialect sqlite");
  if (points.empty() || lines.empty()) GTEST_SKIP() << "ogr2ogr or python-cartopy-data is missing";
  struct Case {
    std::string path;
    int type;
    LONG heightMode;
    bool points, renderLock;
  } cases[] = {
      {points, 2, 0, true, false}, {points, 4, 3, true, true}, {points, 3, 3, false, false},
      {lines, 2, 0, false, false}, {lines, 2, 3, false, true}, {kLakes, 4, 4, false, true},
      {kLakes, 2, 1, false, false},
  };
  for (const Case& c : cases) {
    Ref<ILayer> layer = OpenLayer(c.path);
    ASSERT_TRUE(layer) << c.path;
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0x17, ILayerHeightProperties::kIID, heights.put_void());
    ASSERT_TRUE(heights);
    heights->put_HeightMode(c.heightMode);
    // The height settings are in place before the source is made, because the flags are read
    // straight after construction with no call in between that could refresh them.
    display.PropertiesOf(layer.get())->putref_HeightProperties(heights.get());
    auto source = Make(layer.get(), c.type);
    ASSERT_EQ(source->GetErrorCode(), 0);
    EXPECT_EQ(source->GetPointsFlag(), c.points) << c.path << " " << c.type;
    EXPECT_EQ(source->GetNeedsRenderLock(), c.renderLock) << c.path << " " << c.type;
    if (c.type == 4) {
      EXPECT_EQ(source->GetSurfaceFlag(), c.renderLock);
    }
  }
}

TEST(TransformZ, NoDataHeightsAndTheConstant) {
  const double nan = std::nan("");
  // With the first two settings 5 and 2, a height of 10 becomes 5 + 2 * 10 = 25. A NaN or a height
  // of -1e38 counts as no data and gives just the 5, whereas -1e37 is still a real height and
  // passes through. When the last setting is true the third replaces the height, so 10 and NaN
  // both give 1 + 3 * 7 = 22.
  struct Case {
    double z;
    DisplayZSettings s;
    double expected;
  } cases[] = {
      {nan, {5, 2, 0, false}, 5},          {-1e38, {5, 2, 0, false}, 5},  {-2e38, {0, 1, 0, false}, 0},
      {10, {5, 2, 0, false}, 25},          {10, {1, 3, 7, true}, 22},      {nan, {1, 3, 7, true}, 22},
      {-1e37, {0, 1, 0, false}, -1e37},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TransformZ(c.z, &c.s), c.expected) << c.z;
}

// Feeds short lines through AddFeature and reads the written runs back. Two lines cross a region
// border and must come out as two runs; the others start outside the valid longitude or latitude
// range and must stay one run with the first vertex brought into range.
TEST_F(VectorSourceTest, GeometriesBecomeRunsCutAtRegionBorders) {
  Ref<ILayer> lakes = OpenLayer(kLakes);
  if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
  auto source = Make(lakes.get());
  ASSERT_EQ(source->GetErrorCode(), 0);
  struct Case {
    const char* name;
    LONG type;
    std::vector<WKSPointZ> points;
    size_t runs;
    std::vector<std::pair<double, double>> firstVertices;  // (lat, lon) of each run's first vertex, when checked
  } cases[] = {
      {"across -90 on the equator", 3, {{-100, 0, 0}, {-80, 0, 0}}, 2, {}},
      {"into the northern band", 3, {{10, 40, 0}, {10, 50, 0}}, 2, {}},
      {"longitude just east of 180", 3, {{180.0000005, 10, 0}, {179, 10, 0}}, 1, {{10, 180}}},
      {"longitude 190", 3, {{190, 10, 0}, {-171, 10, 0}}, 1, {{10, -170}}},
      {"longitude just west of -180", 3, {{-180.0000005, 10, 0}, {-179, 10, 0}}, 1, {{10, -180}}},
      {"longitude -190", 3, {{-190, 10, 0}, {171, 10, 0}}, 1, {{10, 170}}},
      {"latitude 91", 3, {{10, 91, 0}, {20, 89, 0}}, 1, {{90, 10}}},
  };
  // Two kinds of correction appear in the table. A longitude a hair past 180 is pulled back to 180
  // and not wrapped to the other side, while 190 wraps to -170; latitude 91 is clamped to 90. The
  // hair is 5e-7 degrees, far more than the 1e-9 tolerance below, so an uncorrected vertex fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCache();
    std::vector<TileRun> runs = Feed(source.get(), {Line(c.type, c.points)});
    ASSERT_EQ(runs.size(), c.runs);
    for (size_t i = 0; i < c.firstVertices.size(); ++i) {
      EXPECT_NEAR(runs[i].vertices[0], c.firstVertices[i].first, 1e-9);
      EXPECT_NEAR(runs[i].vertices[1], c.firstVertices[i].second, 1e-9);
    }
    for (const TileRun& r : runs) {  // every run lies in one region (a crossing point on its border)
      std::set<int> regions;
      // A run stores its vertices as triples of latitude, longitude and height, the reverse of the
      // longitude-first order of the input points, hence v + 1 before v here.
      for (size_t v = 0; v < r.vertices.size(); v += 3) regions.insert(Region(r.vertices[v + 1], r.vertices[v]));
      EXPECT_LE(regions.size(), 2u);
    }
    if (c.runs == 2) {
      // The crossing points lie on the chord, just either side of the border, slightly below the surface.
      const std::vector<double>& a = runs[0].vertices;
      const std::vector<double>& b = runs[1].vertices;
      // The last triple of the first run and the first triple of the second. This depends on the
      // runs coming back in the direction of the line: swapped, the pair would be the line's outer
      // ends, such as -80 and -100, and the closeness checks would fail.
      const double* end = &a[a.size() - 3];
      const double* start = &b[0];
      EXPECT_NE(Region(end[1], end[0]), Region(start[1], start[0]));
      // A straight chord between two points on the globe passes beneath the surface, so the height
      // at the cut has to be negative.
      EXPECT_LT(end[2], 0);
      EXPECT_NEAR(end[1], start[1], 1e-3);
      EXPECT_NEAR(end[0], start[0], 1e-3);
    }
  }
}

TEST_F(VectorSourceTest, PointLayersNeverSplitAndBadVerticesEndTheSearch) {
  const std::string points = Derive("centroids", kLakes, "-dialect sqlite -sql \"SELECT ST_Centroid(geometry) AS geometry, id FROM GSHHS_l_L2\"");
  if (points.empty()) GTEST_SKIP() << "ogr2ogr or python-cartopy-data is missing";
  Ref<ILayer> pointLayer = OpenLayer(points);
  auto pointSource = Make(pointLayer.get());
  ASSERT_TRUE(pointSource->GetPointsFlag());
  std::vector<WKSPointZ> many;
  // The points climb from longitude -179, latitude -80 to about 178.6 and 79.8, passing through
  // all four longitude quarters and all three latitude bands. A line along them would be cut
  // several times; as points they must stay one run of 1000 * 3 = 3000 numbers.
  for (int i = 0; i < 1000; ++i) many.push_back({-179.0 + 0.358 * i, -80.0 + 0.16 * i, 0});
  std::vector<TileRun> runs = Feed(pointSource.get(), {Line(2, many)});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].vertices.size(), 3000u);
  // The construction test finds a capacity of 256, so this holds only if the vertex storage grew
  // to take the 1000 points.
  EXPECT_GE(pointSource->GetVertexCapacity(), 1048);

  Ref<ILayer> lakes = OpenLayer(kLakes);
  auto source = Make(lakes.get());
  const double nan = std::nan("");
  // Inputs for which a border crossing cannot be worked out. Coordinates that are NaN or infinite
  // have no position, and the chord between two opposite points runs through the centre of the
  // globe, so no single path over the surface joins them. The tiles' contents are not checked;
  // Feed has to return and the run has to close without error.
  struct Case {
    const char* name;
    std::vector<WKSPointZ> points;
  } cases[] = {
      {"NaN vertex", {{10, 10, 0}, {nan, 10, 0}, {-100, 10, 0}}},
      {"antipodal segment", {{0, 0, 0}, {180, 0, 0}}},
      {"antipodal through the pole", {{10, 30, 0}, {-170, -30, 0}}},
      {"infinite", {{10, 10, 0}, {INFINITY, 10, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCache();
    Feed(source.get(), {Line(3, c.points)});  // ends: no endless search, nothing read past a buffer
  }
}

TEST_F(VectorSourceTest, WholeLayerRunWritesOgrsFeatures) {
  Ref<ILayer> lakes = OpenLayer(kLakes);
  if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
  auto source = Make(lakes.get());
  ASSERT_EQ(source->GetErrorCode(), 0);
  // Asked for before any feature level is set, the run refuses with -1. Setting the level to 0
  // afterwards on the same source is enough to make the next call work.
  EXPECT_EQ(source->ProcessFeatures(true, nullptr), -1);  // no feature level yet
  Ref<ILayerFeatureLevels> levels = nimbrel::om::QueryAs<ILayerFeatureLevels>(display.PropertiesOf(lakes.get()));
  levels->put_FeatureLevel(0);
  ASSERT_EQ(source->ProcessFeatures(true, nullptr), 0);
  EXPECT_TRUE(display.drewWithSourceCurrent);
  EXPECT_EQ(display.current, nullptr);  // no longer current afterwards
  EXPECT_EQ(display.drawFlags, 4);
  std::vector<TileRun> runs = DistinctRuns();
  GDALDataset* ds = GDALDataset::Open(kLakes, GDAL_OF_VECTOR);
  ASSERT_TRUE(ds);
  std::set<int32_t> ogrIds, ids;
  size_t ogrVertices = 0;
  for (auto& f : *ds->GetLayer(0)) {
    // The ids in the tiles are the layer's object ids, which for these shapefiles equal OGR's
    // feature ids, so the two sets can be compared directly.
    ogrIds.insert(static_cast<int32_t>(f->GetFID()));
    ogrVertices += OgrVertexCount(f->GetGeometryRef());
  }
  GDALClose(ds);
  size_t vertices = 0, crossings = 0;
  for (const TileRun& r : runs) {
    ids.insert(r.id);
    vertices += r.vertices.size() / 3;
    std::set<int> regions;
    for (size_t v = 0; v < r.vertices.size(); v += 3) regions.insert(Region(r.vertices[v + 1], r.vertices[v]));
    EXPECT_LE(regions.size(), 2u);
  }
  EXPECT_EQ(ids, ogrIds);
  // Every run beyond a part's first adds its start and the previous run's end point.
  crossings = vertices - ogrVertices;
  // A cut adds two vertices: the end of one run and the start of the next. A two-point line cut
  // once becomes two runs of two points, four vertices in place of two, so an odd surplus means
  // that a vertex was lost or doubled.
  EXPECT_EQ(crossings % 2, 0u);
  // The difference above is unsigned and would wrap around if vertices were missing, so the totals
  // are compared directly as well.
  EXPECT_GE(vertices, ogrVertices);
}

}  // namespace

namespace {

// The tile (face, row, column) of a geographic point at a grid level.
void TileOf(double lon, double lat, int level, int* face, int* row, int* col) {
  *face = orbicon::FaceOfGeographic(lon, lat);
  double x = 0, y = 0;
  orbicon::GeographicToFrame(*face, lon, lat, x, y);
  const orbicon::FaceOrigin o = orbicon::FaceOriginOf(*face);
  // A face is 90 units wide and each level halves the tiles, so at level 5 a tile spans 90 / 32 =
  // 2.8125. The level here is the grid level, not the engine level that Load takes.
  const double span = 90.0 / std::ldexp(1.0, level);
  *col = static_cast<int>(std::floor((x - o.x0) / span));
  *row = static_cast<int>(std::floor((y - o.y0) / span));
}

// Loads single tiles into one reused buffer. The cut level is engine level 10, which is grid level
// 2, so a test that loads level kCut + n finds its tile with TileOf at level 2 + n.
class VectorTileTest : public VectorSourceTest {
 protected:
  static constexpr int kCut = 10;
  void SetUp() override {
    VectorSourceTest::SetUp();
    lakes = OpenLayer(kLakes);
    // A skip in SetUp returns at once and the test body does not run, so the tests can use the
    // layer and the source without checking them.
    if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
    dataSet->SetMaxLevel(kCut + 8);
    dataSet->SetCutLevel(kCut);  // grid level 2: engine levels count the tile size's 8 more
    source = Make(lakes.get());
    ASSERT_EQ(source->GetErrorCode(), 0);
    buffer.assign(1 << 22, 0);
  }
  // The size goes in as the buffer's capacity and comes back as the number of bytes written, so it
  // is set anew on every call. The uniform flag starts out true so that the check proves LoadTile
  // cleared it, and the buffer pointer must come back unchanged: the tile is written in place.
  int Load(int face, int level, int row, int col, int* size, bool* hasData) {
    bool uniform = true;
    uint8_t* b = buffer.data();
    *size = static_cast<int>(buffer.size());
    const int result = source->LoadTile(true, &b, size, dataSet.get(), face, level, row, col, hasData, &uniform, nullptr);
    EXPECT_FALSE(uniform);
    EXPECT_EQ(b, buffer.data());
    return result;
  }
  // Parses the first size bytes and no more, because the buffer still holds the rest of any longer
  // tile loaded earlier.
  std::set<int32_t> IdsOf(int size) {
    std::vector<TileRun> runs;
    EXPECT_TRUE(ParsePayload(buffer.data(), static_cast<size_t>(size), runs));
    std::set<int32_t> ids;
    for (const TileRun& r : runs) ids.insert(r.id);
    return ids;
  }
  Ref<ILayer> lakes;
  std::unique_ptr<ZyrVectorSource> source;
  std::vector<uint8_t> buffer;
};

TEST_F(VectorTileTest, DeeperLevelsDrawTheirCutLevelAncestorAndReadTheirOwnFile) {
  int face = 0, row = 0, col = 0;
  // Grid level 5 belongs to engine level 13: 13 - 8 = 5. The cut level lies three levels higher,
  // so the ancestor's row and column are these divided by 8, which the shifts by 3 below do.
  TileOf(33.0, -1.0, 5, &face, &row, &col);  // Lake Victoria at level C + 3
  int size = 0;
  bool hasData = false;
  ASSERT_EQ(Load(face, kCut + 3, row, col, &size, &hasData), 0);
  EXPECT_TRUE(hasData);
  ASSERT_GT(size, 8);
  EXPECT_FALSE(IdsOf(size).empty());
  // The processing tile is the ancestor at the cut level; both files exist.
  EXPECT_TRUE(fs::exists(fs::path(orbicon::PathToUtf8(orbicon::TilePath(dataSet->GetDataPath(), face, kCut, row >> 3, col >> 3).c_str()))));
  EXPECT_TRUE(fs::exists(fs::path(orbicon::PathToUtf8(orbicon::TilePath(dataSet->GetDataPath(), face, kCut + 3, row, col).c_str()))));
  EXPECT_EQ(display.current, nullptr);
  // The globe's drawing extent was the tile's and is cleared again.
  Ref<IEnvelope> extent;
  display.globe.As<IGlobeScene>()->get_Extent(extent.put());
  double x0, y0, x1, y1;
  extent->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, -180);
  EXPECT_EQ(y1, 90);
  // The same request again gives the same bytes (the run is deterministic).
  std::vector<uint8_t> first(buffer.begin(), buffer.begin() + size);
  int again = 0;
  // The second load overwrites the same buffer, which is why the first tile's bytes were copied
  // out beforehand.
  ASSERT_EQ(Load(face, kCut + 3, row, col, &again, &hasData), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + again), first);
}

// Covers three requests without a payload. A level above the cut level is refused with -1; a tile
// over open ocean succeeds with no data and size 0; and after SetTilesEmpty even the tile over the
// lake used elsewhere comes back the same way.
TEST_F(VectorTileTest, BelowTheCutLevelEmptyTilesAndTheWholeLayerByte) {
  int size = 0;
  bool hasData = true;
  EXPECT_EQ(Load(0, kCut - 1, 0, 0, &size, &hasData), -1);
  int face = 0, row = 0, col = 0;
  TileOf(-15.0, -30.0, 4, &face, &row, &col);  // the South Atlantic: no lake
  ASSERT_EQ(Load(face, kCut + 2, row, col, &size, &hasData), 0);
  EXPECT_FALSE(hasData);
  EXPECT_EQ(size, 0);
  source->SetTilesEmpty(true);
  TileOf(33.0, -1.0, 3, &face, &row, &col);
  // Set back to true because the ocean tile left it false, which would hide a call that never
  // writes it.
  hasData = true;
  ASSERT_EQ(Load(face, kCut + 1, row, col, &size, &hasData), 0);
  EXPECT_FALSE(hasData);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(source->GetWholeLayerRun());
}

TEST_F(VectorTileTest, DrawingSwitchKeepsItsStateAndInternalSelectionDrawsTheSelection) {
  int face = 0, row = 0, col = 0;
  TileOf(33.0, -1.0, 2, &face, &row, &col);
  Ref<ILayerDrawingSwitch> sw = lakes.As<ILayerDrawingSwitch>();
  int size = 0;
  bool hasData = false;
  // Loads the same tile with the layer's drawing switch on and then off. Both must yield data, and
  // the switch must read afterwards as it did before. The last tile loaded stays in the buffer for
  // the selection check that follows.
  for (VARIANT_BOOL before : {VARIANT_TRUE, VARIANT_FALSE}) {
    sw->put_DrawingOn(before);
    ASSERT_EQ(Load(face, kCut, row, col, &size, &hasData), 0);
    VARIANT_BOOL after = VARIANT_FALSE;
    sw->get_DrawingOn(&after);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(hasData);  // drawn with the switch on either way
  }
  std::set<int32_t> all = IdsOf(size);
  // With a single feature in the tile, drawing only the selection would look the same as drawing
  // everything.
  ASSERT_GE(all.size(), 2u);
  Ref<ISelectionSet> set;
  lakes.As<ILayerSelection>()->get_SelectionSet(set.put());
  // The set is sorted, so this is the lowest id in the tile and the choice is the same on each
  // run.
  const LONGLONG chosen = *all.begin();
  set->Add(chosen);
  source->PutIsInternalSelection(true);
  ASSERT_EQ(Load(face, kCut, row, col, &size, &hasData), 0);
  EXPECT_EQ(IdsOf(size), (std::set<int32_t>{static_cast<int32_t>(chosen)}));
}

TEST_F(VectorTileTest, ShortAndHandedFilesReadBackAsEmptyOrTheirBytes) {
  // A file handle: the bytes after the lead word.
  const fs::path file = Scratch("vector/handed.bin");
  // Four bytes for the lead word and one after it. Only the last is payload, so LoadTile must
  // report size 1 and, for so short a tile, return -1.
  const uint8_t bytes[] = {9, 0, 0, 0, 'X'};
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
  }
  int face = 0, row = 0, col = 0;
  TileOf(-15.0, -30.0, 2, &face, &row, &col);
  FILE* f = std::fopen(file.c_str(), "rb");
  uint8_t* b = buffer.data();
  int size = 16;
  bool hasData = false, uniform = false;
  EXPECT_EQ(source->LoadTile(true, &b, &size, dataSet.get(), face, kCut, row, col, &hasData, &uniform, f), -1);
  EXPECT_EQ(size, 1);  // a one-byte tile
  // The handle still belongs to the test after LoadTile has read from it, so it is closed here.
  std::fclose(f);
}

}  // namespace

#include "platform/objectmodel/Labels.h"

namespace {

// Owns a BSTR for the length of a call. As a temporary argument it lives until the end of the full
// expression, so the string is freed only after the setter it was passed to has returned.
struct Text {
  BSTR b;
  explicit Text(const char16_t* s) : b(SysAllocString(s)) {}
  ~Text() { SysFreeString(b); }
  operator BSTR() const { return b; }
};

// Makes a label class with one expression. The placement is fetched and changed in place without
// being put back, so this relies on get_Placement handing out the class's own object. A null where
// clause leaves the class without one, so that it applies to all features.
Ref<ILabelClass> NewClass(const char16_t* expression, const char16_t* where, LONG method = 0, bool visible = true) {
  Ref<ILabelClass> c;
  PlinCreateInstance(CLSID_LabelClass, nullptr, 0x17, ILabelClass::kIID, c.put_void());
  Ref<ILabelPlacement> p;
  c->get_Placement(p.put());
  p->put_Expression(Text(expression));
  p->put_PointMethod(method);
  if (where) c->put_WhereClause(Text(where));
  c->put_Visible(visible ? VARIANT_TRUE : VARIANT_FALSE);
  return c;
}

// Gives the lakes layer its own collection of label classes and turns labels on. This takes two
// switches, one on the layer's drawing interface and one on the display's properties for the
// layer. Feature level 0 is needed too, or the whole-layer run in Labels would refuse.
class LabelTest : public VectorSourceTest {
 protected:
  void SetUp() override {
    VectorSourceTest::SetUp();
    lakes = OpenLayer(kLakes);
    if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
    PlinCreateInstance(CLSID_LabelClassCollection, nullptr, 0x17, ILabelClassCollection::kIID, classes.put_void());
    lakes.As<IFeatureLayerDrawing>()->putref_LabelClasses(classes.get());
    lakes.As<IFeatureLayerDrawing>()->put_DisplayLabels(VARIANT_TRUE);
    nimbrel::om::QueryAs<ILayerOverlaySource>(display.PropertiesOf(lakes.get()))->put_ShowLabels(VARIANT_TRUE);
    nimbrel::om::QueryAs<ILayerFeatureLevels>(display.PropertiesOf(lakes.get()))->put_FeatureLevel(0);
  }
  // The label text of every object id after a whole-layer run.
  std::map<int32_t, std::u16string> Labels() {
    // A new source is made on each call, after the test has set its classes, so the labels reflect
    // the collection now on the layer. A feature cut into several runs keeps the label of the last
    // one read.
    auto source = Make(lakes.get());
    EXPECT_TRUE(source->GetLabelsOn());
    EXPECT_EQ(source->ProcessFeatures(true, nullptr), 0);
    std::map<int32_t, std::u16string> out;
    for (const TileRun& r : DistinctRuns()) out[r.id] = r.label;
    return out;
  }
  Ref<ILayer> lakes;
  Ref<ILabelClassCollection> classes;
};

TEST_F(LabelTest, ExpressionAndWhereClauseGiveOgrsIdsForThePassingFeatures) {
  classes->Add(NewClass(u"[id]", u"[area] > 1000").get());
  const std::map<int32_t, std::u16string> labels = Labels();
  GDALDataset* ds = GDALDataset::Open(kLakes, GDAL_OF_VECTOR);
  ASSERT_TRUE(ds);
  size_t passing = 0;
  for (auto& f : *ds->GetLayer(0)) {
    const int32_t id = static_cast<int32_t>(f->GetFID());
    const bool passes = f->GetFieldAsDouble("area") > 1000;
    // Each class ends its text with U+0007, also when the feature fails the where clause. A
    // passing feature with id text 12 reads 12 and the terminator, a failing one the terminator
    // alone, so no feature is missing from the map.
    std::u16string expected;
    if (passes) {
      ++passing;
      for (const char* p = f->GetFieldAsString("id"); *p; ++p) expected.push_back(static_cast<char16_t>(*p));
    }
    expected.push_back(u'\u0007');
    auto it = labels.find(id);
    ASSERT_NE(it, labels.end()) << id;
    EXPECT_EQ(it->second, expected) << id;
  }
  GDALClose(ds);
  EXPECT_GT(passing, 0u);
}

TEST_F(LabelTest, ClassesInOrderAnExcludedOneEmptyAndLongTextsCut) {
  // The texts of all classes follow one another in collection order, each with its terminator. The
  // second of three classes excludes the feature and leaves only its terminator, which keeps the
  // third in third place. A text of 1,500 characters is cut to 1,022, and its terminator is cut
  // off with it.
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> classes;  // expression, where
    std::u16string expected;
  };
  const std::u16string longText(1500, u'x');
  const Case cases[] = {
      {"three classes", {{u"\"a\"", u""}, {u"\"b\"", u"[area] < 0"}, {u"\"c\"", u""}}, u"a\u0007\u0007c\u0007"},
      {"a clause escaping the id test", {{u"\"a\"", u"x=1) OR (1=1"}}, u"\u0007"},
      {"a quoted bracket stays", {{u"\"a\"", u"[id] = '[1]'"}}, u"\u0007"},
      {"fields joined with literals", {{u"[level] & \"-\" & [id]", u""}}, u""},
      {"1,500 characters", {{u"\"" + longText + u"\"", u""}}, std::u16string(1022, u'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCache();
    Ref<ILabelClassCollection> fresh;
    PlinCreateInstance(CLSID_LabelClassCollection, nullptr, 0x17, ILabelClassCollection::kIID, fresh.put_void());
    for (const auto& [e, w] : c.classes) fresh->Add(NewClass(e.c_str(), w.empty() ? nullptr : w.c_str()).get());
    // The new collection has to be on the layer before Labels makes its source.
    lakes.As<IFeatureLayerDrawing>()->putref_LabelClasses(fresh.get());
    const std::map<int32_t, std::u16string> labels = Labels();
    ASSERT_FALSE(labels.empty());
    const std::u16string& first = labels.begin()->second;
    // This text contains the id of the first feature, so it is checked by its start and its
    // terminator and the table leaves the expected text empty.
    if (std::string(c.name) == "fields joined with literals") {
      EXPECT_EQ(first.substr(0, 2), u"2-");  // level 2, then the id
      EXPECT_EQ(first.back(), u'\u0007');
    } else {
      EXPECT_EQ(first, c.expected);
    }
  }
}

TEST(BracketBlanking, OutsideQuotesOnly) {
  // Each bracket outside quotes turns into one space, so the clause keeps its length. Single and
  // double quotes both protect what they enclose.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[POP] > 1000", " POP  > 1000"},
      {"[NAME] = '[x]'", " NAME  = '[x]'"},
      {"\"[a]\" = [b]", "\"[a]\" =  b "},
      {"it's [x]", "it's [x]"},  // one quote state: the apostrophe opens it
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nimbrel::om::BlankFieldBrackets(c.in), c.out) << c.in;
}

// Five positions go into the collection and two records must come out, the first and the fourth.
// The labels are read right after construction with no call to BuildLabels, so the constructor
// already fills the data set; the later calls check its return value.
TEST_F(LabelTest, BuildLabelsRecordsFromTheActiveClasses) {
  Ref<ILabelClass> priorities = NewClass(u"[id]", nullptr, 0);
  Ref<ILabelPlacement> p;
  priorities->get_Placement(p.put());
  // The eight values 0x10A to 0x111 keep only their low byte and become 10 to 17.
  for (LONG k = 0; k < 8; ++k) p->put_Priority(k, 0x100 + 10 + k);  // the low byte is kept
  priorities->put_MinimumScale(12.0 * ZyrDataSource::kDefaultGlobeRadius);
  classes->Add(priorities.get());
  classes->Add(NewClass(u"[id]", nullptr, 3).get());          // method 3: left out
  classes->Add(NewClass(u"[id]", nullptr, 1, false).get());   // switched off
  classes->Add(NewClass(u"[id]", nullptr, 2).get());          // angles: none, so 45
  classes->Add(nullptr);                                      // an empty position counts
  auto source = std::make_unique<ZyrVectorSource>(false, false, static_cast<IScreenDisplay*>(&display), lakes.get(),
                                                  &codec, &manager, 2);
  ASSERT_EQ(source->GetErrorCode(), 0);
  EXPECT_TRUE(source->GetLabelsOn());
  std::vector<vozLabel*>* labels = dataSet->GetLabels();
  ASSERT_EQ(labels->size(), 2u);
  const vozLabel* a = (*labels)[0];
  EXPECT_DOUBLE_EQ(a->minScale, 1.0);
  // The eight priorities run clockwise round a three by three grid from its first cell: 10, 11, 12
  // along the first row, 13 beside the centre, 14, 15, 16 back along the last row and 17 on the
  // other side. The centre has no priority and stays 0.
  const uint8_t grid[9] = {10, 11, 12, 17, 0, 13, 16, 15, 14};
  EXPECT_EQ(std::memcmp(a->placement, grid, 9), 0);
  EXPECT_TRUE(std::isnan(a->angle));
  EXPECT_EQ((*labels)[1]->angle, 45.0);
  EXPECT_TRUE(dataSet->GetHasLabels());
  struct Case {
    bool drawingInterface, dataSet, labelsShown, force;
    int expected;
  } cases[] = {
      {true, true, false, false, 0}, {true, true, false, true, 0xFFFF}, {true, false, true, false, 0},
  };
  // ShowLabels must end up on exactly when BuildLabels returns non-zero. The order of the rows
  // matters: the forced call switches it on, so the last row, without a data set, proves that it
  // is switched off again.
  for (const Case& c : cases) {
    lakes.As<IFeatureLayerDrawing>()->put_DisplayLabels(c.labelsShown ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(source->BuildLabels(c.dataSet ? dataSet.get() : nullptr, c.force, nullptr), c.expected);
    VARIANT_BOOL on = VARIANT_TRUE;
    nimbrel::om::QueryAs<ILayerOverlaySource>(display.PropertiesOf(lakes.get()))->get_ShowLabels(&on);
    EXPECT_EQ(on != VARIANT_FALSE, c.expected != 0);
  }
}

}  // namespace

#include <fstream>

#include "datasources/TileList.h"

namespace {

// Writes the tile list in its binary form: a 32-bit count, then 24 bytes per record, six 32-bit
// numbers in the order face, level, column, row, weight and one more that is 0 throughout. A count
// of zero or more overrides the real number of records; a negative one means to use the real
// number.
void WriteList(const fs::path& path, const std::vector<std::array<int32_t, 6>>& records, int32_t count = -1) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int32_t n = count >= 0 ? count : static_cast<int32_t>(records.size());
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (const auto& r : records) out.write(reinterpret_cast<const char*>(r.data()), 24);
}

// Runs a type 4 source, which generates tiles through the fake display. The display hands out a
// prepared cooked layer and the path of a tile list in place of a real cook, and records each tile
// it is asked for. The internal data set is reached by a plain pointer and belongs to the data
// set.
class GenerationTest : public VectorSourceTest {
 protected:
  void SetUp() override {
    VectorSourceTest::SetUp();
    lakes = OpenLayer(kLakes);
    if (!lakes) GTEST_SKIP() << "python-cartopy-data is not installed";
    dataSet->SetDataType(4);
    internal = dataSet->GetInternalDataSet();
    nimbrel::om::QueryAs<ILayerFeatureLevels>(display.PropertiesOf(lakes.get()))->put_FeatureLevel(2);
    // The cooked layer: a layer whose globe extension lists textured features.
    PlinCreateInstance(CLSID_FeatureLayer, nullptr, 0x17, ILayer::kIID, cooked.put_void());
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, 0x17, ILayerFeatureLevels::kIID, cookedLevels.put_void());
    cooked.As<ILayerExtensions>()->AddExtension(cookedLevels.get());
    cookedLevels->put_FeatureLevel(2);
    display.cookedLayer = cooked.As<IUnknown>();
    display.cookResult = S_OK;
    list = Scratch("vector/tiles.lst");
    display.tileListPath = list.u16string();
  }
  std::unique_ptr<ZyrVectorSource> Source() { return Make(lakes.get(), 4); }
  void Textured(int n) {
    std::vector<LONG> ids;
    for (int i = 0; i < n; ++i) ids.push_back(i);
    cookedLevels->put_TexturedFeatures(n, ids.data());
  }
  std::u16string Query() {
    BSTR q = nullptr;
    lakes.As<IFeatureLayer>()->get_DefinitionQuery(&q);
    std::u16string s(q, SysStringLen(q));
    SysFreeString(q);
    return s;
  }
  gmxiDataSet* internal = nullptr;
  Ref<ILayer> lakes, cooked;
  Ref<ILayerFeatureLevels> cookedLevels;
  fs::path list;
};

TEST_F(GenerationTest, TexturedFeaturesLeaveTheDrawnLayerUnderAHundred) {
  // Ids count from 0, so 99 textured features give 99 exclusion terms, while 100 are refused with
  // result 3 and leave the query without any. In the last row the query already excludes id 1, and
  // textured ids 0 and 1 must still end in two terms, not three.
  struct Case {
    int textured;
    const char16_t* query;
    int result;
    size_t terms;
  } cases[] = {{99, u"", 0, 99}, {100, u"", 3, 0}, {2, u"(\"FID\"<>1)", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textured);
    // The list is deleted by each run, so it has to be written again for the next one.
    WriteList(list, {});
    Textured(c.textured);
    lakes.As<IFeatureLayer>()->put_DefinitionQuery(Text(c.query));
    auto source = Source();
    ASSERT_EQ(source->GetErrorCode(), 0);
    EXPECT_EQ(source->ProcessFeatures(true, nullptr), c.result);
    const std::u16string q = Query();
    size_t terms = 0;
    for (size_t at = q.find(u"<>"); at != std::u16string::npos; at = q.find(u"<>", at + 2)) ++terms;
    EXPECT_EQ(terms, c.terms) << std::string(q.begin(), q.end());
    EXPECT_EQ(internal->GetEnableByte(), 1);
    EXPECT_EQ(display.heartbeatDepth, 0);
    EXPECT_FALSE(fs::exists(list));  // deleted on every path
  }
}

TEST_F(GenerationTest, TileListOrderEmptyMarksAndMalformedLists) {
  // The first and third records share face 2 and level 3, with weights 5 and 9, so the third comes
  // out first. Records hold column before row but the display notes row before column, so column
  // 1, row 2 appears below as 2, 1.
  WriteList(list, {{{2, 3, 1, 2, 5, 0}}, {{7, 3, 4, 5, 0, 0}}, {{2, 3, 3, 3, 9, 0}}, {{2, 3, 0, 0, 0, 0}}});
  auto source = Source();
  ASSERT_EQ(source->ProcessFeatures(true, nullptr), 0);
  const std::vector<std::array<int, 4>> expected = {{2, 3, 3, 3}, {2, 3, 2, 1}, {2, 3, 0, 0}};
  EXPECT_EQ(display.generated, expected);  // the greatest weight first and once; face 7 never generated
  EXPECT_TRUE(internal->IsActive());
  EXPECT_FALSE(fs::exists(list));

  const fs::path folder = Scratch("vector/a-folder.lst");
  fs::create_directories(folder);
  // A single bad record or count rejects the whole list: the result is 3 and no tile is generated.
  // Level 2 has four rows and columns, 0 to 3, so row 4 is the first one outside.
  struct Case {
    const char* name;
    std::vector<std::array<int32_t, 6>> records;
    int32_t count;
  } malformed[] = {
      {"negative count", {}, -1},
      {"count beyond the records", {{{0, 1, 0, 0, 1, 0}}}, 2},
      {"face 12", {{{12, 1, 0, 0, 1, 0}}}, -1},
      {"level beyond the data set's", {{{0, 40, 0, 0, 1, 0}}}, -1},
      {"row outside the level", {{{0, 2, 0, 4, 1, 0}}}, -1},
      {"negative column", {{{0, 2, -1, 0, 1, 0}}}, -1},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    display.generated.clear();
    WriteList(list, c.records, c.count == -1 && std::string(c.name) == "negative count" ? -1 : c.count);
    // WriteList takes a negative count to mean the real one, so a file that truly starts with -1
    // is written by hand.
    if (std::string(c.name) == "negative count") {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      const int32_t n = -1;
      out.write(reinterpret_cast<const char*>(&n), 4);
    }
    auto s = Source();
    EXPECT_EQ(s->ProcessFeatures(true, nullptr), 3);
    EXPECT_TRUE(display.generated.empty());
    EXPECT_FALSE(fs::exists(list));
  }
  // A path that names a folder fails like a malformed list, but the clean-up that removes list
  // files must leave the folder in place.
  display.tileListPath = folder.u16string();
  auto s = Source();
  EXPECT_EQ(s->ProcessFeatures(true, nullptr), 3);
  EXPECT_TRUE(fs::is_directory(folder));  // never deleted
}

TEST_F(GenerationTest, ExtentRangesCancelAndAFailedCook) {
  const std::string points =
      Derive("centroids", kLakes, "-dialect sqlite -sql \"SELECT ST_Centroid(geometry) AS geometry, id FROM GSHHS_l_L2\"");
  if (points.empty()) GTEST_SKIP() << "ogr2ogr is missing";
  Ref<ILayer> layer = OpenLayer(points);
  Ref<ILayerFeatureLevels> levels = nimbrel::om::QueryAs<ILayerFeatureLevels>(display.PropertiesOf(layer.get()));
  levels->put_FeatureLevel(2);
  // At level 2 a face has four tiles each way. The range 0.25 to 0.5 gives columns 1 to 2, the end
  // included, and 0 to 1 gives rows 0 to 3, as 1 * 4 = 4 is held to the last row. That makes eight
  // tiles, generated row by row.
  levels->put_FaceExtent(1, 0.25, 0.5, 0.0, 1.0);
  auto source = Make(layer.get(), 4);
  // No tile list is written in this test: for the point layer the tiles come from the face extent
  // alone.
  ASSERT_EQ(source->ProcessFeatures(true, nullptr), 0);
  std::vector<std::array<int, 4>> expected;
  for (int row = 0; row <= 3; ++row)
    for (int col = 1; col <= 2; ++col) expected.push_back({1, 2, row, col});
  EXPECT_EQ(display.generated, expected);
  display.generated.clear();
  display.progressCalls = 0;
  // The third progress call cancels, by which time two tiles have been generated. The run then
  // reports 3 and must still have ended its heartbeat.
  display.cancelAt = 3;
  EXPECT_EQ(source->ProcessFeatures(true, nullptr), 3);
  EXPECT_EQ(display.generated.size(), 2u);
  EXPECT_EQ(display.heartbeatDepth, 0);
  // Polygons need the cook: a failed cook gives 3; no feature level gives 3.
  display.cookResult = E_NOTIMPL;
  auto polygons = Source();
  EXPECT_EQ(polygons->ProcessFeatures(true, nullptr), 3);
  levels->put_FeatureLevel(-1);
  source->PutIsInternalSelection(true);
  EXPECT_EQ(source->GenerateLayerTiles(-1, nullptr), 3);
}

}  // namespace
