// Geometry objects: envelopes, points, collections, buffers, projection.
#include <cmath>
#include <cstdlib>

#include "om_test_support.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::Ref;

namespace {

class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override { omtest::Register(); }
  // Takes two opposite corners in any order. Without a spatial reference, null is set.
  Ref<IEnvelope> Envelope(double a, double b, double c, double d, ISpatialReference* sr = nullptr) {
    Ref<IEnvelope> e;
    EXPECT_EQ(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, e.put_void()), S_OK);
    e->PutCoords(a, b, c, d);
    e->putref_SpatialReference(sr);
    return e;
  }
};

// Follows one envelope from empty through its coordinates, union, offset and clone; the steps
// build on each other, so the expected numbers depend on their order.
TEST_F(GeometryTest, EnvelopeEmptinessCoordinatesUnionAndOffset) {
  Ref<IEnvelope> e;
  ASSERT_EQ(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, e.put_void()), S_OK);
  // The flag starts at the opposite of the expected answer, so a getter that writes nothing cannot
  // pass.
  VARIANT_BOOL empty = VARIANT_FALSE;
  e->get_IsEmpty(&empty);
  EXPECT_EQ(empty, VARIANT_TRUE);
  double z = 0;
  e->get_ZMin(&z);
  // An unset Z is not a number, which compares unequal even to itself, so it has to be tested with
  // isnan.
  EXPECT_TRUE(std::isnan(z));

  e->PutCoords(10, 20, -10, 5);  // corners in any order
  double a, b, c, d;
  e->QueryCoords(&a, &b, &c, &d);
  // The corners are sorted on each axis: x becomes -10 to 10 and y becomes 5 to 20, hence the
  // width 20 and height 15 below.
  EXPECT_EQ(a, -10); EXPECT_EQ(b, 5); EXPECT_EQ(c, 10); EXPECT_EQ(d, 20);
  double w, h;
  e->get_Width(&w), e->get_Height(&h);
  EXPECT_EQ(w, 20); EXPECT_EQ(h, 15);

  e->Union(Envelope(0, 0, 30, 1).get());
  e->QueryCoords(&a, &b, &c, &d);
  // The union takes the smaller minimum and the larger maximum on each axis: -10 against 0, 5
  // against 0, 10 against 30 and 20 against 1.
  EXPECT_EQ(a, -10); EXPECT_EQ(b, 0); EXPECT_EQ(c, 30); EXPECT_EQ(d, 20);
  Ref<IEnvelope> none;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, IEnvelope::kIID, none.put_void());
  e->Union(none.get());  // an empty other changes nothing
  none->Union(e.get());  // an empty envelope takes the other's bounds
  none->QueryCoords(&a, &b, &c, &d);
  EXPECT_EQ(a, -10); EXPECT_EQ(d, 20);

  // The shift is plain addition without wrapping at 180 degrees: -10 becomes 350 and 30 becomes
  // 390.
  e->Offset(360, 0);
  WKSEnvelope wks;
  e->QueryWKSCoords(&wks);
  EXPECT_EQ(wks.XMin, 350); EXPECT_EQ(wks.XMax, 390);
  e->put_ZMin(-5), e->put_ZMax(7);
  e->get_ZMax(&z);
  EXPECT_EQ(z, 7);

  Ref<IClone> copy;
  ASSERT_EQ(e.As<IClone>()->Clone(copy.put()), S_OK);
  VARIANT_BOOL equal = VARIANT_FALSE;
  copy->IsEqual(e.As<IClone>().get(), &equal);
  EXPECT_EQ(equal, VARIANT_TRUE);
  // The source is emptied only after the comparison, so that the clone can then be shown to keep
  // its own bounds.
  e->SetEmpty();
  e->get_IsEmpty(&empty);
  EXPECT_EQ(empty, VARIANT_TRUE);
  Ref<IEnvelope> cloned = copy.As<IEnvelope>();
  cloned->get_IsEmpty(&empty);
  EXPECT_EQ(empty, VARIANT_FALSE);  // the clone is its own object
  EXPECT_FALSE(e.As<IPoint>());
  EXPECT_FALSE(e.As<IPointCollection>());
}

