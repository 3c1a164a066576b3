// The geometry classes: one class for every kind, answering the interfaces
// its kind has (an envelope is no point collection, a point no envelope).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/com/Persist.h"
#include "platform/objectmodel/Transformations.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GeometryOperators.h"
#include "platform/objectmodel/SelectionShape.h"
#include "platform/objectmodel/PickResolution.h"
#include "platform/objectmodel/MgrsNotation.h"
#include "platform/objectmodel/MultiPatchSkin.h"
#include "platform/com/Bstr.h"
#include "platform/windows/Utf.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/objectmodel/Vector3D.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// Stands for a missing coordinate throughout. NaN compares false with everything, itself included,
// so a test for it has to go through std::isnan and never through ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Part = std::vector<WKSPointZ>;

// Types 6, 11 and 17 have no case of their own and share the bag's class id. Load and
// GetGeometryParts depend on that sharing, so a new case here also changes which streams load and
// which objects are accepted as ours.
CLSID ClassOfType(LONG type) {
  switch (type) {
    case 1: return CLSID_Point;
    case 2: return CLSID_Multipoint;
    case 3: return CLSID_Polyline;
    case 4: return CLSID_Polygon;
    case 5: return CLSID_Envelope;
    case 9: return CLSID_MultiPatch;
    default: return CLSID_GeometryBag;
  }
}

// Automation passes an omitted optional argument as VT_ERROR or VT_EMPTY, so both count as
// missing, like a null pointer. AddPoint and AddGeometry refuse whatever is not missing, because
// they can append but not insert.
bool IsMissing(const VARIANT* v) {
  return v == nullptr || v->vt == VT_EMPTY || v->vt == VT_ERROR;
}

// Projects p onto the line through a and b and holds the foot inside the segment; Z plays no part.
// For p (5,3), a (0,0), b (4,0) t is 20/16 = 1.25, clamped to 1, so the distance is measured to b:
// sqrt(1 + 9), about 3.16.
double SegmentDistance(const WKSPointZ& p, const WKSPointZ& a, const WKSPointZ& b) {
  const double dx = b.X - a.X, dy = b.Y - a.Y;
  const double len2 = dx * dx + dy * dy;
  // A segment of no length would divide by zero; t = 0 makes it the point a. The edge lists in
  // ReturnDistance use this for parts of one vertex.
  double t = len2 > 0 ? ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.X + t * dx - p.X, ey = a.Y + t * dy - p.Y;
  return std::sqrt(ex * ex + ey * ey);
}

// True only for a crossing strictly inside both segments: the ends of each must lie on opposite
// sides of the other. A mere touch gives a zero cross product and false, which ReturnDistance
// makes up for with its end-to-segment distances.
bool SegmentsCross(const WKSPointZ& a, const WKSPointZ& b, const WKSPointZ& c, const WKSPointZ& d) {
  auto cross = [](const WKSPointZ& o, const WKSPointZ& p, const WKSPointZ& q) {
    return (p.X - o.X) * (q.Y - o.Y) - (p.Y - o.Y) * (q.X - o.X);
  };
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && d1 != 0 && d2 != 0 && d3 != 0 && d4 != 0;
}

// Whether two segments share a point (touching and overlapping count; a
// segment of one point is that point).
bool SegmentsMeet(const WKSPointZ& a, const WKSPointZ& b, const WKSPointZ& c, const WKSPointZ& d) {
  auto cross = [](const WKSPointZ& o, const WKSPointZ& p, const WKSPointZ& q) {
    return (p.X - o.X) * (q.Y - o.Y) - (p.Y - o.Y) * (q.X - o.X);
  };
  // Says that r lies on the segment only once r is known to be on the line through p and q, so the
  // calls below test the cross product for zero first.
  auto within = [](const WKSPointZ& p, const WKSPointZ& q, const WKSPointZ& r) {  // r in p..q's box
    return std::min(p.X, q.X) <= r.X && r.X <= std::max(p.X, q.X) && std::min(p.Y, q.Y) <= r.Y &&
           r.Y <= std::max(p.Y, q.Y);
  };
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  // The proper crossing: both pairs of ends lie strictly on opposite sides.
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  // A zero cross product puts an end on the other segment's line, and the box test then tells
  // whether it lies within that segment. With a equal to b, d3 and d4 are zero for whatever c and
  // d, and the box has shrunk to the one point, so only a true coincidence passes.
  return (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) || (d3 == 0 && within(a, b, c)) ||
         (d4 == 0 && within(a, b, d));
}

// Counts the edges that a ray from (x, y) towards greater x meets; an odd count is inside. In the
// square from (0,0) to (2,2) the point (1,1) passes the test for the edge at x = 2 but not for the
// one at x = 0, so it flips once.
bool RingContains(const Part& ring, double x, double y) {
  bool in = false;
  // j starts at the last vertex, so the closing edge is tested even when the ring is open. On a
  // closed ring that edge has no length and is passed over. For an empty ring the subtraction
  // wraps round, but the loop does not run.
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const WKSPointZ& a = ring[i];
    const WKSPointZ& b = ring[j];
    // The comparison of Y is half open: a vertex exactly on the ray counts for one of its two
    // edges when the border passes through, not for both. It also shuts out level edges, so b.Y -
    // a.Y is never zero in the division.
    if ((a.Y > y) != (b.Y > y) && x < (b.X - a.X) * (y - a.Y) / (b.Y - a.Y) + a.X) in = !in;
  }
  return in;
}

// The shoelace sum, with a sign: counter-clockwise rings are positive, clockwise ones negative.
// The ring (0,0), (0,2), (2,2), (2,0) sums to -8 and gives -4. get_Area needs the sign so that
// holes running the other way subtract.
double RingArea(const Part& ring) {
  double s = 0;
  for (size_t i = 0; i + 1 < ring.size(); ++i) s += ring[i].X * ring[i + 1].Y - ring[i + 1].X * ring[i].Y;
  // Closes an open ring. On one already closed, first and last vertex are equal and the term is
  // zero, so both forms give the same area.
  if (ring.size() > 2) s += ring.back().X * ring.front().Y - ring.front().X * ring.back().Y;
  return s / 2;
}

// Holds its two ends by value, so it is a snapshot: later changes to the shape it came from do not
// show here, nor the other way round.
class Segment final : public ISegment {
 public:
  Segment(WKSPoint a, WKSPoint b) : m_a(a), m_b(b) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ISegment::kIID) ? static_cast<ISegment*>(this) : nullptr;
  }
  HRESULT QueryWKSFromPoint(WKSPoint* p) override { return p ? (*p = m_a, S_OK) : E_POINTER; }
  HRESULT QueryWKSToPoint(WKSPoint* p) override { return p ? (*p = m_b, S_OK) : E_POINTER; }

 private:
  ~Segment() = default;
  WKSPoint m_a, m_b;
};

