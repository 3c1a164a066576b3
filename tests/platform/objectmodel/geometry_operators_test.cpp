// The topological slots of the geometries (hull, simplify, ring close, cut),
// the densifying projection, and the projected systems that the spatial
// reference factory defines and that move their centre in place.
#include <algorithm>
#include <cmath>
#include <vector>

#include "om_test_support.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GeometryOperators.h"
#include "platform/objectmodel/SelectionShape.h"

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using Parts = std::vector<std::vector<WKSPointZ>>;

// A failed creation is recorded but does not stop the test, so the returned reference can be
// empty. The types used here are 2 for a multipoint, 3 for a line and 4 for a polygon.
Ref<IGeometry> Make(LONG type, const Parts& parts, ISpatialReference* sr = nullptr) {
  Ref<IGeometry> g;
  EXPECT_EQ(nimbrel::om::CreateGeometry(type, parts, false, sr, g.put()), S_OK);
  return g;
}

// The -1 remains when the geometry offers no IArea, so a missing interface shows up as a wrong
// area and cannot pass for an empty one.
double AreaOf(IGeometry* g) {
  double area = -1;
  Ref<IArea> a = QueryAs<IArea>(g);
  if (a) a->get_Area(&area);
  return area;
}

Parts PartsOf(IGeometry* g) {
  Parts parts;
  EXPECT_EQ(nimbrel::om::GetGeometryParts(g, parts), S_OK);
  return parts;
}

class GeometryOperatorsTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so this runs again before every one and
  // Register has to bear repeated calls.
  void SetUp() override { omtest::Register(); }
};

// The hull's type depends on the points: those that span an area give a polygon (4), while
// collinear points or a mere pair give a line (3). The inner point (1, 1) of the first case must
// not change the square's area of 2 x 2 = 4.
TEST_F(GeometryOperatorsTest, ConvexHullIsAPolygonOnlyWhenThePointsSpanAnArea) {
  const struct Case {
    const char* what;
    Parts points;
    LONG type;   // of the hull
    // Read only when the type is 4; the zeros in the line rows are never compared.
    double area;  // of a polygon hull
  } cases[] = {
      {"square with an inner point", {{{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 2, 0}}}, 4, 4.0},
      {"triangle", {{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}}, 4, 6.0},
      {"three on a line", {{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}}, 3, 0},
      {"two points", {{{0, 0, 0}, {5, 5, 0}}}, 3, 0},
  };
  for (const Case& c : cases) {
    Ref<IGeometry> multipoint = Make(2, c.points);
    Ref<ITopologicalOperator> topology = QueryAs<ITopologicalOperator>(multipoint.get());
    ASSERT_TRUE(topology) << c.what;
    Ref<IGeometry> hull;
    ASSERT_EQ(topology->ConvexHull(hull.put()), S_OK) << c.what;
    LONG type = 0;
    hull->get_GeometryType(&type);
    EXPECT_EQ(type, c.type) << c.what;
    if (c.type == 4) {
      EXPECT_NEAR(AreaOf(hull.get()), c.area, 1e-12) << c.what;
      EXPECT_EQ(PartsOf(hull.get()).size(), 1u) << c.what;
    }
  }
  Ref<IEnvelope> envelope;
  ASSERT_EQ(nimbrel::om::CreateEnvelope(0, 0, 1, 1, nullptr, envelope.put()), S_OK);
  // An envelope does not offer the operator at all, so callers must test the query's result before
  // using it.
  EXPECT_FALSE(QueryAs<ITopologicalOperator>(envelope.get()));
}

// Simplify edits the geometry in place, so the parts and the area are read back from the same
// object.
TEST_F(GeometryOperatorsTest, SimplifyMakesACrossedRingValidAndKeepsAValidOne) {
  // The sides (0, 0)-(2, 2) and (2, 0)-(0, 2) cross at (1, 1). Taken as one ring, the two lobes
  // run in opposite directions and their signed areas cancel to 0.
  Ref<IGeometry> bowTie = Make(4, {{{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 0}}});
  ASSERT_EQ(QueryAs<ITopologicalOperator>(bowTie.get())->Simplify(), S_OK);
  EXPECT_EQ(PartsOf(bowTie.get()).size(), 2u);  // two triangles
  // Each triangle has base 2 and height 1, so the two add up to 2. A result near 0 would mean that
  // the lobes still cancel.
  EXPECT_NEAR(AreaOf(bowTie.get()), 2.0, 1e-12);

  Ref<IGeometry> square = Make(4, {{{0, 0, 0}, {0, 3, 0}, {3, 3, 0}, {3, 0, 0}, {0, 0, 0}}});
  ASSERT_EQ(QueryAs<ITopologicalOperator>(square.get())->Simplify(), S_OK);
  EXPECT_EQ(PartsOf(square.get()).size(), 1u);
  EXPECT_NEAR(AreaOf(square.get()), 9.0, 1e-12);
}

