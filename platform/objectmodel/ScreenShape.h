#pragma once
// A shape in window pixels that the host hands a display to show as a
// selection outline: its points in order (x, y, z; z is not used).
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"

// Ours: the screen shape class.
inline constexpr CLSID CLSID_ScreenShape = MakeGuid("5B2E7C41-9A3D-4E6F-8B12-3C4D5E6F7A81");

struct IScreenShape : IUnknown {
  NIMBREL_IID("5B2E7C42-9A3D-4E6F-8B12-3C4D5E6F7A81")
  // 3 (ours): replaces the points with count entries of points (null only
  // with count 0).
  virtual HRESULT SetPoints(LONG count, const WKSPointZ* points) = 0;
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT get_PointCount(LONG* count) = 0;  // 9
  // 10: the shape's own array of get_PointCount points (null when empty),
  // valid until the points change.
  virtual HRESULT get_Points(WKSPointZ** points) = 0;
};

namespace nimbrel::om {
void RegisterScreenShapeClasses();
}  // namespace nimbrel::om
