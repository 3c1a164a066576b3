#pragma once
// Geometries of the object model: the geometry base, envelope, point, point
// and segment collections, polyline, polygon, multipatch, geometry collection,
// area and distance, Z awareness, the projection into a collection of pieces,
// and the shape-buffer view. Slots are counted from 0 with the three IUnknown
// slots first; a slot no caller uses answers E_NOTIMPL.
//
// Geometry type codes (get_GeometryType): 0 null, 1 point, 2 multipoint,
// 3 polyline, 4 polygon, 5 envelope, 6 path, 9 multipatch, 11 ring, 13 line,
// 17 collection of geometries.
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/ObjectBase.h"
#include <vector>

#include "platform/plinthos/Geometry.h"

struct ISpatialReference;
struct IEnvelope;
struct IPoint;

inline constexpr CLSID CLSID_Envelope = MakeGuid("30707212-52D5-11D0-A8F2-00608C85EDE5");
inline constexpr CLSID CLSID_Point = MakeGuid("00A5CB41-52DA-11D0-A8F2-00608C85EDE5");
inline constexpr CLSID CLSID_Polyline = MakeGuid("30707210-52D5-11D0-A8F2-00608C85EDE5");
inline constexpr CLSID CLSID_Polygon = MakeGuid("00A5CB42-52DA-11D0-A8F2-00608C85EDE5");
// Classes no caller names by id; ours, so that persisted objects load again.
inline constexpr CLSID CLSID_Multipoint = MakeGuid("AC928AFD-722F-4150-BB4E-6ABB4C640E52");
inline constexpr CLSID CLSID_MultiPatch = MakeGuid("DC95C8A8-DFF5-4A33-99D7-7BCF65B8C443");
inline constexpr CLSID CLSID_GeometryBag = MakeGuid("707B3BFC-547A-44C5-82BE-6BE605C084AB");
// The multipoint and geometry collection classes also under the ids
// displays create them by.
inline constexpr CLSID CLSID_MultipointClassic = MakeGuid("00A5CB40-52DA-11D0-A8F2-00608C85EDE5");
inline constexpr CLSID CLSID_GeometryBagClassic = MakeGuid("10B5F5C0-3781-11D2-BCC5-0000F875BCCE");
inline constexpr CLSID CLSID_Line = MakeGuid("49BD379B-18FE-49D5-B4FE-295BD0EA40CC");

struct IGeometry : IUnknown {
  NIMBREL_IID("1B07790D-38C5-11D0-92D2-00805F7C28B0")
  virtual HRESULT get_GeometryType(LONG* type) = 0;                       // 3
  virtual HRESULT get_Dimension(LONG* dimension) = 0;                     // 4: 0 point, 1 line, 2 area
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;       // 5 (null when none)
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;     // 6: tags, never projects
  virtual HRESULT get_IsEmpty(VARIANT_BOOL* empty) = 0;                   // 7
  virtual HRESULT SetEmpty() = 0;                                         // 8: keeps the reference
  virtual HRESULT QueryEnvelope(IEnvelope* into) = 0;                     // 9: bounds into a caller envelope
  virtual HRESULT get_Envelope(IEnvelope** envelope) = 0;                 // 10: a new envelope
  // 11: projects in place from the own reference into sr (both needed);
  // vertices that cannot be projected become NaN, an envelope whose corners
  // all fail becomes empty.
  virtual HRESULT Project(ISpatialReference* sr) = 0;
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
};

