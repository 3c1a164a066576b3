// Geometries converted into the display's vertex containers on a display
// without a viewer (vertices over the bare globe), containers filled from
// graphics on the unit sphere, and part colours from symbols.
#include <gdal.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "display/Skyvane.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Symbols.h"
#include "render/VectorContainers.h"
#include "tests/render/FrameTestSupport.h"
#include "tests/render/edits/GeometrySupport.h"

namespace {

using edit_test::Make;
using edit_test::Parts;

// Returns the same type as Make, so that a case can choose between the two in one conditional
// expression.
velmar::ComPtr<IGeometry> MakePoint(double x, double y) { return velmar::ComPtr<IGeometry>(edit_test::MakePoint(x, y)); }

// Starts each test with a vector list in place and conversion switched on.
struct ConvertFixture : render_test::FrameFixture {
  // Looked up on the display at every call and not kept, so a test always sees the list that is
  // current.
  VectorContainerList* L() { return sky->currentVectorList; }
  void SetUp() override {
    FrameFixture::SetUp();
    ASSERT_NE(L(), nullptr);
    sky->vectorDrawingOff = 0;
  }
};

// Converts to 3 + 1 + 2 = 6 records, with the break between the parts at index 3.
const Parts kThreePlusTwo = {{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{10, 10, 0}, {11, 10, 0}}};

}  // namespace

// Each case converts one geometry into a list without a primary, then compares the record count
// and the place of every break.
TEST_F(ConvertFixture, ConvertGeometriesIntoThePrimaryContainer) {
  const struct Case {
    const char* name;
    bool off;
    bool point;
    Parts parts;
    int count;  // -1: no primary made
    // The indices of the records that must be empty; all others must hold a position.
    std::vector<int> breaks;
  } cases[] = {
      {"conversion off changes nothing", true, false, kThreePlusTwo, -1, {}},
      {"a point without the record's symbol draws nothing", false, true, {}, -1, {}},
      {"3 + 2 points give 3, a break and 2", false, false, kThreePlusTwo, 6, {3}},
      {"a repeated point is written once", false, false, {{{0, 0, 0}, {1, 1, 0}, {1, 1, 0}, {2, 2, 0}}}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the container of the case before, so that a null primary afterwards means this case
    // made none.
    VectorContainerList::FreeContainer(L()->primary);
    // The list counts the geometries of a sequence, and 0 makes the next one the first.
    L()->geometryCount = 0;
    sky->vectorDrawingOff = c.off ? 1 : 0;
    velmar::ComPtr<IGeometry> g = c.point ? MakePoint(5, 5) : Make(3, c.parts);
    sky->GeometryToVectorContainers(g);
    if (c.count < 0) {
      EXPECT_EQ(L()->primary, nullptr);
      EXPECT_EQ(L()->geometryCount, 0);
      continue;
    }
    ASSERT_NE(L()->primary, nullptr);
    GCVertices* p = L()->primary;
    EXPECT_EQ(p->count, c.count);
    EXPECT_EQ(p->kind, 3);
    for (int i = 0; i < p->count; ++i) {
      // Every record is compared, so a missing break and one too many both fail.
      const bool isBreak = std::find(c.breaks.begin(), c.breaks.end(), i) != c.breaks.end();
      EXPECT_EQ(p->vertices[i].globe.IsEmpty(), isBreak) << "record " << i;
    }
  }
}

// Owner, feature and colour are set on the list and copied into the part when a geometry is
// converted. Changing them afterwards must affect the next part only.
TEST_F(ConvertFixture, ConvertASecondGeometryAppendsAPartAndKeepsTheFirst) {
  L()->pickOwner = 0xABCDEF;
  L()->featureId = 7;
  L()->color[0] = 1.0, L()->color[1] = 0.0, L()->color[2] = 0.0, L()->color[3] = 1.0;
  sky->GeometryToVectorContainers(Make(3, {{{0, 0, 0}, {1, 0, 0}}}));
  ASSERT_NE(L()->primary, nullptr);
  GCVertices* p = L()->primary;
  ASSERT_EQ(p->count, 2);
  // The second geometry: another feature in another colour, and the
  // container has to grow.
  L()->featureId = 8;
  // The alpha stays at 1 from the first geometry.
  L()->color[0] = 0.0, L()->color[1] = 0.0, L()->color[2] = 1.0;
  sky->GeometryToVectorContainers(Make(3, {{{5, 5, 0}, {6, 5, 0}, {7, 5, 0}, {8, 5, 0}, {9, 5, 0}}}));
  // Growing must keep the container itself at its address, since others may hold the pointer.
  ASSERT_EQ(p, L()->primary);
  EXPECT_EQ(p->count, 7);
  ASSERT_EQ(p->PartCount(), 2);
  EXPECT_EQ(p->Part(0)->featureId, 7);
  // Still the first colour, although the list has held another one since.
  EXPECT_EQ(p->Part(0)->color[0], 1.0f);
  EXPECT_EQ(p->Part(0)->color[2], 0.0f);
  EXPECT_EQ(p->Part(1)->featureId, 8);
  // The second part starts right after the first two records: geometries are told apart by their
  // parts, with no break record in between.
  EXPECT_EQ(p->Part(1)->firstVertex, 2);
  EXPECT_EQ(p->Part(1)->pickOwner, 0xABCDEFu);
  EXPECT_EQ(p->Part(1)->color[2], 1.0f);
  // The last of 2 + 5 = 7 records, so the new points were all written, and in order.
  EXPECT_DOUBLE_EQ(p->vertices[6].lon, 9.0);
  EXPECT_LE(p->count, p->capacity);
}

// A list starting a new sequence reuses a primary that already holds enough records. Callers who
// want new contents have to reset the container's count as well as the geometry count.
TEST_F(ConvertFixture, ConvertAFirstGeometryIntoALargeEnoughPrimaryLeavesItAsItWas) {
  sky->GeometryToVectorContainers(Make(3, kThreePlusTwo));
  GCVertices* p = L()->primary;
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->count, 6);
  // The same-sized geometry again as the first of a sequence: not converted.
  L()->geometryCount = 0;
  sky->GeometryToVectorContainers(Make(3, {{{40, 40, 0}, {41, 40, 0}, {42, 40, 0}}, {{50, 50, 0}, {51, 50, 0}}}));
  EXPECT_EQ(p->count, 6);
  // Longitude 0 belongs to the old geometry; the new one would have put 40 here.
  EXPECT_DOUBLE_EQ(p->vertices[0].lon, 0.0);
  // Once the caller resets the count it is converted.
  p->count = 0;
  L()->geometryCount = 0;
  sky->GeometryToVectorContainers(Make(3, {{{40, 40, 0}, {41, 40, 0}}}));
  EXPECT_EQ(p->count, 2);
  EXPECT_DOUBLE_EQ(p->vertices[0].lon, 40.0);
}

