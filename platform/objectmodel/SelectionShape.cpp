/*
 * Runs polygon operations on plain vertex lists by building OGR geometries, letting GDAL work on
 * them and copying the result back. For simplifying and cutting, PolygonOf leads in,
 * CollectPolygons picks the polygons out of whatever type a call returns, and RingsOf leads out.
 * Vertices copied back from OGR have NaN for Z, while DensifyParts works on the vertices directly
 * and interpolates Z. ReadViewProjection stands apart and reads a projection's kind and centre
 * from its PROJ text.
 */
#include "platform/objectmodel/SelectionShape.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include "platform/objectmodel/SpatialReferenceData.h"

namespace nimbrel::om {
namespace {

// Geometries allocated inside GDAL must be freed by GDAL, which may use another heap than this
// module.
struct OgrGeometryDeleter {
  void operator()(OGRGeometry* g) const { OGRGeometryFactory::destroyGeometry(g); }
};
using OgrGeometry = std::unique_ptr<OGRGeometry, OgrGeometryDeleter>;

// The polygons of g (a polygon, a multipolygon or a collection holding them).
void CollectPolygons(const OGRGeometry* g, std::vector<OgrGeometry>& out) {
  if (g == nullptr || g->IsEmpty()) return;
  // Flattening drops the Z and M variants of the type, so a polygon with heights still compares
  // equal to wkbPolygon.
  const OGRwkbGeometryType t = wkbFlatten(g->getGeometryType());
  if (t == wkbPolygon) {
    // Cloned because g keeps ownership of its parts; the results can outlive it.
    out.emplace_back(g->clone());
  } else if (OGR_GT_IsSubClassOf(t, wkbGeometryCollection)) {
    // A multipolygon is a kind of collection, so one branch serves both, and the recursion reaches
    // nested collections. Points and lines are passed over.
    for (const OGRGeometry* sub : *g->toGeometryCollection()) CollectPolygons(sub, out);
  }
}

// The caller owns the returned ring. Vertices with a non-finite X or Y are left out, and an open
// ring is closed, so three distinct corners come back as four points.
OGRLinearRing* RingOf(const std::vector<WKSPointZ>& part) {
  auto* ring = new OGRLinearRing();
  for (const WKSPointZ& p : part)
    if (std::isfinite(p.X) && std::isfinite(p.Y)) ring->addPoint(p.X, p.Y);
  ring->closeRings();
  return ring;
}

// The polygon of rings (holes told by containment), or null when no ring
// has enough vertices.
OgrGeometry PolygonOf(const VertexParts& rings) {
  std::vector<OGRGeometry*> polygons;
  for (const auto& part : rings) {
    std::unique_ptr<OGRLinearRing> ring(RingOf(part));
    // The smallest closed ring, a triangle, has four points. A shorter one is skipped and freed by
    // its unique_ptr.
    if (ring->getNumPoints() < 4) continue;
    auto* polygon = new OGRPolygon();
    // The polygon takes ownership of the ring, hence the release.
    polygon->addRingDirectly(ring.release());
    polygons.push_back(polygon);
  }
  if (polygons.empty()) return nullptr;
  if (polygons.size() == 1) return OgrGeometry(polygons.front());
  int valid = 0;
  // This call takes over the polygons in the array, so they must not be freed here. It decides
  // which rings are holes of which others.
  return OgrGeometry(OGRGeometryFactory::organizePolygons(polygons.data(), static_cast<int>(polygons.size()),
                                                          &valid, nullptr));
}

// Each polygon gives its outer ring followed by its holes. Where one polygon ends and the next
// begins is not recorded, so readers must tell holes by containment again.
VertexParts RingsOf(const std::vector<OgrGeometry>& polygons) {
  VertexParts rings;
  for (const OgrGeometry& g : polygons) {
    for (const OGRLinearRing* ring : *g->toPolygon()) {
      std::vector<WKSPointZ> part;
      for (int i = 0; i < ring->getNumPoints(); ++i) part.push_back({ring->getX(i), ring->getY(i), std::nan("")});
      if (part.size() >= 4) rings.push_back(std::move(part));
    }
  }
  return rings;
}

std::vector<OgrGeometry> ValidPolygons(const VertexParts& rings) {
  std::vector<OgrGeometry> out;
  OgrGeometry polygon = PolygonOf(rings);
  if (!polygon) return out;
  // MakeValid may return null or a collection mixing polygons with lines and points;
  // CollectPolygons copes with both, which is how parts without area drop out.
  OgrGeometry valid(polygon->IsValid() ? polygon->clone() : polygon->MakeValid());
  CollectPolygons(valid.get(), out);
  return out;
}

}  // namespace

bool ConvexHullParts(const VertexParts& parts, std::vector<WKSPointZ>& ring) {
  ring.clear();
  OGRMultiPoint multipoint;
  for (const auto& part : parts)
    for (const WKSPointZ& p : part) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y)) continue;
      OGRPoint point(p.X, p.Y);
      // addGeometry stores a copy, so the local point may go out of scope.
      multipoint.addGeometry(&point);
    }
  OgrGeometry hull(multipoint.ConvexHull());
  // One distinct point gives a point as its hull and collinear points give a line; neither is a
  // polygon, so the call returns false with ring still empty.
  if (!hull || wkbFlatten(hull->getGeometryType()) != wkbPolygon || hull->IsEmpty()) return false;
  const OGRLinearRing* outer = hull->toPolygon()->getExteriorRing();
  if (outer == nullptr) return false;
  for (int i = 0; i < outer->getNumPoints(); ++i) ring.push_back({outer->getX(i), outer->getY(i), std::nan("")});
  return ring.size() >= 4;
}

