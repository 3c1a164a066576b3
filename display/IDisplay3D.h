/*
 * An abstract COM interface for a pick tolerance, a query whether an operation can start, and
 * flashing a shape or feature.
 */
#pragma once
#include "display/DisplayTypes.h"

struct IDisplay3D : IUnknown {
  NIMBREL_IID("DC8333BD-A1D9-11D3-9F61-00C04F6BC5F4")
  virtual HRESULT put_PickTolerance(LONG tolerance) = 0;  // 3
  virtual HRESULT get_PickTolerance(LONG* tolerance) = 0;  // 4
  // Slots 5 to 8 must stay declared, or CanStartOperation would move up from slot 9.
  virtual HRESULT Display3DReserved5() = 0;  // 5 (not implemented)
  virtual HRESULT Display3DReserved6() = 0;  // 6 (not implemented)
  virtual HRESULT Display3DReserved7() = 0;  // 7 (not implemented)
  virtual HRESULT Display3DReserved8() = 0;  // 8 (not implemented)
  virtual HRESULT CanStartOperation(LONG* state) = 0;  // 9
  virtual HRESULT Display3DNop10() = 0;  // 10 (S_OK, nothing done)
  virtual HRESULT FlashShape(IPoint* point) = 0;  // 11
  virtual HRESULT FlashFeature(IUnknown* layer, IUnknown* object) = 0;  // 12
};
