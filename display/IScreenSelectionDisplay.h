#pragma once
#include "display/DisplayTypes.h"

struct IScreenSelectionDisplay : IUnknown {
  NIMBREL_IID("B658F84B-E665-4806-B98C-0BAB56AA23F7")
  // 3: the shape (window pixels) the head-up display outlines in colour
  // with a line width; a null shape clears it.
  virtual HRESULT SetSelectionShape(IUnknown* shape, IUnknown* colour, float width) = 0;
  virtual HRESULT SelectByScreenShape() = 0;  // 4
  virtual HRESULT SelectionReserved5() = 0;  // 5 (not implemented)
};
