#pragma once
#include "display/DisplayTypes.h"
#include "display/IScreenDisplay.h"

struct IAppDisplay : IScreenDisplay {
  NIMBREL_IID("534E08D6-E65A-11D0-8681-0000F8751720")
  virtual HRESULT AppDisplayNop67() = 0;  // 67 (S_OK, nothing done)
  // 68, 69, 71: the display's own screen display interface into the out
  // (the only argument of 68 and 69, the second of 71); 70: 1.
  virtual HRESULT GetSiblingInterface(IUnknown** display) = 0;  // 68
  virtual HRESULT GetSiblingInterface2(IUnknown** display) = 0;  // 69
  virtual HRESULT get_One(LONG* one) = 0;  // 70
  virtual HRESULT GetSiblingInterface3(LONG unused, IUnknown** display) = 0;  // 71
};
