// The TIN surface layer over a DEM and its query: where the cells of a
// query grid are sampled, the two triangles of each quad, no data, the hull,
// the wrap of global grids at the antimeridian, cube envelopes, bad
// arguments and the layer's persistence.
#include <gtest/gtest.h>

#include <gdal.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RasterTestSupport.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Surface.h"
#include "platform/plinthos/ObjectStream.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Passed to QueryGrid as the no-data value. It differs from the rasters' own -9999, so finding it
// in a grid shows that the query wrote the caller's value and did not let the raster's pass
// through. A float holds it exactly, which lets the tests compare with EXPECT_EQ.
constexpr float kNone = -32640.0f;

// A GeoTIFF of w x h float cells from (x0, y0) at the top left, `cell`
// degrees a side, north up, with -9999 as its no-data value.
std::string Dem(const std::string& name, int w, int h, double x0, double y0, double cell,
                const std::vector<float>& values) {
  const std::string path = rastertest::Scratch(name).string();
  // The drivers must be registered before GTiff is looked up by name.
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), w, h, 1, GDT_Float32, nullptr);
  // The origin is the outer corner of the first cell, not its centre: with x0 = 10, y0 = 23 and
  // cells of 1 degree the first centre is (10.5, 22.5). The tests' expected positions all carry
  // this half cell.
  double gt[6] = {x0, cell, 0, y0, 0, -cell};
  GDALSetGeoTransform(ds, gt);
  GDALSetProjection(ds, "EPSG:4326");
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(band, -9999);
  // GDAL takes a non-const buffer for both directions, but a write only reads it. The values run
  // row by row from the north, and w * h of them must be there, as nothing checks the count.
  EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, w, h, const_cast<float*>(values.data()), w, h, GDT_Float32, 0, 0),
            CE_None);
  // Closing flushes the dataset. The path is opened again by the layer, so the file has to be
  // complete before it is returned.
  GDALClose(ds);
  return path;
}

// Owns a two-dimensional float array and the two VARIANTs that QueryGrid takes. The grid variant
// points at this object's own member `held`, so a Grid must stay where it is: a copy would still
// point into the original and would destroy the same array twice.
struct Grid {
  SAFEARRAY* array = nullptr;
  SAFEARRAY* held = nullptr;
  VARIANT variant{}, noData{};
  Grid(LONG rows, LONG cols) {
    // Columns come first because a SAFEARRAY varies its first dimension fastest. The memory is
    // then line after line, and cell (r, c) is element r * cols + c of Values().
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(cols), 0}, {static_cast<ULONG>(rows), 0}};
    array = SafeArrayCreate(VT_R4, 2, bounds);
    held = array;
    variant.vt = VT_BYREF | VT_ARRAY | VT_R4;
    variant.pparray = &held;
    noData.vt = VT_R4;
    noData.fltVal = kNone;
  }
  ~Grid() { SafeArrayDestroy(array); }
  std::vector<float> Values() {
    float* data = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    // Copies while the data is locked, so the result outlives the Grid. The product of the two
    // counts does not depend on the order in which the descriptor keeps its bounds.
    const std::vector<float> v(data, data + array->rgsabound[0].cElements * array->rgsabound[1].cElements);
    SafeArrayUnaccessData(array);
    return v;
  }
};

struct SurfaceQueryTest : rastertest::RasterFixture {
  // The fixture's hold on the layer ends on return, so the tests query a surface that has to live
  // by its own references. A surface that was not obtained leaves the result empty, which is why
  // callers assert it first.
  Ref<ISurfaceQuery> SurfaceOf(const std::string& path) {
    Ref<ILayer> layer;
    EXPECT_EQ(nimbrel::om::OpenTinSurfaceLayer(path.c_str(), layer.put()), S_OK);
    Ref<IUnknown> surface;
    if (Ref<ITinSurfaceLayer> tin = QueryAs<ITinSurfaceLayer>(layer.get())) tin->get_Surface(surface.put());
    return QueryAs<ISurfaceQuery>(surface.get());
  }
  // The heights at the cell centres of a rows x cols grid over the box.
  std::vector<float> Query(ISurfaceQuery* surface, double xmin, double ymin, double xmax, double ymax, LONG rows,
                           LONG cols, ISpatialReference* sr = nullptr) {
    Grid grid(rows, cols);
    Ref<IEnvelope> e;
    nimbrel::om::CreateEnvelope(xmin, ymin, xmax, ymax, sr, e.put());
    EXPECT_EQ(surface->QueryGrid(e.get(), nullptr, &grid.noData, &grid.variant), S_OK);
    return grid.Values();
  }
  // The height at one point (a 1 x 1 grid around it).
  float At(ISurfaceQuery* surface, double x, double y) {
    // The only cell's centre is the midpoint of the box, hence (x, y) itself. The box needs some
    // width because an envelope without width is refused with E_INVALIDARG.
    return Query(surface, x - 1e-7, y - 1e-7, x + 1e-7, y + 1e-7, 1, 1)[0];
  }
};