// Three corners become four points on the first Close, which repeats the starting corner. The
// second Close finds the ring closed and must add nothing, so the count is 4 on both passes.
TEST_F(GeometryOperatorsTest, ARingClosesOnceAndGoesIntoAPolygon) {
  Ref<IRing> ring;
  ASSERT_EQ(PlinCreateInstance(CLSID_Ring, nullptr, 0x17, IRing::kIID, ring.put_void()), S_OK);
  Ref<IPointCollection> points = QueryAs<IPointCollection>(ring.get());
  const WKSPoint corners[3] = {{0, 0}, {0, 1}, {1, 0}};
  ASSERT_EQ(points->AddWKSPoints(3, corners), S_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ring->Close(), S_OK);
    LONG n = 0;
    points->get_PointCount(&n);
    EXPECT_EQ(n, 4);
  }
  Ref<IGeometry> polygon;
  ASSERT_EQ(PlinCreateInstance(CLSID_Polygon, nullptr, 0x17, IGeometry::kIID, polygon.put_void()), S_OK);
  ASSERT_EQ(QueryAs<IGeometryCollection>(polygon.get())->AddGeometry(ring.get(), nullptr, nullptr), S_OK);
  // The right triangle has two sides of length 1, which gives 1 x 1 / 2 = 0.5.
  EXPECT_NEAR(AreaOf(polygon.get()), 0.5, 1e-12);
}

// A line divides the square only if it passes right through. Otherwise Cut returns
// kCutDidNotDivide and still hands out a collection, which holds the whole square as its one
// piece.
TEST_F(GeometryOperatorsTest, CutGivesTheFacesOrFailsWithItsOwnCodeAndStillHandsOutPieces) {
  const Parts square = {{{-1, -1, 0}, {-1, 1, 0}, {1, 1, 0}, {1, -1, 0}, {-1, -1, 0}}};
  const struct Case {
    const char* what;
    Parts line;
    HRESULT result;
    // The expected values must be listed in ascending order, because the measured areas are sorted
    // before the two lists are compared by index. The cut at x = 0.5 leaves 0.5 x 2 = 1 and 1.5 x
    // 2 = 3.
    std::vector<double> areas;  // of the pieces, in any order
  } cases[] = {
      {"across", {{{0, -2, 0}, {0, 2, 0}}}, S_OK, {2.0, 2.0}},
      {"across off the middle", {{{0.5, -2, 0}, {0.5, 0, 0}, {0.5, 2, 0}}}, S_OK, {1.0, 3.0}},
      {"missing it", {{{5, -2, 0}, {5, 2, 0}}}, kCutDidNotDivide, {4.0}},
      {"ending inside", {{{0, -2, 0}, {0, 0, 0}}}, kCutDidNotDivide, {4.0}},
  };
  for (const Case& c : cases) {
    Ref<IGeometry> polygon = Make(4, square);
    Ref<IGeometry> line = Make(3, c.line);
    Ref<IGeometryCut> cut = QueryAs<IGeometryCut>(polygon.get());
    ASSERT_TRUE(cut) << c.what;
    Ref<IGeometryCollection> pieces;
    // The result is kept rather than asserted, since the pieces are examined after a cut that did
    // not divide too. The queried polyline is a temporary that lives until the call returns.
    const HRESULT hr = cut->Cut(QueryAs<IPolyline>(line.get()).get(), pieces.put());
    EXPECT_EQ(hr, c.result) << c.what;
    // Pins the low 16 bits of the code as a number, so a changed constant is noticed even though
    // the comparison above would still hold.
    EXPECT_EQ(hr & 0xFFFF, c.result == S_OK ? 0 : 0x7F31) << c.what;
    ASSERT_TRUE(pieces) << c.what;
    LONG n = 0;
    pieces->get_GeometryCount(&n);
    // This has to stop the test on a mismatch, because the last loop indexes the expected areas by
    // the number of pieces found.
    ASSERT_EQ(n, static_cast<LONG>(c.areas.size())) << c.what;
    std::vector<double> areas;
    for (LONG i = 0; i < n; ++i) {
      Ref<IGeometry> piece;
      pieces->get_Geometry(i, piece.put());
      EXPECT_TRUE(QueryAs<IPolygon>(piece.get())) << c.what;
      areas.push_back(AreaOf(piece.get()));
    }
    std::sort(areas.begin(), areas.end());
    for (size_t i = 0; i < areas.size(); ++i) EXPECT_NEAR(areas[i], c.areas[i], 1e-9) << c.what;
  }
  Ref<IGeometry> line = Make(3, {{{0, -2, 0}, {0, 2, 0}}});
  EXPECT_FALSE(QueryAs<IGeometryCut>(line.get()));  // only polygons are cut
}

