#pragma once
#include "display/DisplayTypes.h"
#include "display/IScreenDisplay.h"

struct IScreenDisplay2 : IScreenDisplay {
  NIMBREL_IID("DC321087-108F-43AE-932A-DFC1F7C4529E")
  virtual HRESULT ScreenDisplay2Nop67() = 0;  // 67 (S_OK, nothing done)
  virtual HRESULT ScreenDisplay2Nop68() = 0;  // 68 (S_OK, nothing done)
  virtual HRESULT GetZeroValues(LONG* first, LONG* second) = 0;  // 69 (zero out)
  virtual HRESULT ScreenDisplay2Nop70() = 0;  // 70 (S_OK, nothing done)
  virtual HRESULT EnterDrawScope() = 0;  // 71
  virtual HRESULT LeaveDrawScope() = 0;  // 72
  virtual HRESULT ScreenDisplay2Nop73() = 0;  // 73 (S_OK, nothing done)
};
