#pragma once
// The companion object a display makes when it is created (class
// {C44BBD31-64B6-46DB-91B1-1EA14A1ADE2E}, asked for the interface below):
// an object of the host's object model that hears of every frame the
// display draws. What it does with that is the host's business; the object
// model here registers no such class, so a display has a companion only
// where a host (or a test) registers one.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_ViewEventCompanion = MakeGuid("C44BBD31-64B6-46DB-91B1-1EA14A1ADE2E");

struct IViewEventCompanion : IUnknown {
  NIMBREL_IID("F6EB2F65-1710-4B41-8146-6FE284EDB2EF")
  virtual HRESULT CompanionReserved3() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved4() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved5() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved6() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved7() { return E_NOTIMPL; }
  virtual HRESULT OnHeadUpDisplay() { return E_NOTIMPL; }  // 8: the head-up display is being drawn
  // Slot 9: a frame has been drawn (or denied) by this display, given as
  // its ISkyvane3 interface (borrowed for the call).
  virtual HRESULT OnFrameDrawn(IUnknown* display) = 0;
};
