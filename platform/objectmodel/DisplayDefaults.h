/*
 * Supplies one override for each pure virtual slot that IDisplay declares, through a template
 * whose parameter is the interface to derive from. A display object derives from it with IDisplay
 * or IScreenDisplay as that parameter, and a call it does not override itself lands here and ends
 * at once with a fixed result. Nothing is stored, no argument is read and no out parameter is
 * written, so the calls may come in any order.
 */
#pragma once
// DisplayDefaults<I>: every slot of the screen display family answering
// E_NOTIMPL (the three no-operation slots S_OK), so that a display object
// that draws only a few things overrides just those.
#include "platform/objectmodel/Display.h"

namespace nimbrel::om {

template <class I>
class DisplayDefaults : public I {
 public:
// Takes the whole declarator with its parameter types. The comma in DrawText(IGeometry*, BSTR)
// sits inside parentheses, so the preprocessor still sees one argument.
#define NIMBREL_DISPLAY_DEFAULT(decl) \
  HRESULT decl override { return E_NOTIMPL; }
  NIMBREL_DISPLAY_DEFAULT(get_Transform(IUnknown**))
  NIMBREL_DISPLAY_DEFAULT(putref_Transform(IUnknown*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved5())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved6())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved7())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved8())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved9())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved10())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved11())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved12())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved13())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved14())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved15())
  NIMBREL_DISPLAY_DEFAULT(get_DeviceValue(LONG*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved17())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved18())
  NIMBREL_DISPLAY_DEFAULT(DrawPoint(IGeometry*))
  NIMBREL_DISPLAY_DEFAULT(DrawMultipoint(IGeometry*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved21())
  NIMBREL_DISPLAY_DEFAULT(DrawPolyline(IGeometry*))
  NIMBREL_DISPLAY_DEFAULT(DrawPolygon(IGeometry*))
  NIMBREL_DISPLAY_DEFAULT(DrawText(IGeometry*, BSTR))
  NIMBREL_DISPLAY_DEFAULT(SetSymbol(IUnknown*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved26())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved27())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved28())
  NIMBREL_DISPLAY_DEFAULT(get_MainViewerWindow(HWND*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved30())
  HRESULT DisplayNop31() override { return S_OK; }
  // Slots 31, 32 and 34 are written out instead of using the macro because a caller testing with
  // FAILED must see success from them, and E_NOTIMPL counts as a failure.
  HRESULT DisplayNop32() override { return S_OK; }
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved33())
  HRESULT DisplayNop34() override { return S_OK; }
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved35())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved36())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved37())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved38())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved39())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved40())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved41())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved42())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved43())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved44())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved45())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved46())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved47())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved48())
  NIMBREL_DISPLAY_DEFAULT(GetZeroValue(LONG*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved50())
  NIMBREL_DISPLAY_DEFAULT(get_OverlayObject(IUnknown**))
  NIMBREL_DISPLAY_DEFAULT(putref_OverlayObject(IUnknown*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved53())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved54())
  NIMBREL_DISPLAY_DEFAULT(InvalidateRect(LONG, LONG, RECT*))
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved56())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved57())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved58())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved59())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved60())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved61())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved62())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved63())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved64())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved65())
  NIMBREL_DISPLAY_DEFAULT(DisplayReserved66())
#undef NIMBREL_DISPLAY_DEFAULT
};

}  // namespace nimbrel::om
