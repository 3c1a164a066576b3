#include "platform/objectmodel/SelectionShape.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/SpatialReferenceData.h"

namespace nimbrel::om {
namespace {

constexpr double kMeridianStepDegrees = 2.0;
constexpr double kPieceSegmentLength = 200000.0;

struct OgrGeometryDeleter {
  void operator()(OGRGeometry* g) const { OGRGeometryFactory::destroyGeometry(g); }
};
using OgrGeometry = std::unique_ptr<OGRGeometry, OgrGeometryDeleter>;

struct TransformDeleter {
  void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using Transform = std::unique_ptr<OGRCoordinateTransformation, TransformDeleter>;

Transform MakeTransform(const OGRSpatialReference* from, const OGRSpatialReference* to) {
  return Transform(OGRCreateCoordinateTransformation(from, to));
}

// The polygons of g (a polygon, a multipolygon or a collection holding them).
void CollectPolygons(const OGRGeometry* g, std::vector<OgrGeometry>& out) {
  if (g == nullptr || g->IsEmpty()) return;
  const OGRwkbGeometryType t = wkbFlatten(g->getGeometryType());
  if (t == wkbPolygon) {
    out.emplace_back(g->clone());
  } else if (OGR_GT_IsSubClassOf(t, wkbGeometryCollection)) {
    for (const OGRGeometry* sub : *g->toGeometryCollection()) CollectPolygons(sub, out);
  }
}

// The faces of polygon that the line divides it into; the polygon itself
// when the line does not cross it.
std::vector<OgrGeometry> CutPolygon(const OGRGeometry& polygon, const OGRGeometry& line) {
  std::vector<OgrGeometry> pieces;
  if (!polygon.Intersects(&line)) {
    pieces.emplace_back(polygon.clone());
    return pieces;
  }
  OgrGeometry boundary(polygon.Boundary());
  OgrGeometry noded(boundary ? boundary->Union(&line) : nullptr);
  OgrGeometry faces(noded ? noded->Polygonize() : nullptr);
  if (faces) {
    std::vector<OgrGeometry> all;
    CollectPolygons(faces.get(), all);
    // The faces lie inside or outside the polygon; noded vertices may sit a
    // rounding off its outline, so the test is by area, not by containment.
    for (OgrGeometry& face : all) {
      const double area = face->toPolygon()->get_Area();
      OgrGeometry common(face->Intersection(&polygon));
      double inside = 0;
      if (common) {
        std::vector<OgrGeometry> parts;
        CollectPolygons(common.get(), parts);
        for (const OgrGeometry& part : parts) inside += part->toPolygon()->get_Area();
      }
      if (area > 0 && inside > area / 2) pieces.push_back(std::move(face));
    }
  }
  if (pieces.empty()) pieces.emplace_back(polygon.clone());
  return pieces;
}

// A piece back in geographic coordinates. Vertices on the cut come back at
// +180 or -180 as the transformation rounds them; each is put on the side
// the piece lies on (that of its centroid), so that a piece never spans the
// whole world.
OgrGeometry ToGeographic(const OGRGeometry& piece, OGRCoordinateTransformation* back) {
  OgrGeometry g(piece.clone());
  g->segmentize(kPieceSegmentLength);
  OGRPoint inner;
  double side = 0;
  if (piece.Centroid(&inner) == OGRERR_NONE) {
    double x = inner.getX(), y = inner.getY();
    if (back->Transform(1, &x, &y)) side = x;
  }
  if (g->transform(back) != OGRERR_NONE) return nullptr;
  OGRPolygon* polygon = g->toPolygon();
  for (OGRLinearRing* ring : *polygon) {
    for (int i = 0; i < ring->getNumPoints(); ++i) {
      const double x = ring->getX(i);
      if (side != 0 && std::fabs(std::fabs(x) - 180.0) < 1e-7 && std::signbit(x) != std::signbit(side))
        ring->setPoint(i, side < 0 ? -180.0 : 180.0, ring->getY(i));
    }
  }
  return g;
}

HRESULT AddPiece(const OGRGeometry& piece, ISpatialReference* gcs, IGeometryCollection* bag) {
  std::vector<std::vector<WKSPointZ>> rings;
  for (const OGRLinearRing* ring : *piece.toPolygon()) {
    std::vector<WKSPointZ> part;
    for (int i = 0; i < ring->getNumPoints(); ++i) part.push_back({ring->getX(i), ring->getY(i), std::nan("")});
    rings.push_back(std::move(part));
  }
  Ref<IGeometry> polygon;
  HRESULT hr = CreateGeometry(4, rings, false, gcs, polygon.put());
  if (FAILED(hr)) return hr;
  return bag->AddGeometry(polygon.get(), nullptr, nullptr);
}

}  // namespace

std::vector<WKSPoint> ConvexHullRing(const std::vector<WKSPoint>& points) {
  std::vector<WKSPoint> ring;
  OGRMultiPoint multipoint;
  for (const WKSPoint& p : points) {
    OGRPoint point(p.X, p.Y);
    multipoint.addGeometry(&point);
  }
  OgrGeometry hull(multipoint.ConvexHull());
  if (!hull || wkbFlatten(hull->getGeometryType()) != wkbPolygon || hull->IsEmpty()) return ring;
  const OGRLinearRing* outer = hull->toPolygon()->getExteriorRing();
  if (outer == nullptr) return ring;
  for (int i = 0; i < outer->getNumPoints(); ++i) ring.push_back({outer->getX(i), outer->getY(i)});
  return ring;
}

HRESULT CreateViewProjection(ViewProjection kind, double latitude, double longitude, double heightMetres,
                             ISpatialReference* gcs, ISpatialReference** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const SpatialReferenceData* base = DataOf(gcs);
  if (base == nullptr || base->ogr == nullptr || base->cube != 0 || !base->ogr->IsGeographic()) return E_FAIL;
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(heightMetres)) return E_INVALIDARG;
  QuietGdalErrors();
  OGRSpatialReference system;
  if (system.CopyGeogCSFrom(base->ogr.get()) != OGRERR_NONE) return E_FAIL;
  OGRErr err = OGRERR_FAILURE;
  if (kind == ViewProjection::kPerspective) {
    system.SetProjCS("Perspective");
    err = system.SetVerticalPerspective(latitude, longitude, 0.0, heightMetres, 0.0, 0.0);
  } else if (kind == ViewProjection::kAzimuthal) {
    system.SetProjCS("Azimuthal");
    err = system.SetAE(latitude, longitude, 0.0, 0.0);
  }
  if (err != OGRERR_NONE) return E_FAIL;
  system.SetLinearUnits(SRS_UL_METER, 1.0);
  return WrapSpatialReference(DataFromOgr(system), out);
}

ViewProjection ReadViewProjection(ISpatialReference* sr, double* latitude, double* longitude, double* heightMetres) {
  const SpatialReferenceData* data = DataOf(sr);
  if (data == nullptr || data->ogr == nullptr || !data->ogr->IsProjected()) return ViewProjection::kNone;
  char* text = nullptr;
  QuietGdalErrors();
  if (data->ogr->exportToProj4(&text) != OGRERR_NONE || text == nullptr) {
    CPLFree(text);
    return ViewProjection::kNone;
  }
  const std::string proj(text);
  CPLFree(text);
  const auto value = [&proj](const char* key) {
    const size_t at = proj.find(key);
    return at == std::string::npos ? 0.0 : std::strtod(proj.c_str() + at + std::strlen(key), nullptr);
  };
  ViewProjection kind = ViewProjection::kNone;
  if (proj.find("+proj=nsper ") != std::string::npos) kind = ViewProjection::kPerspective;
  else if (proj.find("+proj=aeqd ") != std::string::npos) kind = ViewProjection::kAzimuthal;
  else return kind;
  if (latitude) *latitude = value("+lat_0=");
  if (longitude) *longitude = value("+lon_0=");
  if (heightMetres) *heightMetres = kind == ViewProjection::kPerspective ? value("+h=") : 0.0;
  return kind;
}

HRESULT GeographicSelectionPieces(const std::vector<WKSPoint>& ring, ISpatialReference* projected,
                                  ISpatialReference* gcs, IGeometry** collection) {
  if (collection == nullptr) return E_POINTER;
  *collection = nullptr;
  const SpatialReferenceData* to = DataOf(projected);
  const SpatialReferenceData* geo = DataOf(gcs);
  if (to == nullptr || geo == nullptr || to->ogr == nullptr || geo->ogr == nullptr) return E_INVALIDARG;
  QuietGdalErrors();
  Transform forward = MakeTransform(geo->ogr.get(), to->ogr.get());
  Transform back = MakeTransform(to->ogr.get(), geo->ogr.get());
  if (!forward || !back) return E_FAIL;

  Ref<IGeometryCollection> bag;
  HRESULT hr = PlinCreateInstance(CLSID_GeometryBag, nullptr, 0, IGeometryCollection::kIID, bag.put_void());
  if (FAILED(hr) || !bag) return E_OUTOFMEMORY;
  if (Ref<IGeometry> g = bag.As<IGeometry>()) g->putref_SpatialReference(gcs);

  // The polygon, made valid (a hull ring with a repeated or dropped vertex
  // may touch itself).
  OGRLinearRing outer;
  for (const WKSPoint& p : ring)
    if (std::isfinite(p.X) && std::isfinite(p.Y)) outer.addPoint(p.X, p.Y);
  outer.closeRings();
  std::vector<OgrGeometry> polygons;
  if (outer.getNumPoints() >= 4) {
    OGRPolygon polygon;
    polygon.addRing(&outer);
    OgrGeometry valid(polygon.IsValid() ? polygon.clone() : polygon.MakeValid());
    CollectPolygons(valid.get(), polygons);
  }

  // The meridian in the projected system: the points that project, in order.
  OGRLineString meridian;
  meridian.addPoint(180.0, 90.0);
  meridian.addPoint(180.0, 0.0);
  meridian.addPoint(180.0, -90.0);
  meridian.segmentize(kMeridianStepDegrees);
  OGRLineString line;
  for (int i = 0; i < meridian.getNumPoints(); ++i) {
    double x = meridian.getX(i), y = meridian.getY(i);
    int ok = 0;
    if (forward->Transform(1, &x, &y, nullptr, &ok) && ok && std::isfinite(x) && std::isfinite(y))
      line.addPoint(x, y);
  }

  std::vector<OgrGeometry> pieces;
  for (const OgrGeometry& polygon : polygons) {
    if (line.getNumPoints() < 2) {
      pieces.emplace_back(polygon->clone());
      continue;
    }
    for (OgrGeometry& piece : CutPolygon(*polygon, line)) pieces.push_back(std::move(piece));
  }
  LONG kept = 0;
  for (const OgrGeometry& piece : pieces) {
    OgrGeometry geographic = ToGeographic(*piece, back.get());
    if (!geographic || geographic->IsEmpty() || wkbFlatten(geographic->getGeometryType()) != wkbPolygon) continue;
    hr = AddPiece(*geographic, gcs, bag.get());
    if (FAILED(hr)) return hr;
    ++kept;
  }
  *collection = bag.As<IGeometry>().detach();
  return kept > 0 ? S_OK : S_FALSE;
}

}  // namespace nimbrel::om