// m_type decides where the state lives: points and envelopes use the m_x0 group, bags (17) use
// m_members, and the kinds with vertices use m_parts. Types 6 and 11 are the single parts
// get_Geometry hands out, 6 from a polyline and 11 from the other kinds. Since each method is
// present on each object, it is Find that keeps callers to the interfaces of the kind.
class Shape final : public IEnvelope,
                    public IPoint,
                    public IPolyline,
                    public IPolygon,
                    public IMultiPatch,
                    public IZAware,
                    public IPointCollection,
                    public ISegmentCollection,
                    public IGeometryCollection,
                    public IArea,
                    public IProximityOperator,
                    public IRelationalOperator,
                    public IGeometryProjection,
                    public IVertexArray,
                    public IClone,
                    public IPersistStream,
                    public IPointProjection,
                    public IMgrsNotation,
                    public ITransform2D,
                    public ITransform3D,
                    public IMultiPatchBuffer,
                    public IPointIdentifier,
                    public ITopologicalOperator,
                    public IRing,
                    public IGeometryCut {
 public:
  explicit Shape(LONG type = 5) : m_type(type) {}
  NIMBREL_OM_UNKNOWN

  IGeometry* Geo() {
    // IGeometry is reached through several bases, so a plain conversion would be ambiguous.
    // Choosing one base by type also gives the same pointer on each query for IUnknown, which COM
    // takes as the identity of the object. Types without a case go through IPolyline's base even
    // though Find refuses them IPolyline.
    switch (m_type) {
      case 1: return static_cast<IPoint*>(this);
      case 4: return static_cast<IPolygon*>(this);
      case 5: return static_cast<IEnvelope*>(this);
      case 9: return static_cast<IMultiPatch*>(this);
      default: return static_cast<IPolyline*>(this);
    }
  }
  // Multipoints and the single parts 6 and 11 have vertices but are no collections of parts; a bag
  // is a collection but has no vertices of its own.
  bool HasVertices() const { return m_type == 2 || m_type == 3 || m_type == 4 || m_type == 9 || m_type == 6 || m_type == 11; }
  bool HasParts() const { return m_type == 3 || m_type == 4 || m_type == 9 || m_type == 17; }

  // The result travels as void*, which loses the type, so each branch must cast to exactly the
  // interface asked for; with this many bases another cast would give a different address. Null
  // means the kind lacks the interface. No reference is added here.
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IGeometry::kIID) return Geo();
    if (riid == IEnvelope::kIID) return m_type == 5 ? static_cast<IEnvelope*>(this) : nullptr;
    if (riid == IPoint::kIID) return m_type == 1 ? static_cast<IPoint*>(this) : nullptr;
    if (riid == IPointProjection::kIID) return m_type == 1 ? static_cast<IPointProjection*>(this) : nullptr;
    if (riid == IMgrsNotation::kIID) return m_type == 1 ? static_cast<IMgrsNotation*>(this) : nullptr;
    if (riid == IPointIdentifier::kIID) return m_type == 1 ? static_cast<IPointIdentifier*>(this) : nullptr;
    if (riid == IPolyline::kIID) return m_type == 3 ? static_cast<IPolyline*>(this) : nullptr;
    if (riid == IPolygon::kIID) return m_type == 4 ? static_cast<IPolygon*>(this) : nullptr;
    if (riid == IMultiPatch::kIID) return m_type == 9 ? static_cast<IMultiPatch*>(this) : nullptr;
    if (riid == IZAware::kIID) return static_cast<IZAware*>(this);
    if (riid == IPointCollection::kIID) return HasVertices() ? static_cast<IPointCollection*>(this) : nullptr;
    if (riid == IVertexArray::kIID) return HasVertices() ? static_cast<IVertexArray*>(this) : nullptr;
    if (riid == ISegmentCollection::kIID)
      return (m_type == 3 || m_type == 4 || m_type == 6 || m_type == 11) ? static_cast<ISegmentCollection*>(this)
                                                                         : nullptr;
    if (riid == IGeometryCollection::kIID) return HasParts() ? static_cast<IGeometryCollection*>(this) : nullptr;
    if (riid == IArea::kIID) return (m_type == 4 || m_type == 5 || m_type == 11) ? static_cast<IArea*>(this) : nullptr;
    if (riid == IProximityOperator::kIID) return static_cast<IProximityOperator*>(this);
    if (riid == IRelationalOperator::kIID) return static_cast<IRelationalOperator*>(this);
    if (riid == IGeometryProjection::kIID) return static_cast<IGeometryProjection*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    if (riid == ITransform2D::kIID) return m_type != 17 ? static_cast<ITransform2D*>(this) : nullptr;
    if (riid == ITransform3D::kIID) return m_type != 17 ? static_cast<ITransform3D*>(this) : nullptr;
    if (riid == IMultiPatchBuffer::kIID) return m_type == 9 ? static_cast<IMultiPatchBuffer*>(this) : nullptr;
    if (riid == IPersistStream::kIID || riid == IPersist::kIID) return static_cast<IPersistStream*>(this);
    // Envelopes and bags are left out here, in line with ConvexHull, which answers E_NOTIMPL for
    // both.
    if (riid == ITopologicalOperator::kIID) return HasVertices() || m_type == 1 ? static_cast<ITopologicalOperator*>(this) : nullptr;
    if (riid == IRing::kIID) return m_type == 11 ? static_cast<IRing*>(this) : nullptr;
    if (riid == IGeometryCut::kIID) return m_type == 4 ? static_cast<IGeometryCut*>(this) : nullptr;
    return nullptr;
  }

  // ---- state
  LONG m_type;
  // A flag beside the coordinates: vertices hold a Z whatever it says, and setting it changes none
  // of them. FillVertexBuffer reads it to decide whether Z values are written.
  bool m_zAware = false;
  Ref<ISpatialReference> m_sr;
  double m_x0 = kNaN, m_y0 = kNaN, m_x1 = kNaN, m_y1 = kNaN, m_z0 = kNaN, m_z1 = kNaN;  // envelope; point in m_x0..
  // Part structure of the vertex kinds. An index used by the point methods runs through the parts
  // as if they were one list.
  std::vector<Part> m_parts;
  std::vector<Ref<IGeometry>> m_members;  // collection of geometries
  // Const and shared, so Copy can pass on the same skin without duplicating it.
  std::shared_ptr<const MultiPatchSkin> m_skin;  // multipatches only
  LONG m_pointId = 0;                             // points only

  // Vertices and normals are copied and members cloned, so the two shapes can change apart; the
  // skin and the spatial reference stay shared. The shape buffer is not taken along: the copy
  // builds its own when QueryShapeBuffer is called on it. The caller owns the reference the new
  // object starts with.
  Shape* Copy() const {
    auto* c = new Shape(m_type);
    c->m_zAware = m_zAware;
    c->m_sr = m_sr;
    c->m_x0 = m_x0, c->m_y0 = m_y0, c->m_x1 = m_x1, c->m_y1 = m_y1, c->m_z0 = m_z0, c->m_z1 = m_z1;
    c->m_parts = m_parts;
    c->m_skin = m_skin;
    c->m_normals = m_normals;
    c->m_pointId = m_pointId;
    for (const auto& m : m_members) {
      Ref<IClone> src = m.As<IClone>();
      Ref<IClone> dup;
      // A member that does not answer IClone, or whose Clone fails, is left out, so the copy of a
      // bag can hold fewer members.
      if (src && SUCCEEDED(src->Clone(dup.put()))) c->m_members.push_back(dup.As<IGeometry>());
    }
    return c;
  }

  bool Empty() const {
    // Edges in the wrong order count as empty, for example XMin 5 with XMax 3, which the single
    // setters can produce. An envelope of zero width or height is not empty.
    if (m_type == 5) return std::isnan(m_x0) || std::isnan(m_y0) || m_x0 > m_x1 || m_y0 > m_y1;
    if (m_type == 1) return std::isnan(m_x0) || std::isnan(m_y0);
    if (m_type == 17) {
      for (const auto& m : m_members) {
        // Starts as true, so a member whose call fails without setting it counts as empty.
        VARIANT_BOOL e = VARIANT_TRUE;
        m->get_IsEmpty(&e);
        if (!e) return false;
      }
      return true;
    }
    for (const auto& p : m_parts)
      if (!p.empty()) return false;
    return true;
  }

  // Bounds of everything (x, y, z); false when empty.
  bool Bounds(WKSEnvelopeZ& b) const {
    // Clears b first; the lambda below then reads a NaN XMin as "nothing added yet". When true is
    // returned the Z bounds can still be NaN, if no position had a Z.
    b.SetEmpty();
    if (m_type == 5) {
      if (Empty()) return false;
      b = {m_x0, m_y0, m_z0, m_x1, m_y1, m_z1};
      return true;
    }
    auto add = [&](double x, double y, double z) {
      if (std::isnan(x) || std::isnan(y)) return;
      if (std::isnan(b.XMin)) {
        b = {x, y, z, x, y, z};
        return;
      }
      b.XMin = std::min(b.XMin, x), b.XMax = std::max(b.XMax, x);
      b.YMin = std::min(b.YMin, y), b.YMax = std::max(b.YMax, y);
      // Z is bounded apart from X and Y because vertices may lack it. The Z values NaN, 4, 2 end
      // as 2 to 4; a plain std::min with NaN would depend on the order of its arguments.
      if (!std::isnan(z)) {
        b.ZMin = std::isnan(b.ZMin) ? z : std::min(b.ZMin, z);
        b.ZMax = std::isnan(b.ZMax) ? z : std::max(b.ZMax, z);
      }
    };
    if (m_type == 1) add(m_x0, m_y0, m_z0);
    for (const auto& p : m_parts)
      for (const auto& v : p) add(v.X, v.Y, v.Z);
    for (const auto& m : m_members) {
      std::vector<Part> parts;
      // Members are flattened through GetGeometryParts, which comes back to AllParts, so bags
      // inside bags are covered too. A member it does not accept adds nothing.
      if (SUCCEEDED(GetGeometryParts(m.get(), parts)))
        for (const auto& p : parts)
          for (const auto& v : p) add(v.X, v.Y, v.Z);
    }
    return !std::isnan(b.XMin);
  }

  // The common form for comparing kinds: distance, Disjoint, IsEqual and the hull all work on it.
  // A point becomes one part of one vertex, and an envelope a closed ring of five corners,
  // clockwise from the lower left, at the lower Z. The result is a copy, so changing it leaves the
  // shape alone.
  std::vector<Part> AllParts() const {
    if (m_type == 1) return {Part{WKSPointZ{m_x0, m_y0, m_z0}}};
    if (m_type == 5) {
      if (Empty()) return {};
      return {Part{{m_x0, m_y0, m_z0}, {m_x0, m_y1, m_z0}, {m_x1, m_y1, m_z0}, {m_x1, m_y0, m_z0}, {m_x0, m_y0, m_z0}}};
    }
    if (m_type == 17) {
      std::vector<Part> all;
      for (const auto& m : m_members) {
        std::vector<Part> parts;
        if (SUCCEEDED(GetGeometryParts(m.get(), parts))) all.insert(all.end(), parts.begin(), parts.end());
      }
      return all;
    }
    return m_parts;
  }

  // ---- IGeometry
  HRESULT get_GeometryType(LONG* t) override { return t ? (*t = m_type, S_OK) : E_POINTER; }
  // A bag counts as 2 whatever its members are, as do rings, envelopes and multipatches.
  HRESULT get_Dimension(LONG* d) override {
    if (!d) return E_POINTER;
    *d = (m_type == 1 || m_type == 2) ? 0 : (m_type == 3 || m_type == 6 || m_type == 13) ? 1 : 2;
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    m_sr.CopyTo(sr);
    return S_OK;
  }
  // Only labels the coordinates and converts nothing; that is Project's work. The label goes to
  // the members as well, so a bag and its contents agree.
  HRESULT putref_SpatialReference(ISpatialReference* sr) override {
    m_sr = Ref<ISpatialReference>(sr);
    for (auto& m : m_members) m->putref_SpatialReference(sr);
    return S_OK;
  }
  HRESULT get_IsEmpty(VARIANT_BOOL* e) override { return e ? (*e = Empty() ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  // Type, Z flag, spatial reference and point id survive, so the object can be filled again as the
  // same kind.
  HRESULT SetEmpty() override {
    m_x0 = m_y0 = m_x1 = m_y1 = m_z0 = m_z1 = kNaN;
    m_parts.clear();
    m_members.clear();
    m_skin.reset();
    return S_OK;
  }
  HRESULT QueryEnvelope(IEnvelope* into) override {
    if (!into) return E_POINTER;
    // The reference is set before the bounds are known, so an empty shape still gives an envelope
    // that says which system it belongs to.
    into->putref_SpatialReference(m_sr.get());
    WKSEnvelopeZ b;
    if (!Bounds(b)) return into->SetEmpty();
    into->PutCoords(b.XMin, b.YMin, b.XMax, b.YMax);
    into->put_ZMin(b.ZMin);
    into->put_ZMax(b.ZMax);
    return S_OK;
  }
  HRESULT get_Envelope(IEnvelope** out) override {
    if (!out) return E_POINTER;
    // The new object's first reference passes to the caller. The bounds are filled in through the
    // envelope's own interface, so the rules of QueryEnvelope hold here too.
    auto* e = new Shape(5);
    *out = static_cast<IEnvelope*>(e);
    return QueryEnvelope(*out);
  }
  HRESULT Project(ISpatialReference* sr) override {
    if (!sr) return E_POINTER;
    // Without a source reference there is nothing to convert from, and with an equal one nothing
    // to do: the coordinates stay and just take the new label.
    if (!m_sr || SameSpatialReference(m_sr.get(), sr)) {
      putref_SpatialReference(sr);
      return S_OK;
    }
    if (m_type == 5) {
      // An empty envelope has no area to sample, so it keeps its coordinates and only gets the new
      // reference below.
      if (!Empty()) ProjectEnvelope(sr);
    } else if (m_type == 1) {
      // The null last argument leaves Z out of the projection, so a height keeps its value. The
      // same holds for vertices and envelopes.
      ProjectPoints(m_sr.get(), sr, 1, &m_x0, &m_y0, nullptr);
    } else if (m_type == 17) {
      // Each member converts from its own reference, which may differ from the bag's.
      for (auto& m : m_members) m->Project(sr);
    } else {
      for (auto& p : m_parts) ProjectPart(p, sr);
    }
    // Has to come last: the branches above read m_sr as the source system.
    putref_SpatialReference(sr);
    return S_OK;
  }
  // ProjectPoints takes X and Y as separate arrays, so the vertices are split up and put back in
  // the same order. Positions are not filtered here; ProjectEx removes those that come back
  // non-finite.
  void ProjectPart(Part& p, ISpatialReference* sr) {
    std::vector<double> x(p.size()), y(p.size());
    for (size_t i = 0; i < p.size(); ++i) x[i] = p[i].X, y[i] = p[i].Y;
    ProjectPoints(m_sr.get(), sr, p.size(), x.data(), y.data(), nullptr);
    for (size_t i = 0; i < p.size(); ++i) p[i].X = x[i], p[i].Y = y[i];
  }
  // A grid of 16 steps a side over the envelope, its boundary included,
  // projected; the bounds of what projects. Inner points count too: the
  // cube's polar faces reach their far corners only from inside a world
  // envelope, whose top edge all projects to the pole.
  void ProjectEnvelope(ISpatialReference* sr) {
    std::vector<double> x, y;
    constexpr int kSteps = 16;
    // Both ends are included, so 17 by 17 = 289 positions are tried. With X from 0 to 160, i = 4
    // gives 4/16 of the width, which is 40.
    for (int i = 0; i <= kSteps; ++i) {
      const double px = m_x0 + static_cast<double>(i) / kSteps * (m_x1 - m_x0);
      for (int j = 0; j <= kSteps; ++j) {
        x.push_back(px);
        y.push_back(m_y0 + static_cast<double>(j) / kSteps * (m_y1 - m_y0));
      }
    }
    ProjectPoints(m_sr.get(), sr, x.size(), x.data(), y.data(), nullptr);
    double a = kNaN, b = kNaN, c = kNaN, d = kNaN;
    for (size_t i = 0; i < x.size(); ++i) {
      // Positions with no place in the target are skipped; one infinite value would otherwise
      // swallow the bounds.
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
      a = std::isnan(a) ? x[i] : std::min(a, x[i]);
      c = std::isnan(c) ? x[i] : std::max(c, x[i]);
      b = std::isnan(b) ? y[i] : std::min(b, y[i]);
      d = std::isnan(d) ? y[i] : std::max(d, y[i]);
    }
    // When nothing projected, all four are still NaN and the envelope has become empty.
    m_x0 = a, m_y0 = b, m_x1 = c, m_y1 = d;
  }

  // ---- IEnvelope
  HRESULT Get(double* out, double v) { return out ? (*out = v, S_OK) : E_POINTER; }
  // An empty envelope answers 0 rather than NaN or a negative width.
  HRESULT get_Width(double* v) override { return Get(v, Empty() ? 0.0 : m_x1 - m_x0); }
  // Keeps the left edge and moves the right one. A negative width puts the edges in the wrong
  // order, which Empty reports as empty. Height and depth follow the same pattern from their lower
  // bound.
  HRESULT put_Width(double v) override { return m_x1 = m_x0 + v, S_OK; }
  HRESULT get_Height(double* v) override { return Get(v, Empty() ? 0.0 : m_y1 - m_y0); }
  HRESULT put_Height(double v) override { return m_y1 = m_y0 + v, S_OK; }
  HRESULT get_Depth(double* v) override { return Get(v, m_z1 - m_z0); }
  HRESULT put_Depth(double v) override { return m_z1 = m_z0 + v, S_OK; }
  // Builds a new point with the envelope's reference but without Z; moving that point does not
  // move the corner.
  HRESULT Corner(IPoint** p, double x, double y) {
    if (!p) return E_POINTER;
    return CreatePoint(x, y, m_sr.get(), p);
  }
  // Moves the two edges that meet in this corner and leaves the opposite corner where it is.
  // Unlike PutCoords it does not sort, so a corner pushed past its opposite makes the envelope
  // empty until the other one follows.
  HRESULT SetCorner(IPoint* p, bool right, bool upper) {
    if (!p) return E_POINTER;
    double x, y;
    p->QueryCoords(&x, &y);
    (right ? m_x1 : m_x0) = x;
    (upper ? m_y1 : m_y0) = y;
    return S_OK;
  }
  HRESULT get_LowerLeft(IPoint** p) override { return Corner(p, m_x0, m_y0); }
  HRESULT put_LowerLeft(IPoint* p) override { return SetCorner(p, false, false); }
  HRESULT get_UpperLeft(IPoint** p) override { return Corner(p, m_x0, m_y1); }
  HRESULT put_UpperLeft(IPoint* p) override { return SetCorner(p, false, true); }
  HRESULT get_UpperRight(IPoint** p) override { return Corner(p, m_x1, m_y1); }
  HRESULT put_UpperRight(IPoint* p) override { return SetCorner(p, true, true); }
  HRESULT get_LowerRight(IPoint** p) override { return Corner(p, m_x1, m_y0); }
  HRESULT put_LowerRight(IPoint* p) override { return SetCorner(p, true, false); }
  HRESULT get_XMin(double* v) override { return Get(v, m_x0); }
  HRESULT put_XMin(double v) override { return m_x0 = v, S_OK; }
  HRESULT get_YMin(double* v) override { return Get(v, m_y0); }
  HRESULT put_YMin(double v) override { return m_y0 = v, S_OK; }
  HRESULT get_XMax(double* v) override { return Get(v, m_x1); }
  HRESULT put_XMax(double v) override { return m_x1 = v, S_OK; }
  HRESULT get_YMax(double* v) override { return Get(v, m_y1); }
  HRESULT put_YMax(double v) override { return m_y1 = v, S_OK; }
  HRESULT get_ZMin(double* v) override { return Get(v, m_z0); }
  HRESULT put_ZMin(double v) override { return m_z0 = v, S_OK; }
  HRESULT get_ZMax(double* v) override { return Get(v, m_z1); }
  HRESULT put_ZMax(double v) override { return m_z1 = v, S_OK; }
  // Coordinates are merged as plain numbers and nothing is projected, so both envelopes should
  // already be in the same system.
  HRESULT Union(IEnvelope* other) override {
    if (!other) return E_POINTER;
    VARIANT_BOOL e = VARIANT_TRUE;
    other->get_IsEmpty(&e);
    if (e) return S_OK;
    double a, b, c, d, z0 = kNaN, z1 = kNaN;
    other->QueryCoords(&a, &b, &c, &d);
    other->get_ZMin(&z0);
    other->get_ZMax(&z1);
    // An empty envelope has NaN or reversed edges that must not enter the min and max, so it takes
    // over the other's bounds whole. Its own reference is kept if it has one.
    if (Empty()) {
      m_x0 = a, m_y0 = b, m_x1 = c, m_y1 = d, m_z0 = z0, m_z1 = z1;
      if (!m_sr) other->get_SpatialReference(m_sr.put());
      return S_OK;
    }
    m_x0 = std::min(m_x0, a), m_y0 = std::min(m_y0, b), m_x1 = std::max(m_x1, c), m_y1 = std::max(m_y1, d);
    // A missing Z on one side gives way to the other's: NaN and 3 make 3, and 2 and 3 make 2.
    if (!std::isnan(z0)) m_z0 = std::isnan(m_z0) ? z0 : std::min(m_z0, z0);
    if (!std::isnan(z1)) m_z1 = std::isnan(m_z1) ? z1 : std::max(m_z1, z1);
    return S_OK;
  }
  HRESULT Intersect(IEnvelope* other) override {
    if (!other) return E_POINTER;
    double a, b, c, d;
    VARIANT_BOOL e = VARIANT_TRUE;
    other->get_IsEmpty(&e);
    if (e || Empty()) return SetEmpty();
    other->QueryCoords(&a, &b, &c, &d);
    // Envelopes that just touch leave a result of zero width: 0 to 4 and 4 to 9 give 4 to 4, which
    // is not empty. The Z bounds are not narrowed.
    m_x0 = std::max(m_x0, a), m_y0 = std::max(m_y0, b), m_x1 = std::min(m_x1, c), m_y1 = std::min(m_y1, d);
    if (m_x0 > m_x1 || m_y0 > m_y1) SetEmpty();
    return S_OK;
  }
  HRESULT Offset(double dx, double dy) override {
    if (m_type == 5 || m_type == 1) {
      // On a point m_x1 and m_y1 are NaN and stay so, which lets one line serve both kinds. Other
      // kinds return S_OK unchanged; Move is the call that shifts them.
      m_x0 += dx, m_y0 += dy, m_x1 += dx, m_y1 += dy;
    }
    return S_OK;
  }
  HRESULT Expand(double dx, double dy, VARIANT_BOOL asRatio) override {
    if (Empty()) return S_OK;
    // As a ratio the factors scale the size about the centre: 0 to 10 with 0.5 becomes 2.5 to 7.5,
    // and 1 changes nothing. A negative factor would turn the edges round, so it is refused before
    // anything is altered.
    if (asRatio) {
      if (dx < 0.0 || dy < 0.0) return E_INVALIDARG;
      const double cx = (m_x0 + m_x1) * 0.5, cy = (m_y0 + m_y1) * 0.5;
      const double hw = (m_x1 - m_x0) * 0.5 * dx, hh = (m_y1 - m_y0) * 0.5 * dy;
      m_x0 = cx - hw, m_x1 = cx + hw, m_y0 = cy - hh, m_y1 = cy + hh;
    } else {
      // As a distance dx goes on both sides, so the width grows by twice dx; a negative value
      // shrinks it.
      m_x0 -= dx, m_x1 += dx, m_y0 -= dy, m_y1 += dy;
      // Shrinking by more than there is collapses the side onto its middle instead of turning it
      // round: 0 to 4 with -3 gives 3 and 1, and both become 2.
      if (m_x0 > m_x1) m_x0 = m_x1 = (m_x0 + m_x1) * 0.5;
      if (m_y0 > m_y1) m_y0 = m_y1 = (m_y0 + m_y1) * 0.5;
    }
    return S_OK;
  }
  HRESULT QueryWKSCoords(WKSEnvelope* e) override { return e ? (*e = {m_x0, m_y0, m_x1, m_y1}, S_OK) : E_POINTER; }
  HRESULT PutWKSCoords(const WKSEnvelope* e) override {
    return e ? PutCoords(e->XMin, e->YMin, e->XMax, e->YMax) : E_POINTER;
  }
  // Takes the corners in either order and sorts them, so X from 7 to 2 is stored as 2 to 7. The
  // single setters do not sort.
  HRESULT PutCoords(double xmin, double ymin, double xmax, double ymax) override {
    m_x0 = std::min(xmin, xmax), m_x1 = std::max(xmin, xmax);
    m_y0 = std::min(ymin, ymax), m_y1 = std::max(ymin, ymax);
    return S_OK;
  }
  HRESULT QueryCoords(double* xmin, double* ymin, double* xmax, double* ymax) override {
    if (!xmin || !ymin || !xmax || !ymax) return E_POINTER;
    *xmin = m_x0, *ymin = m_y0, *xmax = m_x1, *ymax = m_y1;
    return S_OK;
  }

  // ---- IPoint (coordinates in m_x0, m_y0, m_z0)
  HRESULT QueryCoords(double* x, double* y) override {
    if (!x || !y) return E_POINTER;
    *x = m_x0, *y = m_y0;
    return S_OK;
  }
  HRESULT PutCoords(double x, double y) override { return m_x0 = x, m_y0 = y, S_OK; }
  HRESULT get_X(double* v) override { return Get(v, m_x0); }
  HRESULT put_X(double v) override { return m_x0 = v, S_OK; }
  HRESULT get_Y(double* v) override { return Get(v, m_y0); }
  HRESULT put_Y(double v) override { return m_y0 = v, S_OK; }
  HRESULT get_Z(double* v) override { return Get(v, m_z0); }
  // ---- IPointIdentifier
  HRESULT put_PointId(LONG id) override { return m_pointId = id, S_OK; }
  HRESULT get_PointId(LONG* id) override { return id ? (*id = m_pointId, S_OK) : E_POINTER; }
  HRESULT put_Z(double v) override { return m_z0 = v, S_OK; }
  // IMgrsNotation: x is the longitude, y the latitude.
  HRESULT PutCoordsFromMgrs(BSTR text, LONG) override {
    if (text == nullptr) return E_POINTER;
    // The length comes from the BSTR itself and not from a terminator, so the whole string is
    // passed on.
    const auto position = MgrsToGeographic(nimbrel::win::Utf16ToUtf8(std::u16string(text, SysStringLen(text))));
    // A text that cannot be read leaves the point as it was.
    if (!position) return E_INVALIDARG;
    m_x0 = position->longitude;
    m_y0 = position->latitude;
    return S_OK;
  }
  HRESULT CreateMgrs(LONG digits, VARIANT_BOOL, LONG, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    // Reads the point as degrees whatever its reference says; a caller with projected coordinates
    // must project first.
    const auto mgrs = GeographicToMgrs(m_x0, m_y0, digits);
    if (!mgrs) return E_FAIL;
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(*mgrs);
    *text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // The string belongs to the caller, who frees it with SysFreeString.
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // IPointProjection
  HRESULT ProjectWithTransformation(ISpatialReference* sr, IUnknown* transformation) override {
    if (sr == nullptr || transformation == nullptr) return E_POINTER;
    // Works on copies, so a failing transformation leaves the point unchanged. A missing height
    // goes in as 0, and the resulting Z is stored, so the point has a height afterwards even if it
    // had none.
    double x = m_x0, y = m_y0, z = std::isnan(m_z0) ? 0.0 : m_z0;
    if (!ApplyTransformation(transformation, &x, &y, &z)) return E_FAIL;
    m_x0 = x;
    m_y0 = y;
    m_z0 = z;
    // The transformation has already moved the coordinates; this just labels them with the target
    // system.
    putref_SpatialReference(sr);
    return S_OK;
  }

  // ---- IZAware
  HRESULT get_ZAware(VARIANT_BOOL* a) override { return a ? (*a = m_zAware ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_ZAware(VARIANT_BOOL a) override { return m_zAware = a != VARIANT_FALSE, S_OK; }

  // ---- IPointCollection
  LONG VertexCount() const {
    size_t n = 0;
    for (const auto& p : m_parts) n += p.size();
    return static_cast<LONG>(n);
  }
  // Counts the index down part by part: with parts of 4 and 3 vertices, index 5 becomes 5 - 4 = 1
  // in the second part. Null means out of range. The pointer leads into m_parts and goes stale
  // when vertices or parts are added or removed.
  WKSPointZ* Vertex(LONG index) {
    if (index < 0) return nullptr;
    for (auto& p : m_parts) {
      if (static_cast<size_t>(index) < p.size()) return &p[index];
      index -= static_cast<LONG>(p.size());
    }
    return nullptr;
  }
  HRESULT get_PointCount(LONG* n) override { return n ? (*n = VertexCount(), S_OK) : E_POINTER; }
  HRESULT get_Point(LONG index, IPoint** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    const WKSPointZ* v = Vertex(index);
    if (!v) return E_INVALIDARG;
    HRESULT hr = CreatePoint(v->X, v->Y, m_sr.get(), p);
    if (SUCCEEDED(hr)) (*p)->put_Z(v->Z);
    return hr;
  }
  // Appends to the last part and opens a first one if there is none; it never starts another.
  // Several parts come in through AddGeometry.
  HRESULT AddPoint(IPoint* point, VARIANT* before, VARIANT* after) override {
    if (!point) return E_POINTER;
    if (!IsMissing(before) || !IsMissing(after)) return E_INVALIDARG;
    // Preset to NaN, so a coordinate the point fails to deliver stays marked as missing.
    WKSPointZ v{kNaN, kNaN, kNaN};
    point->QueryCoords(&v.X, &v.Y);
    point->get_Z(&v.Z);
    if (m_parts.empty()) m_parts.emplace_back();
    m_parts.back().push_back(v);
    return S_OK;
  }
  HRESULT AddWKSPoints(LONG count, const WKSPoint* points) override {
    if (count < 0) return E_INVALIDARG;
    if (count > 0 && !points) return E_POINTER;
    if (m_parts.empty()) m_parts.emplace_back();
    for (LONG i = 0; i < count; ++i) m_parts.back().push_back({points[i].X, points[i].Y, kNaN});
    return S_OK;
  }
  HRESULT QueryWKSPoints(LONG index, LONG count, WKSPoint* points) override {
    if (count > 0 && !points) return E_POINTER;
    // The whole range is checked before anything is written, so Vertex cannot return null in the
    // loop. A count of zero is fine even with a null array.
    if (index < 0 || count < 0 || index + count > VertexCount()) return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i) {
      const WKSPointZ* v = Vertex(index + i);
      points[i] = {v->X, v->Y};
    }
    return S_OK;
  }

  // ---- ISegmentCollection: consecutive vertices of each part; rings close.
  std::vector<std::pair<WKSPoint, WKSPoint>> Segments() const {
    std::vector<std::pair<WKSPoint, WKSPoint>> s;
    for (const auto& p : m_parts) {
      // Written as i + 1 < size so that an empty part does not wrap round below zero.
      for (size_t i = 0; i + 1 < p.size(); ++i) s.push_back({{p[i].X, p[i].Y}, {p[i + 1].X, p[i + 1].Y}});
      const bool ring = m_type == 4 || m_type == 11;
      // A ring that does not repeat its first vertex gets the closing segment here. A square
      // therefore has four segments whether it is stored with four vertices or with five.
      if (ring && p.size() > 2 && (p.front().X != p.back().X || p.front().Y != p.back().Y))
        s.push_back({{p.back().X, p.back().Y}, {p.front().X, p.front().Y}});
    }
    return s;
  }
  HRESULT get_SegmentCount(LONG* n) override { return n ? (*n = static_cast<LONG>(Segments().size()), S_OK) : E_POINTER; }
  HRESULT get_Segment(LONG index, ISegment** seg) override {
    if (!seg) return E_POINTER;
    *seg = nullptr;
    // The list is built anew on each call, so walking through all segments by index costs one full
    // build for each of them.
    const auto s = Segments();
    if (index < 0 || static_cast<size_t>(index) >= s.size()) return E_INVALIDARG;
    *seg = new Segment(s[index].first, s[index].second);
    return S_OK;
  }
  HRESULT SetRectangle(IEnvelope* e) override {
    if (!e) return E_POINTER;
    double a, b, c, d;
    e->QueryCoords(&a, &b, &c, &d);
    // Replaces all parts by one closed ring, clockwise from the lower left and without Z. The
    // shape keeps its own reference.
    m_parts = {Part{{a, b, kNaN}, {a, d, kNaN}, {c, d, kNaN}, {c, b, kNaN}, {a, b, kNaN}}};
    return S_OK;
  }
  HRESULT get_HasNonLinearSegments(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_FALSE, S_OK) : E_POINTER; }

  // ---- IGeometryCollection
  HRESULT get_GeometryCount(LONG* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<LONG>(m_type == 17 ? m_members.size() : m_parts.size());
    return S_OK;
  }
  HRESULT get_Geometry(LONG index, IGeometry** g) override {
    if (!g) return E_POINTER;
    *g = nullptr;
    if (m_type == 17) {
      if (index < 0 || static_cast<size_t>(index) >= m_members.size()) return E_INVALIDARG;
      // A bag hands out the member itself, so changes made to it show in the bag.
      m_members[index].CopyTo(g);
      return S_OK;
    }
    if (index < 0 || static_cast<size_t>(index) >= m_parts.size()) return E_INVALIDARG;
    // The other kinds hand out a new object holding a copy of the part, so editing it does not
    // reach back. Parts of a polyline become type 6, those of polygons and multipatches type 11.
    auto* part = new Shape(m_type == 3 ? 6 : 11);
    part->m_parts = {m_parts[index]};
    part->m_sr = m_sr;
    part->m_zAware = m_zAware;
    *g = part->Geo();
    return S_OK;
  }
  HRESULT AddGeometry(IGeometry* g, VARIANT* before, VARIANT* after) override {
    if (!g) return E_POINTER;
    if (!IsMissing(before) || !IsMissing(after)) return E_INVALIDARG;
    if (m_type == 17) {
      // Keeps the object given, not a copy; clone it first if it will be changed separately.
      m_members.emplace_back(g);
      return S_OK;
    }
    std::vector<Part> parts;
    // For the other kinds the vertices are copied in, and the parts of the added geometry stay
    // separate parts. Its kind and reference are not compared with this shape's.
    if (FAILED(GetGeometryParts(g, parts))) return E_INVALIDARG;
    m_parts.insert(m_parts.end(), parts.begin(), parts.end());
    return S_OK;
  }

  // ---- IArea
  HRESULT get_Area(double* a) override {
    if (!a) return E_POINTER;
    if (m_type == 5) return *a = Empty() ? 0.0 : (m_x1 - m_x0) * (m_y1 - m_y0), S_OK;
    double s = 0;
    // The sum is taken with signs and made positive at the end, so the overall direction does not
    // matter but a hole must run against its outer ring: -16 and +1 give 15.
    for (const auto& p : m_parts) s += RingArea(p);
    *a = std::fabs(s);
    return S_OK;
  }
  HRESULT get_Centroid(IPoint** p) override {
    if (!p) return E_POINTER;
    WKSEnvelopeZ b;
    // An empty shape gives an empty point, not an error.
    if (!Bounds(b)) return CreatePoint(kNaN, kNaN, m_sr.get(), p);
    // The middle of the bounds, which can lie outside a bent or hollow shape.
    return CreatePoint((b.XMin + b.XMax) / 2, (b.YMin + b.YMax) / 2, m_sr.get(), p);
  }

  // ---- IProximityOperator
  bool Contains(double x, double y) const {
    // The border counts as inside.
    if (m_type == 5) return !Empty() && x >= m_x0 && x <= m_x1 && y >= m_y0 && y <= m_y1;
    if (m_type != 4 && m_type != 11) return false;
    // A point in the outer ring and in a hole is in two rings, an even number, and so outside; an
    // island in the hole makes it three and inside again.
    int inside = 0;
    for (const auto& r : m_parts)
      if (r.size() > 2 && RingContains(r, x, y)) ++inside;
    return inside % 2 == 1;
  }
  HRESULT ReturnDistance(IGeometry* other, double* distance) override {
    if (!other || !distance) return E_POINTER;
    std::vector<Part> theirs;
    if (FAILED(GetGeometryParts(other, theirs))) return E_INVALIDARG;
    const std::vector<Part> mine = AllParts();
    double best = std::numeric_limits<double>::infinity();
    auto edges = [](const Part& p, bool closed) {
      std::vector<std::pair<WKSPointZ, WKSPointZ>> e;
      for (size_t i = 0; i + 1 < p.size(); ++i) e.push_back({p[i], p[i + 1]});
      if (closed && p.size() > 2) e.push_back({p.back(), p.front()});
      // A lone vertex becomes a segment of no length, so points go through the same arithmetic as
      // lines.
      if (p.size() == 1) e.push_back({p[0], p[0]});
      return e;
    };
    LONG otherType = 0;
    other->get_GeometryType(&otherType);
    const bool myClosed = m_type == 4 || m_type == 5 || m_type == 11;
    const bool theirClosed = otherType == 4 || otherType == 5 || otherType == 11;
    for (const auto& a : mine)
      for (const auto& ea : edges(a, myClosed))
        for (const auto& b : theirs)
          for (const auto& eb : edges(b, theirClosed)) {
            // Where two segments do not cross, their shortest distance starts at one of the four
            // ends, so this test and the four distances below cover all cases. Each pair of edges
            // is compared, so the cost is the product of the two edge counts.
            if (SegmentsCross(ea.first, ea.second, eb.first, eb.second)) best = 0;
            // best stands first in the list: std::min replaces its candidate only by something
            // smaller, and NaN is never smaller, so missing coordinates cannot spoil the result.
            best = std::min({best, SegmentDistance(ea.first, eb.first, eb.second),
                             SegmentDistance(ea.second, eb.first, eb.second), SegmentDistance(eb.first, ea.first, ea.second),
                             SegmentDistance(eb.second, ea.first, ea.second)});
          }
    // A part wholly inside this area may be far from its border and still be at distance 0. Such a
    // part crosses no edge, so its first vertex speaks for all of it.
    for (const auto& b : theirs)
      if (!b.empty() && Contains(b[0].X, b[0].Y)) best = 0;
    // Still infinite when one side had no usable position, since there is no distance to an empty
    // geometry.
    if (!std::isfinite(best)) return E_FAIL;
    *distance = best;
    return S_OK;
  }

  // ---- IRelationalOperator
  HRESULT Disjoint(IGeometry* other, VARIANT_BOOL* disjoint) override {
    if (!other || !disjoint) return E_POINTER;
    std::vector<Part> theirs;
    if (FAILED(GetGeometryParts(other, theirs))) return E_INVALIDARG;
    const std::vector<Part> mine = AllParts();
    LONG otherType = 0;
    other->get_GeometryType(&otherType);
    auto closedType = [](LONG type) { return type == 4 || type == 5 || type == 11; };
    // Calls visit with each edge and stops at the first that returns true, so Disjoint ends as
    // soon as one contact is found.
    auto edges = [](const Part& p, bool closed, auto&& visit) {
      if (p.size() == 1) return visit(p[0], p[0]);
      for (size_t i = 0; i + 1 < p.size(); ++i)
        if (visit(p[i], p[i + 1])) return true;
      return closed && p.size() > 2 && visit(p.back(), p.front());
    };
    auto inside = [](const std::vector<Part>& rings, double x, double y) {
      int count = 0;
      for (const Part& r : rings)
        if (r.size() > 2 && RingContains(r, x, y)) ++count;
      return count % 2 == 1;
    };
    bool meet = false;
    for (const Part& a : mine) {
      for (const Part& b : theirs) {
        // Two nested walks: each edge of a against each edge of b. Touching is enough here,
        // because SegmentsMeet counts shared ends and overlaps.
        meet = edges(a, closedType(m_type), [&](const WKSPointZ& p, const WKSPointZ& q) {
          return edges(b, closedType(otherType),
                       [&](const WKSPointZ& r, const WKSPointZ& t) { return SegmentsMeet(p, q, r, t); });
        });
        if (meet) break;
      }
      if (meet) break;
    }
    // One lying wholly inside the other's area: any of its vertices is.
    if (!meet && closedType(m_type))
      for (const Part& b : theirs)
        if (!b.empty() && inside(mine, b[0].X, b[0].Y)) meet = true;
    // The same question the other way round, for this shape lying within the other's area.
    if (!meet && closedType(otherType))
      for (const Part& a : mine)
        if (!a.empty() && inside(theirs, a[0].X, a[0].Y)) meet = true;
    *disjoint = meet ? VARIANT_FALSE : VARIANT_TRUE;
    return S_OK;
  }

  // ---- ITopologicalOperator, IRing, IGeometryCut (bodies in SelectionShape.cpp)
  HRESULT ConvexHull(IGeometry** hull) override {
    if (!hull) return E_POINTER;
    *hull = nullptr;
    if (m_type == 5 || m_type == 17) return E_NOTIMPL;
    const std::vector<Part> points = AllParts();
    Part ring;
    auto* out = new Shape(4);
    // False means there is no area to enclose; the vertices then come back as one polyline in
    // their stored order, or as an empty one when there are none.
    if (!ConvexHullParts(points, ring)) {
      // The type must change before Geo() is called below, because that chooses the interface by
      // type.
      out->m_type = 3;
      Part line;
      for (const Part& p : points) line.insert(line.end(), p.begin(), p.end());
      if (!line.empty()) out->m_parts = {line};
    } else {
      out->m_parts = {ring};
    }
    out->m_sr = m_sr;
    *hull = out->Geo();
    return S_OK;
  }
  HRESULT Simplify() override {
    // Kinds other than polygons report success and stay as they are.
    if (m_type == 4) m_parts = SimplifiedPolygonParts(m_parts);
    return S_OK;
  }
  // Repeats the first vertex at the end of parts that lack it. Closed parts and those of one
  // vertex already have equal ends, so calling it twice adds nothing.
  HRESULT Close() override {
    for (Part& p : m_parts)
      if (!p.empty() && (p.front().X != p.back().X || p.front().Y != p.back().Y)) p.push_back(p.front());
    return S_OK;
  }
  HRESULT Cut(IPolyline* cutter, IGeometryCollection** pieces) override {
    if (!cutter || !pieces) return E_POINTER;
    *pieces = nullptr;
    if (m_type != 4) return E_NOTIMPL;
    std::vector<Part> lines;
    if (FAILED(GetGeometryParts(cutter, lines))) return E_INVALIDARG;
    std::vector<std::vector<Part>> faces;
    // The status is kept and returned after the bag is built: a caller gets a bag to release even
    // when the cut reports a failure.
    const HRESULT hr = CutPolygonParts(m_parts, lines, faces);
    auto* bag = new Shape(17);
    bag->m_sr = m_sr;
    for (auto& face : faces) {
      auto* polygon = new Shape(4);
      polygon->m_sr = m_sr;
      polygon->m_parts = std::move(face);
      // The false takes over the reference the new polygon started with instead of adding one,
      // which leaves the bag as its sole owner.
      bag->m_members.emplace_back(polygon->Geo(), false);
    }
    *pieces = static_cast<IGeometryCollection*>(bag);
    return hr;
  }

  // ---- IGeometryProjection
  HRESULT ProjectEx(ISpatialReference* sr, LONG, IUnknown*, VARIANT_BOOL, double maxSegmentLength,
                    double) override {
    // Of the arguments, the target and the longest segment length are used; the unnamed ones have
    // no effect.
    if (!sr) return E_POINTER;
    if (m_type == 1 || m_type == 5 || m_type == 17) return Project(sr);
    // Vertices are added before projecting, so that a long edge can follow its curve in the target
    // instead of being cut short by a straight line between its two ends.
    DensifyParts(m_parts, maxSegmentLength);
    // The side of the meridian the polygon lies on: that of its vertices'
    // mean, projected.
    double side = 0;
    // side stays 0 for other kinds or targets, which turns off the correction at the meridian
    // below.
    if (m_type == 4 && m_sr && QueryAs<IGeographicCoordinateSystem>(sr)) {
      double x = 0, y = 0;
      size_t n = 0;
      for (const Part& p : m_parts)
        for (const WKSPointZ& v : p)
          if (std::isfinite(v.X) && std::isfinite(v.Y)) x += v.X, y += v.Y, ++n;
      if (n > 0) {
        x /= double(n), y /= double(n);
        // Projecting the mean shows on which side the bulk lies. If it fails or is not finite, no
        // vertex is moved.
        if (ProjectPoints(m_sr.get(), sr, 1, &x, &y, nullptr) && std::isfinite(x)) side = x;
      }
    }
    Project(sr);
    const size_t least = m_type == 4 || m_type == 11 ? 4 : m_type == 2 ? 1 : 2;
    std::vector<Part> kept;
    for (Part& p : m_parts) {
      Part q;
      for (WKSPointZ v : p) {
        if (!std::isfinite(v.X) || !std::isfinite(v.Y)) continue;
        // 180 and -180 are the same meridian, and a vertex on it may come back with either sign.
        // With side at -170 a vertex at 180 becomes -180; left alone, it would stretch the polygon
        // across the whole world.
        if (side != 0 && std::fabs(std::fabs(v.X) - 180.0) < 1e-7 && std::signbit(v.X) != std::signbit(side))
          v.X = side < 0 ? -180.0 : 180.0;
        q.push_back(v);
      }
      // Parts that lost too many vertices are dropped, so the shape may end up empty while the
      // call still succeeds.
      if (q.size() >= least) kept.push_back(std::move(q));
    }
    m_parts = std::move(kept);
    return S_OK;
  }
  HRESULT ProjectToCollection(ISpatialReference* sr, LONG, IUnknown*, VARIANT_BOOL, double, double,
                              IGeometry** result) override {
    if (!sr || !result) return E_POINTER;
    *result = nullptr;
    auto* bag = new Shape(17);
    bag->m_sr = Ref<ISpatialReference>(sr);
    // Takes over the bag's first reference and releases it on leaving, until detach passes it to
    // the caller.
    Ref<IGeometry> hold(bag->Geo(), false);
    if (m_type != 5) {
      // This shape stays untouched; its copy is projected and becomes the bag's one member. An
      // empty shape gives an empty bag.
      Shape* copy = Copy();
      Ref<IGeometry> c(copy->Geo(), false);
      if (!Empty()) {
        copy->Project(sr);
        bag->m_members.push_back(c);
      }
      *result = hold.detach();
      return S_OK;
    }
    if (!Empty()) {
      for (const WKSEnvelope& piece : SplitForProjection(sr)) {
        Part ring;
        constexpr int kSteps = 16;
        // The corners run clockwise from the lower left; each side goes from its own corner to the
        // next.
        const double xs[4] = {piece.XMin, piece.XMin, piece.XMax, piece.XMax};
        const double ys[4] = {piece.YMin, piece.YMax, piece.YMax, piece.YMin};
        for (int side = 0; side < 4; ++side) {
          const int next = (side + 1) % 4;
          for (int i = 0; i < kSteps; ++i) {
            // t stops at 15/16, because the next side starts with the corner itself. Four sides
            // give 64 vertices, and the first is repeated as the 65th.
            const double t = static_cast<double>(i) / kSteps;
            ring.push_back({xs[side] + t * (xs[next] - xs[side]), ys[side] + t * (ys[next] - ys[side]), kNaN});
          }
        }
        ring.push_back(ring.front());
        std::vector<double> x(ring.size()), y(ring.size());
        for (size_t i = 0; i < ring.size(); ++i) x[i] = ring[i].X, y[i] = ring[i].Y;
        // Without a source reference the coordinates go through unchanged and are taken to be in
        // the target system.
        if (m_sr) ProjectPoints(m_sr.get(), sr, ring.size(), x.data(), y.data(), nullptr);
        Part out;
        for (size_t i = 0; i < ring.size(); ++i)
          if (std::isfinite(x[i]) && std::isfinite(y[i])) out.push_back({x[i], y[i], kNaN});
        // Fewer than three projected positions enclose nothing, so the piece is left out.
        if (out.size() < 3) continue;
        auto* poly = new Shape(4);
        poly->m_sr = Ref<ISpatialReference>(sr);
        poly->m_parts = {out};
        bag->m_members.emplace_back(poly->Geo(), false);
      }
    }
    *result = hold.detach();
    return S_OK;
  }
  // Splits the envelope where the target (or source) is the cube: at the
  // face borders, so that every piece lies on one face; and an envelope of
  // a projected system that reaches past the antimeridian, projected into a
  // geographic one, at the antimeridian (the two sides land at both ends of
  // the longitudes).
  std::vector<WKSEnvelope> SplitForProjection(ISpatialReference* target) const {
    std::vector<double> xb, yb;
    double antimeridian = 0;  // the source x of longitude 180 when split there
    const int to = CubeOption(target), from = CubeOption(m_sr.get());
    double x0 = m_x0, x1 = m_x1, y0 = m_y0, y1 = m_y1;
    if (to == 1 && from == 0) {
      xb = {-90, 0, 90};
      yb = {-45, 45};
      // Cut to the range of longitudes and latitudes. An envelope wholly outside ends with its
      // bounds reversed and gives no pieces.
      x0 = std::max(x0, -180.0), x1 = std::min(x1, 180.0), y0 = std::max(y0, -90.0), y1 = std::min(y1, 90.0);
    } else if (from == 1 && to == 0) {
      const double k = kCubeMetresPerDegree;
      xb = {-90 * k, 0, 90 * k};
      yb = {-45 * k, 45 * k};
    } else if (from == 0 && to == 0 && m_sr && QueryAs<IProjectedCoordinateSystem>(m_sr.get()) &&
               QueryAs<IGeographicCoordinateSystem>(target)) {
      // Works backwards from target to source, because the split has to be made in the source's
      // own coordinates. If longitude 180 has no finite positive place there, the envelope stays
      // in one piece.
      double x = 180, y = 0;
      if (ProjectPoints(target, m_sr.get(), 1, &x, &y, nullptr) && std::isfinite(x) && x > 0) {
        xb = {-x, x};
        antimeridian = x;
      }
    }
    // Borders count only when strictly inside, so no piece is empty, and as they are listed in
    // rising order xs and ys are sorted. X 20 to 120 and Y -10 to 60 going to the cube give 20,
    // 90, 120 and -10, 45, 60: four pieces.
    std::vector<double> xs{x0}, ys{y0};
    for (double b : xb)
      if (b > x0 && b < x1) xs.push_back(b);
    for (double b : yb)
      if (b > y0 && b < y1) ys.push_back(b);
    xs.push_back(x1);
    ys.push_back(y1);
    std::vector<WKSEnvelope> pieces;
    if (x0 > x1 || y0 > y1) return pieces;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      // A piece beyond the antimeridian is the same place one turn round.
      double shift = 0;
      // With the antimeridian at 100, an envelope from 80 to 130 splits into 80 to 100 and 100 to
      // 130, and the second is moved by -200 to -100 to -70.
      if (antimeridian > 0 && xs[i] >= antimeridian) shift = -2 * antimeridian;
      if (antimeridian > 0 && xs[i + 1] <= -antimeridian) shift = 2 * antimeridian;
      for (size_t j = 0; j + 1 < ys.size(); ++j) pieces.push_back({xs[i] + shift, ys[j], xs[i + 1] + shift, ys[j + 1]});
    }
    return pieces;
  }

  // ---- IVertexArray
  HRESULT FillVertexBuffer(LONG* flags, LONG* partCount, LONG* pointCount, BYTE** buffer, LONG bufferSize,
                           VARIANT_BOOL* reallocated) override {
    if (!flags || !partCount || !pointCount || !buffer || !reallocated) return E_POINTER;
    const LONG parts = static_cast<LONG>(m_parts.size());
    const LONG points = VertexCount();
    const bool z = m_zAware;
    // Layout: a 4-byte start index for each part, 16 bytes of X and Y for each vertex, and with Z
    // a 16-byte range followed by 8 bytes a vertex. Two parts with 7 vertices and Z need 8 + 112 +
    // 16 + 56 = 192 bytes.
    const size_t need = 4 * static_cast<size_t>(parts) + 16 * static_cast<size_t>(points) + (z ? 16 + 8 * static_cast<size_t>(points) : 0);
    *reallocated = VARIANT_FALSE;
    // A buffer that is large enough is used again. Otherwise a new one comes from malloc and
    // belongs to the caller, who must release it with free; the old one is not freed here.
    if (*buffer == nullptr || bufferSize < 0 || need > static_cast<size_t>(bufferSize)) {
      BYTE* fresh = static_cast<BYTE*>(std::malloc(need > 0 ? need : 1));
      if (!fresh) return E_OUTOFMEMORY;
      *buffer = fresh;
      *reallocated = VARIANT_TRUE;
    }
    BYTE* b = *buffer;
    int32_t start = 0;
    for (LONG i = 0; i < parts; ++i) {
      // Copied bytewise, because the positions in a caller's buffer need not be aligned for their
      // type.
      std::memcpy(b + 4 * i, &start, 4);
      start += static_cast<int32_t>(m_parts[i].size());
    }
    BYTE* pts = b + 4 * parts;
    LONG k = 0;
    for (const auto& p : m_parts)
      for (const auto& v : p) {
        const double xy[2] = {v.X, v.Y};
        std::memcpy(pts + 16 * k, xy, 16);
        if (z) std::memcpy(pts + 16 * points + 16 + 8 * k, &v.Z, 8);
        ++k;
      }
    *flags = z ? static_cast<LONG>(0x80000000u) : 0;
    *partCount = parts;
    *pointCount = points;
    return S_OK;
  }

  // ---- transformations
  // Every position of the geometry (the point's, the envelope's corners,
  // the parts' vertices) through f; a multipatch first takes up what was
  // written into its shape buffer, and the buffer then shows the result.
  template <class F>
  void ForEachPosition(F&& f) {
    // The buffer is read before and written after the change. Without the first step, edits a
    // caller made in the buffer would be overwritten by the second.
    if (m_type == 9) TakeUpShapeBuffer();
    if (m_type == 1 || m_type == 5) {
      f(m_x0, m_y0, m_z0);
      if (m_type == 5) f(m_x1, m_y1, m_z1);
    }
    for (auto& p : m_parts)
      for (auto& v : p) f(v.X, v.Y, v.Z);
    if (m_type == 5 && !Empty()) {
      if (m_x0 > m_x1) std::swap(m_x0, m_x1);
      if (m_y0 > m_y1) std::swap(m_y0, m_y1);
    }
    if (m_type == 9) WriteShapeBuffer();
  }
  HRESULT Move(double dx, double dy) override {
    ForEachPosition([&](double& x, double& y, double&) { x += dx, y += dy; });
    return S_OK;
  }
  HRESULT Scale(IPoint* origin, double sx, double sy) override {
    if (!origin) return E_POINTER;
    double ox = 0, oy = 0;
    origin->QueryCoords(&ox, &oy);
    // Distances from the origin are multiplied, so the origin stays put: with ox = 2 and sx = 3, x
    // = 4 becomes 8.
    ForEachPosition([&](double& x, double& y, double&) { x = ox + (x - ox) * sx, y = oy + (y - oy) * sy; });
    return S_OK;
  }
  HRESULT Rotate(IPoint* origin, double angle) override {
    if (!origin) return E_POINTER;
    double ox = 0, oy = 0;
    origin->QueryCoords(&ox, &oy);
    // The angle is in radians, and positive turns run counter-clockwise: a quarter turn about
    // (0,0) takes (1,0) to (0,1).
    const double c = std::cos(angle), s = std::sin(angle);
    ForEachPosition([&](double& x, double& y, double&) {
      // Both offsets are taken before x is overwritten, since the new y depends on the old x as
      // well.
      const double dx = x - ox, dy = y - oy;
      x = ox + c * dx - s * dy, y = oy + s * dx + c * dy;
    });
    return S_OK;
  }
  HRESULT Move3D(double dx, double dy, double dz) override {
    ForEachPosition([&](double& x, double& y, double& z) {
      x += dx, y += dy;
      // A vertex without Z stays without one; the others are raised.
      if (!std::isnan(z)) z += dz;
    });
    return S_OK;
  }
  HRESULT RotateVector3D(IUnknown* axis, double angle) override {
    Ref<IVector3D> v = QueryAs<IVector3D>(axis);
    if (!v) return E_INVALIDARG;
    double ax = 0, ay = 0, az = 0;
    v->QueryComponents(&ax, &ay, &az);
    const double len = std::sqrt(ax * ax + ay * ay + az * az);
    // Written as a negation so that a NaN length is refused along with zero; neither can be made a
    // unit axis.
    if (!(len > 0)) return E_INVALIDARG;
    ax /= len, ay /= len, az /= len;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    // Rodrigues' rotation of (x, y, z) about the unit axis.
    auto turn = [&](double& x, double& y, double& z) {
      // The old values are saved because all three results need them. A missing Z counts as 0 and
      // receives a value. A quarter turn of (1,0,0) about the Z axis gives (0,1,0).
      const double px = x, py = y, pz = std::isnan(z) ? 0.0 : z;
      const double d = ax * px + ay * py + az * pz;
      x = px * c + (ay * pz - az * py) * s + ax * d * t;
      y = py * c + (az * px - ax * pz) * s + ay * d * t;
      z = pz * c + (ax * py - ay * px) * s + az * d * t;
    };
    // Turns about the origin of the coordinates, not the middle of the shape.
    ForEachPosition(turn);
    // Normals must turn with the surface. They come second because ForEachPosition first takes
    // them up from the buffer, and it writes them back unturned, hence the second
    // WriteShapeBuffer.
    if (m_type == 9 && !m_normals.empty()) {
      for (size_t i = 0; i + 2 < m_normals.size(); i += 3) {
        double x = m_normals[i], y = m_normals[i + 1], z = m_normals[i + 2];
        turn(x, y, z);
        m_normals[i] = float(x), m_normals[i + 1] = float(y), m_normals[i + 2] = float(z);
      }
      WriteShapeBuffer();
    }
    return S_OK;
  }

  // ---- IMultiPatchBuffer
  std::vector<BYTE> m_buffer;    // the shape buffer once asked for
  std::vector<float> m_normals;  // three a vertex, or none
  // The next three give the offsets in the shape buffer: 8 bytes a part, 16 a vertex for X and Y,
  // a 16-byte Z range, 8 a vertex for Z, then three 4-byte counts. One part of 3 vertices has its
  // points at 8, Z at 72 and normals at 108, 144 bytes in all.
  size_t PointsAt() const { return 8 * m_parts.size(); }
  size_t ZAt(size_t n) const { return PointsAt() + 16 * n + 16; }
  size_t NormalsAt(size_t n) const { return ZAt(n) + 8 * n + 4 + 4 + 4; }  // no M values, no ids
  void WriteShapeBuffer() {
    if (m_buffer.empty()) return;
    const size_t n = static_cast<size_t>(VertexCount());
    // A different size means that vertices were added or removed since the buffer was laid out. It
    // is then left alone until QueryShapeBuffer builds it again.
    if (m_buffer.size() != NormalsAt(n) + 12 * (m_normals.empty() ? 0 : n)) return;
    BYTE* b = m_buffer.data();
    size_t k = 0;
    double zmin = kNaN, zmax = kNaN;
    for (const auto& p : m_parts)
      for (const auto& v : p) {
        const double xy[2] = {v.X, v.Y};
        std::memcpy(b + PointsAt() + 16 * k, xy, 16);
        std::memcpy(b + ZAt(n) + 8 * k, &v.Z, 8);
        // Vertices without Z stay out of the range, which is NaN to NaN when none has one.
        if (!std::isnan(v.Z)) zmin = std::isnan(zmin) ? v.Z : std::min(zmin, v.Z), zmax = std::isnan(zmax) ? v.Z : std::max(zmax, v.Z);
        ++k;
      }
    std::memcpy(b + ZAt(n) - 16, &zmin, 8);
    std::memcpy(b + ZAt(n) - 8, &zmax, 8);
    if (!m_normals.empty()) std::memcpy(b + NormalsAt(n), m_normals.data(), 4 * m_normals.size());
  }
  void TakeUpShapeBuffer() {
    if (m_buffer.empty()) return;
    const size_t n = static_cast<size_t>(VertexCount());
    // The offsets hold only for the vertex count the buffer was made for; with another count,
    // reading would fetch the wrong bytes or run past the end.
    if (m_buffer.size() != NormalsAt(n) + 12 * (m_normals.empty() ? 0 : n)) return;
    const BYTE* b = m_buffer.data();
    size_t k = 0;
    // Positions alone are read back; the part starts in the buffer are not, so a caller cannot
    // change the division into parts this way.
    for (auto& p : m_parts)
      for (auto& v : p) {
        double xy[2];
        std::memcpy(xy, b + PointsAt() + 16 * k, 16);
        v.X = xy[0], v.Y = xy[1];
        std::memcpy(&v.Z, b + ZAt(n) + 8 * k, 8);
        ++k;
      }
    if (!m_normals.empty()) std::memcpy(m_normals.data(), b + NormalsAt(n), 4 * m_normals.size());
  }
  // Hands out the shape's own buffer for reading and writing; the caller must not free it. Edits
  // made there reach the vertices at the next transformation, through TakeUpShapeBuffer.
  HRESULT QueryShapeBuffer(LONG* flags, LONG* partCount, LONG* pointCount, BYTE** buffer, LONG* byteCount) override {
    if (!flags || !partCount || !pointCount || !buffer || !byteCount) return E_POINTER;
    const size_t n = static_cast<size_t>(VertexCount());
    // Normals that no longer match the vertices one to one are dropped, since they could not be
    // assigned.
    if (!m_normals.empty() && m_normals.size() != 3 * n) m_normals.clear();
    const size_t bytes = NormalsAt(n) + 12 * (m_normals.empty() ? 0 : n);
    // While the size stays the same the buffer is kept, so earlier pointers hold and edits in it
    // are not lost. A new size lays it out afresh, and older pointers must not be used again.
    if (m_buffer.size() != bytes) {
      m_buffer.assign(bytes, 0);
      int32_t start = 0;
      for (size_t i = 0; i < m_parts.size(); ++i) {
        const int32_t pair[2] = {start, 0};
        std::memcpy(m_buffer.data() + 8 * i, pair, 8);
        start += static_cast<int32_t>(m_parts[i].size());
      }
      const int32_t normals = m_normals.empty() ? 0 : static_cast<int32_t>(n);
      std::memcpy(m_buffer.data() + NormalsAt(n) - 4, &normals, 4);  // M count and id count stay 0
      WriteShapeBuffer();
    }
    *flags = static_cast<LONG>(0x80000000u | (m_normals.empty() ? 0u : 1u));
    *partCount = static_cast<LONG>(m_parts.size());
    *pointCount = static_cast<LONG>(n);
    *buffer = m_buffer.data();
    *byteCount = static_cast<LONG>(bytes);
    return S_OK;
  }

  // ---- IClone
  HRESULT Clone(IClone** c) override {
    if (!c) return E_POINTER;
    *c = static_cast<IClone*>(Copy());
    return S_OK;
  }
  // Two shapes are equal when kind, division into parts and each X and Y agree exactly, with no
  // tolerance. Z and the spatial reference are not compared. Another kind or an unknown object is
  // an answer of false, not an error.
  HRESULT IsEqual(IClone* other, VARIANT_BOOL* eq) override {
    if (!eq) return E_POINTER;
    *eq = VARIANT_FALSE;
    Ref<IGeometry> g = QueryAs<IGeometry>(other);
    if (!g) return S_OK;
    LONG t = 0;
    g->get_GeometryType(&t);
    std::vector<Part> theirs;
    if (t != m_type || FAILED(GetGeometryParts(g.get(), theirs))) return S_OK;
    const auto mine = AllParts();
    bool same = mine.size() == theirs.size();
    for (size_t i = 0; same && i < mine.size(); ++i) {
      same = mine[i].size() == theirs[i].size();
      for (size_t j = 0; same && j < mine[i].size(); ++j)
        same = mine[i][j].X == theirs[i][j].X && mine[i][j].Y == theirs[i][j].Y;
    }
    *eq = same ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // ---- IPersistStream: version 1, type, Z flag, reference (object or none),
  // the six bounds, the parts, the members.
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = ClassOfType(m_type), S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    // Each step runs only if the one before succeeded, so writing stops at the first failure. Load
    // reads the fields in exactly this order; a change on one side needs the same on the other,
    // and a new version number.
    bool ok = io::Write<uint16_t>(s, 1) && io::Write<int32_t>(s, m_type) && io::Write<uint8_t>(s, m_zAware) &&
              io::Write<uint8_t>(s, m_sr ? 1 : 0);
    if (ok && m_sr) ok = SUCCEEDED(SaveObject(s, m_sr.get()));
    for (double v : {m_x0, m_y0, m_x1, m_y1, m_z0, m_z1}) ok = ok && io::Write(s, v);
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(m_parts.size()));
    for (const auto& p : m_parts) {
      ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(p.size()));
      // Vertices are written as they lie in memory, so the layout of WKSPointZ is part of the
      // stored format.
      ok = ok && io::WriteBytes(s, p.data(), static_cast<ULONG>(p.size() * sizeof(WKSPointZ)));
    }
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(m_members.size()));
    for (const auto& m : m_members) ok = ok && SUCCEEDED(SaveObject(s, m.get()));
    return ok ? S_OK : STG_E_WRITEFAULT;
  }
  // Everything is read into locals and taken over at the end, so a stream that breaks off leaves
  // the object as it was.
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    int32_t type = 0;
    uint8_t z = 0, hasSr = 0;
    if (!io::Read(s, version) || version != 1 || !io::Read(s, type) || !io::Read(s, z) || !io::Read(s, hasSr))
      return E_FAIL;
    // The stored kind must belong to the class that was created. Types 6 and 11 are saved under
    // the bag's class id, so they arrive in an object made as type 17, which then takes on the
    // stored type.
    if (ClassOfType(type) != ClassOfType(m_type) && !(m_type == 17 && (type == 6 || type == 11))) return E_FAIL;
    Ref<ISpatialReference> sr;
    if (hasSr && FAILED(LoadObject(s, ISpatialReference::kIID, sr.put_void()))) return E_FAIL;
    double v[6];
    for (double& d : v)
      if (!io::Read(s, d)) return E_FAIL;
    uint32_t n = 0;
    // Counts are limited before memory is set aside for them, so a damaged stream fails here
    // instead of asking for a huge allocation.
    if (!io::Read(s, n) || n > (1u << 24)) return E_FAIL;
    std::vector<Part> parts(n);
    for (auto& p : parts) {
      uint32_t k = 0;
      // At this limit the vertices take about 1.6 billion bytes, which still fits the ULONG used
      // for the read below.
      if (!io::Read(s, k) || k > (1u << 26)) return E_FAIL;
      p.resize(k);
      if (!io::ReadBytes(s, p.data(), static_cast<ULONG>(k * sizeof(WKSPointZ)))) return E_FAIL;
    }
    if (!io::Read(s, n) || n > (1u << 20)) return E_FAIL;
    std::vector<Ref<IGeometry>> members(n);
    for (auto& m : members)
      if (FAILED(LoadObject(s, IGeometry::kIID, m.put_void()))) return E_FAIL;
    m_type = type, m_zAware = z != 0, m_sr = sr;
    m_x0 = v[0], m_y0 = v[1], m_x1 = v[2], m_y1 = v[3], m_z0 = v[4], m_z1 = v[5];
    m_parts = std::move(parts);
    m_members = std::move(members);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // 24 bytes are the three doubles of a vertex; the rest is a fixed allowance for the header,
    // the part counts and the reference.
    size->QuadPart = 64 + 24 * static_cast<ULONGLONG>(VertexCount()) + 65536;
    return S_OK;
  }

 private:
  ~Shape() = default;
};

