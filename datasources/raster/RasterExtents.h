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

// Copies w x h pixels of 32-bit colours (rows from the top, red and blue in
// object-model order) into a tile buffer of samplesPerSide pixels a row:
// block row r goes to buffer row samplesPerSide - 1 - rowOffset - r from
// columnOffset, bytes 0 and 2 exchanged. Answers whether a copied pixel has
// a non-zero alpha.
bool CopyColoursSwapped(const uint8_t* pixels, int w, int h, uint8_t* buffer, int samplesPerSide, int columnOffset,
                        int rowOffset);
// The same from plane 0 of a pixel block, which must hold w x h pixels of
// four bytes; false (nothing copied) when it does not or cannot be read.
bool CopyPlaneSwapped(IPixelBlock* block, int w, int h, uint8_t* buffer, int samplesPerSide, int columnOffset,
                      int rowOffset, bool* anyAlpha);
