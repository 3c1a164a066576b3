#pragma once
// What the feature shape export of the scene layer writers asks of the
// object model: the classic spatial filter (it takes two options and the
// output spatial reference of its shape field), a monotonic stopwatch, and the
// export of a polygon or multipatch in the binary shape form (the published
// shapefile record content: little-endian shape type, bounding box, part
// and point counts, part starts and points; multipatches add part types and
// the Z range and values).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"

struct ISpatialReference;

// The classic spatial filter class (Feature.h), which answers
// IQueryFilterDefinition.
inline constexpr CLSID CLSID_QueryFilterDefinition = CLSID_SpatialFilterClassic;

inline constexpr CLSID CLSID_Stopwatch = MakeGuid("43427EAC-5D96-4E19-9029-25DFD7D2D860");

// Seconds on a monotonic clock since Start (0 before it).
struct IStopwatch : IUnknown {
  NIMBREL_IID("43427EAD-5D96-4E19-9029-25DFD7D2D860")
  virtual HRESULT Start() = 0;                          // 3
  virtual HRESULT get_ElapsedSeconds(double* s) = 0;    // 4
};

namespace nimbrel::om {

// Export flags of the binary shape form the writers ask for.
inline constexpr LONG kShapeExportFlags = 0x809;

// The binary shape of a polygon (type 4, shapefile type 5) or multipatch
// (type 9, shapefile type 31): with buffer null *size receives the byte
// count; otherwise *size must hold at least that many bytes. E_INVALIDARG
// for other geometry types or foreign objects.
HRESULT ExportShape(IGeometry* shape, LONG flags, BYTE* buffer, LONG* size);

void RegisterShapeExportClasses();

}  // namespace nimbrel::om
