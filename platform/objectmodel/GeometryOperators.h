#pragma once
// The topological operations of the geometries: convex hull and
// simplification, closing a ring, and cutting a polygon with a polyline.
// The hull, simplify and ring interface ids are ours; the cut interface is
// the one hosts call. Bodies run on GEOS (through OGR).
#include "platform/objectmodel/Geometry.h"

// A ring made empty by class id (ours): a closed path to add to a polygon.
inline constexpr CLSID CLSID_Ring = MakeGuid("6B0E2C57-A3F1-4D28-9E64-0C7B51D8A934");

struct ITopologicalOperator : IUnknown {
  NIMBREL_IID("E9A2F4C6-1B37-4D85-A0C9-5F62D8B3E417")
  // 3: the convex hull of the vertices, in the geometry's reference: a
  // polygon when they span an area, otherwise a polyline through them
  // (empty when there are none). E_NOTIMPL for envelopes and collections.
  virtual HRESULT ConvexHull(IGeometry** hull) = 0;
  // 4: a polygon is made valid in place (a ring touching or crossing itself
  // is split into valid rings; a ring with no area is dropped); other kinds
  // are left as they are.
  virtual HRESULT Simplify() = 0;
};

struct IRing : IGeometry {
  NIMBREL_IID("3D8F61B2-7C04-4E9A-B5D1-92E6A0C47F58")
#define NIMBREL_RING_RESERVED                                                                              \
  NIMBREL_OM_RESERVED(15) NIMBREL_OM_RESERVED(16) NIMBREL_OM_RESERVED(17) NIMBREL_OM_RESERVED(18)          \
  NIMBREL_OM_RESERVED(19) NIMBREL_OM_RESERVED(20) NIMBREL_OM_RESERVED(21) NIMBREL_OM_RESERVED(22)          \
  NIMBREL_OM_RESERVED(23) NIMBREL_OM_RESERVED(24) NIMBREL_OM_RESERVED(25) NIMBREL_OM_RESERVED(26)          \
  NIMBREL_OM_RESERVED(27) NIMBREL_OM_RESERVED(28) NIMBREL_OM_RESERVED(29) NIMBREL_OM_RESERVED(30)          \
  NIMBREL_OM_RESERVED(31) NIMBREL_OM_RESERVED(32) NIMBREL_OM_RESERVED(33) NIMBREL_OM_RESERVED(34)          \
  NIMBREL_OM_RESERVED(35)
  NIMBREL_RING_RESERVED
#undef NIMBREL_RING_RESERVED
  // 36: the last vertex is made equal to the first (nothing when it is, or
  // when the ring has no vertex).
  virtual HRESULT Close() = 0;
};

// The failure of a cut that still hands out pieces: the polyline does not
// divide the polygon (the polygon is the one piece), or the division gave
// no face (no piece).
inline constexpr HRESULT kCutDidNotDivide = static_cast<HRESULT>(0x80047F31);

struct IGeometryCut : IUnknown {
  NIMBREL_IID("6ABA2E62-630E-4D93-86CA-3D397C28CF44")
#define NIMBREL_CUT_RESERVED                                                                               \
  NIMBREL_OM_RESERVED(3) NIMBREL_OM_RESERVED(4) NIMBREL_OM_RESERVED(5) NIMBREL_OM_RESERVED(6)              \
  NIMBREL_OM_RESERVED(7) NIMBREL_OM_RESERVED(8) NIMBREL_OM_RESERVED(9) NIMBREL_OM_RESERVED(10)             \
  NIMBREL_OM_RESERVED(11) NIMBREL_OM_RESERVED(12) NIMBREL_OM_RESERVED(13) NIMBREL_OM_RESERVED(14)          \
  NIMBREL_OM_RESERVED(15) NIMBREL_OM_RESERVED(16) NIMBREL_OM_RESERVED(17) NIMBREL_OM_RESERVED(18)          \
  NIMBREL_OM_RESERVED(19) NIMBREL_OM_RESERVED(20) NIMBREL_OM_RESERVED(21) NIMBREL_OM_RESERVED(22)          \
  NIMBREL_OM_RESERVED(23) NIMBREL_OM_RESERVED(24) NIMBREL_OM_RESERVED(25)
  NIMBREL_CUT_RESERVED
#undef NIMBREL_CUT_RESERVED
  // 26: the faces that the polyline divides this polygon into, as a
  // geometry collection of polygons in the polygon's reference (both taken
  // as in one reference). S_OK with two or more faces; kCutDidNotDivide
  // with the pieces described there; E_INVALIDARG for a cutter of another
  // maker, E_NOTIMPL when this is no polygon.
  virtual HRESULT Cut(IPolyline* cutter, IGeometryCollection** pieces) = 0;
};
