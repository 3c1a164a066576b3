#pragma once
// The pieces of a job's area on the cube: a geographic area (WGS 1984
// degrees) with its longitudes normalised, split at the face borders and
// projected into the World_Cube projection, each piece's rectangle in cube
// degrees listed once for every face square it overlaps. One place for the
// rule, used by the generator's area walk and by the hosts that count the
// tiles it will visit.
#include <vector>

#include "jobs/CubeTiling.h"
#include "platform/com/ComTypes.h"

struct IEnvelope;
struct ISpatialReference;

namespace nimbrel::jobs {

// area: an envelope in geographic WGS 1984 (its coordinates are normalised
// in place). cube: the World_Cube projection. False when nothing could be
// projected.
bool CubeAreaPieces(IEnvelope* area, ISpatialReference* cube, std::vector<CubeRect>* pieces);
// The working area projected into the cube as one rectangle (cube degrees).
bool CubeRectOf(IEnvelope* area, ISpatialReference* cube, CubeRect* rect);

// Projects an envelope into sr unless it is in it already (an envelope
// without a reference is taken as given in sr); true when it was in sr.
bool InReference(IEnvelope* envelope, ISpatialReference* sr);

// The pieces of a job's area: the layer's extent in geographic degrees, cut
// to the area envelope (or, without one, to the feature layer's extent; a
// job with neither takes the layer's extent), split into cube pieces; an
// area given in another reference is projected into the cube as one piece.
// The failing code of a layer without an extent.
HRESULT JobAreaPieces(IUnknown* layer, IEnvelope* area, IUnknown* featureLayer, ISpatialReference* geographic,
                      ISpatialReference* cube, std::vector<CubeRect>* pieces);

}  // namespace nimbrel::jobs
