#pragma once
#include "display/DisplayTypes.h"

struct IScreenSelectionDisplay : IUnknown {
  NIMBREL_IID("B658F84B-E665-4806-B98C-0BAB56AA23F7")
  virtual HRESULT SelectionOp3() = 0;  // 3
  virtual HRESULT SelectByScreenShape() = 0;  // 4
  virtual HRESULT SelectionReserved5() = 0;  // 5 (not implemented)
};
