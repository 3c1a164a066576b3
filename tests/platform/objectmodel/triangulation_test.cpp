// The proximity triangulation: Delaunay edges against GDAL's own
// triangulation on real points, the index and tag rules, corner order,
// edge sides, the edge enumerator, and degenerate input.
#include <gdal_alg.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/DelaunayMesh.h"
#include "platform/objectmodel/ProximityTriangulation.h"
#include "platform/objectmodel/Registration.h"

using nimbrel::om::DelaunayMesh;
using nimbrel::om::Ref;

namespace {

// The absolute path where the python-cartopy-data package puts the file; where it is absent, the
// lake test skips instead of failing.
const char* kLakes = "/usr/share/cartopy/data/shapefiles/gshhs/l/GSHHS_l_L2.shp";

// Drives one triangulation object through its edit, read and node count interfaces, so what is
// added through one shows up through the others. The constructor registers the classes first,
// since CoCreateInstance can only find a registered class, then starts the frame with InitNew. The
// frame's corners take indexes 1 to 4; points added later start at 5.
struct Tin {
  Ref<ITriangulationEdit> edit;
  Ref<ITriangulationRead> read;
  Ref<ITriangulationNodeCount> count;
  Tin(double x0, double y0, double x1, double y1) {
    nimbrel::om::RegisterObjectModelClasses();
    EXPECT_EQ(CoCreateInstance(CLSID_ProximityTriangulation, nullptr, 1, ITriangulationEdit::kIID, edit.put_void()),
              S_OK);
    read = edit.As<ITriangulationRead>();
    count = edit.As<ITriangulationNodeCount>();
    Ref<IEnvelope> env;
    EXPECT_EQ(nimbrel::om::CreateEnvelope(x0, y0, x1, y1, nullptr, env.put()), S_OK);
    EXPECT_EQ(edit->InitNew(env.get()), S_OK);
  }
  // The index starts at -7, which is no node index, so a call that never writes it stands out.
  // Callers pass S_FALSE to expect a hit on an existing node, or an error code to expect a
  // refusal.
  LONG Add(double x, double y, LONG tag, HRESULT expect = S_OK) {
    WKSPointZ p{x, y, 0.0};
    LONG index = -7;
    EXPECT_EQ(edit->AddPoint(&p, tag, &index), expect) << x << "," << y;
    return index;
  }
  // Counts inserted points only: a fresh frame gives 0 although nodes 1 to 4 can already be
  // queried.
  LONG Nodes() {
    LONG n = -1;
    count->get_NodeCount(&n);
    return n;
  }
  // Plain indexes copied out of the edge and its triangles, so the list outlives the enumerator.
  // left and right hold corners only where hasLeft or hasRight is true.
  struct Edge {
    LONG index, from, to;
    LONG left[3], right[3];
    bool hasLeft, hasRight;
  };
  // Returns through out because ASSERT_EQ can only be used in a function that returns void.
  static void Corners(ITriangulationTriangle* t, LONG out[3]) {
    for (LONG c = 0; c < 3; ++c) {
      Ref<ITriangulationNode> n;
      ASSERT_EQ(t->get_Node(c, n.put()), S_OK);
      n->get_Index(&out[c]);
    }
  }
  // Walks the enumerator to its end. Any answer other than S_OK from Next stops the loop, so an
  // error there shows as a list that is too short.
  std::vector<Edge> Edges(IEnvelope* extent, LONG filter = 9) {
    Ref<ITriangulationEdgeEnumerator> en;
    EXPECT_EQ(read->MakeEdgeEnumerator(extent, filter, nullptr, en.put()), S_OK);
    std::vector<Edge> out;
    for (;;) {
      Ref<ITriangulationEdge> e;
      if (en->Next(e.put()) != S_OK) break;
      Edge r{};
      e->get_Index(&r.index);
      Ref<ITriangulationNode> a, b;
      e->get_FromNode(a.put());
      e->get_ToNode(b.put());
      a->get_Index(&r.from);
      b->get_Index(&r.to);
      Ref<ITriangulationTriangle> l, rt;
      // Only S_OK counts as having a triangle; an edge on the rim of the frame has one on a single
      // side.
      r.hasLeft = e->get_LeftTriangle(l.put()) == S_OK;
      r.hasRight = e->get_RightTriangle(rt.put()) == S_OK;
      if (r.hasLeft) Corners(l.get(), r.left);
      if (r.hasRight) Corners(rt.get(), r.right);
      out.push_back(r);
    }
    return out;
  }
  // Grows the extent by 100 units on each side, so that the edges along the frame lie well within
  // it: -50 to 50 becomes -150 to 150.
  std::vector<Edge> AllEdges() {
    Ref<IEnvelope> ext;
    read->get_Extent(ext.put());
    ext->Expand(100.0, 100.0, VARIANT_FALSE);
    return Edges(ext.get());
  }
  // Takes frame corners as well as inserted nodes, since both share one numbering.
  WKSPointZ Point(LONG index) {
    WKSPointZ p{};
    edit.As<ITriangulationNodePoints>()->QueryNodePoint(index, &p);
    return p;
  }
};

// Twice the signed area of a, b, c: positive when c lies left of a -> b, negative when the corners
// run clockwise. For (0,0), (1,0), (0,1) it is 1 * 1 - 0 * 0 = 1.
double Cross(const WKSPointZ& a, const WKSPointZ& b, const WKSPointZ& c) {
  return (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
}

// Takes the middle of each feature's bounding box, which is cheap and need not lie inside the
// shape. The list is empty if the file cannot be opened.
std::vector<std::pair<double, double>> LakeCentres() {
  std::vector<std::pair<double, double>> pts;
  GDALAllRegister();
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpenEx(kLakes, GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
  if (ds == nullptr) return pts;
  OGRLayer* layer = ds->GetLayer(0);
  // DestroyFeature sits in the loop's step so that it also runs after continue; a feature without
  // geometry is freed too.
  for (OGRFeature* f = nullptr; (f = layer->GetNextFeature()) != nullptr; OGRFeature::DestroyFeature(f)) {
    OGREnvelope e;
    if (f->GetGeometryRef() == nullptr) continue;
    f->GetGeometryRef()->getEnvelope(&e);
    pts.emplace_back((e.MinX + e.MaxX) * 0.5, (e.MinY + e.MaxY) * 0.5);
  }
  GDALClose(ds);
  return pts;
}

}  // namespace

TEST(ProximityTriangulation, LakeCentresGiveTheDelaunayEdgesOfAnIndependentTriangulation) {
  if (!std::filesystem::exists(kLakes)) GTEST_SKIP() << "python-cartopy-data is not installed";
  if (!GDALHasTriangulation()) GTEST_SKIP() << "GDAL was built without its triangulation";
  auto centres = LakeCentres();
  ASSERT_EQ(centres.size(), 4385u);
  // Drop repeated centres: they coincide in both triangulations.
  std::set<std::pair<double, double>> seen;
  // Keeps the order of first appearance, unlike the sorted set, so position i here maps directly
  // to a node index.
  std::vector<std::pair<double, double>> unique;
  for (const auto& c : centres) {
    if (seen.insert(c).second) unique.push_back(c);
  }
  // Wider than any longitude and latitude, so every centre falls strictly inside the frame and
  // none lands on a corner.
  const double x0 = -200, y0 = -100, x1 = 200, y1 = 100;
  Tin tin(x0, y0, x1, y1);
  // GDAL has no frame of its own, so it gets the four corners as ordinary points. They go first
  // and in the order of nodes 1 to 4, which keeps the two numberings one apart.
  std::vector<double> xs = {x0, x1, x1, x0}, ys = {y0, y0, y1, y1};
  for (size_t i = 0; i < unique.size(); ++i) {
    const LONG index = tin.Add(unique[i].first, unique[i].second, static_cast<LONG>(i + 100));
    // The first centre, i = 0, must get index 5, right after the corners. The edge comparison
    // below relies on this numbering without gaps.
    ASSERT_EQ(index, static_cast<LONG>(i + 5));
    xs.push_back(unique[i].first);
    ys.push_back(unique[i].second);
  }
  EXPECT_EQ(tin.Nodes(), static_cast<LONG>(unique.size()));

  std::set<std::pair<LONG, LONG>> ours;
  for (const auto& e : tin.AllEdges()) {
    // Putting the smaller index first makes the direction of an edge irrelevant, so 5 -> 9 and 9
    // -> 5 would count as the same edge listed twice.
    EXPECT_TRUE(ours.insert({std::min(e.from, e.to), std::max(e.from, e.to)}).second) << "edge listed twice";
  }
  GDALTriangulation* ref = GDALTriangulationCreateDelaunay(static_cast<int>(xs.size()), xs.data(), ys.data());
  ASSERT_NE(ref, nullptr);
  std::set<std::pair<LONG, LONG>> theirs;
  for (int f = 0; f < ref->nFacets; ++f) {
    const int* v = ref->pasFacets[f].anVertexIdx;
    for (int k = 0; k < 3; ++k) {
      // GDAL counts vertices from 0 and the triangulation from 1: vertex 0 is node 1, and vertex
      // 4, the first centre, is node 5. The remainder closes the triangle from its third corner
      // back to the first.
      const LONG a = v[k] + 1, b = v[(k + 1) % 3] + 1;
      // Two facets share each inner edge; the set keeps it once.
      theirs.insert({std::min(a, b), std::max(a, b)});
    }
  }
  GDALTriangulationFree(ref);
  EXPECT_EQ(ours.size(), theirs.size());
  // Compares in both directions, as equal sizes alone could hide swapped diagonals. An exact match
  // can be asked for because a Delaunay triangulation is unique unless four or more points share
  // an empty circle.
  std::vector<std::pair<LONG, LONG>> missing, extra;
  for (const auto& e : theirs) {
    if (!ours.count(e)) missing.push_back(e);
  }
  for (const auto& e : ours) {
    if (!theirs.count(e)) extra.push_back(e);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " edges of GDAL's triangulation are not ours";
  EXPECT_TRUE(extra.empty()) << extra.size() << " of our edges are not GDAL's";
}

TEST(ProximityTriangulation, FrameNodesComeFirstAndInsertedNodesKeepTheirTags) {
  Tin tin(0, 0, 10, 10);
  EXPECT_EQ(tin.Nodes(), 0);
  // Counterclockwise from the lower left, the order in which the frame numbers its corners.
  const WKSPointZ corners[4] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
  for (LONG i = 1; i <= 4; ++i) {
    EXPECT_EQ(tin.Point(i).X, corners[i - 1].X);
    EXPECT_EQ(tin.Point(i).Y, corners[i - 1].Y);
  }
  EXPECT_EQ(tin.Add(2, 3, 16777218), 5);
  EXPECT_EQ(tin.Add(7, 6, 16777219), 6);
  EXPECT_EQ(tin.Nodes(), 2);
  // A point on an existing node answers that node (S_FALSE), nothing added.
  EXPECT_EQ(tin.Add(2, 3, 99, S_FALSE), 5);
  // (0, 10) is the fourth corner, so frame nodes answer for their position just as inserted ones
  // do.
  EXPECT_EQ(tin.Add(0, 10, 99, S_FALSE), 4);
  EXPECT_EQ(tin.Nodes(), 2);
  Ref<ITriangulationNode> n;
  ASSERT_EQ(tin.read->GetNode(5, n.put()), S_OK);
  LONG tag = 0;
  n->get_Tag(&tag);
  EXPECT_EQ(tag, 16777218);
  // Tags set later are seen through nodes already handed out.
  EXPECT_EQ(tin.edit->SetNodeTag(5, -16777219), S_OK);
  // n was fetched before SetNodeTag, so it has to look the tag up in the triangulation and not
  // keep the old value.
  n->get_Tag(&tag);
  EXPECT_EQ(tag, -16777219);
  // The highest index in use is 6, so 7 is the first one past the end.
  EXPECT_EQ(tin.edit->SetNodeTag(7, 1), E_INVALIDARG);
  Ref<ITriangulationNode> none;
  // Indexes start at 1, which makes 0 invalid.
  EXPECT_EQ(tin.read->GetNode(0, none.put()), E_INVALIDARG);
  // Outside the frame, or not a number: refused, nothing added.
  tin.Add(10.5, 5, 1, E_FAIL);
  tin.Add(std::numeric_limits<double>::quiet_NaN(), 5, 1, E_INVALIDARG);
  // Infinity is outside the frame as well, but the answer is E_INVALIDARG and not E_FAIL: the
  // check for a finite number takes precedence.
  tin.Add(5, std::numeric_limits<double>::infinity(), 1, E_INVALIDARG);
  EXPECT_EQ(tin.Nodes(), 2);
  // Emptied, it refuses points until started again.
  EXPECT_EQ(tin.read->SetEmpty(), S_OK);
  EXPECT_EQ(tin.Nodes(), 0);
  tin.Add(5, 5, 1, E_UNEXPECTED);
  LONG after = 0;
  // The node object outlives the data it points into; it must report that and not return a stale
  // tag.
  EXPECT_EQ(n->get_Tag(&after), E_UNEXPECTED);
}

TEST(ProximityTriangulation, TrianglesAreClockwiseAndEdgesSeeTheirSidesRight) {
  Tin tin(-50, -50, 50, 50);
  std::mt19937 rng(7);
  // Stays one unit inside the frame, so no point can land on a side and split it. The count of
  // edges and the check on rim edges below both need this.
  std::uniform_real_distribution<double> u(-49, 49);
  for (int i = 0; i < 500; ++i) tin.Add(u(rng), u(rng), 16777217 + i);
  // 500 points and 4 corners make 504 nodes, so the formula below gives 3 * 504 - 7 = 1505 edges.
  const auto edges = tin.AllEdges();
  // Euler: with the four frame corners as the hull, E = 3 V - 3 - 4.
  EXPECT_EQ(edges.size(), static_cast<size_t>(3 * (500 + 4) - 7));
  std::set<LONG> names;
  for (const auto& e : edges) {
    EXPECT_TRUE(names.insert(e.index).second);
    const WKSPointZ a = tin.Point(e.from), b = tin.Point(e.to);
    ASSERT_TRUE(e.hasLeft || e.hasRight);
    for (int side = 0; side < 2; ++side) {
      if (!(side == 0 ? e.hasLeft : e.hasRight)) continue;
      const LONG* c = side == 0 ? e.left : e.right;
      // Clockwise in x-y with y up.
      EXPECT_LT(Cross(tin.Point(c[0]), tin.Point(c[1]), tin.Point(c[2])), 0.0);
      // The corner that is neither end lies on the named side.
      int third = -1, ends = 0;
      // Finds the corner opposite the edge. For an edge 5 -> 9 and corners 9, 12, 5, ends becomes
      // 2 and third becomes 1. The assertion after the loop also keeps a third of -1 from being
      // used as a subscript.
      for (int k = 0; k < 3; ++k) {
        if (c[k] == e.from || c[k] == e.to) {
          ++ends;
        } else {
          third = k;
        }
      }
      ASSERT_EQ(ends, 2);
      const double s = Cross(a, b, tin.Point(c[third]));
      if (side == 0) {
        EXPECT_GT(s, 0.0);
      } else {
        EXPECT_LT(s, 0.0);
      }
    }
    // Only the frame's sides lack a triangle.
    if (!(e.hasLeft && e.hasRight)) {
      // Frame nodes are 1 to 4, so an edge with one triangle must join two of them.
      EXPECT_LE(e.from, 4);
      EXPECT_LE(e.to, 4);
    }
    // An edge by its index is the same edge.
    Ref<ITriangulationEdge> again;
    ASSERT_EQ(tin.read->GetEdge(e.index, again.put()), S_OK);
    Ref<ITriangulationNode> from;
    again->get_FromNode(from.put());
    LONG fi = 0;
    from->get_Index(&fi);
    // Comparing the from node also catches an edge that comes back with its direction reversed.
    EXPECT_EQ(fi, e.from);
  }
  // Filter 9 over a small extent: only the edges with both ends inside.
  Ref<IEnvelope> small;
  nimbrel::om::CreateEnvelope(-10, -10, 10, 10, nullptr, small.put());
  // Counts by hand what the enumerator should return, borders included. An edge that crosses the
  // small extent with an end outside does not count.
  size_t inside = 0;
  for (const auto& e : edges) {
    const WKSPointZ a = tin.Point(e.from), b = tin.Point(e.to);
    if (std::fabs(a.X) <= 10 && std::fabs(a.Y) <= 10 && std::fabs(b.X) <= 10 && std::fabs(b.Y) <= 10) ++inside;
  }
  const auto clipped = tin.Edges(small.get());
  EXPECT_EQ(clipped.size(), inside);
  // Keeps the comparison above from passing with two empty results.
  EXPECT_GT(inside, 0u);
}

TEST(ProximityTriangulation, DegenerateInputKeepsAValidDelaunayMesh) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> points;
  };
  std::vector<Case> cases;
  {
    Case grid{"cocircular grid", {}};
    // Covers 0 to 9.5 in both directions, so the first row and column lie on the frame's sides and
    // (0, 0) repeats a corner.
    for (int i = 0; i < 20; ++i) {
      for (int j = 0; j < 20; ++j) grid.points.emplace_back(i * 0.5, j * 0.5);
    }
    cases.push_back(grid);
  }
  {
    Case line{"collinear and on the frame", {}};
    // The three runs meet: (0, 3) comes up in the first and second, and the runs along the sides
    // also hit the corners (0, 0), (0, 10) and (10, 10).
    for (int i = 0; i <= 40; ++i) line.points.emplace_back(i * 0.25, 3.0);
    for (int i = 0; i <= 10; ++i) line.points.emplace_back(0.0, i * 1.0);
    for (int i = 0; i <= 10; ++i) line.points.emplace_back(i * 1.0, 10.0);
    cases.push_back(line);
  }
  {
    Case close{"nearly collinear", {}};
    for (int i = 0; i < 200; ++i) close.points.emplace_back(1.0 + i * 1e-3, 1.0 + i * 1e-3 + (i % 2) * 1e-17);
    cases.push_back(close);
  }
  {
    // A grid whose points move by a unit in the last place: in-circle tests
    // a hair away from zero everywhere.
    Case jitter{"grid moved by one ulp", {}};
    std::mt19937 rng(3);
    for (int i = 1; i < 30; ++i) {
      for (int j = 1; j < 30; ++j) {
        double x = i / 3.0, y = j / 3.0;
        if (rng() % 2) x = std::nextafter(x, 100.0);
        if (rng() % 2) y = std::nextafter(y, -100.0);
        jitter.points.emplace_back(x, y);
      }
    }
    cases.push_back(jitter);
  }
  {
    Case repeated{"repeated", {}};
    // Only three distinct points, 1e-9 apart, so 297 of the 300 calls must answer kExisting.
    for (int i = 0; i < 300; ++i) repeated.points.emplace_back(5.0 + (i % 3) * 1e-9, 5.0);
    cases.push_back(repeated);
  }
  for (const auto& c : cases) {
    DelaunayMesh mesh;
    ASSERT_TRUE(mesh.Start(0, 0, 10, 10));
    std::set<std::pair<double, double>> distinct;
    for (const auto& p : c.points) {
      int32_t index = 0;
      const auto r = mesh.Add(p.first, p.second, 0.0, 1, &index);
      // A corner is in the mesh from Start on, so even its first appearance here is not new.
      const bool isNew = distinct.insert(p).second && !((p.first == 0 || p.first == 10) && (p.second == 0 || p.second == 10));
      EXPECT_EQ(r, isNew ? DelaunayMesh::Insert::kNew : DelaunayMesh::Insert::kExisting) << c.name;
      EXPECT_GE(index, 1);
    }
    EXPECT_TRUE(mesh.Valid()) << c.name;
  }
}

TEST(ProximityTriangulation, PredicatesAreExactWhereDoublesRoundWrong) {
  // c lies a hair left of a -> b; the plain double formula rounds it to 0.
  const double a[2] = {0.5, 0.5};
  const double b[2] = {12.0, 12.0};
  // One step of a double above 24. The exact determinant is 11.5 * 3.55e-15, small but positive,
  // so the sign must come out as 1.
  const double c[2] = {24.0, 24.0 + 3.552713678800501e-15};
  EXPECT_EQ(nimbrel::om::Orient2D(a, b, c), 1);
  const double d[2] = {24.0, 24.0};
  EXPECT_EQ(nimbrel::om::Orient2D(a, b, d), 0);
  // Four points of one circle: on it, neither inside nor outside.
  const double p0[2] = {1, 0}, p1[2] = {0, 1}, p2[2] = {-1, 0}, p3[2] = {0, -1};
  // p0, p1, p2 run counterclockwise; in that order 1 means inside the circle and -1 outside.
  EXPECT_EQ(nimbrel::om::InCircle(p0, p1, p2, p3), 0);
  const double in[2] = {0, -1 + 1e-15};
  EXPECT_EQ(nimbrel::om::InCircle(p0, p1, p2, in), 1);
  // Rounds to the next double beyond -1, about 2.2e-16 away, the smallest step out of the circle
  // here.
  const double out[2] = {0, -1 - 2e-16};
  EXPECT_EQ(nimbrel::om::InCircle(p0, p1, p2, out), -1);
}

TEST(EnvelopeExpand, AbsoluteAndRelative) {
  nimbrel::om::RegisterObjectModelClasses();
  Ref<IEnvelope> e;
  nimbrel::om::CreateEnvelope(0, 0, 10, 20, nullptr, e.put());
  // An absolute amount is added on every side: 0 to 10 becomes -10 to 20, and 0 to 20 becomes -10
  // to 30.
  EXPECT_EQ(e->Expand(10.0, 10.0, VARIANT_FALSE), S_OK);
  double x0, y0, x1, y1;
  e->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_DOUBLE_EQ(x0, -10);
  EXPECT_DOUBLE_EQ(y1, 30);
  // A relative amount scales the size about the centre and builds on the first call: 30 * 1.2 = 36
  // wide, 40 * 1.2 = 48 high, with the middle in y still at 10.
  EXPECT_EQ(e->Expand(1.2, 1.2, VARIANT_TRUE), S_OK);
  e->QueryCoords(&x0, &y0, &x1, &y1);
  EXPECT_DOUBLE_EQ(x1 - x0, 36.0);
  EXPECT_DOUBLE_EQ((y0 + y1) * 0.5, 10.0);
  EXPECT_DOUBLE_EQ(y1 - y0, 48.0);
  EXPECT_EQ(e->Expand(-1.0, 1.0, VARIANT_TRUE), E_INVALIDARG);
}
