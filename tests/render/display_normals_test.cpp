// Normals the display works out for the 3D drawers: polygon normals, the
// ring consistency test and facet normals of strips and fans, with heights
// brought into the units of the globe positions.
#include <cmath>

#include "platform/arborell/MLTHandler.h"
#include "tests/render/DrapeFrameSupport.h"

using drape_test::DrapeFrame;

namespace {

// Keeps the display's own globe radius and gives it back after the test, since several tests
// overwrite it to check how heights are scaled.
struct Normals : DrapeFrame {
  void SetUp() override {
    DrapeFrame::SetUp();
    keptRadius = sky->globeRadius;
    // Heights count as they are: 60 / R is 1.
    sky->globeRadius = 60.0;
  }
  void TearDown() override {
    sky->globeRadius = keptRadius;
    sky->drawMode = 0;
    sky->optionFlagA = 0;
    // Ends a facet run that a failed ASSERT left open between begin and end, which would otherwise
    // keep the Z factor locked.
    sky->EndFacetNormals();
    DrapeFrame::TearDown();
  }
  IDisplay3DPriv3* P() { return static_cast<IDisplay3DPriv3*>(sky); }
  static void ExpectNear(const WKSPointZ& p, double x, double y, double z) {
    EXPECT_NEAR(p.X, x, 1e-9);
    EXPECT_NEAR(p.Y, y, 1e-9);
    EXPECT_NEAR(p.Z, z, 1e-9);
  }
  double keptRadius = 0;
};

// Heights are multiplied by 60 / R, or by 57.23174554621683 / R with the unit sphere and one of
// the codes 4326, 4490 or 42047. At R = 6000 a height of 100 becomes 1 or about 0.954. Code 3857
// with the unit sphere leaves it at 100, and so does a radius of zero or below.
TEST_F(Normals, ToDisplayUnitsByOptionAndOutputCode) {
  MLT::MLT_Handler* h = sky->Handler();
  ASSERT_NE(h, nullptr);
  // These two settings belong to the handler and the fixture does not restore them, so the test
  // does. The loop uses EXPECT, which lets a failing case still reach the restoring lines.
  const bool keptOption = h->unitSphere;
  const LONG keptCode = h->outputCoordinateSystem;
  struct Case {
    const char* name;
    double radius;
    bool unitSphere;
    LONG code;
    double expected;  // of 100
  } cases[] = {
      {"no unit sphere", 6000.0, false, 3857, 100 * 60.0 / 6000.0},
      {"unit sphere, geographic", 6000.0, true, 4326, 100 * 57.23174554621683 / 6000.0},
      {"unit sphere, CGCS2000", 6000.0, true, 4490, 100 * 57.23174554621683 / 6000.0},
      {"unit sphere, cube", 6000.0, true, 42047, 100 * 57.23174554621683 / 6000.0},
      {"unit sphere, projected", 6000.0, true, 3857, 100.0},
      // Before a globe is attached the radius is -1: heights stay unscaled
      // rather than change sign.
      {"radius unknown", -1.0, false, 4326, 100.0},
      {"radius zero", 0.0, true, 4326, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sky->globeRadius = c.radius;
    h->unitSphere = c.unitSphere;
    h->outputCoordinateSystem = c.code;
    EXPECT_DOUBLE_EQ(sky->ToDisplayUnits(100.0), c.expected);
  }
  h->unitSphere = keptOption;
  h->outputCoordinateSystem = keptCode;
}

// The expected z is minus twice the signed area: the counter-clockwise unit square gives -2. The
// answer is 1 when the triangles fanned from the first vertex all turn the same way. In the ring
// with a turn of the other sense they give 4 and -1, so the answer is 0 while the sum still comes
// out as -3. Without heights the ring is not examined: even collinear points answer 1 with the up
// vector.
TEST_F(Normals, ComputePolygonNormalTellsConsistentRings) {
  struct Case {
    const char* name;
    std::vector<WKSPoint> ring;
    bool withZ;
    HRESULT answer;
    double x, y, z;
  } cases[] = {
      {"a square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true, 1, 0, 0, -2},
      {"a closed square skips its closing vertex", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, true, 1, 0, 0, -2},
      {"the other way round", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, true, 1, 0, 0, 2},
      {"a triangle of zero area", {{0, 0}, {1, 0}, {2, 0}, {2, 2}}, true, 0, 0, 0, -4},
      {"a turn of the other sense", {{0, 0}, {2, 0}, {2, 2}, {1, 0.5}}, true, 0, 0, 0, -3},
      {"two vertices", {{0, 0}, {1, 0}}, true, 0, 0, 0, 0},
      {"without heights", {{0, 0}, {1, 0}, {2, 0}}, false, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WKSPoint> ring = c.ring;
    std::vector<double> z(ring.size(), 5.0);
    // Starts at 9 so that an output left unwritten shows up; the two-vertex case must really write
    // zeros.
    WKSPointZ out{9, 9, 9};
    EXPECT_EQ(P()->ComputePolygonNormal(LONG(ring.size()), ring.data(), c.withZ ? z.data() : nullptr, nullptr, &out),
              c.answer);
    ExpectNear(out, c.x, c.y, c.z);
  }
  WKSPoint square[] = {{0, 0}, {1, 0}, {1, 1}};
  double z[] = {0, 0, 0};
  EXPECT_EQ(P()->ComputePolygonNormal(3, square, z, nullptr, nullptr), E_POINTER);
  WKSPointZ out{};
  EXPECT_EQ(P()->ComputePolygonNormal(3, nullptr, z, nullptr, &out), E_POINTER);
}

// The stored normal is the computed one, negated and brought to length 1: the flat square computes
// (0, 0, -2) and stores (0, 0, 1). Without heights the computed up vector is stored as (0, 0, -1).
TEST_F(Normals, SetPolygonNormalStoresTheNegatedUnitNormal) {
  const std::vector<WKSPoint> tilted = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<double> heights = {0, 0, 2, 2};
  // Unscaled, the heights lie on the plane z = 2y, whose upward normal (0, -2, 1) has length
  // sqrt(5), hence a and b. Halved, they give (0, -1, 1) of length sqrt(2), hence s.
  const double s = std::sqrt(0.5), a = 2 / std::sqrt(5.0), b = 1 / std::sqrt(5.0);
  struct Case {
    const char* name;
    std::vector<WKSPoint> ring;
    std::vector<double> z;  // empty: none
    uint8_t drawMode;
    float x, y, zc;
  } cases[] = {
      {"without heights", tilted, {}, 2, 0, 0, -1},
      {"a flat square", tilted, {0, 0, 0, 0}, 2, 0, 0, 1},
      // The radius of 120 halves the heights: the plane z = y.
      {"tilted, heights scaled", tilted, heights, 2, 0, float(-s), float(s)},
      // A symbol's heights are its own units.
      {"tilted, a symbol recorded", tilted, heights, 1, 0, float(-a), float(b)},
      {"two vertices", {{0, 0}, {1, 0}}, {0, 0}, 2, 0, 0, 0},
  };
  sky->globeRadius = 120.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both slots must store the same normal for the same input.
    for (bool second : {false, true}) {
      sky->drawMode = c.drawMode;
      // Cleared before each call, so the flag seen afterwards was set by that call. It is set even
      // for two vertices, where the normal stays zero instead of being divided by a zero length.
      sky->hasPolygonNormal = false;
      std::vector<WKSPoint> ring = c.ring;
      std::vector<double> z = c.z;
      double* zs = z.empty() ? nullptr : z.data();
      EXPECT_EQ(second ? P()->SetPolygonNormal2(LONG(ring.size()), ring.data(), zs)
                       : P()->SetPolygonNormal(LONG(ring.size()), ring.data(), zs),
                S_OK);
      EXPECT_TRUE(sky->hasPolygonNormal);
      EXPECT_NEAR(sky->polygonNormal[0], c.x, 1e-6);
      EXPECT_NEAR(sky->polygonNormal[1], c.y, 1e-6);
      EXPECT_NEAR(sky->polygonNormal[2], c.zc, 1e-6);
    }
  }
  EXPECT_EQ(P()->SetPolygonNormal(3, nullptr, nullptr), E_POINTER);
}

// A facet normal is the negated cross product of the triangle's edges. In the folding fan the last
// triangle has the edges (1, 1, 0) and (0, 1, 1) from the centre; their product (1, -1, 1) is
// negated and divided by sqrt(3).
TEST_F(Normals, FacetNormalsOfStripsAndFans) {
  const double r3 = 1 / std::sqrt(3.0);
  struct Vertex {
    double x, y, z;
  };
  struct Case {
    const char* name;
    LONG kind;
    std::vector<Vertex> points;  // the first three begin, all are asked
    std::vector<Vertex> normals;
  } cases[] = {
      {"a planar fan", 1, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 0, 0}},
       {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}}},
      // The first three answer the first triangle's normal, the fourth its own.
      {"a fan folding up", 1, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}},
       {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {-r3, r3, -r3}}},
      // The turn flips with every vertex, so a planar strip keeps one side.
      {"a planar strip", 0, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {2, 1, 0}},
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
      // Collinear first points: the up vector until a vertex gives a normal.
      {"a collinear start", 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double xy[6], z[3];
    // The begin call takes x and y interleaved in one array and the heights in another.
    for (int i = 0; i < 3; ++i) xy[2 * i] = c.points[i].x, xy[2 * i + 1] = c.points[i].y, z[i] = c.points[i].z;
    ASSERT_EQ(P()->BeginFacetNormals(xy, z, nullptr, c.kind), S_OK);
    EXPECT_TRUE(sky->zFactorLocked);
    // Starts again at point 0: the three points given to the begin call are also sent one by one,
    // and each gets a normal back.
    for (size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE(i);
      WKSPointZ out{9, 9, 9};
      EXPECT_EQ(P()->NextFacetNormal(c.points[i].x, c.points[i].y, c.points[i].z, 0, &out), S_OK);
      ExpectNear(out, c.normals[i].x, c.normals[i].y, c.normals[i].z);
    }
    EXPECT_EQ(P()->EndFacetNormals(), S_OK);
    EXPECT_FALSE(sky->zFactorLocked);
  }
}

