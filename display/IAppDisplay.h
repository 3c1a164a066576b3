#pragma once
#include "display/DisplayTypes.h"
#include "display/IScreenDisplay.h"

struct IAppDisplay : IScreenDisplay {
  NIMBREL_IID("534E08D6-E65A-11D0-8681-0000F8751720")
  virtual HRESULT AppDisplayNop67() = 0;  // 67 (S_OK, nothing done)
  virtual HRESULT GetSiblingInterface() = 0;  // 68
  virtual HRESULT GetSiblingInterface2() = 0;  // 69
  virtual HRESULT get_One() = 0;  // 70
  virtual HRESULT GetSiblingInterface3() = 0;  // 71
};
