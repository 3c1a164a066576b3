// The TIN elevation source: elevation tiles of the geoid's TIN against
// GDAL's bilinear reading of the same grid on every face, the tile shapes,
// the request envelopes, the conversion of heights into samples, shared
// tile edges, the source grid and its pages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ElevationTestSupport.h"
#include "RasterTestSupport.h"
#include "datasources/elevation/ZyrRasterizedTinElevationSource.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Surface.h"

namespace {

using elevationtest::GdalBilinear;
using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using rastertest::FakeDisplay;
using rastertest::MakeDataSet;

const char* kGeoid = rastertest::kEgm96;

// ---- A surface layer whose heights come from a function of the grid cell,
// recording the envelope of every query.

struct Query {
  // The box is in the envelope's own units: degrees for cube 0, degrees times kCubeScale for a
  // polar request.
  double box[4] = {0, 0, 0, 0};  // xmin, ymin, xmax, ymax
  int cube = -1;                 // the envelope's cube option (0 geographic)
  LONG rows = 0, columns = 0;
};

// One object plays the layer, its extent source and its surface. get_Surface hands back the object
// itself, so the source's queries arrive at QueryGrid here and can be inspected in queries. It has
// to be declared before the source made over it, so that it outlives that source.
class FakeSurface final : public elevationtest::PlainLayer, public ILayerExtentSource, public ITinSurfaceLayer, public ISurfaceQuery {
 public:
  // The casts pick the base that belongs to the interface asked for. IUnknown goes through ILayer,
  // because COM identity requires the same pointer each time.
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
    else if (iid == ILayerExtentSource::kIID) *ppv = static_cast<ILayerExtentSource*>(this);
    else if (iid == ITinSurfaceLayer::kIID) *ppv = static_cast<ITinSurfaceLayer*>(this);
    else if (iid == ISurfaceQuery::kIID) *ppv = static_cast<ISurfaceQuery*>(this);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  ULONG refs = 1;
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return sr_.CopyTo(sr), S_OK; }
  HRESULT get_Extent(IEnvelope** e) override {
    return nimbrel::om::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], sr_.get(), e);
  }
  HRESULT get_Surface(IUnknown** s) override { return AddRef(), *s = static_cast<ILayer*>(this), S_OK; }
  // Records the request before it can fail, so a failed query can be inspected as well. The shape
  // comes from the array that the source passes in, which is filled in place; without a height
  // function each cell gets the source's own no-data value.
  HRESULT QueryGrid(IEnvelope* envelope, IUnknown*, VARIANT* noData, VARIANT* grid) override {
    Query q;
    envelope->QueryCoords(&q.box[0], &q.box[1], &q.box[2], &q.box[3]);
    Ref<ISpatialReference> sr;
    envelope->get_SpatialReference(sr.put());
    q.cube = nimbrel::om::CubeOption(sr.get());
    SAFEARRAY* a = *grid->pparray;
    LONG hi = 0;
    // Dimension 1 holds the columns and dimension 2 the rows; bounds start at 0, so a count is the
    // upper bound plus 1. Dimension 1 varies fastest in a SAFEARRAY, which is why cell (r, c) lies
    // at r * columns + c.
    SafeArrayGetUBound(a, 1, &hi);
    q.columns = hi + 1;
    SafeArrayGetUBound(a, 2, &hi);
    q.rows = hi + 1;
    queries.push_back(q);
    if (fails) return E_FAIL;
    float* data = nullptr;
    SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
    for (LONG r = 0; r < q.rows; ++r)
      for (LONG c = 0; c < q.columns; ++c)
        data[r * q.columns + c] = height ? height(r, c) : noData->fltVal;
    SafeArrayUnaccessData(a);
    return S_OK;
  }

  double extent[4] = {-10, -10, 10, 10};  // xmin, ymin, xmax, ymax
  // Gets the grid row and column, row 0 being the northernmost line. Left empty, the surface has
  // no height anywhere.
  std::function<float(LONG row, LONG col)> height;
  bool fails = false;
  std::vector<Query> queries;

 private:
  Ref<ISpatialReference> sr_;
};

