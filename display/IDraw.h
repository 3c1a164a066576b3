#pragma once
#include "display/DisplayTypes.h"

struct IDraw : IUnknown {
  NIMBREL_IID("7EF23A93-F475-11D3-9F54-00C04F6BDF0D")
  virtual HRESULT DrawReserved3() = 0;  // 3 (not implemented)
  virtual HRESULT DrawReserved4() = 0;  // 4 (not implemented)
  virtual HRESULT Draw(IGeometry* geometry) = 0;  // 5
  virtual HRESULT SetSymbol(IUnknown* symbol) = 0;  // 6
  virtual HRESULT get_DrawParameter(LONG* value) = 0;  // 7
  virtual HRESULT put_DrawParameter(LONG value) = 0;  // 8
  virtual HRESULT get_DrawExtent(IEnvelope** extent) = 0;  // 9
};
