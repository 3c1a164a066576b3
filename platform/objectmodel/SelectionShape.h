#pragma once
// The geometry steps of selecting features inside a screen rectangle: the
// convex hull of the sampled pixels, the projected systems matched to the
// view (a near-side perspective from the observer's height, an azimuthal
// equidistant centred under the observer), and the selection polygon taken
// from such a system back into geographic coordinates, cut at the
// 180-degree meridian where the meridian crosses it. GEOS works underneath
// (through OGR).
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {

// The convex hull of the points as one closed ring (its first point repeated
// last); empty when the hull is no polygon (fewer than three points, or all
// on one line).
std::vector<WKSPoint> ConvexHullRing(const std::vector<WKSPoint>& points);

enum class ViewProjection { kNone, kPerspective, kAzimuthal };

// A projected system in metres over the datum of gcs (a geographic system):
// the near-side perspective seen from heightMetres above (latitude,
// longitude), or the azimuthal equidistant projection centred there
// (heightMetres unused). E_POINTER for a null out, E_FAIL when gcs is no
// geographic system, E_OUTOFMEMORY when the system cannot be made.
HRESULT CreateViewProjection(ViewProjection kind, double latitude, double longitude, double heightMetres,
                             ISpatialReference* gcs, ISpatialReference** out);
// What a system made by CreateViewProjection is: its kind (kNone for any
// other system), centre and (perspective) height.
ViewProjection ReadViewProjection(ISpatialReference* sr, double* latitude, double* longitude, double* heightMetres);

// The geographic pieces of a selection ring given in the projected system:
// the polygon is made valid, cut along the 180-degree meridian (projected
// with points every 2 degrees) when the meridian crosses it, and every
// piece is projected into gcs with its segments split at 200000 projected
// units; pieces that come out empty or as no polygon are dropped.
// *collection (a geometry collection of polygons in gcs, also when empty):
// S_OK with at least one piece, S_FALSE with none; E_POINTER, E_INVALIDARG
// for systems made elsewhere, E_FAIL when no transformation exists.
HRESULT GeographicSelectionPieces(const std::vector<WKSPoint>& ring, ISpatialReference* projected,
                                  ISpatialReference* gcs, IGeometry** collection);

}  // namespace nimbrel::om
