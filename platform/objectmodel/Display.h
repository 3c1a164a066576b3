#pragma once
// The screen display interfaces of the host's object model: what a layer
// draws on (IDisplay / IScreenDisplay) and the geometry drawing interface
// with its per-feature draw parameter and drawing extent (IDraw). Layers call
// them; display objects implement them.
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/windows/WinError.h"
#include "platform/windows/WinTypes.h"

struct IGeometry;
struct IEnvelope;

// The screen display interfaces of the host's object model. Slots 3 to 66 are shared by every
// interface of the family; where the family divides them between IDisplay and IScreenDisplay is not
// used by any caller, so IDisplay carries all of them.
struct IDisplay : IUnknown {
  NIMBREL_IID("E6BDB002-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_Transform(IUnknown** transform) = 0;  // 3
  virtual HRESULT putref_Transform(IUnknown* transform) = 0;  // 4
  virtual HRESULT DisplayReserved5() = 0;  // 5 (not implemented)
  virtual HRESULT DisplayReserved6() = 0;  // 6 (not implemented)
  virtual HRESULT DisplayReserved7() = 0;  // 7 (not implemented)
  virtual HRESULT DisplayReserved8() = 0;  // 8 (not implemented)
  virtual HRESULT DisplayReserved9() = 0;  // 9 (not implemented)
  virtual HRESULT DisplayReserved10() = 0;  // 10 (not implemented)
  virtual HRESULT DisplayReserved11() = 0;  // 11 (not implemented)
  virtual HRESULT DisplayReserved12() = 0;  // 12 (not implemented)
  virtual HRESULT DisplayReserved13() = 0;  // 13 (not implemented)
  virtual HRESULT DisplayReserved14() = 0;  // 14 (not implemented)
  virtual HRESULT DisplayReserved15() = 0;  // 15 (not implemented)
  virtual HRESULT get_DeviceValue(LONG* value) = 0;  // 16
  virtual HRESULT DisplayReserved17() = 0;  // 17 (not implemented)
  virtual HRESULT DisplayReserved18() = 0;  // 18 (not implemented)
  virtual HRESULT DrawPoint(IGeometry* point) = 0;  // 19
  virtual HRESULT DrawMultipoint(IGeometry* multipoint) = 0;  // 20
  virtual HRESULT DisplayReserved21() = 0;  // 21 (not implemented)
  virtual HRESULT DrawPolyline(IGeometry* polyline) = 0;  // 22
  virtual HRESULT DrawPolygon(IGeometry* polygon) = 0;  // 23
  virtual HRESULT DrawText(IGeometry* anchor, BSTR text) = 0;  // 24
  virtual HRESULT SetSymbol(IUnknown* symbol) = 0;  // 25
  virtual HRESULT DisplayReserved26() = 0;  // 26 (not implemented)
  virtual HRESULT DisplayReserved27() = 0;  // 27 (not implemented)
  virtual HRESULT DisplayReserved28() = 0;  // 28 (not implemented)
  virtual HRESULT get_MainViewerWindow(HWND* window) = 0;  // 29 (not implemented)
  virtual HRESULT DisplayReserved30() = 0;  // 30 (not implemented)
  virtual HRESULT DisplayNop31() = 0;  // 31 (S_OK, nothing done)
  virtual HRESULT DisplayNop32() = 0;  // 32 (S_OK, nothing done)
  virtual HRESULT DisplayReserved33() = 0;  // 33 (not implemented)
  virtual HRESULT DisplayNop34() = 0;  // 34 (S_OK, nothing done)
  virtual HRESULT DisplayReserved35() = 0;  // 35 (not implemented)
  virtual HRESULT DisplayReserved36() = 0;  // 36 (not implemented)
  virtual HRESULT DisplayReserved37() = 0;  // 37 (not implemented)
  virtual HRESULT DisplayReserved38() = 0;  // 38 (not implemented)
  virtual HRESULT DisplayReserved39() = 0;  // 39 (not implemented)
  virtual HRESULT DisplayReserved40() = 0;  // 40 (not implemented)
  virtual HRESULT DisplayReserved41() = 0;  // 41 (not implemented)
  virtual HRESULT DisplayReserved42() = 0;  // 42 (not implemented)
  virtual HRESULT DisplayReserved43() = 0;  // 43 (not implemented)
  virtual HRESULT DisplayReserved44() = 0;  // 44 (not implemented)
  virtual HRESULT DisplayReserved45() = 0;  // 45 (not implemented)
  virtual HRESULT DisplayReserved46() = 0;  // 46 (not implemented)
  virtual HRESULT DisplayReserved47() = 0;  // 47 (not implemented)
  virtual HRESULT DisplayReserved48() = 0;  // 48 (not implemented)
  virtual HRESULT GetZeroValue(LONG* value) = 0;  // 49 (zero out)
  virtual HRESULT DisplayReserved50() = 0;  // 50 (not implemented)
  virtual HRESULT get_OverlayObject(IUnknown** overlay) = 0;  // 51
  virtual HRESULT putref_OverlayObject(IUnknown* overlay) = 0;  // 52
  virtual HRESULT DisplayReserved53() = 0;  // 53 (not implemented)
  virtual HRESULT DisplayReserved54() = 0;  // 54 (not implemented)
  // 55: (device context handle as a 32-bit value, a second value, the
  // rectangle); only the device context changes what is done.
  virtual HRESULT InvalidateRect(LONG deviceContext, LONG value, RECT* rect) = 0;
  virtual HRESULT DisplayReserved56() = 0;  // 56 (not implemented)
  virtual HRESULT DisplayReserved57() = 0;  // 57 (not implemented)
  virtual HRESULT DisplayReserved58() = 0;  // 58 (not implemented)
  virtual HRESULT DisplayReserved59() = 0;  // 59 (not implemented)
  virtual HRESULT DisplayReserved60() = 0;  // 60 (not implemented)
  virtual HRESULT DisplayReserved61() = 0;  // 61 (not implemented)
  virtual HRESULT DisplayReserved62() = 0;  // 62 (not implemented)
  virtual HRESULT DisplayReserved63() = 0;  // 63 (not implemented)
  virtual HRESULT DisplayReserved64() = 0;  // 64 (not implemented)
  virtual HRESULT DisplayReserved65() = 0;  // 65 (not implemented)
  virtual HRESULT DisplayReserved66() = 0;  // 66 (not implemented)
};
struct IScreenDisplay : IDisplay {
  NIMBREL_IID("E6BDB004-4D35-11D0-98BE-00805F7CED21")
};

// The display transformation a host gives a display: what is visible of the
// map (in the transformation's spatial reference).
struct IDisplayTransformation : IUnknown {
  NIMBREL_IID("E6BDB000-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_VisibleBounds(IEnvelope** bounds) = 0;  // 3: a new envelope
  virtual HRESULT put_VisibleBounds(IEnvelope* bounds) = 0;   // 4 (copied)
};

struct IDraw : IUnknown {
  NIMBREL_IID("7EF23A93-F475-11D3-9F54-00C04F6BDF0D")
  virtual HRESULT DrawReserved3() = 0;  // 3 (not implemented)
  virtual HRESULT DrawReserved4() = 0;  // 4 (not implemented)
  virtual HRESULT Draw(IGeometry* geometry) = 0;  // 5: by the geometry's type code
  virtual HRESULT SetSymbol(IUnknown* symbol) = 0;  // 6
  // 7 / 8: the feature id attached to what is drawn next, as VT_I4 (another
  // type given to slot 8: E_INVALIDARG).
  virtual HRESULT get_DrawParameter(VARIANT* value) = 0;
  virtual HRESULT put_DrawParameter(VARIANT value) = 0;
  virtual HRESULT get_DrawExtent(IEnvelope** extent) = 0;  // 9: the extent worth drawing
};