struct IEnvelope : IGeometry {
  NIMBREL_IID("1B077914-38C5-11D0-92D2-00805F7C28B0")
  virtual HRESULT get_Width(double* v) = 0;    // 15
  virtual HRESULT put_Width(double v) = 0;     // 16: about the lower left corner
  virtual HRESULT get_Height(double* v) = 0;   // 17
  virtual HRESULT put_Height(double v) = 0;    // 18
  virtual HRESULT get_Depth(double* v) = 0;    // 19
  virtual HRESULT put_Depth(double v) = 0;     // 20
  virtual HRESULT get_LowerLeft(IPoint** p) = 0;   // 21
  virtual HRESULT put_LowerLeft(IPoint* p) = 0;    // 22
  virtual HRESULT get_UpperLeft(IPoint** p) = 0;   // 23
  virtual HRESULT put_UpperLeft(IPoint* p) = 0;    // 24
  virtual HRESULT get_UpperRight(IPoint** p) = 0;  // 25
  virtual HRESULT put_UpperRight(IPoint* p) = 0;   // 26
  virtual HRESULT get_LowerRight(IPoint** p) = 0;  // 27
  virtual HRESULT put_LowerRight(IPoint* p) = 0;   // 28
  virtual HRESULT get_XMin(double* v) = 0;  // 29
  virtual HRESULT put_XMin(double v) = 0;   // 30
  virtual HRESULT get_YMin(double* v) = 0;  // 31
  virtual HRESULT put_YMin(double v) = 0;   // 32
  virtual HRESULT get_XMax(double* v) = 0;  // 33
  virtual HRESULT put_XMax(double v) = 0;   // 34
  virtual HRESULT get_YMax(double* v) = 0;  // 35
  virtual HRESULT put_YMax(double v) = 0;   // 36
  NIMBREL_OM_RESERVED(37)
  NIMBREL_OM_RESERVED(38)
  NIMBREL_OM_RESERVED(39)
  NIMBREL_OM_RESERVED(40)
  virtual HRESULT get_ZMin(double* v) = 0;  // 41 (NaN when never set)
  virtual HRESULT put_ZMin(double v) = 0;   // 42
  virtual HRESULT get_ZMax(double* v) = 0;  // 43
  virtual HRESULT put_ZMax(double v) = 0;   // 44
  // 45: grows to include other (an empty envelope takes other's bounds;
  // an empty other changes nothing). Both are taken as in one reference.
  virtual HRESULT Union(IEnvelope* other) = 0;
  virtual HRESULT Intersect(IEnvelope* other) = 0;   // 46: empty when they miss
  virtual HRESULT Offset(double dx, double dy) = 0;  // 47: shifts (the +-360 shifts)
  NIMBREL_OM_RESERVED(48)
  NIMBREL_OM_RESERVED(49)
  // 50: grows (or shrinks) about the centre: absolute, each side moves out
  // by dx and dy; relative (asRatio), width and height are multiplied by dx
  // and dy. A relative factor below 0 is refused (E_INVALIDARG); an empty
  // envelope stays empty.
  virtual HRESULT Expand(double dx, double dy, VARIANT_BOOL asRatio) = 0;
  NIMBREL_OM_RESERVED(51)
  NIMBREL_OM_RESERVED(52)
  NIMBREL_OM_RESERVED(53)
  NIMBREL_OM_RESERVED(54)
  virtual HRESULT QueryWKSCoords(WKSEnvelope* e) = 0;       // 55
  virtual HRESULT PutWKSCoords(const WKSEnvelope* e) = 0;   // 56
  virtual HRESULT PutCoords(double xmin, double ymin, double xmax, double ymax) = 0;       // 57: normalises min/max
  virtual HRESULT QueryCoords(double* xmin, double* ymin, double* xmax, double* ymax) = 0;  // 58
};

struct IPoint : IGeometry {
  NIMBREL_IID("1B077915-38C5-11D0-92D2-00805F7C28B0")
  virtual HRESULT QueryCoords(double* x, double* y) = 0;  // 15
  virtual HRESULT PutCoords(double x, double y) = 0;      // 16
  virtual HRESULT get_X(double* v) = 0;  // 17
  virtual HRESULT put_X(double v) = 0;   // 18
  virtual HRESULT get_Y(double* v) = 0;  // 19
  virtual HRESULT put_Y(double v) = 0;   // 20
  virtual HRESULT get_Z(double* v) = 0;  // 21
  virtual HRESULT put_Z(double v) = 0;   // 22
};

// Whether a geometry carries Z values.
struct IZAware : IUnknown {
  NIMBREL_IID("EFEEB8B3-DC23-11D2-9F2E-00C04F6BDF0D")
  virtual HRESULT get_ZAware(VARIANT_BOOL* aware) = 0;  // 3
  virtual HRESULT put_ZAware(VARIANT_BOOL aware) = 0;   // 4
};

// The vertices of a multipoint, polyline, polygon or multipatch, all parts
// one after the other.
struct IPointCollection : IUnknown {
  NIMBREL_IID("DE08A214-4FC2-11D1-834E-0000F8775BE9")
  virtual HRESULT get_PointCount(LONG* count) = 0;             // 3
  virtual HRESULT get_Point(LONG index, IPoint** point) = 0;   // 4: a copy
  // 5: appends a copy of the point to the last part (a new part when there is
  // none). before/after may be null or the missing VARIANT (VT_ERROR); an
  // index given in either is refused with E_INVALIDARG.
  virtual HRESULT AddPoint(IPoint* point, VARIANT* before, VARIANT* after) = 0;
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  virtual HRESULT AddWKSPoints(LONG count, const WKSPoint* points) = 0;                // 16
  NIMBREL_OM_RESERVED(17)
  virtual HRESULT QueryWKSPoints(LONG index, LONG count, WKSPoint* points) = 0;        // 18
};