// While a polygon is drawn by hand, the fixed vertices and the moving end are in different
// containers, and the primary has to close the ring across both.
TEST_F(ConvertFixture, ConvertTheLivePolygonRingClosesWithGlobePositions) {
  // The edit container holds the ring being drawn ...
  sky->editLineMode = 1;
  sky->GeometryToVectorContainers(Make(4, {{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}}));
  // Cleared so that the next geometry goes to the primary and not to the edit container.
  sky->editLineMode = 0;
  ASSERT_NE(L()->editContainer, nullptr);
  ASSERT_EQ(L()->editContainer->count, 3);
  // ... and the primary the rubber band from the last vertex.
  L()->geometryCount = 0;
  sky->GeometryToVectorContainers(Make(3, {{{10, 10, 0}, {20, 20, 0}}}));
  GCVertices* p = L()->primary;
  ASSERT_NE(p, nullptr);
  // Two points went in; the third record is the first vertex of the ring, added to close it.
  ASSERT_EQ(p->count, 3);
  const GCVertex& first = L()->editContainer->vertices[0];
  EXPECT_DOUBLE_EQ(p->vertices[1].lon, 20.0);
  EXPECT_DOUBLE_EQ(p->vertices[2].lon, first.lon);
  // The drawing reads the globe positions: they are the closing vertices'.
  double expected[3];
  // Worked out by the display itself, so that the comparison can be exact to double precision.
  sky->GlobePosition(20, 20, 0, expected);
  EXPECT_DOUBLE_EQ(p->vertices[1].globe.X, expected[0]);
  EXPECT_DOUBLE_EQ(p->vertices[1].globe.Z, expected[2]);
  EXPECT_DOUBLE_EQ(p->vertices[2].globe.X, first.globe.X);
  EXPECT_DOUBLE_EQ(p->vertices[2].globe.Y, first.globe.Y);
}