// Builds one polygon and reads it through several interfaces of the same object: points, segments,
// area, distance, envelope and parts.
TEST_F(GeometryTest, PolygonPointsSegmentsPartsAreaAndDistance) {
  Ref<IPolygon> polygon;
  ASSERT_EQ(PlinCreateInstance(CLSID_Polygon, nullptr, CLSCTX_ALL, IPolygon::kIID, polygon.put_void()), S_OK);
  Ref<IPointCollection> points = polygon.As<IPointCollection>();
  const WKSPoint ring[] = {{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}};
  // The points are added one call at a time, yet they must all extend the same ring; the part
  // count of 1 at the end confirms it.
  for (const WKSPoint& p : ring) ASSERT_EQ(points->AddWKSPoints(1, &p), S_OK);
  Ref<IPoint> extra;
  nimbrel::om::CreatePoint(5, 5, nullptr, extra.put());
  VARIANT missing;
  VariantInit(&missing);
  // An error variant with DISP_E_PARAMNOTFOUND is the Automation convention for an optional
  // argument that was left out.
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = 0;
  // Adding a point at a given index is refused here, and the count of 5 that follows shows that
  // nothing was inserted.
  EXPECT_EQ(points->AddPoint(extra.get(), &index, &missing), E_INVALIDARG);
  LONG n = 0;
  points->get_PointCount(&n);
  EXPECT_EQ(n, 5);
  WKSPoint back[5];
  ASSERT_EQ(points->QueryWKSPoints(0, 5, back), S_OK);
  EXPECT_EQ(back[2].X, 10);
  // Points 3 to 7 are asked for but only 0 to 4 exist, so the request is refused as a whole rather
  // than shortened.
  EXPECT_EQ(points->QueryWKSPoints(3, 5, back), E_INVALIDARG);

  Ref<ISegmentCollection> segments = polygon.As<ISegmentCollection>();
  segments->get_SegmentCount(&n);
  // Five points make four segments, because the ring already repeats its first corner. Segment 1
  // runs from (0, 10) to (10, 10).
  EXPECT_EQ(n, 4);
  Ref<ISegment> s;
  ASSERT_EQ(segments->get_Segment(1, s.put()), S_OK);
  WKSPoint from, to;
  s->QueryWKSFromPoint(&from), s->QueryWKSToPoint(&to);
  EXPECT_EQ(from.Y, 10); EXPECT_EQ(to.X, 10);

  double area = 0;
  polygon.As<IArea>()->get_Area(&area);
  EXPECT_DOUBLE_EQ(area, 100);
  Ref<IGeometry> inside, outside;
  {
    Ref<IPoint> p;
    nimbrel::om::CreatePoint(3, 4, nullptr, p.put());
    inside = p.As<IGeometry>();
    // The first point stays alive through the reference in inside, so p can be used again.
    nimbrel::om::CreatePoint(13, 14, nullptr, p.put());
    outside = p.As<IGeometry>();
  }
  double dist = -1;
  ASSERT_EQ(polygon.As<IProximityOperator>()->ReturnDistance(inside.get(), &dist), S_OK);
  // A point within the polygon is at distance 0, even though it is some way from the outline.
  EXPECT_EQ(dist, 0);
  polygon.As<IProximityOperator>()->ReturnDistance(outside.get(), &dist);
  // The nearest place is the corner (10, 10), which is 3 away in x and 4 in y, hence 5.
  EXPECT_NEAR(dist, 5, 1e-12);

  Ref<IEnvelope> env;
  polygon->get_Envelope(env.put());
  double a, b, c, d;
  env->QueryCoords(&a, &b, &c, &d);
  EXPECT_EQ(c, 10); EXPECT_EQ(d, 10);
  Ref<IGeometryCollection> parts = polygon.As<IGeometryCollection>();
  parts->get_GeometryCount(&n);
  EXPECT_EQ(n, 1);
}