struct TinSourceTest : rastertest::RasterFixture {
  void SetUp() override {
    RasterFixture::SetUp();
    // With this radius one degree is 6371008.77 * pi / 180 = 111195.0797 m, the figure behind the
    // grid sizes expected in the last test.
    display.radius = 6371008.77;
    manager.SetPageSize(256);
  }
  std::unique_ptr<ZyrRasterizedTinElevationSource> Make(IUnknown* layer) {
    return std::make_unique<ZyrRasterizedTinElevationSource>(false, false, &manager, &display, layer, 1);
  }
  // Call it before Make for the same layer, so that the source finds the format when it is built.
  void SixteenBit(IUnknown* layer, bool on) {
    display.PropertiesOf(layer)->put_ElevationFormat6(on ? VARIANT_TRUE : VARIANT_FALSE);
  }
  // Reads one tile with room for 32-bit samples and cuts the result to the byte count reported,
  // which is half as much for 16-bit samples. The 0x11 fill differs from the no-data byte 0x80, so
  // a byte that the source leaves alone cannot pass for a hole. A side has one sample more than
  // the tile size, since neighbours share their edge.
  std::vector<uint8_t> Tile(ZyrRasterizedTinElevationSource& source, vozDataSet* ds, int face, int level, int row,
                            int col, int* bytes = nullptr, bool* hasData = nullptr, bool* uniform = nullptr) {
    const int n = ds->GetTileSize() + 1;
    std::vector<uint8_t> tile(static_cast<size_t>(n) * n * 4, 0x11);
    int b = 0;
    bool h = false, u = false;
    EXPECT_EQ(source.GetTile(false, tile.data(), &b, ds, face, level, row, col, &h, &u), 0);
    if (bytes) *bytes = b;
    if (hasData) *hasData = h;
    if (uniform) *uniform = u;
    tile.resize(static_cast<size_t>(b));
    return tile;
  }
};

// ---- The geoid on every face, against GDAL

TEST_F(TinSourceTest, GeoidTilesOnEveryFaceAgreeWithGdalsBilinearReading) {
  GdalBilinear gdal(kGeoid);
  if (!gdal.ok()) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(kGeoid, layer.put()), S_OK);
  struct Case {
    int face, level, row, col, tileSize;
    bool sixteenBit;
  } cases[] = {
      {0, 10, 1, 2, 256, false}, {1, 10, 3, 0, 256, true},  {2, 10, 2, 1, 256, false}, {3, 10, 0, 3, 256, false},
      {4, 10, 1, 1, 256, false}, {5, 10, 2, 3, 256, true},  {4, 9, 0, 1, 256, false},  {5, 9, 1, 0, 256, false},
      // a tile of another size: the grid follows the request
      {2, 11, 1, 2, 512, false}, {4, 11, 2, 2, 512, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("face " + std::to_string(c.face) + " level " + std::to_string(c.level) + " size " +
                 std::to_string(c.tileSize) + (c.sixteenBit ? " 16-bit" : " 16.16"));
    SixteenBit(layer.get(), c.sixteenBit);
    auto source = Make(layer.get());
    ASSERT_TRUE(source->HasQuery());
    auto ds = MakeDataSet(1, c.tileSize);
    int bytes = 0;
    bool hasData = false, uniform = true;
    const std::vector<uint8_t> tile = Tile(*source, ds.get(), c.face, c.level, c.row, c.col, &bytes, &hasData, &uniform);
    const int n = c.tileSize + 1, bps = c.sixteenBit ? 2 : 4;
    ASSERT_EQ(bytes, n * n * bps);
    EXPECT_TRUE(hasData);
    EXPECT_FALSE(uniform);
    double e[4];
    elevationtest::TileExtentOf(c.face, c.level, c.row, c.col, c.tileSize, e);
    int compared = 0;
    double worst = 0;
    // Every eighth row and column: 33 x 33 = 1089 points for a side of 257, 65 x 65 = 4225 for one
    // of 513.
    for (int r = 0; r < n; r += 8)
      for (int col = 0; col < n; col += 8) {
        double lon, lat;
        elevationtest::SampleCentre(e, n, r, col, &lon, &lat);
        const double want = gdal.At(lon, lat), bend = gdal.Bend(lon, lat);
        // GDAL gives no value here, so the point is left out; the count checked after the loops
        // makes sure that enough points remain.
        if (std::isnan(want)) continue;
        const size_t i = static_cast<size_t>(r) * n + col;
        ASSERT_FALSE(elevationtest::IsNoData(tile, i, bps)) << r << "," << col;
        // Truncated 16-bit metres lie up to 1 m below the height's size.
        const double tolerance = 0.01 + bend / 4 + (c.sixteenBit ? 1.0 : 1.0 / 65536);
        const double got = elevationtest::Sample(tile, i, bps);
        EXPECT_NEAR(got, want, tolerance) << "sample " << r << "," << col << " at " << lon << "," << lat;
        worst = std::max(worst, std::fabs(got - want));
        ++compared;
      }
    EXPECT_GT(compared, 200);
    // This limit holds for the whole tile, so a large bend at one point cannot excuse a large
    // error there.
    EXPECT_LT(worst, c.sixteenBit ? 1.5 : 0.5);
  }
}