VertexParts SimplifiedPolygonParts(const VertexParts& rings) { return RingsOf(ValidPolygons(rings)); }

HRESULT CutPolygonParts(const VertexParts& rings, const VertexParts& lines, std::vector<VertexParts>& pieces) {
  pieces.clear();
  OgrGeometry polygon = PolygonOf(rings);
  OGRMultiLineString line;
  for (const auto& part : lines) {
    OGRLineString path;
    for (const WKSPointZ& p : part)
      if (std::isfinite(p.X) && std::isfinite(p.Y)) path.addPoint(p.X, p.Y);
    if (path.getNumPoints() >= 2) line.addGeometry(&path);
  }
  if (!polygon || line.IsEmpty() || !polygon->Intersects(&line)) {
    // The caller's own rings are given back, Z included, rather than a copy through OGR. A polygon
    // that could not be built gives no piece.
    if (polygon) pieces.push_back(rings);
    return kCutDidNotDivide;
  }
  // GEOS has no cut: the outline noded with the line, polygonized, and the
  // faces that lie inside the polygon kept.
  OgrGeometry boundary(polygon->Boundary());
  // The union puts a vertex wherever line and outline cross, and Polygonize needs edges that meet
  // at shared ends. A null from any of these steps passes through and ends as no faces.
  OgrGeometry noded(boundary ? boundary->Union(&line) : nullptr);
  OgrGeometry faces(noded ? noded->Polygonize() : nullptr);
  std::vector<OgrGeometry> all;
  CollectPolygons(faces.get(), all);
  for (OgrGeometry& face : all) {
    // Noded vertices may sit a rounding off the outline, so inside is
    // judged by area, not by containment.
    const double area = face->toPolygon()->get_Area();
    // Polygonizing also yields a face for each hole of the polygon. Such a face shares no area
    // with the polygon and is dropped below, while a true piece shares nearly all of its own.
    OgrGeometry common(face->Intersection(polygon.get()));
    std::vector<OgrGeometry> parts;
    CollectPolygons(common.get(), parts);
    double inside = 0;
    for (const OgrGeometry& part : parts) inside += part->toPolygon()->get_Area();
    if (area > 0 && inside > area / 2) {
      std::vector<OgrGeometry> one;
      // Moving the face out is fine at this point because its area and intersection have already
      // been taken.
      one.push_back(std::move(face));
      pieces.push_back(RingsOf(one));
    }
  }
  if (pieces.size() >= 2) return S_OK;
  if (pieces.empty()) return kCutDidNotDivide;
  // One face means the line did not divide the polygon, for instance by ending inside it. The
  // input rings replace that face, which has lost its Z and may have gained vertices.
  pieces.assign(1, rings);
  return kCutDidNotDivide;
}

void DensifyParts(VertexParts& parts, double maxLength) {
  if (!(maxLength > 0) || !std::isfinite(maxLength)) return;
  for (auto& part : parts) {
    std::vector<WKSPointZ> dense;
    for (size_t i = 0; i < part.size(); ++i) {
      if (i > 0) {
        const WKSPointZ& a = part[i - 1];
        const WKSPointZ& b = part[i];
        // Measured in the plane, though Z is interpolated too. Repeated vertices give length 0 and
        // no steps, so nothing is added between them.
        const double length = std::hypot(b.X - a.X, b.Y - a.Y);
        // Bounded: a degenerate segment length cannot make a huge part.
        const double steps = std::isfinite(length) ? std::min(std::ceil(length / maxLength), 1e6) : 1.0;
        // Starts at 1 and stops before steps because the end points come from the input. Length 10
        // with a maximum of 4 gives 3 steps and two new vertices, at 1/3 and 2/3.
        for (int k = 1; k < static_cast<int>(steps); ++k) {
          const double t = k / steps;
          dense.push_back({a.X + t * (b.X - a.X), a.Y + t * (b.Y - a.Y), a.Z + t * (b.Z - a.Z)});
        }
      }
      dense.push_back(part[i]);
    }
    part = std::move(dense);
  }
}

ViewProjection ReadViewProjection(ISpatialReference* sr, double* latitude, double* longitude, double* heightMetres) {
  const SpatialReferenceData* data = DataOf(sr);
  if (data == nullptr || data->ogr == nullptr || !data->ogr->IsProjected()) return ViewProjection::kNone;
  char* text = nullptr;
  QuietGdalErrors();
  // The text is allocated by GDAL and must go back through CPLFree on the failing path as well.
  if (data->ogr->exportToProj4(&text) != OGRERR_NONE || text == nullptr) {
    CPLFree(text);
    return ViewProjection::kNone;
  }
  const std::string proj(text);
  CPLFree(text);
  // The number after a key, or 0 when the key is absent; strtod stops at the following space, so
  // "+lat_0=45.5 +lon_0=10" gives 45.5 for the latitude.
  const auto value = [&proj](const char* key) {
    const size_t at = proj.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(proj.c_str() + at + std::strlen(key), nullptr);
  };
  ViewProjection kind = ViewProjection::kNone;
  // The trailing space makes the whole projection name match, not just the start of a longer one.
  if (proj.find("+proj=nsper ") != std::string::npos) kind = ViewProjection::kPerspective;
  else if (proj.find("+proj=aeqd ") != std::string::npos) kind = ViewProjection::kAzimuthal;
  else return kind;
  // Each output is optional, and none is written when the result is kNone.
  if (latitude) *latitude = value("+lat_0=");
  if (longitude) *longitude = value("+lon_0=");
  if (heightMetres) *heightMetres = kind == ViewProjection::kPerspective ? value("+h=") : 0.0;
  return kind;
}

}  // namespace nimbrel::om
