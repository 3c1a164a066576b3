// The polygon tessellator without a GL context: contours in, primitives out
// through a display whose primitive slots record what they are handed.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "display/SimpleSkyvane.h"
#include "platform/objectmodel/Registration.h"
#include "platform/opengl/GL.h"
#include "render/SkyvaneTess.h"

namespace {

struct Vertex {
  double p[3] = {0, 0, 0};
  double t[2] = {0, 0};
  double n[3] = {0, 0, 0};
  int layout = 0;  // 79..82: the slot that received it
};
struct Primitive {
  int begin = 0;  // 65 triangles, 72 strip, 74 fan, 0 none seen
  LONG count = 0;
  VARIANT_BOOL texture = 0, normals = 0;
  std::vector<Vertex> vertices;
};

// The display with its primitive slots recording.
class RecordingDisplay : public SimpleSkyvane {
 public:
  std::vector<Primitive> primitives;
  // Set by one of the three Begin calls and used up by BeginPrimitive(). As it goes back to 0, a
  // primitive that starts without its own Begin call is recorded with 0, which the coverage test
  // rejects.
  int pendingBegin = 0;
  HRESULT BeginTriangles() override { return Begin(65); }
  HRESULT BeginTriangleStrip() override { return Begin(72); }
  HRESULT BeginTriangleFan() override { return Begin(74); }
  HRESULT BeginPrimitive(LONG count, VARIANT_BOOL texture, VARIANT_BOOL normals) override {
    Primitive p;
    p.begin = pendingBegin;
    p.count = count;
    p.texture = texture;
    p.normals = normals;
    primitives.push_back(p);
    pendingBegin = 0;
    return S_OK;
  }
  HRESULT AddVertices79(double* position) override { return Add(79, position, nullptr, nullptr); }
  HRESULT AddVertices80(double* position, double* texture) override { return Add(80, position, texture, nullptr); }
  HRESULT AddVertices81(double* position, double* normal) override { return Add(81, position, nullptr, normal); }
  HRESULT AddVertices82(double* position, double* texture, double* normal) override {
    return Add(82, position, texture, normal);
  }
  std::vector<Vertex> AllVertices() const {
    std::vector<Vertex> all;
    for (const Primitive& p : primitives) all.insert(all.end(), p.vertices.begin(), p.vertices.end());
    return all;
  }
  // The triangles of every primitive, unrolled.
  std::vector<std::array<Vertex, 3>> Triangles() const {
    std::vector<std::array<Vertex, 3>> out;
    for (const Primitive& p : primitives) {
      const auto& v = p.vertices;
      // Starting at 2 means that a primitive with fewer than three vertices yields nothing. Five
      // vertices make one triangle in a list, with two left over, and three in a strip or a fan.
      for (size_t i = 2; i < v.size(); ++i) {
        if (p.begin == 65) {
          if (i % 3 == 2) out.push_back({v[i - 2], v[i - 1], v[i]});
        } else if (p.begin == 72) {
          // Every second triangle of a strip has the opposite orientation, and it is not turned
          // round here. Area() takes absolute values and does not mind.
          out.push_back({v[i - 2], v[i - 1], v[i]});
        } else if (p.begin == 74) {
          out.push_back({v[0], v[i - 1], v[i]});
        }
      }
    }
    return out;
  }
  // Adds up the triangles in the xy plane without their sign. An overlap is counted twice and a
  // gap is missing, so either one moves the sum away from the polygon's true area.
  double Area() const {
    double sum = 0;
    for (const auto& t : Triangles()) {
      const double ax = t[1].p[0] - t[0].p[0], ay = t[1].p[1] - t[0].p[1];
      const double bx = t[2].p[0] - t[0].p[0], by = t[2].p[1] - t[0].p[1];
      sum += std::fabs(ax * by - ay * bx) * 0.5;
    }
    return sum;
  }