// The type is a template argument because the registry takes a plain function: each class id gets
// its own Create with the number built in.
template <LONG kType>
struct ShapeOf {
  static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused, since the object answers IUnknown for itself and not through an
    // outer one.
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* s = new (std::nothrow) Shape(kType);
    if (!s) return E_OUTOFMEMORY;
    return HandOut(s->Geo(), iid, ppv);
  }
};

// Holds nothing of its own: the tolerance is one value for the whole process, so objects created
// under either class id read and set the same one.
class GeometryEnvironment final : public IGeometryEnvironment {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IGeometryEnvironment::kIID || riid == IID_GeometryEnvironmentHost)
               ? static_cast<IGeometryEnvironment*>(this)
               : nullptr;
  }
  HRESULT put_DensifyTolerance(double v) override {
    Tolerance() = v;
    return S_OK;
  }
  HRESULT get_DensifyTolerance(double* v) override { return v ? (*v = Tolerance(), S_OK) : E_POINTER; }

 private:
  ~GeometryEnvironment() = default;
  // Made on first use, which avoids depending on the order in which statics start, and atomic so
  // that threads can read and set it without a lock.
  static std::atomic<double>& Tolerance() {
    static std::atomic<double> t{0.0};
    return t;
  }
};

}  // namespace

HRESULT CreateEnvelope(double xmin, double ymin, double xmax, double ymax, ISpatialReference* sr, IEnvelope** out) {
  if (!out) return E_POINTER;
  auto* e = new Shape(5);
  // PutCoords sorts the bounds, so the corners may be given in either order. Z stays missing.
  e->PutCoords(xmin, ymin, xmax, ymax);
  e->m_sr = Ref<ISpatialReference>(sr);
  *out = static_cast<IEnvelope*>(e);
  return S_OK;
}

