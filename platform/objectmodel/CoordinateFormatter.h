#pragma once
// The coordinate formatter (and angle converter): one geographic value as text in degrees, minutes
// and seconds with its hemisphere letter, e.g. 12°34'56.0"E. Values are
// formatted as longitudes (E/W) until the switch turns the formatter to
// latitudes (N/S). The degree, minute and second signs and the letters are the
// string resources 1436 to 1442.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_CoordinateFormatter = MakeGuid("7E4F471D-8E54-11D2-AAD8-000000000000");

struct ICoordinateFormat : IUnknown {
  NIMBREL_IID("7E4F470D-8E54-11D2-AAD8-000000000000")
  // 3: the text of a value in degrees (a new BSTR); E_INVALIDARG for a value
  // that is not finite.
  virtual HRESULT Format(double value, BSTR* text) = 0;
};

struct ICoordinateFormatOptions : IUnknown {
  NIMBREL_IID("127B0952-E8B4-428C-AC39-58DE4D1F17DE")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  // 5: VARIANT_TRUE formats latitudes, VARIANT_FALSE longitudes.
  virtual HRESULT put_IsLatitude(VARIANT_BOOL latitude) = 0;
};

// The same class splits angles for the grids' coordinate texts.
struct IAngleConverter : IUnknown {
  NIMBREL_IID("7E4F4714-8E54-11D2-AAD8-000000000000")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  // 6: whole degrees (carrying the sign), whole minutes and decimal seconds,
  // minutes and seconds never negative: -0.5 gives (0, 30, 0.0).
  // E_INVALIDARG for a value that is not finite.
  virtual HRESULT SplitAngle(double angle, LONG* degrees, LONG* minutes, double* seconds) = 0;
};

namespace nimbrel::om {
void RegisterCoordinateFormatterClasses();
}  // namespace nimbrel::om