TEST_F(SurfaceQueryTest, CellsAreSampledAtTheirCentresNorthernLineFirst) {
  // A plane: 10 per column eastward, 100 per row southward.
  std::vector<float> plane;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) plane.push_back(static_cast<float>(10 * c + 100 * r));
  // A plane is reproduced exactly by either triangle of a quad, so this test depends on sample
  // positions and line order alone, not on the diagonal.
  Ref<ISurfaceQuery> surface = SurfaceOf(Dem("plane.tif", 4, 3, 10, 23, 1, plane));
  ASSERT_TRUE(surface);
  // The hull of the centres: 10.5 .. 13.5 by 20.5 .. 22.5; 2 lines of 3.
  const std::vector<float> v = Query(surface.get(), 10.5, 20.5, 13.5, 22.5, 2, 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      // The first cell is sampled at (11, 22): 10 * 0.5 + 100 * 0.5 = 55. With the lines in the
      // opposite order it would hold 155, the value at (11, 21).
      const double x = 10.5 + (c + 0.5), y = 22.5 - (r + 0.5);
      EXPECT_NEAR(v[r * 3 + c], 10 * (x - 10.5) + 100 * (22.5 - y), 1e-4) << r << "," << c;
    }
}

TEST_F(SurfaceQueryTest, EachQuadIsTwoTrianglesAndNoDataTakesItsTriangles) {
  // One raised centre (row 1, column 1), a cell without data (row 0,
  // column 2) and one that is not a number (row 2, column 3).
  const float notANumber = std::numeric_limits<float>::quiet_NaN();
  // By rows from the north: 0 0 none 0, then 0 8 0 0, then 0 0 0 NaN.
  const std::vector<float> z = {0, 0, -9999, 0, 0, 8, 0, 0, 0, 0, 0, notANumber};
  Ref<ISurfaceQuery> surface = SurfaceOf(Dem("bump.tif", 4, 3, 10, 23, 1, z));
  ASSERT_TRUE(surface);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the split from north-west to south-east, the point 0.5 east and 0.25 south of the first
  // centre has weight 0.25 on the raised corner, giving 2. The other diagonal would put it in a
  // triangle of three zeros and give 0. The NaN case lies on its quad's diagonal, but both
  // triangles there share the NaN corner, so either choice yields no data.
  struct Case {
    const char* what;
    double x, y;  // degrees
    double want;  // NaN: no data
  } cases[] = {
      // The quad of centres (0,0) (0,1) (1,0) (1,1) is split from its north-western to its south-eastern corner.
      {"north-eastern triangle", 10.5 + 0.5, 22.5 - 0.25, 0.25 * 8},
      {"south-western triangle", 10.5 + 0.25, 22.5 - 0.5, 0.25 * 8},
      {"on a centre", 11.5, 21.5, 8},
      {"halfway along the diagonal", 11.0, 22.0, 4},
      // The quad east of it has the missing centre in its north-eastern corner.
      {"the triangle with the missing centre", 11.5 + 0.75, 22.5 - 0.25, nan},
      {"the other triangle of that quad", 11.5 + 0.25, 22.5 - 0.75, 0.75 * 8 - 0.25 * 8},
      {"next to the centre that is not a number", 13.25, 20.75, nan},
      {"west of the hull", 10.4, 22, nan},
      {"south of the hull", 12, 20.4, nan},
  };
  for (const Case& c : cases) {
    const float got = At(surface.get(), c.x, c.y);
    // NaN in `want` only marks the expectation; the grid itself must hold kNone. EXPECT_NEAR could
    // not serve here, since a comparison with NaN fails.
    if (std::isnan(c.want)) EXPECT_EQ(got, kNone) << c.what;
    else EXPECT_NEAR(got, c.want, 1e-4) << c.what;
  }
}