// The buffer holds one 4-byte start index per part, then the x and y pairs, then a 16-byte gap
// that this test does not read, then the Z values. Two parts and three points put these at offsets
// 0, 8, 56 and 72, for 96 bytes in all.
TEST_F(GeometryTest, VertexBufferLayoutWithZAndReallocation) {
  Ref<IGeometry> line;
  ASSERT_EQ(nimbrel::om::CreateGeometry(3, {{{0, 1, 2}, {3, 4, 5}}, {{6, 7, 8}}}, true, nullptr, line.put()), S_OK);
  Ref<IVertexArray> va = line.As<IVertexArray>();
  ASSERT_TRUE(va);
  std::vector<BYTE> mine(1024);
  BYTE* buffer = mine.data();
  LONG flags = 0, parts = 0, points = 0;
  VARIANT_BOOL grown = VARIANT_TRUE;
  ASSERT_EQ(va->FillVertexBuffer(&flags, &parts, &points, &buffer, 1024, &grown), S_OK);
  EXPECT_EQ(grown, VARIANT_FALSE);
  EXPECT_EQ(buffer, mine.data());
  EXPECT_EQ(parts, 2); EXPECT_EQ(points, 3);
  EXPECT_NE(flags & static_cast<LONG>(0x80000000u), 0);
  int32_t starts[2];
  std::memcpy(starts, buffer, 8);
  // The start indexes count points, not bytes: the first part has two points, so the second begins
  // at point 2.
  EXPECT_EQ(starts[0], 0); EXPECT_EQ(starts[1], 2);
  double xy[6], zs[3];
  std::memcpy(xy, buffer + 8, sizeof xy);
  std::memcpy(zs, buffer + 8 + 16 * 3 + 16, sizeof zs);
  EXPECT_EQ(xy[2], 3); EXPECT_EQ(xy[5], 7);
  EXPECT_EQ(zs[0], 2); EXPECT_EQ(zs[2], 8);
  BYTE* small = mine.data();
  // Sixteen bytes cannot hold this geometry, so the call puts a newly allocated block into the
  // pointer and reports it through grown.
  ASSERT_EQ(va->FillVertexBuffer(&flags, &parts, &points, &small, 16, &grown), S_OK);
  EXPECT_EQ(grown, VARIANT_TRUE);
  EXPECT_NE(small, mine.data());
  // The new block belongs to the caller and is released with free. The check above matters here,
  // as the vector's own memory must not be freed this way.
  std::free(small);
}

TEST_F(GeometryTest, EnvelopeProjectsIntoTheCubeInPiecesOnePerFace) {
  Ref<ISpatialReference> geo = omtest::Code(4326);
  Ref<ISpatialReference> cube = omtest::Sr(nimbrel::om::kWorldCubeWkt);
  const double k = nimbrel::om::kCubeMetresPerDegree;
  // Spans faces 1 and 2 (and 4 above 45).
  Ref<IEnvelope> e = Envelope(-30, 0, 60, 50, geo.get());
  Ref<IGeometry> result;
  // The pieces come out as a separate geometry and the envelope keeps its coordinates, unlike
  // Project further down, which changes the object it is called on.
  ASSERT_EQ(e.As<IGeometryProjection>()->ProjectToCollection(cube.get(), 0, nullptr, VARIANT_FALSE, 0, 0, result.put()),
            S_OK);
  Ref<IGeometryCollection> pieces = result.As<IGeometryCollection>();
  ASSERT_TRUE(pieces);
  LONG n = 0;
  pieces->get_GeometryCount(&n);
  EXPECT_EQ(n, 4);
  double total = 0;
  for (LONG i = 0; i < n; ++i) {
    Ref<IGeometry> part;
    pieces->get_Geometry(i, part.put());
    double area = 0;
    ASSERT_EQ(part.As<IArea>()->get_Area(&area), S_OK);
    total += area;
  }
  // The equatorial pieces keep their plate carree area: 90 x 45 degrees.
  EXPECT_GT(total, 90 * 45 * k * k * 0.999);
  double a, b, c, d;
  e->QueryCoords(&a, &b, &c, &d);
  EXPECT_EQ(a, -30);  // the envelope itself is unchanged

  // Projecting in place takes the bounds.
  Ref<IEnvelope> eq = Envelope(10, -20, 20, 30, geo.get());
  ASSERT_EQ(eq->Project(cube.get()), S_OK);
  eq->QueryCoords(&a, &b, &c, &d);
  // Dividing by the metres per degree turns the cube coordinates back into degrees, where they
  // must match the original 10 and 30.
  EXPECT_NEAR(a / k, 10, 1e-9); EXPECT_NEAR(d / k, 30, 1e-9);
  Ref<ISpatialReference> now;
  eq->get_SpatialReference(now.put());
  EXPECT_EQ(nimbrel::om::CubeOption(now.get()), 1);
}

