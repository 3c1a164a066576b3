#pragma once
// Surfaces of the object model: layers whose data is a height field, and
// the query that samples such a surface onto a grid.
//
// Two layer interfaces lead to a surface:
//  - ITinSurfaceLayer (the TIN layer interface of LayerKinds.h): its
//    surface answers ISurfaceQuery;
//  - ISurfaceLayer2 (the second TIN layer interface): it hands out an
//    object answering ISurfaceIntermediate, which answers ISurfaceQuery2.
//
// The query (both query interfaces take the same arguments):
//   QueryGrid(envelope, cancel tracker, no-data VARIANT (VT_R4), grid VARIANT
//   (VT_BYREF | VT_ARRAY | VT_R4))
// fills the grid over the envelope and answers S_OK; E_INVALIDARG for a
// missing envelope, an envelope without area or not finite, a grid that is
// not a two-dimensional VT_R4 array by reference, or a no-data VARIANT that
// is not VT_R4; E_FAIL when the envelope's reference cannot be taken to the
// surface's. The grid keeps its own shape: dimension 1 of the SAFEARRAY
// holds the columns, dimension 2 the rows, and its data is rows lines of
// columns values (the column index varies fastest).
//
// Placement: the envelope is split into rows x columns equal cells and each
// cell gets the surface height at its centre. Line 0 is the northern line
// (the envelope's upper y): cell (line r, column c) is sampled at
//   x = xMin + (c + 0.5) * (xMax - xMin) / columns,
//   y = yMax - (r + 0.5) * (yMax - yMin) / rows,
// in the envelope's reference: geographic degrees, or metres of the world
// cube (its coordinates go back to degrees through the cube projection). An
// elevation tile of n samples a side spans its square widened by one sample
// spacing (span / (n - 1)), so its cells are span / (n - 1) wide and their
// centres are those of the raster reads; two neighbouring tiles then sample
// their shared edge at the same places. Where the surface has no height
// (outside it, or where its data has none) the cell gets the no-data value.
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/ObjectBase.h"

struct IEnvelope;
struct ILayer;

// The first TIN layer interface: the layer's surface (one reference).
struct ITinSurfaceLayer : IUnknown {
  static constexpr IID kIID = IID_TinLayer;
  static const IID& Iid() { return kIID; }
  virtual HRESULT get_Surface(IUnknown** surface) = 0;  // 3: null and E_FAIL when none
};

// The second TIN layer interface: the object its surface is reached through.
struct ISurfaceLayer2 : IUnknown {
  static constexpr IID kIID = IID_TinLayer2;
  static const IID& Iid() { return kIID; }
  virtual HRESULT get_Surface(IUnknown** surface) = 0;  // 3: null and E_FAIL when none
};

// What the second interface hands out answers this one on its way to the query.
struct ISurfaceIntermediate : IUnknown {
  NIMBREL_IID("7C1E2A40-3B5D-4F60-8A71-92B3C4D5E6F7")
  virtual HRESULT get_IsEmpty(VARIANT_BOOL* empty) = 0;  // 3: true when it holds no heights
};

struct ISurfaceQuery : IUnknown {
  NIMBREL_IID("7C1E2A41-3B5D-4F60-8A71-92B3C4D5E6F7")
  virtual HRESULT QueryGrid(IEnvelope* envelope, IUnknown* cancelTracker, VARIANT* noData, VARIANT* grid) = 0;  // 3
};

struct ISurfaceQuery2 : IUnknown {
  NIMBREL_IID("7C1E2A42-3B5D-4F60-8A71-92B3C4D5E6F7")
  virtual HRESULT QueryGrid(IEnvelope* envelope, IUnknown* cancelTracker, VARIANT* noData, VARIANT* grid) = 0;  // 3
};

// Ours: the class a persisted TIN surface layer loads as.
inline constexpr CLSID CLSID_TinSurfaceLayer = MakeGuid("7C1E2A43-3B5D-4F60-8A71-92B3C4D5E6F7");

namespace nimbrel::om {

// A TIN surface layer over a DEM raster that GDAL reads (band 1, degrees of
// a geographic reference; a raster without one counts as WGS 1984). The
// triangulation: the cell centres are the vertices; each quad of four
// neighbouring centres is split along the diagonal from its north-western to
// its south-eastern corner into two triangles, heights linear within each.
// A point outside the hull of the centres, or in a triangle with a corner
// where the DEM has no data (its no-data value, NaN), has no height. A grid
// that covers 360 degrees of longitude wraps: the last column of centres and
// the first are neighbours across the antimeridian. The whole band is read
// once, at opening. Persisted by its raster's path (opened again on load).
// The layer's name is the file's base name. E_FAIL when the raster cannot
// be opened or read.
HRESULT OpenTinSurfaceLayer(const char* path, ILayer** layer);

// The surface of a layer without heights of its own: it answers both query
// interfaces and the intermediate one, and every query fills the grid with
// the no-data value.
HRESULT CreateEmptySurface(IUnknown** surface);

// A feature layer answers the second TIN layer interface from now on, so
// that it is taken for a surface of heights (its features' z). Its surface
// is an empty one (CreateEmptySurface): the feature elevation source draws
// such layers instead of querying them. Its extent then carries the z range
// of its features (made once from the geometries), and its copies keep the
// surface. E_INVALIDARG for a layer that is not a feature layer of this
// object model.
HRESULT GiveFeatureLayerSurface(ILayer* layer);

void RegisterSurfaceClasses();

}  // namespace nimbrel::om