// One straight segment of a path or ring.
struct ISegment : IUnknown {
  NIMBREL_IID("5A3149F6-840B-4093-AA3D-731FA7DD664C")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  NIMBREL_OM_RESERVED(26)
  NIMBREL_OM_RESERVED(27)
  NIMBREL_OM_RESERVED(28)
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  NIMBREL_OM_RESERVED(31)
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  NIMBREL_OM_RESERVED(34)
  NIMBREL_OM_RESERVED(35)
  NIMBREL_OM_RESERVED(36)
  NIMBREL_OM_RESERVED(37)
  NIMBREL_OM_RESERVED(38)
  NIMBREL_OM_RESERVED(39)
  NIMBREL_OM_RESERVED(40)
  NIMBREL_OM_RESERVED(41)
  NIMBREL_OM_RESERVED(42)
  NIMBREL_OM_RESERVED(43)
  NIMBREL_OM_RESERVED(44)
  NIMBREL_OM_RESERVED(45)
  NIMBREL_OM_RESERVED(46)
  NIMBREL_OM_RESERVED(47)
  NIMBREL_OM_RESERVED(48)
  NIMBREL_OM_RESERVED(49)
  NIMBREL_OM_RESERVED(50)
  NIMBREL_OM_RESERVED(51)
  NIMBREL_OM_RESERVED(52)
  NIMBREL_OM_RESERVED(53)
  NIMBREL_OM_RESERVED(54)
  NIMBREL_OM_RESERVED(55)
  virtual HRESULT QueryWKSFromPoint(WKSPoint* p) = 0;  // 56
  virtual HRESULT QueryWKSToPoint(WKSPoint* p) = 0;    // 57
};

// The segments of a polyline or polygon, all parts one after the other.
struct ISegmentCollection : IUnknown {
  NIMBREL_IID("B3FE6B20-4FC2-11D1-834E-0000F8775BE9")
  virtual HRESULT get_SegmentCount(LONG* count) = 0;                // 3
  virtual HRESULT get_Segment(LONG index, ISegment** segment) = 0;  // 4
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  virtual HRESULT SetRectangle(IEnvelope* envelope) = 0;  // 16: one closed ring round the envelope
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  virtual HRESULT get_HasNonLinearSegments(VARIANT_BOOL* curved) = 0;  // 21: always false here
};

struct IPolyline : IGeometry {
  NIMBREL_IID("F2485894-4CBD-11D1-834E-0000F8775BE9")
};

struct IPolygon : IGeometry {
  NIMBREL_IID("A4C490B8-9441-11D0-82F7-0000F8034032")
};

struct IMultiPatch : IGeometry {
  NIMBREL_IID("F3C041C8-AE4D-11D2-9C93-00C04FB17838")
};

// Parts of a geometry: the pieces of a collection, the paths of a polyline,
// the rings of a polygon or multipatch.
struct IGeometryCollection : IUnknown {
  NIMBREL_IID("C801565E-99CA-11D0-82F7-0000F8034032")
  virtual HRESULT get_GeometryCount(LONG* count) = 0;                   // 3
  virtual HRESULT get_Geometry(LONG index, IGeometry** part) = 0;       // 4: a copy
  virtual HRESULT AddGeometry(IGeometry* part, VARIANT* before, VARIANT* after) = 0;  // 5
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT QueryEnvelope(IEnvelope* into) = 0;  // 9: bounds of all parts
};

struct IArea : IUnknown {
  NIMBREL_IID("6039E192-4CC8-11D1-834E-0000F8775BE9")
  virtual HRESULT get_Area(double* area) = 0;        // 3: planar, in the geometry's units
  virtual HRESULT get_Centroid(IPoint** point) = 0;  // 4: the centre (of an envelope, its middle)
};

struct IProximityOperator : IUnknown {
  NIMBREL_IID("1B07790F-38C5-11D0-92D2-00805F7C28B0")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  // 5: the planar distance between this geometry's outline or vertices and other.
  virtual HRESULT ReturnDistance(IGeometry* other, double* distance) = 0;
};