// An inactive run is no error: begin and next still answer S_OK, but the Z factor stays free and
// the output is not touched.
TEST_F(Normals, FacetNormalsInactiveLeaveTheOutAndHoldTheZFactorWhileActive) {
  double xy[] = {0, 0, 1, 0, 1, 1}, z[] = {0, 0, 0};
  struct Case {
    const char* name;
    VARIANT_BOOL option;
    LONG kind;
  } inactive[] = {{"the option flag set", VARIANT_TRUE, 1}, {"an unknown kind", 0, 2}, {"ended", 0, -1}};
  // A kind of -1 is this test's own mark for a run that is begun properly and then ended.
  for (const Case& c : inactive) {
    SCOPED_TRACE(c.name);
    sky->optionFlagA = c.option;
    if (c.kind >= 0) {
      EXPECT_EQ(P()->BeginFacetNormals(xy, z, nullptr, c.kind), S_OK);
    } else {
      P()->BeginFacetNormals(xy, z, nullptr, 1);
      P()->EndFacetNormals();
    }
    EXPECT_FALSE(sky->zFactorLocked);
    WKSPointZ out{9, 9, 9};
    EXPECT_EQ(P()->NextFacetNormal(1, 1, 0, 0, &out), S_OK);
    ExpectNear(out, 9, 9, 9);
  }
  sky->optionFlagA = 0;
  EXPECT_EQ(P()->BeginFacetNormals(nullptr, z, nullptr, 1), E_POINTER);
  ASSERT_EQ(P()->BeginFacetNormals(xy, z, nullptr, 1), S_OK);
  EXPECT_EQ(P()->NextFacetNormal(1, 1, 0, 0, nullptr), E_POINTER);
  double factor = 0;
  P()->get_ZFactor(&factor);
  // While a run is active the new factor is accepted with S_OK but dropped, so the facets of one
  // run share one height scale; reading it back gives the old value.
  EXPECT_EQ(P()->put_ZFactor(factor + 3), S_OK);
  double locked = 0;
  P()->get_ZFactor(&locked);
  EXPECT_EQ(locked, factor);
  P()->EndFacetNormals();
  // After the end the same call takes effect.
  P()->put_ZFactor(factor + 3);
  P()->get_ZFactor(&locked);
  EXPECT_EQ(locked, factor + 3);
  // The fixture does not restore the Z factor, so the test puts it back itself.
  P()->put_ZFactor(factor);
}

}  // namespace