 private:
  HRESULT Begin(int slot) {
    pendingBegin = slot;
    return S_OK;
  }
  HRESULT Add(int slot, const double* p, const double* t, const double* n) {
    // A vertex that arrives before any BeginPrimitive() gets a primitive with begin 0, so it is
    // recorded and visible to the tests.
    if (primitives.empty()) primitives.emplace_back();
    Vertex v;
    v.layout = slot;
    for (int i = 0; i < 3; ++i) v.p[i] = p[i];
    // Attributes that the slot does not carry stay zero, and layout tells such a zero from one
    // that was passed.
    if (t) v.t[0] = t[0], v.t[1] = t[1];
    if (n) v.n[0] = n[0], v.n[1] = n[1], v.n[2] = n[2];
    primitives.back().vertices.push_back(v);
    return S_OK;
  }
};

using Ring = std::vector<std::array<double, 2>>;

struct Tess : ::testing::Test {
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    display = new RecordingDisplay();
  }
  // Releasing the reference from SetUp() through the display's own unknown ends it, so the tests
  // do not delete it.
  void TearDown() override { display->GetNonDelegatingUnknown()->Release(); }
  IUnknown* Output() { return display->GetNonDelegatingUnknown(); }
  // Texture and normal are linear in the position, so that any interpolation
  // with shared weights keeps them on the same planes.
  static void Attributes(double x, double y, double t[2], double n[3]) {
    t[0] = 0.5 * x + 0.125;
    t[1] = 0.25 * y - 1.0;
    n[0] = x;
    n[1] = -y;
    n[2] = 1.0 + 2.0 * x;
  }
  // Feeds the contours through the AddVertex method that matches the two flags, so the vertices
  // have the layout the polygon was begun with. Mixed layouts have their own test.
  void Tessellate(const std::vector<Ring>& contours, bool normal, bool texture, bool trianglesOnly) {
    tess.BeginPolygon(normal, texture, Output(), trianglesOnly);
    for (size_t c = 0; c < contours.size(); ++c) {
      // BeginPolygon() already opens the first contour. Calling this before it as well would put
      // an empty contour in front.
      if (c > 0) tess.NextContour(GLU_UNKNOWN);
      for (const auto& q : contours[c]) {
        const double p[3] = {q[0], q[1], 0.0};
        double t[2], n[3];
        Attributes(q[0], q[1], t, n);
        if (normal && texture) {
          tess.AddVertexNormalTex(p, t, n);
        } else if (normal) {
          tess.AddVertexNormal(p, n);
        } else if (texture) {
          tess.AddVertexTex(p, t);
        } else {
          tess.AddVertexPoint(p);
        }
      }
    }
    tess.EndPolygon();
  }
  static Ring Circle(int n, double r) {
    Ring ring;
    // The last point stops one step short of the first, because contours close by themselves.
    for (int i = 0; i < n; ++i) {
      const double a = 2 * M_PI * i / n;
      ring.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return ring;
  }
  // The shoelace formula, with the modulo joining the last point to the first and the absolute
  // value making the direction irrelevant. For a circle this is the area of its polygon, a little
  // less than pi r squared, and so the value the triangles can really reach.
  static double RingArea(const Ring& r) {
    double s = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      const auto& a = r[i];
      const auto& b = r[(i + 1) % r.size()];
      s += a[0] * b[1] - a[1] * b[0];
    }
    return std::fabs(s) * 0.5;
  }
  RecordingDisplay* display = nullptr;
  SkyvaneTess tess;
};

TEST_F(Tess, TrianglesCoverThePolygonLessItsHoles) {
  const Ring square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const Ring hole = {{1, 1}, {1, 3}, {3, 3}, {3, 1}};
  const Ring ell = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  const Ring a = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const Ring b = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
  const Ring circle = Circle(1000, 10.0);
  struct Case {
    const char* name;
    std::vector<Ring> contours;
    double area;
  } cases[] = {
      {"convex square", {square}, 16.0},
      {"concave L", {ell}, 3.0},
      {"square with a square hole", {square, hole}, 12.0},
      // Odd winding: the overlap of the two squares is outside.
      {"two crossing contours", {a, b}, 6.0},
      {"1000-vertex circle", {circle}, RingArea(circle)},
  };
  for (const Case& c : cases) {
    // Bit 0 asks for normals and bit 1 for texture, so the four values run through the four vertex
    // slots.
    for (int layout = 0; layout < 4; ++layout) {
      for (bool trianglesOnly : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << " layout " << layout << " triangles only " << trianglesOnly);
        const bool normal = (layout & 1) != 0, texture = (layout & 2) != 0;
        // The display lives for the whole test, so what the previous pass recorded has to go
        // before the areas are compared.
        display->primitives.clear();
        Tessellate(c.contours, normal, texture, trianglesOnly);
        EXPECT_NEAR(display->Area(), c.area, 1e-9 * c.area);
        const int slot = normal && texture ? 82 : normal ? 81 : texture ? 80 : 79;
        for (const Primitive& p : display->primitives) {
          EXPECT_NE(p.begin, 0);
          EXPECT_EQ(p.count, LONG(0xFFFFFFFF));
          EXPECT_EQ(p.texture != 0, texture);
          EXPECT_EQ(p.normals != 0, normal);
          if (trianglesOnly) {
            // With the flag, strips and fans are not allowed; without it the tessellator is free
            // to choose among the three.
            EXPECT_EQ(p.begin, 65);
          }
          for (const Vertex& v : p.vertices) ASSERT_EQ(v.layout, slot);
        }
        // Every vertex, made at a crossing or given, keeps its attributes
        // on the planes of the position.
        for (const Vertex& v : display->AllVertices()) {
          double t[2], n[3];
          Attributes(v.p[0], v.p[1], t, n);
          if (texture) {
            ASSERT_NEAR(v.t[0], t[0], 1e-6);
            ASSERT_NEAR(v.t[1], t[1], 1e-6);
          }
          if (normal) {
            ASSERT_NEAR(v.n[0], n[0], 1e-6);
            ASSERT_NEAR(v.n[1], n[1], 1e-6);
            ASSERT_NEAR(v.n[2], n[2], 1e-6);
          }
        }
      }
    }
  }
}

