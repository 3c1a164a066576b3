#pragma once
#include "display/DisplayTypes.h"

struct IGlobeOverlay : IUnknown {
  NIMBREL_IID("9575D7B6-EF43-401C-BABD-AD6AB26EC3CD")
  virtual HRESULT get_Overlay() = 0;  // 3
  virtual HRESULT putref_Overlay() = 0;  // 4
  virtual HRESULT GlobeOverlayOp5() = 0;  // 5
  virtual HRESULT GlobeOverlayOp6() = 0;  // 6
  virtual HRESULT GlobeOverlayOp7() = 0;  // 7
};
