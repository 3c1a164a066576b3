#pragma once
// The GEOS bodies behind the geometries' topological slots (hull, simplify,
// cut) and behind the densifying projection, on plain vertex parts, and a
// reader for the projected systems matched to a view.
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GeometryOperators.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

using VertexParts = std::vector<std::vector<WKSPointZ>>;

// The convex hull of every vertex as one closed ring (its first point
// repeated last); false when the hull spans no area.
bool ConvexHullParts(const VertexParts& parts, std::vector<WKSPointZ>& ring);
// The rings of a polygon made valid (rings in any order and orientation;
// holes are told by containment). Rings with no area are dropped.
VertexParts SimplifiedPolygonParts(const VertexParts& rings);
// The faces that the lines divide the polygon into (each a list of rings);
// S_OK with two or more, kCutDidNotDivide otherwise (the polygon itself as
// the one piece when the lines miss it, no piece when no face came out).
HRESULT CutPolygonParts(const VertexParts& rings, const VertexParts& lines, std::vector<VertexParts>& pieces);
// Extra vertices on every segment longer than maxLength, evenly spaced.
void DensifyParts(VertexParts& parts, double maxLength);

enum class ViewProjection { kNone, kPerspective, kAzimuthal };

// What a projected system is: the near-side perspective (kPerspective,
// with its centre and height) or the azimuthal equidistant (kAzimuthal,
// with its centre); kNone for any other system.
ViewProjection ReadViewProjection(ISpatialReference* sr, double* latitude, double* longitude, double* heightMetres);

}  // namespace nimbrel::om
