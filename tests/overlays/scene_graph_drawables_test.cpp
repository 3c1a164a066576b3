// The scene graph's drawables: the list of drawables, the vertex node's
// subdivision of long chords (checked against spherical interpolation) and
// the rubber bands' point sequences, drawn through a recording display.
#include <cmath>
#include <deque>
#include <limits>

#include "SceneGraphTestSupport.h"
#include "overlays/GvArray.h"
#include "overlays/GvRubberband.h"
#include "overlays/GvRubberbandOutline.h"
#include "overlays/GvVertices.h"
#include "platform/objectmodel/Registration.h"

using namespace scene_graph_test;

namespace {

// The vertex node, the drawable array and the rubber bands are driven here through their COM
// interfaces and judged by what reaches a recording display or stays in a vertex container.
// Subdivision tests build a container of unit vectors, draw it through the node, and compare the
// recorded positions with an independent interpolation. They also check that the caller's
// container is unchanged after the draw. Band tests read the band's own container directly after
// each call. The last test joins both halves by handing a band's container to a vertex node.
struct V {
  double x, y, z;
};

// The point at t of the great circle from a to b (unit vectors).
V Slerp(V a, V b, double t) {
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
  // Rounding can push the dot product of two unit vectors slightly past 1, where acos would return
  // NaN.
  const double omega = std::acos(std::clamp(dot, -1.0, 1.0));
  // This is zero for equal vectors and close to zero for opposite ones, so the division below
  // needs two distinct, non-opposite directions. The tests with opposite points compare against
  // literal positions instead.
  const double s = std::sin(omega);
  // The weights keep the result on the sphere: at 90 degrees and t = 0.5 both are sin 45 / sin 90
  // = 0.7071, so (1,0,0) and (0,1,0) give (0.7071, 0.7071, 0).
  const double wa = std::sin((1 - t) * omega) / s, wb = std::sin(t * omega) / s;
  return {wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z};
}

// Longitude 0 and latitude 0 give the x axis, longitude 90 the y axis, and latitude 90 the z axis.
V Unit(double lonDeg, double latDeg) {
  const double lo = lonDeg * M_PI / 180, la = latDeg * M_PI / 180;
  return {std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
}

// A host's container of the given positions.
struct Container {
  GCVertices c;
  Container(std::initializer_list<V> points, int32_t kind = 3, int32_t flag = -1) {
    // One spare zeroed record makes the capacity one more than the count, so even an empty list
    // gets an array.
    c.vertices = static_cast<GCVertex*>(std::calloc(points.size() + 1, sizeof(GCVertex)));
    c.capacity = static_cast<int32_t>(points.size() + 1);
    for (const V& p : points) {
      c.vertices[c.count].globe = WKSPointZ{p.x, p.y, p.z};
      // Numbers each record by its original position.
      c.vertices[c.count].state.featureId = c.count;
      ++c.count;
    }
    c.kind = kind;
    c.SetSubdivisionFlag(flag);
  }
  ~Container() { c.Free(); }
};

struct Drawables : ::testing::Test {
  RecordingDisplay display;
  IGvVertices* node = nullptr;
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    node = Make<GvVertices, IGvVertices>();
  }
  // Containers on a test's stack are already destroyed when this runs, so releasing the node must
  // not touch the container it was last given.
  void TearDown() override { node->Release(); }
  // Draws the container through the node; the recorded draw.
  DrawnContainer DrawOnce(GCVertices* c) {
    display.draws.clear();
    EXPECT_EQ(node->putref_Vertices(c), S_OK);
    EXPECT_EQ(node->Draw(&display), S_OK);
    EXPECT_EQ(display.draws.size(), 1u);
    // If nothing was recorded, an empty result lets the caller's own checks fail without reading
    // past the end of the list.
    return display.draws.empty() ? DrawnContainer{} : display.draws[0];
  }
};

void ExpectNear(const WKSPointZ& p, const V& v, double tolerance) {
  EXPECT_NEAR(p.X, v.x, tolerance);
  EXPECT_NEAR(p.Y, v.y, tolerance);
  EXPECT_NEAR(p.Z, v.z, tolerance);
}

TEST_F(Drawables, LongChordsGetTheGreatCirclesPoints) {
  struct Case {
    // The spans sit in pairs around the thresholds. 59 degrees gives a squared chord of 0.97 and
    // no point, 61 gives 1.03 and one point; 126 gives 3.18 and three points, 128 gives 3.23 and
    // seven.
    double spanDeg;  // the angle between the two vertices
    int level;       // points inserted: 2^level - 1
  };
  // Squared chord 2 - 2 cos(angle): 1.0 at 60 degrees, 1.8 at ~84, 3.2 at ~127.
  const Case cases[] = {{59, 0}, {61, 1}, {83, 1}, {85, 2}, {126, 2}, {128, 3}, {179, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.spanDeg);
    // b at the angle from a along a great circle that is no parallel.
    const V a = Unit(-40, 20);
    // Any direction not parallel to a will do. Taking away its part along a and scaling the rest
    // to length 1 leaves u at a right angle to a, so a cos t + u sin t lies exactly t away from a.
    const V w{0.3, -0.5, 0.8};
    const double along = a.x * w.x + a.y * w.y + a.z * w.z;
    V u{w.x - along * a.x, w.y - along * a.y, w.z - along * a.z};
    const double ul = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    u = {u.x / ul, u.y / ul, u.z / ul};
    const double t = k.spanDeg * M_PI / 180;
    const V b{a.x * std::cos(t) + u.x * std::sin(t), a.y * std::cos(t) + u.y * std::sin(t),
              a.z * std::cos(t) + u.z * std::sin(t)};
    Container host({a, b});
    const DrawnContainer d = DrawOnce(&host.c);
    const int inserted = (1 << k.level) - 1;
    ASSERT_EQ(d.count, 2 + inserted);
    // The inserted points must divide the arc evenly: with three of them, the positions are at 0,
    // 1/4, 1/2, 3/4 and 1.
    for (int i = 0; i <= inserted + 1; ++i) ExpectNear(d.positions[size_t(i)], Slerp(a, b, double(i) / (inserted + 1)), 1e-12);
    EXPECT_EQ(host.c.count, 2) << "the container is as it was after the draw";
    if (inserted > 0) {
      EXPECT_NE(d.array, host.c.vertices);
    } else {
      EXPECT_EQ(d.array, host.c.vertices) << "nothing to insert: the container's own array";
    }
  }
}

TEST_F(Drawables, TheEdgeCasesOfSubdivision) {
  {
    // A right angle has a squared chord of 2, above 1.8, so three points are inserted and the
    // middle one is at index 2.
    Container host({{1, 0, 0}, {0, 1, 0}});
    const DrawnContainer d = DrawOnce(&host.c);
    ASSERT_EQ(d.count, 5);
    ExpectNear(d.positions[2], {std::sqrt(0.5), std::sqrt(0.5), 0}, 1e-12);
    EXPECT_EQ(d.kind, 3);
  }
  {
    // The squared chord is 0.16 + 0.64 = 0.8, below the first threshold of 1.0.
    Container host({{1, 0, 0}, {0.6, 0.8, 0}});
    EXPECT_EQ(DrawOnce(&host.c).count, 2);
  }
  {
    // Opposite points have the largest squared chord, 4, and get seven points. Their midpoint is
    // the centre of the sphere, which has no direction to be scaled along, so exactly zero is
    // expected there and not NaN.
    Container host({{1, 0, 0}, {-1, 0, 0}});
    const DrawnContainer d = DrawOnce(&host.c);
    ASSERT_EQ(d.count, 9);
    ExpectNear(d.positions[4], {0, 0, 0}, 0);
  }
  {
    Container host({{1, 0, 0}, {-1, 0, 0}}, 3, 0);
    EXPECT_EQ(DrawOnce(&host.c).count, 2) << "flag 0: no subdivision";
  }
  {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The bad positions alternate with the good ones, so each of the three chords has an end that
    // is not finite.
    Container host({{1, 0, 0}, {nan, nan, nan}, {-1, 0, 0}, {inf, 0, 0}});
    const DrawnContainer d = DrawOnce(&host.c);
    EXPECT_EQ(d.count, 4) << "no point is made from positions that are not finite numbers";
  }
}

TEST_F(Drawables, InsertedRecordsCopyTheirNeighbourAndPartsKeepTheirOwnRecords) {
  // All three steps between neighbouring vertices are right angles, so the step from vertex 1 to 2
  // would also gain three points if the part boundary were ignored. With two parts, each grows
  // from 2 to 5 records and the second starts at 5.
  Container host({{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}});
  host.c.SetPartCount(2);
  host.c.Part(1)->firstVertex = 2;
  const DrawnContainer d = DrawOnce(&host.c);
  // Three points in each part's chord; none between the parts.
  ASSERT_EQ(d.count, 10);
  EXPECT_EQ(d.firstVertices, (std::vector<int32_t>{0, 5}));
  EXPECT_EQ(host.c.Part(1)->firstVertex, 2) << "put back after the draw";
  ExpectNear(d.positions[4], {0, 1, 0}, 0);
  ExpectNear(d.positions[5], {-1, 0, 0}, 0);
}

TEST_F(Drawables, AnAreaClosesTowardItsFirstVertexAndTwoVerticesDrawAsALine) {
  {
    // The squared chords are 2 for a-b, 3.92 for b-c and 2.56 for c-a, which gives 3, 7 and 3
    // points. The closing points follow the last vertex, and vertex 0 is not repeated after them.
    const V a{1, 0, 0}, b{0, 1, 0}, c{-0.28, -0.96, 0};
    Container host({a, b, c}, 4);
    host.c.Part(0)->width = 1.0f;
    const DrawnContainer d = DrawOnce(&host.c);
    // 3 + 3 points in a-b, 7 in b-c, 3 from the last vertex toward vertex 0.
    ASSERT_EQ(d.count, 3 + 3 + 7 + 3);
    EXPECT_EQ(d.kind, 4);
    ExpectNear(d.positions[size_t(d.count - 3)], Slerp(c, a, 0.25), 1e-12);
    ExpectNear(d.positions[size_t(d.count - 2)], Slerp(c, a, 0.5), 1e-12);
    ExpectNear(d.positions.back(), Slerp(c, a, 0.75), 1e-12);
    EXPECT_EQ(host.c.count, 3);
  }
  {
    Container host({{1, 0, 0}, {0.6, 0.8, 0}}, 4);
    // A width other than the 3 used for lines makes both the change during the draw and its
    // restoration visible.
    host.c.Part(0)->width = 1.0f;
    const DrawnContainer d = DrawOnce(&host.c);
    EXPECT_EQ(d.kind, 3);
    EXPECT_EQ(d.width, 3.0f);
    EXPECT_EQ(host.c.kind, 4);
    EXPECT_EQ(host.c.Part(0)->width, 1.0f);
  }
}

TEST_F(Drawables, DrawingRefusesWhatItCannotDraw) {
  EXPECT_EQ(node->Draw(&display), E_FAIL) << "no container";
  EXPECT_EQ(node->putref_Vertices(nullptr), E_POINTER);
  EXPECT_EQ(node->get_Vertices(nullptr), E_POINTER);
  GCVertices empty;
  ASSERT_EQ(node->putref_Vertices(&empty), S_OK);
  GCVertices* got = nullptr;
  ASSERT_EQ(node->get_Vertices(&got), S_OK);
  EXPECT_EQ(got, &empty);
  EXPECT_EQ(node->Draw(&display), E_FAIL) << "no vertex array";
  // A count of 0 without an array gave E_FAIL above; a positive count without one is reported as a
  // bad argument.
  empty.count = 3;
  EXPECT_EQ(node->Draw(&display), E_INVALIDARG) << "a count without an array";
  Container host({{1, 0, 0}, {-1, 0, 0}});
  ASSERT_EQ(node->putref_Vertices(&host.c), S_OK);
  EXPECT_EQ(node->Draw(nullptr), E_FAIL);
  NotDrawable other;
  EXPECT_EQ(node->Draw(&other), E_FAIL) << "a context without the private interface";
  host.c.count = host.c.capacity + 1;
  EXPECT_EQ(node->Draw(&display), E_INVALIDARG) << "a count beyond the array";
  host.c.count = 1;
  EXPECT_EQ(node->Draw(&display), S_OK);
  EXPECT_TRUE(display.draws.empty()) << "one vertex draws nothing";
  // Two vertices again, so the draw gets as far as the display and returns the display's own
  // result.
  host.c.count = 2;
  display.result = E_ACCESSDENIED;
  EXPECT_EQ(node->Draw(&display), E_ACCESSDENIED) << "the display's answer";
  // Every reference taken on the display, in failed draws too, has been given back.
  EXPECT_EQ(display.refs, 1u);
}

TEST_F(Drawables, AnArrayDrawsItsDrawablesInOrder) {
  std::vector<std::string> log;
  // A deque keeps its elements in place as it grows at the end, so the pointers already given to
  // the array stay valid.
  std::deque<LoggingDrawable> ds;
  NotDrawable notDrawable;
  IArray* array = Make<GvArray, IArray>();
  IGvDrawable* drawable = nullptr;
  ASSERT_EQ(array->QueryInterface(__uuidof(IGvDrawable), reinterpret_cast<void**>(&drawable)), S_OK);
  IArray2* replace = nullptr;
  ASSERT_EQ(array->QueryInterface(__uuidof(IArray2), reinterpret_cast<void**>(&replace)), S_OK);
  EXPECT_EQ(array->Add(nullptr), E_INVALIDARG);
  EXPECT_EQ(array->Add(&notDrawable), E_INVALIDARG);
  EXPECT_EQ(array->Insert(0, &notDrawable), E_INVALIDARG);
  LONG n = -1;
  ASSERT_EQ(array->get_Count(&n), S_OK);
  // The refused Add and Insert calls must not have left an entry behind.
  EXPECT_EQ(n, 0);
  ASSERT_EQ(array->Add(&ds.emplace_back("b", &log)), S_OK);
  ASSERT_EQ(array->Insert(0, &ds.emplace_back("a", &log)), S_OK);
  ASSERT_EQ(array->Add(&ds.emplace_back("c", &log)), S_OK);
  EXPECT_EQ(drawable->Draw(&display), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  // The replacement does not check: a null element is skipped, an object
  // without the drawable interface ends the draw.
  ASSERT_EQ(replace->put_Element(1, nullptr), S_OK);
  log.clear();
  EXPECT_EQ(drawable->Draw(&display), S_OK);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  // The unsuitable object comes first, so the draw stops before it reaches "c" and the log stays
  // empty.
  ASSERT_EQ(replace->put_Element(0, &notDrawable), S_OK);
  log.clear();
  EXPECT_EQ(drawable->Draw(&display), E_FAIL);
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(array->RemoveAll(), S_OK);
  replace->Release();
  drawable->Release();
  array->Release();
  // Includes the elements replaced by put_Element, whose references the array must release as
  // well.
  for (const LoggingDrawable& d : ds) EXPECT_EQ(d.refs, 1u);
}

// ---- rubber bands ----

struct Band : ::testing::Test {
  IGvRubberband* band = nullptr;
  GCVertices* c = nullptr;
  void SetUp() override {}
  void Open(bool outline, LONG kind) {
    band = outline ? Make<GvRubberbandOutline, IGvRubberband>() : Make<GvRubberband, IGvRubberband>();
    // The container belongs to the band, so this pointer is valid only until the band is released.
    // It is fetched before Init and used afterwards, which means Init must keep the same container
    // and change only its contents.
    ASSERT_EQ(band->get_Vertices(&c), S_OK);
    if (kind != 0) {
      ASSERT_EQ(band->Init(kind), S_OK);
    }
  }
  void TearDown() override {
    // Tests that release the band themselves set it to null, so it is not released twice here.
    if (band) band->Release();
  }
  std::vector<double> Xs() const {
    std::vector<double> xs;
    for (int32_t i = 0; i < c->count; ++i) xs.push_back(c->vertices[i].globe.X);
    return xs;
  }
  // The downcast is used for outlines too, so it holds only while the outline class derives from
  // GvRubberband.
  bool Tracking() const { return static_cast<GvRubberband*>(static_cast<IGvRubberband*>(band))->Tracking(); }
};

TEST_F(Band, SequencesOfTrackingAndAdding) {
  struct Step {
    char op;  // 't' track, 'a' add
    double x;
    HRESULT result;
    std::vector<double> held;
    bool tracking;
  };
  struct Case {
    const char* name;
    bool outline;
    std::vector<Step> steps;
  };
  // A tracked point is provisional: the next track or add overwrites it, so after {3, 4} adding 5
  // gives {3, 5}, while adding 6 with nothing tracked appends. The outline stores its first point
  // twice and puts later points before the last record, which keeps the shape closed. Tracking
  // needs a first point there, hence S_FALSE at the start.
  const Case cases[] = {
      {"line", false,
       {{'t', 1, S_OK, {1}, true},
        {'t', 2, S_OK, {2}, true},
        {'a', 3, S_OK, {3}, false},
        {'t', 4, S_OK, {3, 4}, true},
        {'a', 5, S_OK, {3, 5}, false},
        {'a', 6, S_OK, {3, 5, 6}, false}}},
      {"outline", true,
       {{'t', 9, S_FALSE, {}, false},
        {'a', 1, S_OK, {1, 1}, false},
        {'t', 2, S_OK, {1, 2, 1}, true},
        {'a', 3, S_OK, {1, 3, 1}, false},
        {'a', 4, S_OK, {1, 3, 4, 1}, false},
        {'t', 5, S_OK, {1, 3, 4, 5, 1}, true},
        {'t', 6, S_OK, {1, 3, 4, 6, 1}, true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Open(k.outline, 3);
    for (size_t i = 0; i < k.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = k.steps[i];
      const HRESULT hr = s.op == 't' ? band->TrackPoint(s.x, 0, 0) : band->AddPoint(s.x, 0, 0);
      EXPECT_EQ(hr, s.result);
      EXPECT_EQ(Xs(), s.held);
      EXPECT_EQ(Tracking(), s.tracking);
    }
    // The outline's steps end while a point is tracked, so this also checks that Reset clears the
    // tracking state.
    EXPECT_EQ(band->Reset(), S_OK);
    EXPECT_EQ(c->count, 0);
    EXPECT_FALSE(Tracking());
    band->Release();
    band = nullptr;
  }
}

TEST_F(Band, InitSetsTheLookByKind) {
  struct Case {
    LONG kind;
    float width;
    float color[4];
  };
  // Kind 9 gets the same width and colour as kind 3; of these kinds, 4 alone has a look of its
  // own.
  const Case cases[] = {{4, 1.0f, {0.0f, 0.3f, 1.0f, 0.2f}}, {3, 3.0f, {1.0f, 0.1f, 0.1f, 0.8f}},
                        {9, 3.0f, {1.0f, 0.1f, 0.1f, 0.8f}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    Open(false, k.kind);
    EXPECT_EQ(c->capacity, 16);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->kind, k.kind);
    EXPECT_EQ(c->SubdivisionFlag(), -1);
    EXPECT_EQ(c->draped, -1) << "a band is drawn draped";
    EXPECT_EQ(c->hidden, -1);
    EXPECT_EQ(c->ColorOverride(), 0);
    EXPECT_EQ(c->Part(0)->width, k.width);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->Part(0)->color[i], k.color[i]);
    band->Release();
    band = nullptr;
  }
}

TEST_F(Band, GrowsBySixteenAndStartsAgainOnASecondInit) {
  Open(false, 3);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(band->AddPoint(i, 0, 0), S_OK);
  EXPECT_EQ(c->count, 40);
  // The array grows from 16 to 32 to 48 records, the first size that holds 40.
  EXPECT_EQ(c->capacity, 48);
  EXPECT_EQ(c->vertices[39].globe.X, 39.0);
  // Leaves a provisional point behind, so that the second Init has a tracking state to clear.
  ASSERT_EQ(band->TrackPoint(100, 0, 0), S_OK);
  ASSERT_EQ(band->Init(4), S_OK);
  EXPECT_EQ(c->count, 0) << "the new array starts empty";
  EXPECT_EQ(c->capacity, 16);
  EXPECT_FALSE(Tracking());
  // The seventeenth point no longer fits in 16 records, which shows that growth starts afresh from
  // the new array.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(band->AddPoint(i, 0, 0), S_OK);
  EXPECT_EQ(c->capacity, 32);
  EXPECT_EQ(c->vertices[16].globe.X, 16.0);
}

TEST_F(Band, PointsBeforeInitAreRefused) {
  for (bool outline : {false, true}) {
    SCOPED_TRACE(outline);
    Open(outline, 0);
    EXPECT_EQ(band->AddPoint(1, 0, 0), E_UNEXPECTED);
    // The outline turns tracking away because it has no first point, the same answer as after
    // Init; the plain band reports the missing Init.
    EXPECT_EQ(band->TrackPoint(1, 0, 0), outline ? S_FALSE : E_UNEXPECTED);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->vertices, nullptr);
    EXPECT_FALSE(Tracking());
    EXPECT_EQ(band->get_Vertices(nullptr), E_POINTER);
    band->Release();
    band = nullptr;
  }
}

TEST_F(Band, ABandDrawsThroughAVertexNode) {
  RecordingDisplay display;
  Open(true, 4);
  for (const V& p : {Unit(0, 0), Unit(90, 0), Unit(180, 0)}) ASSERT_EQ(band->AddPoint(p.x, p.y, p.z), S_OK);
  IGvVertices* node = Make<GvVertices, IGvVertices>();
  // The node works on the band's own container, so the count checked at the end shows that the
  // inserted points never reached the band.
  ASSERT_EQ(node->putref_Vertices(c), S_OK);
  ASSERT_EQ(node->Draw(&display), S_OK);
  ASSERT_EQ(display.draws.size(), 1u);
  // p0 p1 p2 p0: 3 points in each of the first two sides, 7 in the opposite
  // chord back to p0, none in the closing segment of length 0.
  EXPECT_EQ(display.draws[0].count, 4 + 3 + 3 + 7);
  EXPECT_EQ(display.draws[0].kind, 4);
  EXPECT_EQ(c->count, 4);
  node->Release();
}

}  // namespace