TEST_F(SurfaceQueryTest, AGlobalGridWrapsAtTheAntimeridian) {
  // 8 x 4 cells of 45 degrees: centres from -157.5 to 157.5, height = column.
  std::vector<float> z;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 8; ++c) z.push_back(static_cast<float>(c));
  // Eight cells of 45 degrees make the full 360, the condition for wrapping. Latitude 22.5 is the
  // centre line of the second row, so only the column matters.
  Ref<ISurfaceQuery> surface = SurfaceOf(Dem("global.tif", 8, 4, -180, 90, 45, z));
  ASSERT_TRUE(surface);
  // Between the last centre (7 at 157.5) and the first (0 at -157.5).
  EXPECT_NEAR(At(surface.get(), 180, 22.5), 3.5, 1e-4);
  // Both names of the antimeridian must give the mean of 7 and 0.
  EXPECT_NEAR(At(surface.get(), -180, 22.5), 3.5, 1e-4);
  // 168.75 is 11.25 of the 45 degrees past the last centre, a quarter of the way: 7 - 0.25 * 7 =
  // 5.25.
  EXPECT_NEAR(At(surface.get(), 168.75, 22.5), 5.25, 1e-4);
  // A grid short of the whole circle does not wrap.
  z.resize(7 * 4);
  // Seven columns cover 315 degrees and the last centre is at 112.5, so 180 is outside the hull.
  // The shortened values no longer equal their column numbers, which does not matter as only no
  // data is expected.
  Ref<ISurfaceQuery> part = SurfaceOf(Dem("part.tif", 7, 4, -180, 90, 45, z));
  ASSERT_TRUE(part);
  EXPECT_EQ(At(part.get(), 180, 22.5), kNone);
}

TEST_F(SurfaceQueryTest, ACubeEnvelopeIsSampledWhereItsMetresLie) {
  std::vector<float> plane;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) plane.push_back(static_cast<float>(10 * c + 100 * r));
  Ref<ISurfaceQuery> surface = SurfaceOf(Dem("plane-cube.tif", 4, 3, 10, 23, 1, plane));
  ASSERT_TRUE(surface);
  Ref<ISpatialReference> cube;
  ASSERT_EQ(nimbrel::om::CreateSpatialReferenceFromCode(54051, cube.put()), S_OK);
  const double s = nimbrel::om::kCubeMetresPerDegree;
  // The same box as in degrees, scaled to metres and tagged with the cube reference. Ignoring that
  // reference would place the samples far outside the raster.
  const std::vector<float> metres = Query(surface.get(), 10.5 * s, 20.5 * s, 13.5 * s, 22.5 * s, 2, 3, cube.get());
  const std::vector<float> degrees = Query(surface.get(), 10.5, 20.5, 13.5, 22.5, 2, 3);
  ASSERT_EQ(metres.size(), degrees.size());
  for (size_t i = 0; i < metres.size(); ++i) EXPECT_NEAR(metres[i], degrees[i], 1e-3) << i;
}