TEST_F(TinSourceTest, NeighbouringTilesGiveEqualSamplesOnTheirSharedEdge) {
  if (!std::filesystem::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(kGeoid, layer.put()), S_OK);
  auto source = Make(layer.get());
  auto ds = MakeDataSet(1, 256);
  // With 256-sample tiles a face is two tiles wide at level 9 and one at level 8. Its last column
  // is therefore 1 or 0, and the tile to its right is column 0 of the next face.
  struct Pair {
    const char* what;
    int face0, row0, col0, face1, row1, col1, level;
    bool vertical;  // the second lies above the first (else to its right)
  } pairs[] = {
      {"inside face 2", 2, 1, 0, 2, 1, 1, 9, false},
      {"rows inside face 1", 1, 1, 1, 1, 2, 1, 10, true},
      {"faces 0 | 1", 0, 0, 1, 1, 0, 0, 9, false},
      {"faces 1 | 2", 1, 0, 0, 2, 0, 0, 8, false},
  };
  for (const Pair& p : pairs) {
    const std::vector<uint8_t> a = Tile(*source, ds.get(), p.face0, p.level, p.row0, p.col0);
    const std::vector<uint8_t> b = Tile(*source, ds.get(), p.face1, p.level, p.row1, p.col1);
    for (int k = 0; k < 257; ++k) {
      // Samples run row by row from the south, 257 to a row. Side by side, column 256 of the first
      // tile meets column 0 of the second: for k = 2 index 770 meets 514. Stacked, row 256 of the
      // lower tile, from index 65792 on, meets row 0 of the upper one.
      const size_t last = p.vertical ? 256u * 257 + k : static_cast<size_t>(k) * 257 + 256;
      const size_t first = p.vertical ? static_cast<size_t>(k) : static_cast<size_t>(k) * 257;
      EXPECT_NEAR(elevationtest::Sample(a, last, 4), elevationtest::Sample(b, first, 4), 1.0 / 65536)
          << p.what << " sample " << k;
    }
  }
}