TEST_F(Tess, CrossingContoursMakeRecordsAtTheCrossings) {
  const Ring a = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  const Ring b = {{1, 1}, {3, 1}, {3, 3}, {1, 3}};
  Tessellate({a, b}, true, true, false);
  // The crossings (2, 1) and (1, 2) are vertices of the output.
  int crossings = 0;
  for (const Vertex& v : display->AllVertices()) {
    // Exact comparison works because the crossings of these squares have whole coordinates.
    const bool onA = (v.p[0] == 2 && v.p[1] == 1) || (v.p[0] == 1 && v.p[1] == 2);
    if (onA) ++crossings;
  }
  EXPECT_GT(crossings, 0);
  // Eight given records and two made ones, 8 doubles each, the count back to 0.
  EXPECT_EQ(tess.VertexCount(), 0);
  const double* chunk = tess.Chunk(0);
  // A record has 3 + 2 + 3 = 8 doubles, and the made ones follow the eight given ones as records 8
  // and 9. Which crossing comes first is left open, so the sums are checked: 2 + 1 for x and 1 + 2
  // for y.
  EXPECT_EQ(chunk[8 * 8 + 0] + chunk[8 * 9 + 0], 3.0);  // the made records: x 2 and 1
  EXPECT_EQ(chunk[8 * 8 + 1] + chunk[8 * 9 + 1], 3.0);
}

TEST_F(Tess, RecordsStayInFixedChunks) {
  const Ring circle = Circle(1000, 1.0);
  tess.BeginPolygon(false, false, Output(), false);
  for (const auto& q : circle) tess.AddVertexXYZ(q[0], q[1], 0.0);
  // 240 records of 3 doubles fill the first chunk; vertex 240 starts the second.
  ASSERT_EQ(tess.ChunkCount(), 5u);
  // VertexCount() counts doubles and not vertices: 1000 vertices of 3 doubles each.
  EXPECT_EQ(tess.VertexCount(), 3000);
  EXPECT_EQ(tess.Chunk(1)[0], circle[240][0]);
  EXPECT_EQ(tess.Chunk(1)[1], circle[240][1]);
  EXPECT_EQ(tess.Chunk(0)[3 * 239], circle[239][0]);
  // Storage grows by whole chunks, so a record keeps its address. One array that is reallocated as
  // it grows would leave earlier pointers dangling.
  const double* second = tess.Chunk(1);
  tess.EndPolygon();
  EXPECT_EQ(tess.Chunk(1), second);
  // Every vertex the output saw is one that was added, exactly.
  const std::vector<Vertex> seen = display->AllVertices();
  ASSERT_FALSE(seen.empty());
  // A convex contour has no crossings, so no vertex has to be made and exact comparison with the
  // input is possible.
  for (const Vertex& v : seen) {
    bool found = false;
    for (const auto& q : circle) found = found || (q[0] == v.p[0] && q[1] == v.p[1]);
    ASSERT_TRUE(found);
  }
  // A second polygon starts at the first chunk again, and keeps the chunks.
  tess.BeginPolygon(false, false, Output(), false);
  EXPECT_EQ(tess.VertexCount(), 0);
  tess.AddVertexXYZ(7, 8, 9);
  // The new vertex overwrites the first record of the previous polygon. Only Reset() gives the
  // chunks back.
  EXPECT_EQ(tess.Chunk(0)[0], 7.0);
  EXPECT_EQ(tess.ChunkCount(), 5u);
  tess.EndPolygon();
  tess.Reset();
  EXPECT_EQ(tess.ChunkCount(), 0u);
}