TEST_F(SurfaceQueryTest, BadArgumentsAreRefused) {
  Ref<ISurfaceQuery> surface = SurfaceOf(Dem("flat.tif", 2, 2, 0, 2, 1, {1, 1, 1, 1}));
  ASSERT_TRUE(surface);
  Ref<IEnvelope> box, flat, infinite;
  nimbrel::om::CreateEnvelope(0, 0, 2, 2, nullptr, box.put());
  nimbrel::om::CreateEnvelope(1, 0, 1, 2, nullptr, flat.put());
  nimbrel::om::CreateEnvelope(0, 0, std::numeric_limits<double>::infinity(), 2, nullptr, infinite.put());
  Grid grid(2, 2);
  // The copied VARIANTs still share the grid's array through `held`; each one differs from a valid
  // argument in a single respect.
  VARIANT notByReference = grid.variant;
  notByReference.vt = VT_ARRAY | VT_R4;
  VARIANT noArray = grid.variant;
  noArray.pparray = nullptr;
  VARIANT doubleNoData = grid.noData;
  doubleNoData.vt = VT_R8;
  // Belongs to the test, not to the Grid, and must last until the cases have run.
  SAFEARRAY* line = SafeArrayCreateVector(VT_R4, 0, 4);
  VARIANT oneDimension = grid.variant;
  oneDimension.pparray = &line;
  struct Case {
    const char* what;
    IEnvelope* envelope;
    VARIANT* noData;
    VARIANT* grid;
  } cases[] = {
      {"no envelope", nullptr, &grid.noData, &grid.variant},
      {"an envelope without width", flat.get(), &grid.noData, &grid.variant},
      {"an infinite envelope", infinite.get(), &grid.noData, &grid.variant},
      {"a grid not by reference", box.get(), &grid.noData, &notByReference},
      {"no array", box.get(), &grid.noData, &noArray},
      {"a one-dimensional array", box.get(), &grid.noData, &oneDimension},
      {"a no-data value that is not VT_R4", box.get(), &doubleNoData, &grid.variant},
      {"no grid", box.get(), &grid.noData, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(surface->QueryGrid(c.envelope, nullptr, c.noData, c.grid), E_INVALIDARG) << c.what;
  SafeArrayDestroy(line);
  // The same box, no-data value and grid now succeed, so the refusals above came from the one
  // changed argument.
  EXPECT_EQ(surface->QueryGrid(box.get(), nullptr, &grid.noData, &grid.variant), S_OK);
}

TEST_F(SurfaceQueryTest, TheLayerPersistsByItsRastersPath) {
  const std::string path = Dem("kept.tif", 2, 2, 0, 2, 1, {1, 2, 3, 4});
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenTinSurfaceLayer(path.c_str(), layer.put()), S_OK);
  IStream* stream = nullptr;
  ASSERT_EQ(CreateMemoryStream(&stream), S_OK);
  ASSERT_EQ(SaveObject(stream, layer.get(), FALSE), S_OK);
  LARGE_INTEGER start{};
  // Saving leaves the stream at its end; loading has to start from the beginning.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> copy;
  ASSERT_EQ(LoadObject(stream, ILayer::kIID, copy.put_void()), S_OK);
  Ref<IUnknown> surface;
  ASSERT_EQ(QueryAs<ITinSurfaceLayer>(copy.get())->get_Surface(surface.put()), S_OK);
  // (1, 1) is the middle of the only quad. Both diagonals average to 2.5 there, (1 + 4) / 2 and (2
  // + 3) / 2, so the split has no influence.
  EXPECT_NEAR(At(QueryAs<ISurfaceQuery>(surface.get()).get(), 1, 1), 2.5, 1e-4);
  // The raster gone: the copy cannot be made.
  std::filesystem::remove(path);
  // The same bytes are loaded again, now without the file, which shows that the stream refers to
  // the raster and does not carry its heights.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> lost;
  EXPECT_NE(LoadObject(stream, ILayer::kIID, lost.put_void()), S_OK);
  stream->Release();
  EXPECT_EQ(nimbrel::om::OpenTinSurfaceLayer(path.c_str(), lost.put()), E_FAIL);
}

TEST_F(SurfaceQueryTest, AFeatureLayerGivenASurfaceAnswersTheSecondInterface) {
  const char* coast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  if (!std::filesystem::exists(coast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  Ref<ILayer> layer;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(coast, layer.put()), S_OK);
  // The interface is absent until a surface is given: what this layer answers to QueryInterface
  // changes during its life.
  EXPECT_FALSE(QueryAs<ISurfaceLayer2>(layer.get()));
  ASSERT_EQ(nimbrel::om::GiveFeatureLayerSurface(layer.get()), S_OK);
  Ref<ISurfaceLayer2> second = QueryAs<ISurfaceLayer2>(layer.get());
  ASSERT_TRUE(second);
  Ref<IUnknown> handed;
  ASSERT_EQ(second->get_Surface(handed.put()), S_OK);
  Ref<ISurfaceIntermediate> intermediate = QueryAs<ISurfaceIntermediate>(handed.get());
  ASSERT_TRUE(intermediate);
  VARIANT_BOOL empty = VARIANT_FALSE;
  intermediate->get_IsEmpty(&empty);
  // Tested for truth and not against 1, as VARIANT_TRUE is -1.
  EXPECT_TRUE(empty);
  Grid grid(2, 2);
  Ref<IEnvelope> box;
  nimbrel::om::CreateEnvelope(0, 0, 2, 2, nullptr, box.put());
  // An empty surface is no error: the query succeeds and fills all four cells with the no-data
  // value.
  ASSERT_EQ(QueryAs<ISurfaceQuery2>(handed.get())->QueryGrid(box.get(), nullptr, &grid.noData, &grid.variant), S_OK);
  EXPECT_EQ(grid.Values(), std::vector<float>(4, kNone));
  // Its copies keep the surface.
  IStream* stream = nullptr;
  ASSERT_EQ(CreateMemoryStream(&stream), S_OK);
  ASSERT_EQ(SaveObject(stream, layer.get(), FALSE), S_OK);
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  Ref<ILayer> copy;
  ASSERT_EQ(LoadObject(stream, ILayer::kIID, copy.put_void()), S_OK);
  stream->Release();
  EXPECT_TRUE(QueryAs<ISurfaceLayer2>(copy.get()));
  // Only feature layers.
  Ref<ILayer> raster;
  ASSERT_EQ(nimbrel::om::OpenLayerFromFile(rastertest::kEgm96, raster.put()), S_OK);
  // A raster layer and a null layer are both refused as bad arguments, not as failures.
  EXPECT_EQ(nimbrel::om::GiveFeatureLayerSurface(raster.get()), E_INVALIDARG);
  EXPECT_EQ(nimbrel::om::GiveFeatureLayerSurface(nullptr), E_INVALIDARG);
}

}  // namespace