// Adds the factory and the geographic system from which the tests build projected systems, each
// through Define.
class ViewSystemTest : public GeometryOperatorsTest {
 protected:
  Ref<ISpatialReferenceFactory> factory;
  Ref<ISpatialReference> wgs84;
  void SetUp() override {
    // The base set-up registers the classes and therefore comes before the first creation by class
    // id.
    GeometryOperatorsTest::SetUp();
    ASSERT_EQ(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, ISpatialReferenceFactory::kIID,
                                 factory.put_void()),
              S_OK);
    wgs84 = omtest::Code(4326);
  }
  // A system defined through the factory's parts; the define call's result.
  HRESULT Define(LONG projectionCode, const std::vector<std::pair<LONG, double>>& values, Ref<IUnknown>& system) {
    // The system is created before it is defined and goes out through the parameter, so a test can
    // still examine it when Define returns an error.
    EXPECT_EQ(PlinCreateInstance(CLSID_ProjectedCoordinateSystem, nullptr, 0x17, IID_IUnknown, system.put_void()),
              S_OK);
    Ref<ILinearUnit> unit;
    Ref<IProjection> projection;
    EXPECT_EQ(factory->CreateUnit(9001, unit.put()), S_OK);
    EXPECT_EQ(factory->CreateProjection(projectionCode, projection.put()), S_OK);
    // The list passed to Define holds bare pointers. This second vector owns a reference to each
    // parameter, which would otherwise lose the one held by p at the end of its loop pass.
    std::vector<Ref<IParameter>> held;
    std::vector<IParameter*> list;
    for (const auto& [code, value] : values) {
      Ref<IParameter> p;
      EXPECT_EQ(factory->CreateParameter(code, p.put()), S_OK);
      p->put_Value(value);
      list.push_back(p.get());
      held.push_back(p);
    }
    omtest::Bstr name(u"Perspective"), empty(u"");
    // The result is returned unchecked so that a test can expect a refusal. The queried interfaces
    // are temporaries and stay alive until the call has finished.
    return QueryAs<IProjectedCoordinateSystemEdit>(system.get())
        ->Define(name, empty, empty, empty, empty, QueryAs<IGeographicCoordinateSystem>(wgs84.get()).get(),
                 unit.get(), projection.get(), static_cast<LONG>(list.size()), list.data());
  }
};

// Unknown unit, projection and parameter codes are refused with E_INVALIDARG, while a known
// parameter code gives an object that keeps the value put into it.
TEST_F(ViewSystemTest, TheFactoryMakesOnlyTheCodesItKnows) {
  Ref<ILinearUnit> unit;
  ASSERT_EQ(factory->CreateUnit(9001, unit.put()), S_OK);
  double metres = 0;
  unit->get_MetersPerUnit(&metres);
  EXPECT_EQ(metres, 1.0);
  Ref<ILinearUnit> other;
  EXPECT_EQ(factory->CreateUnit(9002, other.put()), E_INVALIDARG);
  Ref<IProjection> projection;
  EXPECT_EQ(factory->CreateProjection(12345, projection.put()), E_INVALIDARG);
  Ref<IParameter> parameter;
  EXPECT_EQ(factory->CreateParameter(1, parameter.put()), E_INVALIDARG);
  ASSERT_EQ(factory->CreateParameter(100005, parameter.put()), S_OK);
  ASSERT_EQ(parameter->put_Value(2500.0), S_OK);
  double value = 0;
  parameter->get_Value(&value);
  EXPECT_EQ(value, 2500.0);
}