TEST_F(TinSourceTest, TheSecondSurfaceInterfaceGivesTheSameTile) {
  if (!std::filesystem::exists(kGeoid)) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(kGeoid, layer.put()), S_OK);
  // A layer offering only the second interface, over the geoid's surface.
  struct Second final : elevationtest::PlainLayer, ISurfaceLayer2 {
    // Taken from the geoid layer itself, so both sources read the same heights and their tiles can
    // be compared byte for byte.
    Ref<IUnknown> surface;
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      *ppv = nullptr;
      if (iid == IID_IUnknown || iid == ILayer::kIID) *ppv = static_cast<ILayer*>(this);
      if (iid == ISurfaceLayer2::kIID) *ppv = static_cast<ISurfaceLayer2*>(this);
      return *ppv ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT get_Surface(IUnknown** s) override { return surface.CopyTo(s), S_OK; }
  } second;
  ASSERT_EQ(QueryAs<ITinSurfaceLayer>(layer.get())->get_Surface(second.surface.put()), S_OK);
  auto first = Make(layer.get());
  auto other = Make(static_cast<ILayer*>(&second));
  // A layer that offers ITinSurfaceLayer is read through it; ISurfaceLayer2 serves the one that
  // lacks it.
  ASSERT_TRUE(first->UsesFirstSurface());
  ASSERT_TRUE(other->HasQuery());
  EXPECT_FALSE(other->UsesFirstSurface());
  auto ds = MakeDataSet(1, 256);
  EXPECT_EQ(Tile(*first, ds.get(), 2, 10, 1, 1), Tile(*other, ds.get(), 2, 10, 1, 1));
  EXPECT_TRUE(first->IsPrivateCopy());
  EXPECT_FALSE(other->IsPrivateCopy());
}

TEST_F(TinSourceTest, APageOfAnyShapeIsSampledOnItsOwnGrid) {
  GdalBilinear gdal(kGeoid);
  if (!gdal.ok()) GTEST_SKIP() << "proj-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(kGeoid, layer.put()), S_OK);
  auto source = Make(layer.get());
  // 300 columns by 200 rows over 10 to 40 east, 20 to 40 north.
  const int rows = 200, cols = 300;
  std::vector<uint8_t> page(static_cast<size_t>(rows) * cols * 4, 0x80);
  ASSERT_TRUE(source->SampleArea(page.data(), rows, cols, 20, 40, 10, 40));
  LONG gridRows = 0, gridCols = 0;
  source->GridShape(&gridRows, &gridCols);
  EXPECT_EQ(gridRows, rows);
  EXPECT_EQ(gridCols, cols);
  for (int r = 0; r < rows; r += 7)
    for (int c = 0; c < cols; c += 11) {
      // 30 degrees over 300 columns and 20 over 200 rows make cells of 0.1 degree. Samples lie at
      // the cell centres and rows go north, so sample (0, 0) is at 10.05 east, 20.05 north.
      const double lon = 10 + (c + 0.5) * 0.1, lat = 20 + (r + 0.5) * 0.1;
      EXPECT_NEAR(elevationtest::Sample(page, static_cast<size_t>(r) * cols + c, 4), gdal.At(lon, lat),
                  0.01 + gdal.Bend(lon, lat) / 4)
          << r << "," << c;
    }
  // A page of the source grid: the last page row is the remainder.
  source->SetOrigin(-90, -180);
  const elevation::SourceGrid& grid = source->GetSourceGrid();
  // Spreads the grid over the whole globe from the origin at -90, -180. GetPage needs origin and
  // pixel size to turn page numbers into an area, so both are set first.
  source->SetPixelSize(180.0 / grid.height, 360.0 / grid.width);
  std::vector<uint8_t> last(256 * 256 * 4, 0x80);
  source->GetPage(last.data(), grid.lastRow, 0, 256);
  source->GridShape(&gridRows, &gridCols);
  EXPECT_EQ(gridRows, grid.lastRowHeight);
  EXPECT_EQ(gridCols, 256);
}

// ---- Tile shapes, envelopes and sample values