// Whether two geometries meet (the area test of the cache jobs).
struct IRelationalOperator : IUnknown {
  NIMBREL_IID("1B07790E-38C5-11D0-92D2-00805F7C28B0")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  // 5: true when the two share no point: no outline meets the other's, and
  // neither lies inside the other's area (planar, in this geometry's units;
  // touching is meeting). E_INVALIDARG for a geometry of another maker.
  virtual HRESULT Disjoint(IGeometry* other, VARIANT_BOOL* disjoint) = 0;
};

// The projection that may split a geometry: an envelope projected into a
// reference where it falls into several pieces (the faces of the cube, the
// two sides of a seam) comes back as a collection of polygons.
struct IGeometryProjection : IUnknown {
  NIMBREL_IID("13000717-B2FB-4207-9524-AAA876CD5427")
  // 3: projects in place into sr, first splitting every segment longer
  // than maxSegmentLength (in the geometry's own units; 0: none). Vertices
  // that cannot be projected are dropped, and parts left too short for
  // their kind. A polygon projected into a geographic system keeps the
  // vertices that land on the 180-degree meridian on its own side, so that
  // a piece beside the meridian never spans the world. The other arguments
  // are taken for compatibility and may be 0 or null.
  virtual HRESULT ProjectEx(ISpatialReference* sr, LONG direction, IUnknown* transformation,
                            VARIANT_BOOL angularDensify, double maxSegmentLength, double maxDeviation) = 0;
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  NIMBREL_OM_RESERVED(21)
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  NIMBREL_OM_RESERVED(25)
  NIMBREL_OM_RESERVED(26)
  NIMBREL_OM_RESERVED(27)
  NIMBREL_OM_RESERVED(28)
  NIMBREL_OM_RESERVED(29)
  NIMBREL_OM_RESERVED(30)
  NIMBREL_OM_RESERVED(31)
  NIMBREL_OM_RESERVED(32)
  NIMBREL_OM_RESERVED(33)
  NIMBREL_OM_RESERVED(34)
  NIMBREL_OM_RESERVED(35)
  NIMBREL_OM_RESERVED(36)
  NIMBREL_OM_RESERVED(37)
  NIMBREL_OM_RESERVED(38)
  NIMBREL_OM_RESERVED(39)
  NIMBREL_OM_RESERVED(40)
  NIMBREL_OM_RESERVED(41)
  NIMBREL_OM_RESERVED(42)
  NIMBREL_OM_RESERVED(43)
  NIMBREL_OM_RESERVED(44)
  NIMBREL_OM_RESERVED(45)
  NIMBREL_OM_RESERVED(46)
  NIMBREL_OM_RESERVED(47)
  NIMBREL_OM_RESERVED(48)
  NIMBREL_OM_RESERVED(49)
  NIMBREL_OM_RESERVED(50)
  NIMBREL_OM_RESERVED(51)
  NIMBREL_OM_RESERVED(52)
  NIMBREL_OM_RESERVED(53)
  NIMBREL_OM_RESERVED(54)
  NIMBREL_OM_RESERVED(55)
  NIMBREL_OM_RESERVED(56)
  NIMBREL_OM_RESERVED(57)
  NIMBREL_OM_RESERVED(58)
  NIMBREL_OM_RESERVED(59)
  NIMBREL_OM_RESERVED(60)
  NIMBREL_OM_RESERVED(61)
  NIMBREL_OM_RESERVED(62)
  NIMBREL_OM_RESERVED(63)
  NIMBREL_OM_RESERVED(64)
  NIMBREL_OM_RESERVED(65)
  // 66: the geometry's outline projected into sr as a collection of polygon
  // pieces (interface IGeometryCollection, each piece IArea), the geometry
  // itself unchanged. The other arguments are taken for compatibility and
  // may be 0 or null.
  virtual HRESULT ProjectToCollection(ISpatialReference* sr, LONG direction, IUnknown* transformation,
                                      VARIANT_BOOL densify, double maxSegmentLength, double maxDeviation,
                                      IGeometry** result) = 0;
};