HRESULT CreatePoint(double x, double y, ISpatialReference* sr, IPoint** out) {
  if (!out) return E_POINTER;
  auto* p = new Shape(1);
  // NaN coordinates are allowed and make an empty point, which get_Centroid uses for an empty
  // shape.
  p->m_x0 = x, p->m_y0 = y;
  p->m_sr = Ref<ISpatialReference>(sr);
  *out = static_cast<IPoint*>(p);
  return S_OK;
}

HRESULT CreateGeometry(LONG type, const std::vector<std::vector<WKSPointZ>>& parts, bool zAware, ISpatialReference* sr,
                       IGeometry** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Just the kinds made of vertices are built here; points and envelopes have their own functions,
  // and bags are filled through AddGeometry.
  if (type != 2 && type != 3 && type != 4 && type != 9) return E_INVALIDARG;
  auto* s = new Shape(type);
  s->m_parts = parts;
  s->m_zAware = zAware;
  s->m_sr = Ref<ISpatialReference>(sr);
  *out = s->Geo();
  return S_OK;
}

HRESULT GetGeometryParts(IGeometry* g, std::vector<std::vector<WKSPointZ>>& parts) {
  // Cleared first, so the list is empty after a failure too and never holds an earlier result.
  parts.clear();
  if (!g) return E_POINTER;
  Ref<IPersist> p = QueryAs<IPersist>(g);
  CLSID id{};
  if (!p || FAILED(p->GetClassID(&id))) return E_INVALIDARG;
  const CLSID ours[] = {CLSID_Point, CLSID_Multipoint, CLSID_Polyline, CLSID_Polygon,
                        CLSID_Envelope, CLSID_MultiPatch, CLSID_GeometryBag};
  // The class id is what shows that the object is a Shape and the cast below is allowed. Types 6
  // and 11 pass because they report the bag's id.
  if (std::find(std::begin(ours), std::end(ours), id) == std::end(ours)) return E_INVALIDARG;
  // Find answers IPersist with the IPersistStream base, so the way back must go through that same
  // base; a direct cast from another interface would give a wrong address.
  parts = static_cast<Shape*>(static_cast<IPersistStream*>(p.get()))->AllParts();
  return S_OK;
}