TEST_F(Tess, ProcessWideValuesFollowThePolygon) {
  EXPECT_EQ(SkyvaneTess::Current(), nullptr);
  EXPECT_EQ(SkyvaneTess::Output(), nullptr);
  tess.BeginPolygon(false, false, Output(), false);
  EXPECT_EQ(SkyvaneTess::Current(), &tess);
  EXPECT_EQ(SkyvaneTess::Output(), Output());
  // Asking again while open changes nothing.
  tess.AddVertexXYZ(0, 0, 0);
  // The open polygon wins over the arguments: the flags and the null output are ignored, and the
  // one vertex already added, 3 doubles, stays.
  tess.EnsureBegun(true, true, nullptr);
  EXPECT_EQ(tess.VertexCount(), 3);
  EXPECT_FALSE(tess.HasNormal());
  // A tessellator without a polygon only clears the process-wide values.
  SkyvaneTess other;
  // The values belong to the process and not to the object, so an EndPolygon() on any tessellator
  // clears them, even while another has a polygon open. That other polygon stays open and can
  // still be ended.
  other.EndPolygon();
  EXPECT_EQ(SkyvaneTess::Current(), nullptr);
  EXPECT_EQ(SkyvaneTess::Output(), nullptr);
  EXPECT_TRUE(tess.IsOpen());
  tess.EndPolygon();
  EXPECT_FALSE(tess.IsOpen());
  EXPECT_TRUE(tess.SetProperty(12345));
}

TEST_F(Tess, VerticesOfAnotherLayoutTakeThePolygonsLayout) {
  // A point-only vertex in a textured polygon with normals gets defaults; a
  // fully given one in a point-only polygon loses its extras.
  tess.BeginPolygon(true, true, Output(), true);
  const double p0[3] = {0, 0, 0}, p1[3] = {1, 0, 0}, p2[3] = {0, 1, 0};
  const double t[2] = {0.5, 0.5}, n[3] = {0, 0, -1};
  // What the call does not give is filled in: texture (0, 0) and a normal whose z is 1, so the
  // record still has its full 8 doubles.
  tess.AddVertexPoint(p0);
  tess.AddVertexTex(p1, t);
  tess.AddVertexNormal(p2, n);
  // Three vertices of 8 doubles, although none of them was given complete.
  EXPECT_EQ(tess.VertexCount(), 24);
  tess.EndPolygon();
  const std::vector<Vertex> seen = display->AllVertices();
  ASSERT_EQ(seen.size(), 3u);
  for (const Vertex& v : seen) {
    EXPECT_EQ(v.layout, 82);
    // The vertices are recognised by their position, as the tessellator may hand them out in
    // another order.
    if (v.p[0] == 0 && v.p[1] == 0) {
      EXPECT_EQ(v.t[0], 0.0);
      EXPECT_EQ(v.n[2], 1.0);
    } else if (v.p[0] == 1) {
      EXPECT_EQ(v.t[0], 0.5);
      EXPECT_EQ(v.n[2], 1.0);
    } else {
      EXPECT_EQ(v.t[0], 0.0);
      EXPECT_EQ(v.n[2], -1.0);
    }
  }
  display->primitives.clear();
  tess.BeginPolygon(false, false, Output(), true);
  tess.AddVertexNormalTex(p0, t, n);
  tess.AddVertexNormalTex(p1, t, n);
  tess.AddVertexNormalTex(p2, t, n);
  // 3 doubles each: the texture and normal passed in are not stored, because the polygon's layout
  // decides the record's size.
  EXPECT_EQ(tess.VertexCount(), 9);
  tess.EndPolygon();
  for (const Vertex& v : display->AllVertices()) EXPECT_EQ(v.layout, 79);
  EXPECT_EQ(display->AllVertices().size(), 3u);
}

// These contours must neither hang nor leave a polygon open. The bowtie crosses itself at (1, 1)
// and leaves two triangles of area 1 each; the repeated points reduce to one triangle of area 0.5.
TEST_F(Tess, AwkwardContoursEndCleanly) {
  Ring bowtie = {{0, 0}, {2, 2}, {2, 0}, {0, 2}};
  Ring collinear = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  Ring repeated = {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}};
  Ring two = {{0, 0}, {1, 1}};
  Ring huge = Circle(100000, 100.0);
  struct Case {
    const char* name;
    Ring ring;
    double area;
  } cases[] = {
      {"self-intersecting", bowtie, 2.0},
      {"collinear", collinear, 0.0},
      {"repeated points", repeated, 0.5},
      {"two points", two, 0.0},
      {"100,000 vertices", huge, RingArea(huge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display->primitives.clear();
    Tessellate({c.ring}, true, true, true);
    // The added 1 keeps a tolerance above zero for the two contours that have no area.
    EXPECT_NEAR(display->Area(), c.area, 1e-9 * (c.area + 1));
    // The process-wide value is cleared even when a contour gave no triangles at all, so the next
    // polygon starts from a closed state.
    EXPECT_EQ(SkyvaneTess::Current(), nullptr);
  }
}

}  // namespace