// Covers both kinds of view system: each is defined, has its centre moved through the setters and
// is read back with ReadViewProjection.
TEST_F(ViewSystemTest, DefinedSystemsMoveTheirCentreInPlace) {
  Ref<IUnknown> perspective;
  // The reads below show where the values land: 100012 sets the longitude 134, 100022 the latitude
  // -25 and 100005 the height of 3,000,000.
  ASSERT_EQ(Define(43049, {{100001, 0}, {100002, 0}, {100012, 134}, {100022, -25}, {100005, 3e6}}, perspective),
            S_OK);
  ASSERT_EQ(QueryAs<ISpatialReferenceChanged>(perspective.get())->Changed(), S_OK);
  double lat = 0, lon = 0, h = 0;
  EXPECT_EQ(nimbrel::om::ReadViewProjection(QueryAs<ISpatialReference>(perspective.get()).get(), &lat, &lon, &h),
            nimbrel::om::ViewProjection::kPerspective);
  EXPECT_NEAR(lat, -25, 1e-9);
  EXPECT_NEAR(lon, 134, 1e-9);
  EXPECT_NEAR(h, 3e6, 1e-6);
  Ref<IProjectedCoordinateSystemCentre> centre = QueryAs<IProjectedCoordinateSystemCentre>(perspective.get());
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->put_LongitudeOfCenter(180), S_OK);
  EXPECT_EQ(centre->put_LatitudeOfCenter(66), S_OK);
  EXPECT_EQ(centre->put_Height(10000), S_OK);
  EXPECT_EQ(centre->put_CentralMeridian(VARIANT_TRUE, 10), E_FAIL);  // no azimuthal parameter here
  // Changed is not called between the setters and this read, so the new centre must already be in
  // effect. The longitude also has to be 180 and not 10, which shows that the refused central
  // meridian left nothing behind.
  EXPECT_EQ(nimbrel::om::ReadViewProjection(QueryAs<ISpatialReference>(perspective.get()).get(), &lat, &lon, &h),
            nimbrel::om::ViewProjection::kPerspective);
  EXPECT_NEAR(lat, 66, 1e-9);
  EXPECT_NEAR(lon, 180, 1e-9);
  EXPECT_NEAR(h, 10000, 1e-6);
  // A height of 0 is no perspective.
  EXPECT_EQ(centre->put_Height(0), S_OK);
  // The setter accepts the height of 0; the refusal comes only from Changed. A caller that checks
  // just the setter's result would miss it.
  EXPECT_EQ(QueryAs<ISpatialReferenceChanged>(perspective.get())->Changed(), E_FAIL);

  Ref<IUnknown> azimuthal;
  // This projection takes its centre through 100010 and 100020 instead, and the matching setters
  // are the central meridian and the latitude of origin.
  ASSERT_EQ(Define(43032, {{100001, 0}, {100002, 0}, {100010, 134}, {100020, -25}}, azimuthal), S_OK);
  Ref<IProjectedCoordinateSystemCentre> moved = QueryAs<IProjectedCoordinateSystemCentre>(azimuthal.get());
  EXPECT_EQ(moved->put_CentralMeridian(VARIANT_TRUE, -150), S_OK);
  EXPECT_EQ(moved->put_LatitudeOfOrigin(10), S_OK);
  EXPECT_EQ(moved->put_Height(10000), E_FAIL);  // no height here
  ASSERT_EQ(QueryAs<ISpatialReferenceChanged>(azimuthal.get())->Changed(), S_OK);
  EXPECT_EQ(nimbrel::om::ReadViewProjection(QueryAs<ISpatialReference>(azimuthal.get()).get(), &lat, &lon, &h),
            nimbrel::om::ViewProjection::kAzimuthal);
  EXPECT_NEAR(lat, 10, 1e-9);
  EXPECT_NEAR(lon, -150, 1e-9);

  // A parameter the projection does not take, or a projected base system.
  Ref<IUnknown> wrong;
  // 100005 is the height that the perspective system accepts, but projection 43032 has no such
  // parameter, so the whole definition is refused.
  EXPECT_EQ(Define(43032, {{100005, 10000}}, wrong), E_INVALIDARG);
  EXPECT_EQ(QueryAs<ISpatialReferenceChanged>(wrong.get())->Changed(), S_OK);  // still the system it was made as
}

