#pragma once
// The equatorial and read extents of a raster source from the raster's
// extent, in three cases by the reference the extent is tested against:
// the world cube itself; the equatorial projection (longitudes moved into
// -180 .. 180, written back into the extent); any other reference (projected
// in pieces, a piece holding more than 95 % of the area standing for the
// whole).
#include "datasources/raster/RasterDataSource.h"
#include "platform/objectmodel/Raster.h"

enum class RasterExtentCase { kReadProjection, kEquatorial, kProjected };

RasterExtent ExtentOf(IEnvelope* e);
// A copy of the envelope projected into sr (its coordinates).
RasterExtent ProjectedExtent(IEnvelope* e, ISpatialReference* sr);

RasterExtentCase FillRasterExtents(IEnvelope* extent, ISpatialReference* tested, ISpatialReference* readProjection,
                                   ISpatialReference* equatorialProjection, RasterExtent* equatorial,
                                   RasterExtent* read);

// Sizes the source for the engine from the raster's properties (extent,
// width, height) and the layer's globe properties object.
void SetupPageFromProps(RasterDataSource* source, IRasterProps* props, IUnknown* display, IUnknown* layer,
                        int enginePageSize);