TEST_F(TinSourceTest, TileShapesFollowTheDataSetsTileSize) {
  FakeSurface surface;
  surface.height = [](LONG, LONG) { return 1.0f; };
  // Bytes are (size + 1) squared times the sample width: 257 * 257 * 4 = 264196 and 129 * 129 * 2
  // = 33282. levelShift is the base-2 logarithm of the tile size, 8 for 256.
  struct Case {
    int tileSize;
    bool sixteenBit;
    int bytes, levelShift;
  } cases[] = {{256, false, 264196, 8}, {256, true, 132098, 8}, {512, false, 1052676, 9}, {128, true, 33282, 7}};
  for (const Case& c : cases) {
    SixteenBit(static_cast<ILayer*>(&surface), c.sixteenBit);
    auto source = Make(static_cast<ILayer*>(&surface));
    auto ds = MakeDataSet(1, c.tileSize);
    int bytes = 0;
    bool hasData = false, uniform = false;
    Tile(*source, ds.get(), 2, 12, 0, 0, &bytes, &hasData, &uniform);
    EXPECT_EQ(bytes, c.bytes) << c.tileSize;
    EXPECT_EQ(source->GetTileShape().levelShift, c.levelShift) << c.tileSize;
    EXPECT_TRUE(hasData);
    EXPECT_TRUE(uniform);  // every sample 1 m
    ASSERT_FALSE(surface.queries.empty());
    EXPECT_EQ(surface.queries.back().rows, c.tileSize + 1);
    EXPECT_EQ(surface.queries.back().columns, c.tileSize + 1);
  }
}