namespace {

// Null for objects of another class. The pointer is not counted, because p releases its reference
// on return, so it holds only as long as the caller keeps the geometry alive.
Shape* OurMultiPatch(IGeometry* g) {
  Ref<IPersist> p = QueryAs<IPersist>(g);
  CLSID id{};
  if (!p || FAILED(p->GetClassID(&id)) || id != CLSID_MultiPatch) return nullptr;
  return static_cast<Shape*>(static_cast<IPersistStream*>(p.get()));
}

}  // namespace

HRESULT SetMultiPatchSkin(IGeometry* multipatch, std::shared_ptr<const MultiPatchSkin> skin) {
  Shape* s = multipatch != nullptr ? OurMultiPatch(multipatch) : nullptr;
  if (s == nullptr) return E_INVALIDARG;
  // Replaces the earlier skin; a null one removes it. Copies made before keep the skin they had.
  s->m_skin = std::move(skin);
  return S_OK;
}

std::shared_ptr<const MultiPatchSkin> GetMultiPatchSkin(IGeometry* multipatch) {
  Shape* s = multipatch != nullptr ? OurMultiPatch(multipatch) : nullptr;
  return s != nullptr ? s->m_skin : nullptr;
}

// Has to run before these classes can be created by id, loading from a stream included. Multipoint
// and bag are entered under two ids each and make the same kind of object; GetClassID then reports
// the first of the two.
void RegisterGeometryClasses() {
  nimbrel::com::RegisterClassCreator(CLSID_Envelope, ShapeOf<5>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_Point, ShapeOf<1>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_Multipoint, ShapeOf<2>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_Polyline, ShapeOf<3>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_Polygon, ShapeOf<4>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_MultiPatch, ShapeOf<9>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_GeometryBag, ShapeOf<17>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_MultipointClassic, ShapeOf<2>::Create);
  nimbrel::com::RegisterClassCreator(CLSID_GeometryBagClassic, ShapeOf<17>::Create);
  // A ring can be created under an id of its own, but it is saved under the bag's, since
  // ClassOfType has no case for 11.
  nimbrel::com::RegisterClassCreator(CLSID_Ring, ShapeOf<11>::Create);
  RegisterCreatable<GeometryEnvironment>(CLSID_GeometryEnvironment);
  RegisterCreatable<GeometryEnvironment>(CLSID_GeometryEnvironmentHost);
}

}  // namespace nimbrel::om