// Long segments get a point in between, because a straight chord would cut through the globe: 60
// degrees has a chord of 1, 20 degrees only about 0.35.
TEST_F(ConvertFixture, ConvertGraphicsOnTheUnitSphereWithMidpoints) {
  const struct Case {
    const char* name;
    LONG type;
    Parts parts;
    HRESULT result;
    int count;
  } cases[] = {
      {"a 60-degree segment gets one midpoint", 3, {{{0, 0, 0}, {60, 0, 0}}}, S_OK, 3},
      {"a 20-degree segment gets none", 3, {{{0, 0, 0}, {20, 0, 0}}}, S_OK, 2},
      {"repeated points are dropped, parts broken", 4, {{{0, 0, 0}, {0, 0, 0}, {5, 0, 0}}, {{9, 9, 0}}}, S_OK, 4},
      {"an empty graphic", 3, {}, S_FALSE, 0},
      {"a multipatch is not filled", 9, {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, E_NOTIMPL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GCVertices container;
    EXPECT_EQ(sky->FillContainerFromGraphic(Make(c.type, c.parts), &container), c.result);
    // The kind is set even where the filling is refused, as for the multipatch.
    EXPECT_EQ(container.kind, c.type);
    EXPECT_EQ(container.count, c.count);
    for (int i = 0; i < container.count; ++i) {
      const WKSPointZ& g = container.vertices[i].globe;
      // Breaks hold no position and so have no length to check.
      if (g.IsEmpty()) continue;
      EXPECT_NEAR(std::sqrt(g.X * g.X + g.Y * g.Y + g.Z * g.Z), 1.0, 1e-12);
    }
  }
  GCVertices container;
  EXPECT_EQ(sky->FillContainerFromGraphic(nullptr, &container), E_POINTER);
  EXPECT_EQ(sky->FillContainerFromGraphic(Make(3, {{{0, 0, 0}, {1, 0, 0}}}), nullptr), E_POINTER);
  // The midpoint of the 60-degree segment lies at 30 degrees.
  EXPECT_EQ(sky->FillContainerFromGraphic(Make(3, {{{0, 0, 0}, {60, 0, 0}}}), &container), S_OK);
  // The plain mean of the ends would have a length of only 0.87; these values show that the
  // midpoint was moved out onto the sphere.
  EXPECT_NEAR(container.vertices[1].globe.X, std::cos(M_PI / 6), 1e-12);
  EXPECT_NEAR(container.vertices[1].globe.Y, std::sin(M_PI / 6), 1e-12);
}

// Only a line symbol on a polyline and a fill symbol on a polygon are taken. A refused symbol has
// to leave the width at its starting 3.
TEST_F(ConvertFixture, ConvertSymbolsGiveTheFirstPartItsColourAndWidth) {
  velmar::ComPtr<ILineSymbol> line(CLSID_SimpleLineSymbol);
  velmar::ComPtr<IFillSymbol> fill(CLSID_SimpleFillSymbol);
  ASSERT_TRUE(line);
  ASSERT_TRUE(fill);
  // Arrives in the container as 2, an eighth of the symbol's width.
  line->put_Width(16.0);
  IColor* red = nullptr;
  // Red is in the lowest byte, so this is full red with no green or blue.
  ASSERT_EQ(nimbrel::om::CreateRgbColor(0x0000FF, &red), S_OK);
  line->put_Color(red);
  fill->put_Color(red);
  // Gives up the test's own reference; the symbols are used further on without it.
  red->Release();
  const struct Case {
    const char* name;
    LONG kind;
    IUnknown* symbol;
    HRESULT result;
    float width;
  } cases[] = {
      {"a line symbol of width 16 on a polyline", 3, line, S_OK, 2.0f},
      {"a fill symbol on a polygon", 4, fill, S_OK, 3.0f},
      {"a fill symbol on a polyline", 3, fill, E_INVALIDARG, 3.0f},
      {"a line symbol on a polygon", 4, line, E_INVALIDARG, 3.0f},
      {"symbols are not for other kinds", 9, line, E_NOTIMPL, 3.0f},
      {"a null symbol", 3, nullptr, E_POINTER, 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new container already has a part 0, which is why it can be read below even after a
    // refusal.
    GCVertices container;
    container.kind = c.kind;
    EXPECT_EQ(sky->ApplySymbolToContainer(c.symbol, &container), c.result);
    EXPECT_FLOAT_EQ(container.Part(0)->width, c.width);
    if (c.result == S_OK) {
      EXPECT_FLOAT_EQ(container.Part(0)->color[0], 1.0f);
      EXPECT_FLOAT_EQ(container.Part(0)->color[1], 0.0f);
    }
  }
  EXPECT_EQ(sky->ApplySymbolToContainer(line, nullptr), E_POINTER);
}

// Runs real data through the conversion: many polygons of very different sizes appended to one
// primary, which has to grow again and again without losing a record.
TEST_F(ConvertFixture, ConvertEveryCoastlinePolygonIntoOnePrimary) {
  constexpr const char* kCoast = "/usr/share/cartopy/data/shapefiles/gshhs/c/GSHHS_c_L1.shp";
  // The data comes from a system package, so a machine without it skips the test and does not
  // fail.
  if (!std::filesystem::exists(kCoast)) GTEST_SKIP() << "python-cartopy-data is not installed";
  // GDAL opens nothing until its drivers are registered.
  GDALAllRegister();
  GDALDataset* ds = GDALDataset::Open(kCoast, GDAL_OF_VECTOR);
  ASSERT_NE(ds, nullptr);
  OGRLayer* layer = ds->GetLayer(0);
  std::vector<WKSPoint> expected;  // every record the primary should hold, breaks as NaN
  int polygons = 0;
  for (auto& feature : *layer) {
    const OGRGeometry* geometry = feature->GetGeometryRef();
    // Flattening the type drops its Z and M variants, so a polygon with heights is taken too.
    if (geometry == nullptr || wkbFlatten(geometry->getGeometryType()) != wkbPolygon) continue;
    const OGRPolygon* polygon = geometry->toPolygon();
    Parts parts;
    // Ring 0 is the outer one; interior ring r is number r - 1 for GDAL.
    for (int r = 0; r < 1 + polygon->getNumInteriorRings(); ++r) {
      const OGRLinearRing* ring = r == 0 ? polygon->getExteriorRing() : polygon->getInteriorRing(r - 1);
      std::vector<WKSPointZ> points;
      for (int i = 0; i < ring->getNumPoints(); ++i) points.push_back({ring->getX(i), ring->getY(i), 0});
      // A break goes before each inner ring only. A new polygon starts a part instead.
      if (r > 0) expected.push_back({NAN, NAN});
      for (size_t i = 0; i < points.size(); ++i)
        if (i == 0 || points[i].X != points[i - 1].X || points[i].Y != points[i - 1].Y)
          expected.push_back({points[i].X, points[i].Y});
      // Handed over with its repeated points, so that dropping them is left to the conversion.
      parts.push_back(points);
    }
    sky->GeometryToVectorContainers(Make(4, parts));
    ++polygons;
  }
  GDALClose(ds);
  // Without this a file with no polygons would hardly test anything.
  ASSERT_GT(polygons, 100);
  GCVertices* p = L()->primary;
  ASSERT_NE(p, nullptr);
  // The geometry count is never reset in the loop, so every polygon is appended to the same
  // sequence.
  EXPECT_EQ(L()->geometryCount, polygons);
  EXPECT_EQ(p->PartCount(), polygons);
  ASSERT_EQ(p->count, static_cast<int>(expected.size()));
  // Mismatches are counted and reported once, so that one shift in the records does not flood the
  // log.
  int wrong = 0;
  for (int i = 0; i < p->count; ++i) {
    const GCVertex& v = p->vertices[i];
    if (std::isnan(expected[size_t(i)].X)) {
      wrong += !v.globe.IsEmpty();
      continue;
    }
    const double length = std::sqrt(v.globe.X * v.globe.X + v.globe.Y * v.globe.Y + v.globe.Z * v.globe.Z);
    // Longitude and latitude are copied and must match exactly; the globe position is computed, so
    // its length may be off by rounding.
    wrong += std::fabs(length - 1.0) > 1e-9 || v.lon != expected[size_t(i)].X || v.lat != expected[size_t(i)].Y;
  }
  EXPECT_EQ(wrong, 0);
}