TEST_F(TinSourceTest, RequestsGoToTheSurfaceInTheirBandsReference) {
  FakeSurface surface;
  surface.height = [](LONG, LONG) { return 0.0f; };
  auto source = Make(static_cast<ILayer*>(&surface));
  const double s = ZyrRasterizedTinElevationSource::kCubeScale;
  std::vector<uint8_t> buffer(4 * 4 * 4);
  // The lower edge alone picks the reference: from 45 up, or below -45, the request is polar and
  // its box is multiplied by kCubeScale. So 40 to 46 stays geographic although it passes 45, and
  // -45 itself is still equatorial.
  struct Case {
    const char* what;
    double yMin, yMax;
    int cube;
    double scale;
  } cases[] = {
      {"lower edge at 45 is polar", 45, 50, 1, s},
      {"lower edge at -45 is equatorial", -45, -40, 0, 1},
      {"below -45 is polar", -50, -46, 1, s},
      {"equatorial reaching beyond 45", 40, 46, 0, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(source->SampleArea(buffer.data(), 4, 4, c.yMin, c.yMax, 10, 20)) << c.what;
    const Query& q = surface.queries.back();
    EXPECT_EQ(q.cube, c.cube) << c.what;
    EXPECT_DOUBLE_EQ(q.box[1], c.yMin * c.scale) << c.what;
    EXPECT_DOUBLE_EQ(q.box[3], c.yMax * c.scale) << c.what;
    EXPECT_DOUBLE_EQ(q.box[2], 20 * c.scale) << c.what;
  }
  // Tile extents: the right edge of face 3 stays at 180, the top row of
  // face 0 reaches one sample spacing beyond 45.
  auto ds = MakeDataSet(1, 256);
  Tile(*source, ds.get(), 3, 9, 0, 1);
  EXPECT_DOUBLE_EQ(surface.queries.back().box[2], 180.0);
  Tile(*source, ds.get(), 0, 9, 1, 0);
  // A level 9 tile spans 45 degrees in 256 steps, so one spacing is 0.17578125 and the edge lies
  // at 45.17578125. The lower edge is well below 45, hence no cube option.
  EXPECT_DOUBLE_EQ(surface.queries.back().box[3], 45 + 45.0 / 256);
  EXPECT_EQ(surface.queries.back().cube, 0);
}

TEST_F(TinSourceTest, HeightsBecomeClampedTruncatedSamples) {
  const float none = ZyrRasterizedTinElevationSource::kNoData;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float height;
    double zFactor;
    int16_t sixteen;   // 0x8080: no data
    int32_t sixteen16;  // 0x80808080: no data
  } cases[] = {
      {12.5f, 1.0, 12, 12 * 65536 + 32768},
      {20000.0f, 1.0, 16383, 1073676288},
      {-20000.0f, 1.0, -16383, -1073676288},
      {-0.9f, 1.0, 0, static_cast<int32_t>(std::trunc(-0.9f * 65536.0))},
      {12.5f, 2.0, 25, 25 * 65536},
      {inf, 1.0, 16383, 1073676288},
      {-inf, 1.0, -16383, -1073676288},
      {none, 1.0, static_cast<int16_t>(0x8080), static_cast<int32_t>(0x80808080)},
      {nan, 1.0, static_cast<int16_t>(0x8080), static_cast<int32_t>(0x80808080)},
  };
  // Heights are multiplied by the factor, limited to 16383 either way and cut toward zero. So 12.5
  // becomes 12 in 16 bits and 12.5 * 65536 = 819200 in 16.16, -0.9 becomes 0 and -58982, and the
  // infinities end at the limits. The no-data value and NaN become holes.
  for (const Case& c : cases) {
    FakeSurface surface;
    surface.height = [&](LONG, LONG) { return c.height; };
    Ref<ILayerHeightProperties> heights;
    PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, 0x17, ILayerHeightProperties::kIID, heights.put_void());
    ASSERT_TRUE(heights);
    heights->put_HeightFactor(c.zFactor);
    // The factor is attached before Make, so that the source has it from the start, as GetZFactor
    // confirms.
    display.PropertiesOf(static_cast<ILayer*>(&surface))->putref_HeightProperties(heights.get());
    for (bool sixteenBit : {true, false}) {
      SixteenBit(static_cast<ILayer*>(&surface), sixteenBit);
      auto source = Make(static_cast<ILayer*>(&surface));
      EXPECT_EQ(source->GetZFactor(), c.zFactor);
      auto ds = MakeDataSet(1, 256);
      const std::vector<uint8_t> tile = Tile(*source, ds.get(), 1, 10, 1, 1);
      if (sixteenBit) {
        int16_t v;
        // The surface is level, so any sample will do; number 1000 lies in row 3, column 229.
        // memcpy is used because the byte buffer holds no int16_t object that could be read
        // through a pointer.
        std::memcpy(&v, tile.data() + 2 * 1000, 2);
        EXPECT_EQ(v, c.sixteen) << c.height << " x " << c.zFactor;
      } else {
        int32_t v;
        std::memcpy(&v, tile.data() + 4 * 1000, 4);
        EXPECT_EQ(v, c.sixteen16) << c.height << " x " << c.zFactor;
      }
    }
  }
}

TEST_F(TinSourceTest, TheGridsFirstLineIsTheTilesLastRow) {
  FakeSurface surface;
  // The height spells out its grid cell: row 2, column 4 gives 2004, below the limit of 16383, so
  // a sample shows where it came from.
  surface.height = [](LONG row, LONG col) { return static_cast<float>(row * 1000 + col); };
  SixteenBit(static_cast<ILayer*>(&surface), true);
  auto source = Make(static_cast<ILayer*>(&surface));
  std::vector<uint8_t> buffer(3 * 5 * 2);
  ASSERT_TRUE(source->SampleArea(buffer.data(), 3, 5, 0, 1, 0, 1));
  // The grid runs from north to south and the tile from south to north, so tile row 0 expects grid
  // row 2, from 2000 on.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(elevationtest::Sample(buffer, static_cast<size_t>(r) * 5 + c, 2), (2 - r) * 1000 + c);
}