// The shape buffer view of a multipoint, polyline, polygon or multipatch.
// Layout written by slot 4: partCount 32-bit start offsets (a part runs to
// the next part's start, the last one to the point count); then the points,
// 16 bytes each (x, y doubles), from buffer + 4 x partCount; when the
// returned flags have bit 31 set, one Z double a point from points start +
// 16 x pointCount + 16. When bufferSize is too small a new buffer is made
// with malloc, *buffer points at it, *reallocated is VARIANT_TRUE and the
// caller frees it with free().
struct IVertexArray : IUnknown {
  NIMBREL_IID("38BAF9F1-DE64-11D3-9F51-00C04F6BDF0D")
  NIMBREL_OM_RESERVED(3)
  virtual HRESULT FillVertexBuffer(LONG* flags, LONG* partCount, LONG* pointCount, BYTE** buffer, LONG bufferSize,
                                   VARIANT_BOOL* reallocated) = 0;  // 4
};

// The 2D transformations of a geometry (our own interface id). Angles are
// in radians, counter-clockwise.
struct ITransform2D : IUnknown {
  NIMBREL_IID("3C9F8E21-5B7A-4D06-A1E4-7F2B9C0D6E35")
  virtual HRESULT Move(double dx, double dy) = 0;                   // 3
  virtual HRESULT Scale(IPoint* origin, double sx, double sy) = 0;  // 4: about origin
  virtual HRESULT Rotate(IPoint* origin, double angle) = 0;         // 5: about origin
};

// The 3D transformations of a geometry (our own interface id).
struct ITransform3D : IUnknown {
  NIMBREL_IID("8D41A6F0-2E93-4B5C-9F17-C3E05A8B7D24")
  virtual HRESULT Move3D(double dx, double dy, double dz) = 0;  // 3
  // 4: rotates by angle (radians, counter-clockwise seen from the axis'
  // tip) about the axis through the origin; axis is an IVector3D.
  virtual HRESULT RotateVector3D(IUnknown* axis, double angle) = 0;
};

// A multipatch's shape buffer as the geometry's own storage (our own
// interface id): changes to the buffer are the geometry's changes once a
// transformation of the geometry (a 3D move by 0, say) has run. Layout:
// partCount pairs of int32 (part start, part type); pointCount points (x,
// y doubles); the z range (two doubles) and pointCount z values; an int32
// M count m, then when m is non-zero the M range (two doubles) and m
// doubles; an int32 id count k and k int32 ids; an int32 normals count,
// then when non-zero pointCount normals of three floats. Flags bit 31:
// z values (always), bit 0: normals present. The pointer stays valid until
// the geometry's parts change.
struct IMultiPatchBuffer : IUnknown {
  NIMBREL_IID("F0B27D3A-61C4-4E8F-B5A9-1D7E4C23A690")
  virtual HRESULT QueryShapeBuffer(LONG* flags, LONG* partCount, LONG* pointCount, BYTE** buffer,
                                   LONG* byteCount) = 0;  // 3
};

// The process-wide geometry settings (the densifying tolerance).
struct IGeometryEnvironment : IUnknown {
  NIMBREL_IID("ABB994F7-DF63-46D5-80B5-57EC1E0BFC88")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT put_DensifyTolerance(double v) = 0;   // 9
  virtual HRESULT get_DensifyTolerance(double* v) = 0;  // 10
};
inline constexpr CLSID CLSID_GeometryEnvironment = MakeGuid("D8046F1F-E075-448D-943F-4601FF605F06");
// The environment as displays make it, and the interface they hold it by.
inline constexpr CLSID CLSID_GeometryEnvironmentHost = MakeGuid("11735DAE-816C-11D0-82F5-0000F8034032");
inline constexpr IID IID_GeometryEnvironmentHost = MakeGuid("7767A6F1-69D1-11D4-9F66-00C04F6BDF0D");

namespace nimbrel::om {

// Direct constructors (the same objects as creation by class id).
HRESULT CreateEnvelope(double xmin, double ymin, double xmax, double ymax, ISpatialReference* sr, IEnvelope** out);
HRESULT CreatePoint(double x, double y, ISpatialReference* sr, IPoint** out);
// A geometry of type 2, 3, 4 or 9 from parts of points (Z aware when zAware).
HRESULT CreateGeometry(LONG type, const std::vector<std::vector<WKSPointZ>>& parts, bool zAware,
                       ISpatialReference* sr, IGeometry** out);
// The parts of a geometry made here (for a point, one part of one point);
// E_INVALIDARG for foreign objects.
HRESULT GetGeometryParts(IGeometry* g, std::vector<std::vector<WKSPointZ>>& parts);
void RegisterGeometryClasses();

}  // namespace nimbrel::om
