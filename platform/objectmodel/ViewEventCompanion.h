#pragma once
// The companion object a display makes when it is created (class
// {C44BBD31-64B6-46DB-91B1-1EA14A1ADE2E}, asked for the interface below):
// an object of the host's object model that hears of every frame the
// display draws and maps located hits to what the host reports. What it
// does with that is the host's business; the object model registers a least
// class that hears every frame and redirects no hit, unless a host has
// registered its own under the same class id.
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
  virtual HRESULT CompanionReserved10() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved11() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved12() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved13() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved14() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved15() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved16() { return E_NOTIMPL; }
  virtual HRESULT CompanionReserved17() { return E_NOTIMPL; }
  // 18, 19: the hit resolver of the layer-set locate. Given a selection hit
  // (the layer as ILayer, its hit point, the element number) or an identify
  // hit (the layer, the object, 0), the owner and object a host wants
  // reported instead; no owner (the default) keeps the hit as found.
  virtual HRESULT ResolveRecordHit(IUnknown* /*layer*/, IUnknown* /*point*/, LONG /*element*/, IUnknown** owner,
                                   IUnknown** object) {
    if (owner) *owner = nullptr;
    if (object) *object = nullptr;
    return S_FALSE;
  }
  virtual HRESULT ResolveIdentifyHit(IUnknown* /*layer*/, IUnknown* /*object*/, LONG /*zero*/, IUnknown** owner,
                                     IUnknown** object) {
    if (owner) *owner = nullptr;
    if (object) *object = nullptr;
    return S_FALSE;
  }
};

namespace nimbrel::om {
// Registers the least companion class once, unless a class is registered
// under its id already (a class registered later replaces it).
void RegisterViewEventCompanionClass();
}  // namespace nimbrel::om