TEST_F(TinSourceTest, TilesWithoutHeightsStayNoData) {
  // Two ways to have no heights: the query returns an error, or it succeeds and gives nothing but
  // no-data values. Both must look the same to the caller: GetTile returns 0 and the tile is full
  // of 0x80.
  struct Case {
    const char* what;
    bool fails, heights;
  } cases[] = {{"the query fails", true, true}, {"the surface has no height anywhere", false, false}};
  for (const Case& c : cases) {
    FakeSurface surface;
    surface.fails = c.fails;
    if (c.heights) surface.height = [](LONG, LONG) { return 5.0f; };
    auto source = Make(static_cast<ILayer*>(&surface));
    auto ds = MakeDataSet(1, 256);
    int bytes = 0;
    bool hasData = true, uniform = false;
    const std::vector<uint8_t> tile = Tile(*source, ds.get(), 2, 10, 0, 0, &bytes, &hasData, &uniform);
    EXPECT_EQ(bytes, 264196) << c.what;
    EXPECT_EQ(tile, std::vector<uint8_t>(264196, 0x80)) << c.what;
    EXPECT_FALSE(hasData) << c.what;
    EXPECT_TRUE(uniform) << c.what;
  }
  // A cleaned-up source has no query: the pre-fill stays.
  FakeSurface surface;
  surface.height = [](LONG, LONG) { return 5.0f; };
  auto source = Make(static_cast<ILayer*>(&surface));
  // GetTile must still return 0 after this, which the Tile helper checks.
  source->CleanUp();
  auto ds = MakeDataSet(1, 256);
  EXPECT_EQ(Tile(*source, ds.get(), 2, 10, 0, 0), std::vector<uint8_t>(264196, 0x80));
}

// ---- The source grid

TEST_F(TinSourceTest, TheSourceGridFollowsTheDrawingResolution) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sizes are the extent in metres divided by the resolution and rounded: 10 degrees are 1111950.8
  // m, so 1111951 cells at 1 m and 1112 at 1000 m. A resolution of 0, below 0 or NaN counts as
  // none. The single point is widened to 0.01 degree, 1111.95 m, in 100000 cells, which makes
  // about 0.01112 m per cell.
  struct Case {
    const char* what;
    double extent[4];  // xmin, ymin, xmax, ymax
    double resolution;
    int width, height;
    double written;  // the drawing resolution afterwards
  } cases[] = {
      {"10 x 5 without a resolution", {0, 0, 10, 5}, 0, 1111951, 555975, 1.0},
      {"a single point", {3, 4, 3, 4}, 0, 100000, 100000, 1.0 / (100000.0 / (0.01 * 111195.0797))},
      {"a given resolution", {0, 0, 10, 5}, 1000, 1112, 556, 1000},
      {"a negative resolution", {0, 0, 10, 5}, -5, 1111951, 555975, 1.0},
      {"a resolution that is not a number", {0, 0, 10, 5}, nan, 1111951, 555975, 1.0},
  };
  for (const Case& c : cases) {
    FakeSurface surface;
    std::copy(c.extent, c.extent + 4, surface.extent);
    ILayerRasterizeSetting* settings = display.PropertiesOf(static_cast<ILayer*>(&surface));
    // Set before Make, because building the source reads the resolution and writes back the one it
    // settled on.
    settings->put_Resolution(c.resolution);
    auto source = Make(static_cast<ILayer*>(&surface));
    int width = 0, height = 0;
    source->GetSourceSize(&width, &height);
    EXPECT_EQ(width, c.width) << c.what;
    EXPECT_EQ(height, c.height) << c.what;
    double written = 0;
    settings->get_Resolution(&written);
    EXPECT_NEAR(written, c.written, 1e-6 * c.written) << c.what;
    const elevation::SourceGrid& grid = source->GetSourceGrid();
    // Page numbers count from 0 and the last page holds what is left: 1111951 = 4343 * 256 + 143.
    EXPECT_EQ(grid.lastColumn * 256 + grid.lastColumnWidth, width) << c.what;
    EXPECT_EQ(grid.lastRow * 256 + grid.lastRowHeight, height) << c.what;
  }
}

}  // namespace