TEST_F(GeometryTest, GeometriesPersistAndLoadAsCopies) {
  Ref<ISpatialReference> merc = omtest::Code(3857);
  Ref<IGeometry> polygon;
  nimbrel::om::CreateGeometry(4, {{{0, 0, 1}, {0, 5, 1}, {5, 5, 1}, {0, 0, 1}}}, true, merc.get(), polygon.put());
  Ref<IStream> stream(nimbrel::com::CreateMemoryStream(), false);
  ASSERT_EQ(SaveObject(stream.get(), polygon.get()), S_OK);
  LARGE_INTEGER zero{};
  // Saving leaves the position at the end of what was written, so the stream has to be rewound
  // before loading.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<IPolygon> loaded;
  ASSERT_EQ(LoadObject(stream.get(), IPolygon::kIID, loaded.put_void()), S_OK);
  VARIANT_BOOL equal = VARIANT_FALSE;
  loaded.As<IClone>()->IsEqual(polygon.As<IClone>().get(), &equal);
  EXPECT_EQ(equal, VARIANT_TRUE);
  Ref<ISpatialReference> sr;
  loaded->get_SpatialReference(sr.put());
  // The loaded polygon has a spatial reference of its own, so the two are compared by content and
  // not by pointer.
  EXPECT_TRUE(nimbrel::om::SameSpatialReference(sr.get(), merc.get()));

  // A truncated stream fails cleanly.
  std::vector<uint8_t> bytes;
  nimbrel::com::GetMemoryStreamBytes(stream.get(), bytes);
  Ref<IStream> cut(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size() / 2), false);
  Ref<IPolygon> none;
  // Any failure code will do for the half stream, but the output must stay empty. The stream
  // without bytes is held to one exact code.
  EXPECT_FALSE(SUCCEEDED(LoadObject(cut.get(), IPolygon::kIID, none.put_void())));
  EXPECT_FALSE(none);
  Ref<IStream> empty(nimbrel::com::CreateMemoryStream(), false);
  EXPECT_EQ(LoadObject(empty.get(), IPolygon::kIID, none.put_void()), STG_E_READFAULT);
}

}  // namespace

namespace {

// Each box is tested from both sides, since the answer must not depend on which geometry is asked.
// Touching counts as meeting, and so does containment either way, where no outlines cross.
TEST_F(GeometryTest, DisjointTestsTheOutlineNotTheBounds) {
  // A triangle whose bounds are 0..40 x 0..40; its long side runs from
  // (40, 0) to (0, 40).
  Ref<IGeometry> triangle;
  ASSERT_EQ(nimbrel::om::CreateGeometry(4, {{{0, 0, 0}, {40, 0, 0}, {0, 40, 0}, {0, 0, 0}}}, false, nullptr,
                                        triangle.put()),
            S_OK);
  Ref<IGeometry> line;
  ASSERT_EQ(nimbrel::om::CreateGeometry(3, {{{50, 50, 0}, {60, 50, 0}}}, false, nullptr, line.put()), S_OK);
  struct Case {
    const char* what;
    double x0, y0, x1, y1;
    bool disjoint;
  } cases[] = {
      {"inside the bounds, beyond the long side", 25, 25, 39, 39, true},
      {"far away", 100, 100, 110, 110, true},
      {"across the long side", 15, 15, 30, 30, false},
      {"touching the corner (40, 0)", 40, -5, 45, 0, false},
      {"wholly inside", 2, 2, 5, 5, false},
      {"holding the triangle", -10, -10, 50, 50, false},
  };
  for (const Case& c : cases) {
    Ref<IEnvelope> box = Envelope(c.x0, c.y0, c.x1, c.y1);
    VARIANT_BOOL disjoint = VARIANT_FALSE;
    ASSERT_EQ(triangle.As<IRelationalOperator>()->Disjoint(box.get(), &disjoint), S_OK) << c.what;
    // VARIANT_TRUE is -1, so the answer is compared with VARIANT_FALSE to get a plain bool.
    EXPECT_EQ(disjoint != VARIANT_FALSE, c.disjoint) << c.what;
    // The envelope asked about the triangle answers the same.
    ASSERT_EQ(box.As<IRelationalOperator>()->Disjoint(triangle.get(), &disjoint), S_OK) << c.what;
    EXPECT_EQ(disjoint != VARIANT_FALSE, c.disjoint) << c.what;
  }
  // A line and a point: outlines and vertices.
  VARIANT_BOOL disjoint = VARIANT_FALSE;
  // The box crosses the line at y = 50 between x = 55 and 56, where the line has no vertex, so
  // testing vertices alone would miss it. The next box starts at y = 51 and clears the line by 1.
  line.As<IRelationalOperator>()->Disjoint(Envelope(55, 40, 56, 60).get(), &disjoint);
  EXPECT_EQ(disjoint, VARIANT_FALSE);
  line.As<IRelationalOperator>()->Disjoint(Envelope(55, 51, 56, 60).get(), &disjoint);
  EXPECT_NE(disjoint, VARIANT_FALSE);
  Ref<IPoint> point;
  nimbrel::om::CreatePoint(5, 5, nullptr, point.put());
  // The point (5, 5) touches no side, but its sum of 10 is below 40, so it lies inside the
  // triangle and is not disjoint.
  triangle.As<IRelationalOperator>()->Disjoint(point.As<IGeometry>().get(), &disjoint);
  EXPECT_EQ(disjoint, VARIANT_FALSE);
}

}  // namespace
