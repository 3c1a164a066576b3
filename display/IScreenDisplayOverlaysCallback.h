#pragma once
#include "display/DisplayTypes.h"

struct IScreenDisplayOverlaysCallback : IUnknown {
  NIMBREL_IID("BE14E630-1139-44FA-970B-0E35179628F2")
  virtual HRESULT get_OverlayCount(LONG* count) = 0;  // 3
  virtual HRESULT OverlaysCallbackOp4() = 0;  // 4
  virtual HRESULT OverlaysCallbackOp5() = 0;  // 5
  virtual HRESULT OverlaysCallbackOp6() = 0;  // 6
};
