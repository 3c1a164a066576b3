/*
 * Tests a mesh reduction that removes triangles pass by pass, and the point grid its welded
 * variant builds on. The plain tests build small triangle soups, run one reduction and read the
 * result back from the same mesh, because the reduction works on the mesh through a child view.
 * The grid tests check how nearby positions share one vertex id and how a fan of triangles around
 * a vertex is judged. The welded tests first weld several children into common ids, then reduce
 * them with the same grid, pool and state. The last group runs both variants on a geoid surface
 * cut into children and checks heights, borders and shared edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "cooker/PointGrid.h"
#include "cooker/TriangleReduction.h"
#include "tests/cooker/SurfaceFixture.h"

using surface::SoupMesh;
using TriangleReduction::Child;
using TriangleReduction::Params;
using TriangleReduction::State;

namespace {

State Start(const Child* children, int count) {
  State s;
  s.live = TriangleReduction::CountLive(children, count);
  return s;
}

// Reduces one soup with the plain variant.
State ReduceOne(SoupMesh* mesh, Params params) {
  Child c = mesh->AsChild();
  State s = Start(&c, 1);
  // A start excess of 0 means the caller left it to be derived, so the live count has to be known
  // first. The parameters are a copy, so the caller's own stay at 0. With a budget above the live
  // count the excess turns negative, for instance 9 - 100 = -91.
  if (params.startExcess == 0) params.startExcess = s.live - params.budget;
  TriangleReduction::ReducePlain(&c, 1, params, &s);
  return s;
}

// A regular flat grid of n x n cells of side 1 (two triangles per cell).
SoupMesh FlatGrid(int n, double z = 0) {
  SoupMesh m;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Both triangles of a cell run along the same diagonal, from (i, j) to (i + 1, j + 1), with
      // the same winding, so neighbouring cells share their edges exactly. A grid of n gives 2 * n
      // * n triangles: 8 for n = 2 and 32 for n = 4.
      m.Add({double(i), double(j), z}, {i + 1.0, double(j), z}, {i + 1.0, j + 1.0, z});
      m.Add({double(i), double(j), z}, {i + 1.0, j + 1.0, z}, {double(i), j + 1.0, z});
    }
  }
  return m;
}

}  // namespace

// Runs each mode on eight sound triangles plus a ninth, index 8, that has no area. Only the ninth
// may go, and the coordinates of the others must stay bit for bit the same, which shows that the
// deletion did not move a shared vertex as a collapse would.
TEST(PlainReduction, ZeroMeasureTrianglesAreDeletedWithoutCollapse) {
  struct Case {
    const char* name;
    int mode;
  } cases[] = {{"shortest edge, an edge of length 0", 1}, {"area, collinear corners", 0}, {"no reduction", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoupMesh m = FlatGrid(2);
    // Only the shortest-edge case needs two equal corners. The collinear triangle has edges of 1,
    // 1 and 2, so its area is 0 although none of its edges is.
    if (c.mode == 1) {
      m.Add({5, 5, 0}, {5, 5, 0}, {6, 5, 0});
    } else {
      m.Add({5, 5, 0}, {6, 5, 0}, {7, 5, 0});
    }
    const std::vector<float> before = m.vertices;
    Params p;
    p.mode = c.mode;
    p.budget = 100;  // no excess: only the zero measure goes
    const State s = ReduceOne(&m, p);
    EXPECT_EQ(s.removed, 1);
    EXPECT_EQ(s.live, 8);
    EXPECT_FALSE(m.Live(8));
    for (size_t i = 0; i < 8 * 24; ++i) ASSERT_EQ(m.vertices[i], before[i]) << i;
  }
}

TEST(PlainReduction, NoExcessCollapsesNothing) {
  SoupMesh m = FlatGrid(4);
  const std::vector<float> before = m.vertices;
  Params p;
  // A 4 x 4 grid has 32 triangles, so this budget equals the live count and the excess is exactly
  // 0.
  p.budget = 32;
  const State s = ReduceOne(&m, p);
  EXPECT_EQ(s.removed, 0);
  EXPECT_EQ(m.vertices, before);
}

TEST(PlainReduction, AspectLimitKeepsThinTriangles) {
  // Shortest edge 1, longest about 100: beyond 49.9, within 999.
  struct Case {
    double limit;
    bool collapsed;
  } cases[] = {{TriangleReduction::kAspectLimit, false}, {TriangleReduction::kForcedAspectLimit, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SoupMesh m;
    // The long sides measure about 100 and the short one 1, a ratio of about 100. The second
    // triangle, with sides of 10 and about 11.2, gives a budget of 1 an excess of one triangle, so
    // the limit alone decides whether the first collapses.
    m.Add({0, 0, 0}, {1, 0, 0}, {0.5, 100, 0});
    m.Add({10, 10, 0}, {20, 10, 0}, {15, 20, 0});
    Params p;
    p.budget = 1;
    p.aspectLimit = c.limit;
    const State s = ReduceOne(&m, p);
    EXPECT_EQ(!m.Live(0), c.collapsed);
    EXPECT_EQ(s.removed, c.collapsed ? 1 : 0);
  }
}

// Collapsing the edge from (0, 0) to (0.1, 0) removes both triangles that own it and moves its
// ends to x = 0.05. The third triangle survives with its first corner moved there, so the mesh
// stays joined.
TEST(PlainReduction, CollapseMovesSharedVerticesToTheMidpoint) {
  // A short edge (0,0)-(0.1,0) shared by two triangles; a third triangle
  // touches only its end (0.1, 0).
  SoupMesh m;
  m.Add({0, 0, 0}, {0.1, 0, 0}, {0.05, 1, 0});
  m.Add({0.1, 0, 0}, {0, 0, 0}, {0.05, -1, 0});
  m.Add({0.1, 0, 0}, {2, 0, 0}, {1, 1, 0});
  m.Add({10, 10, 0}, {20, 10, 0}, {15, 20, 0});
  Params p;
  p.budget = 2;
  p.interiorPasses = true;  // a single pass: it removes 2 or fewer
  const State s = ReduceOne(&m, p);
  EXPECT_FALSE(m.Live(0));
  EXPECT_FALSE(m.Live(1));
  ASSERT_TRUE(m.Live(2));
  ASSERT_TRUE(m.Live(3));
  EXPECT_FLOAT_EQ(m.Absolute(2, 0).X, 0.05f);
  EXPECT_EQ(s.removed, 2);
  EXPECT_EQ(s.passes, 1);
}

// The two triangles share the edge from (1, 0) to (0, 1). With a budget of 0 both are in excess,
// yet one pass may take only one of them, and interior passes stop after a pass that removes 2 or
// fewer. Which of the two goes is left open, so the test only asks that their live flags differ.
TEST(PlainReduction, AreaModeNeverRemovesNeighboursInOnePass) {
  SoupMesh m;
  m.Add({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  m.Add({1, 0, 0}, {1, 1, 0}, {0, 1, 0});
  Params p;
  p.mode = 0;
  p.budget = 0;
  p.interiorPasses = true;
  const State s = ReduceOne(&m, p);
  EXPECT_EQ(s.removed, 1);
  EXPECT_EQ(s.passes, 1);
  EXPECT_NE(m.Live(0), m.Live(1));
}

TEST(PlainReduction, PreMarkedTrianglesCountAsRemovedInTheFirstPass) {
  SoupMesh m = FlatGrid(1);
  // Marking the first value of a triangle is enough to mark it deleted. The check on the second
  // value at the end shows that the pass spreads the mark further into the triangle.
  m.vertices[0] = TriangleReduction::kDeleted;
  Child c = m.AsChild();
  State s;
  // Set by hand so that the marked triangle is still counted as live. The first pass then has to
  // account for it: live goes from 2 to 1 and removed from 0 to 1, although the budget of 10 asks
  // for no reduction.
  s.live = 2;
  Params p;
  p.budget = 10;
  TriangleReduction::ReducePlain(&c, 1, p, &s);
  EXPECT_EQ(s.removed, 1);
  EXPECT_EQ(s.live, 1);
  EXPECT_EQ(m.vertices[1], TriangleReduction::kDeleted);
}

// The callback is asked before a pass is counted, so a reduction cancelled from the start reports
// no passes even though 32 triangles face a budget of 2.
TEST(PlainReduction, CancelBeforeTheFirstPassTouchesNothing) {
  SoupMesh m = FlatGrid(4);
  Params p;
  p.budget = 2;
  p.cancelled = [] { return true; };
  const State s = ReduceOne(&m, p);
  EXPECT_EQ(s.passes, 0);
  EXPECT_EQ(s.removed, 0);
}

// ---- point grid and stars ----

namespace {
// Pairs an empty grid with the pool whose box bounds it. At the default extent the cells have side
// 1, so columns and rows run from 0 to 255 and each fits its byte of a vertex id.
struct GridFixture {
  StarTrianglePool pool;
  PointGrid grid;
  GridFixture(double extent = 256) {
    pool.boxMinX = pool.boxMinY = 0;
    pool.boxMaxX = pool.boxMaxY = extent;
  }
  uint32_t Add(const WKSPointZ& p, uint32_t triangle = 0) {
    uint32_t id = 0;
    // An EXPECT rather than an ASSERT, since a fatal gtest assertion cannot be used in a function
    // that returns a value. On failure the caller gets whatever id the grid left.
    EXPECT_TRUE(PointGrid::FindOrAddPoint(&id, p, 0, 0, triangle, 0, &grid, &pool));
    return id;
  }
};
}  // namespace

TEST(PointGrid, SnapsWithinTheToleranceToTheNearestPoint) {
  GridFixture f;
  const uint32_t a = f.Add({100.5, 100.5, 0});
  const uint32_t b = f.Add({100.50004, 100.5, 0});  // beyond 2.64e-05 of a
  ASSERT_NE(a, b);
  struct Case {
    double x;
    uint32_t want;
  } cases[] = {{100.50001, a}, {100.500025, b}, {100.50003, b}, {100.49998, a}};
  // The points a and b lie 4e-05 apart, so a position between them can be within tolerance of
  // both, and the nearer one wins. At 100.500025 the distance to a is 2.5e-05, which would be
  // accepted, but b is only 1.5e-05 away and is chosen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(f.Add({c.x, 100.5, 0}, 7), c.want);
  }
  // 3e-05 from a and further from b, so it becomes a third point. That makes 2 + 4 + 1 = 7 lookups
  // but only 3 points added.
  uint32_t far = f.Add({100.49997, 100.5, 0});
  EXPECT_NE(far, a);
  // Ids: index + 1, column, row (cell side 1).
  EXPECT_EQ(a & 0xFFFF, 1u);
  EXPECT_EQ((a >> 16) & 0xFF, 100u);
  EXPECT_EQ(a >> 24, 100u);
  EXPECT_EQ(f.pool.lookups, 7u);
  EXPECT_EQ(f.pool.pointsAdded, 3u);
  IncidenceList* list = nullptr;
  WKSPointZ pos;
  ASSERT_TRUE(PointGrid::Lookup(&f.grid, a, &pos, &list));
  // Two of the four lookups above gave a with triangle 7, and the repeat is not stored again.
  EXPECT_EQ(list->size(), 2u);  // triangle 0 and triangle 7, corner 0
}

TEST(PointGrid, GetPointRefusesIndicesOutsideTheCell) {
  GridFixture f;
  const uint32_t a = f.Add({1.5, 1.5, 5});
  PointBlockList* cell = f.grid.Cell(1, 1);
  WKSPointZ p;
  uint8_t flag = 1;
  IncidenceList* list = nullptr;
  EXPECT_TRUE(PointBlockList::GetPoint(cell, (a & 0xFFFF) - 1, &p, &flag, &list));
  EXPECT_EQ(p.Z, 5);
  EXPECT_EQ(flag, 1);  // stored
  // Cleared so that the 1 expected after the next call must have been written by that call.
  flag = 0;
  EXPECT_TRUE(PointBlockList::GetPoint(cell, 0, &p, &flag, &list));
  EXPECT_EQ(flag, 1);
  EXPECT_FALSE(PointBlockList::GetPoint(cell, 1, &p, &flag, &list));
  // Ids hold the index plus 1 in their low 16 bits, so 0 stands for no point and is refused.
  EXPECT_FALSE(PointGrid::Lookup(&f.grid, 0, &p, &list));
}

TEST(PointGrid, AFullCellRefusesMorePoints) {
  // A vertex id numbers at most 65535 points of one cell; one more would
  // run into the column byte.
  GridFixture f;
  int c0, c1, r0, r1;
  ASSERT_TRUE(PointGrid::GetCellRange(50.5, 50.5, &c0, &c1, &r0, &r1, &f.grid, &f.pool));
  PointBlockList* cell = f.grid.Cell(50, 50);
  // Blocks are appended until they can hold the largest allowed number of points. Their records
  // get a height of 1e9, far from the query at height 0, so the lookup cannot snap to one of them
  // and has to try to add a point.
  while (cell->blocks.size() * PointBlockList::kBlockSize < PointBlockList::kMaxPoints) {
    PointRecord* block = new PointRecord[PointBlockList::kBlockSize]();
    for (uint32_t i = 0; i < PointBlockList::kBlockSize; ++i) block[i].z = 1e9;
    cell->blocks.push_back(block);
  }
  cell->count = PointBlockList::kMaxPoints;
  // Starts at 1 so that the 0 expected below shows a refused call clearing the id.
  uint32_t id = 1;
  EXPECT_FALSE(PointGrid::FindOrAddPoint(&id, {50.5, 50.5, 0}, 0, 0, 0, 0, &f.grid, &f.pool));
  EXPECT_EQ(id, 0u);
}

TEST(PointGrid, NonFinitePointsAreRefused) {
  GridFixture f;
  uint32_t id = 0;
  EXPECT_FALSE(PointGrid::FindOrAddPoint(&id, {NAN, 1, 0}, 0, 0, 0, 0, &f.grid, &f.pool));
  // The height is checked too, although the cell depends only on x and y.
  EXPECT_FALSE(PointGrid::FindOrAddPoint(&id, {1, 1, INFINITY}, 0, 0, 0, 0, &f.grid, &f.pool));
}

TEST(AddUniqueId, AddsOnceAndRecordsTheLargestList) {
  StarTrianglePool pool;
  IncidenceList list;
  EXPECT_EQ(MltCooker::AddUniqueId(&pool, nullptr, 1), 0);
  EXPECT_EQ(MltCooker::AddUniqueId(&pool, &list, MakeIncidence(4, 1, 2)), 1);
  // The same triangle and child as before but another corner, which counts as a separate
  // incidence. Only a repeat of all three parts returns 0, as does a null list.
  EXPECT_EQ(MltCooker::AddUniqueId(&pool, &list, MakeIncidence(4, 1, 1)), 1);
  EXPECT_EQ(MltCooker::AddUniqueId(&pool, &list, MakeIncidence(4, 1, 2)), 0);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(pool.largestList, 2u);
  EXPECT_EQ(IncidenceChild(list[0]), 1);
  EXPECT_EQ(IncidenceCorner(list[0]), 2);
  EXPECT_EQ(IncidenceTriangle(list[0]), 4u);
}

namespace {
// A fan of n triangles around id 1 over outer ids 2..n+1; closed when the
// last triangle returns to the first outer vertex.
struct Fan {
  std::vector<uint32_t> triples;
  IncidenceList list;
  Fan(int n, bool closed, bool shuffled = false) {
    for (int i = 0; i < n; ++i) {
      const uint32_t a = 2 + i;
      // The last triangle of a closed fan goes back to id 2. An open one ends on a further id
      // instead: five triangles then use outer ids 2 to 7.
      const uint32_t b = (i + 1 < n || !closed) ? 3 + i : 2;
      triples.insert(triples.end(), {1, a, b});
    }
    for (int i = 0; i < n; ++i) {
      // Stepping by 7 modulo n reaches every triangle once as long as n is not a multiple of 7.
      // For n = 5 the order is 0, 2, 4, 1, 3, so the star has to be joined by ids, not by list
      // order.
      const int t = shuffled ? (i * 7) % n : i;
      list.push_back(MakeIncidence(t, 0, 0));
    }
  }
};
}  // namespace

TEST(StarTrianglePool, OpenFansKeepTheirVertexClosedOnesLetItGo) {
  struct Case {
    const char* name;
    int n;
    bool closed, shuffled, keeps;
  } cases[] = {
      {"closed hexagon", 6, true, false, false},
      {"closed hexagon, incidences out of order", 6, true, true, false},
      {"open fan", 5, false, false, true},
      {"open fan out of order", 5, false, true, true},
      {"closed fan of 20", 20, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fan fan(c.n, c.closed, c.shuffled);
    StarTrianglePool pool;
    // One triple array per child. The incidences all name child 0, so the other three entries stay
    // null.
    uint32_t* triples[4] = {fan.triples.data()};
    EXPECT_EQ(StarTrianglePool::BuildVertexStar(&pool, 1, fan.list, triples), c.keeps);
  }
}

// ---- welded reduction ----

namespace {
// Holds what one welded run shares between its steps. Weld must come before Reduce, which reads
// the grid and pool filled there. The meshes are held by reference and viewed by the children, so
// they must outlive this object and get no more triangles once it is built.
struct Welded {
  std::vector<SoupMesh>& meshes;
  std::vector<Child> children;
  StarTrianglePool pool;
  PointGrid grid;
  State state;
  double scale;
  explicit Welded(std::vector<SoupMesh>& m, double s = 1.0) : meshes(m), scale(s) {
    for (SoupMesh& mesh : meshes) children.push_back(mesh.AsChild(true));
    state.live = TriangleReduction::CountLive(children.data(), int(children.size()));
  }
  bool Weld() {
    // The box has to be set before points are placed in the grid, and the && skips welding when
    // that fails.
    return TriangleReduction::SetWeldBox(children.data(), int(children.size()), scale, &pool) &&
           TriangleReduction::WeldChildren(children.data(), int(children.size()), scale, true, &grid, &pool, &state);
  }
  void Reduce(Params p) {
    p.scale = scale;
    if (p.startExcess == 0) p.startExcess = state.live - p.budget;
    TriangleReduction::ReduceWelded(children.data(), int(children.size()), p, &grid, &pool, &state);
  }
};
}  // namespace

TEST(WeldedReduction, AClosedFanCollapsesAnOpenOneDoesNot) {
  // A 6 x 6 flat grid with one short inner edge: its two ends have closed
  // fans and the edge collapses; the same short edge on the border stays.
  struct Case {
    const char* name;
    double x, y;
    bool collapses;
  } cases[] = {{"inner edge", 3, 3, true}, {"border edge", 3, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SoupMesh> meshes(1);
    SoupMesh& m = meshes[0];
    // Grid points, with the point right of (x, y) pulled close to it.
    auto point = [&](int i, int j) {
      double px = i, py = j;
      // Pulls the point one column to the right to a distance of 0.05, far shorter than the other
      // edges. Every triangle using that point gets the same moved position, so the grid stays
      // closed.
      if (i == int(c.x) + 1 && j == int(c.y)) px = c.x + 0.05;
      return WKSPointZ{px, py, 0};
    };
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 6; ++i) {
        m.Add(point(i, j), point(i + 1, j), point(i + 1, j + 1));
        m.Add(point(i, j), point(i + 1, j + 1), point(i, j + 1));
      }
    }
    Welded w(meshes);
    ASSERT_TRUE(w.Weld());
    Params p;
    // The grid has 6 * 6 * 2 = 72 triangles. An inner edge lies in two of them, so its collapse
    // removes 2, one more than the excess asks for.
    p.budget = 71;  // one triangle too many: the threshold is the shortest edge
    p.aspectLimit = TriangleReduction::kForcedAspectLimit;
    p.interiorPasses = true;
    w.Reduce(p);
    EXPECT_FALSE(w.state.abandoned);
    EXPECT_EQ(w.state.removed, c.collapses ? 2 : 0);
  }
}

TEST(WeldedReduction, AVertexOfMoreThan1024TrianglesAbandons) {
  std::vector<SoupMesh> meshes(1);
  SoupMesh& m = meshes[0];
  const int n = 1100;
  auto rim = [&](int i) {
    // Taking i modulo n makes the last rim point equal the first exactly, which closes the fan.
    // Neighbouring points on the unit circle are about 0.0057 apart, far beyond the weld
    // tolerance, so the centre really keeps all 1100 triangles.
    const double a = 2 * M_PI * (i % n) / n;
    const double r = i % n == 0 ? 0.05 : 1.0;  // one short spoke
    return WKSPointZ{r * std::cos(a), r * std::sin(a), 0};
  };
  for (int i = 0; i < n; ++i) m.Add({0, 0, 0}, rim(i), rim(i + 1));
  Welded w(meshes);
  ASSERT_TRUE(w.Weld());
  Params p;
  p.budget = 1;  // the threshold reaches the short spoke at the centre
  p.aspectLimit = TriangleReduction::kForcedAspectLimit;
  p.interiorPasses = true;
  w.Reduce(p);
  EXPECT_TRUE(w.state.abandoned);
}

// ---- the EGM96 surface ----

namespace {

class Egm96 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on a
    // loaded geoid.
    if (!geoid_.Load()) GTEST_SKIP() << surface::kGeoid << " is not installed";
  }
  std::vector<SoupMesh> Children() {
    return surface::CutIntoChildren(region_, [this](double lon, double lat) { return geoid_.At(lon, lat); });
  }
  // The largest height difference between a live vertex and the surface.
  double HeightError(const std::vector<SoupMesh>& meshes) const {
    double worst = 0;
    for (const SoupMesh& m : meshes) {
      for (uint32_t t = 0; t < m.Triangles(); ++t) {
        if (!m.Live(t)) continue;
        for (int k = 0; k < 3; ++k) {
          const WKSPointZ p = m.Absolute(t, k);
          worst = std::max(worst, std::fabs(p.Z - geoid_.At(p.X, p.Y)));
        }
      }
    }
    return worst;
  }
  // The pass rule that ended the reduction, or "" when none did.
  static std::string EndRule(const State& s, const Params& p, int64_t removedBeforeLastPass) {
    const double f = p.interiorPasses && p.aggressive ? 0.213 : p.mode == 1 ? 1.2 : 1.1;
    if (s.live - p.budget < 1) return "budget met";
    if (p.startExcess <= static_cast<int64_t>(std::trunc(s.removed * f))) return "pays off no more";
    if (p.interiorPasses && s.passes >= (p.aggressive ? 10 : 8)) return "pass limit";
    if (s.removed - removedBeforeLastPass <= (p.interiorPasses ? 2 : 0)) return "last pass removed too few";
    return "";
  }
  surface::Geoid geoid_;
  surface::Region region_;
};

}  // namespace

TEST_F(Egm96, PlainReductionEndsByItsRulesWithinTheHeightBound) {
  struct Case {
    const char* name;
    int mode;
    bool interior;
  } cases[] = {{"edges, merge rules", 1, false}, {"edges, interior rules", 1, true}, {"areas, merge rules", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SoupMesh> meshes = Children();
    std::vector<Child> children;
    for (SoupMesh& m : meshes) children.push_back(m.AsChild());
    State s = Start(children.data(), 4);
    ASSERT_EQ(s.live, 80000);
    Params p;
    p.mode = c.mode;
    p.scale = surface::kMetresPerDegree;
    p.interiorPasses = c.interior;
    p.startExcess = s.live - p.budget;
    // Both the state and the meshes are copied before the first reduction, because it changes them
    // in place. The copied meshes need child views of their own, or the second run would work on
    // the first one's data.
    State whole = s;
    {
      std::vector<SoupMesh> copy = meshes;
      std::vector<Child> cc;
      for (SoupMesh& m : copy) cc.push_back(m.AsChild());
      TriangleReduction::ReducePlain(cc.data(), 4, p, &whole);
    }
    TriangleReduction::ReducePlain(children.data(), 4, p, &s);
    EXPECT_EQ(s.live, TriangleReduction::CountLive(children.data(), 4));
    EXPECT_EQ(s.removed, 80000 - s.live);
    EXPECT_LT(s.live, 80000 - 30000);
    const std::string rule = EndRule(s, p, s.removedBeforeLastPass);
    EXPECT_FALSE(rule.empty());
    EXPECT_EQ(whole.live, s.live);  // deterministic
    const double error = HeightError(meshes);
    EXPECT_LT(error, 0.1) << "metres";
    std::printf("%s: %lld live of 80000 after %d passes, height error %.3f m, rule %s\n", c.name,
                static_cast<long long>(s.live), s.passes, error, rule.c_str());
  }
}

TEST_F(Egm96, WeldedReductionKeepsTheBorderAndLeavesNoCrack) {
  std::vector<SoupMesh> meshes = Children();
  Welded w(meshes, surface::kMetresPerDegree);
  ASSERT_TRUE(w.Weld());
  // 201 x 201 grid points, welded across the children.
  EXPECT_EQ(w.pool.pointsAdded, 201u * 201u);
  // Recorded before the reduction, keyed by vertex id, because positions may change afterwards
  // while ids still identify the border points. A 200 x 200 cell region has 4 * 200 = 800 of them.
  std::map<uint32_t, WKSPointZ> border;
  for (size_t ci = 0; ci < meshes.size(); ++ci) {
    for (uint32_t t = 0; t < meshes[ci].Triangles(); ++t) {
      for (int k = 0; k < 3; ++k) {
        const WKSPointZ p = meshes[ci].Absolute(t, k);
        if (region_.OnOuterBorder(p)) border[meshes[ci].ids[3 * t + k]] = p;
      }
    }
  }
  EXPECT_EQ(border.size(), 800u);
  Params p;
  p.mode = 1;
  p.interiorPasses = true;
  w.Reduce(p);
  ASSERT_FALSE(w.state.abandoned);
  EXPECT_EQ(w.state.live, TriangleReduction::CountLive(w.children.data(), 4));
  EXPECT_LT(w.state.live, 80000 - 30000);
  // Every edge of two points used by exactly two live triangles, except the
  // outer border's, used once; border points never move.
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (size_t ci = 0; ci < meshes.size(); ++ci) {
    for (uint32_t t = 0; t < meshes[ci].Triangles(); ++t) {
      if (!meshes[ci].Live(t)) continue;
      const uint32_t* ids = &meshes[ci].ids[3 * t];
      for (int k = 0; k < 3; ++k) {
        ASSERT_NE(ids[k], 0u);
        const uint32_t a = ids[k], b = ids[(k + 1) % 3];
        // Ordering the two ids gives both triangles the same key, whichever direction each runs
        // along the edge.
        ++edges[{std::min(a, b), std::max(a, b)}];
        auto found = border.find(a);
        if (found != border.end()) {
          const WKSPointZ q = meshes[ci].Absolute(t, k);
          // Corners are stored as floats, so the positions are compared with a small tolerance.
          ASSERT_NEAR(q.X, found->second.X, 1e-5);
          ASSERT_NEAR(q.Y, found->second.Y, 1e-5);
        }
      }
    }
  }
  int cracks = 0, outer = 0;
  for (const auto& [edge, uses] : edges) {
    const bool onBorder = border.count(edge.first) && border.count(edge.second);
    // An edge used once is accepted only if both ends are border points. Any other count than 2 is
    // a crack or an overlap. Finding exactly 800 outer edges also shows that none was lost or
    // merged.
    if (onBorder && uses == 1) {
      ++outer;
    } else if (uses != 2) {
      ++cracks;
    }
  }
  EXPECT_EQ(cracks, 0);
  EXPECT_EQ(outer, 800);
  const double error = HeightError(meshes);
  EXPECT_LT(error, 0.1) << "metres";
  std::printf("welded: %lld live of 80000 after %d passes, height error %.3f m\n",
              static_cast<long long>(w.state.live), w.state.passes, error);
}