// The same meridian is projected into two views from a height of 2,000 km. With an earth radius of
// about 6,378 km, such a view reaches some 40 degrees from its centre.
TEST_F(ViewSystemTest, TheAntimeridianProjectsDensifiedInViewAndNotAtAllOnTheFarSide) {
  const struct Case {
    double lon, lat;
    bool inView;
  } cases[] = {{180, 66, true}, {0, 0, false}};
  for (const Case& c : cases) {
    Ref<IUnknown> system;
    ASSERT_EQ(Define(43049, {{100012, c.lon}, {100022, c.lat}, {100005, 2e6}}, system), S_OK);
    Ref<ISpatialReference> projected = QueryAs<ISpatialReference>(system.get());
    Ref<IGeometry> meridian = Make(3, {{{180, 90, 0}, {180, 0, 0}, {180, -90, 0}}}, wgs84.get());
    // The line is replaced in place. Having nothing in view is not an error: the call still
    // returns S_OK and the geometry becomes empty.
    ASSERT_EQ(QueryAs<IGeometryProjection>(meridian.get())
                  ->ProjectEx(projected.get(), 0, nullptr, VARIANT_FALSE, 2.0, 0.0),
              S_OK);
    VARIANT_BOOL empty = VARIANT_FALSE;
    meridian->get_IsEmpty(&empty);
    EXPECT_EQ(empty == VARIANT_TRUE, !c.inView) << c.lon;
    if (!c.inView) continue;
    const Parts parts = PartsOf(meridian.get());
    ASSERT_EQ(parts.size(), 1u);
    // The line was made with three points, so a count above ten can only come from splitting it.
    EXPECT_GT(parts[0].size(), 10u);  // split every 2 degrees before projecting
    for (const WKSPointZ& p : parts[0]) EXPECT_NEAR(p.X, 0.0, 1e-3);  // the centre's meridian is straight up
  }
}

// The view is centred on the 180th meridian and the square is cut along it. Each half has an edge
// at exactly 180 degrees, which could be written as +180 or -180 and must take the sign of the
// rest of its piece.
TEST_F(ViewSystemTest, PiecesBesideTheCutGoBackToTheirOwnSideOfTheMeridian) {
  Ref<IUnknown> system;
  ASSERT_EQ(Define(43049, {{100012, 180}, {100022, 66}, {100005, 2e6}}, system), S_OK);
  Ref<ISpatialReference> projected = QueryAs<ISpatialReference>(system.get());
  const double r = 300000;
  Ref<IGeometry> square = Make(4, {{{-r, -r, 0}, {-r, r, 0}, {r, r, 0}, {r, -r, 0}, {-r, -r, 0}}}, projected.get());
  // The line extends 300 km past the square at both ends, so the cut divides it.
  Ref<IGeometry> line = Make(3, {{{0, -2 * r, 0}, {0, 2 * r, 0}}}, projected.get());
  Ref<IGeometryCollection> pieces;
  ASSERT_EQ(QueryAs<IGeometryCut>(square.get())->Cut(QueryAs<IPolyline>(line.get()).get(), pieces.put()), S_OK);
  LONG n = 0;
  pieces->get_GeometryCount(&n);
  ASSERT_EQ(n, 2);
  // West and east are meant as seen from the 180th meridian: the western piece has positive
  // longitudes and the eastern one negative.
  int east = 0, west = 0;
  for (LONG i = 0; i < n; ++i) {
    Ref<IGeometry> piece;
    pieces->get_Geometry(i, piece.put());
    // The splitting length is in the units of the source system, here metres, so a side of 600,000
    // is split at 200,000. The meridian test passes 2.0 because its source is in degrees.
    ASSERT_EQ(QueryAs<IGeometryProjection>(piece.get())
                  ->ProjectEx(wgs84.get(), 0, nullptr, VARIANT_FALSE, 200000.0, 0.0),
              S_OK);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    Ref<IEnvelope> box;
    piece->get_Envelope(box.put());
    box->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    // Each piece is only about 7 degrees wide. A single edge point with the wrong sign would
    // stretch the box to nearly 360.
    EXPECT_LT(xmax - xmin, 90.0) << i;  // never the whole world
    (xmin > 0 ? west : east) += 1;
  }
  EXPECT_EQ(east, 1);
  EXPECT_EQ(west, 1);
}

}  // namespace
