#pragma once
#include "display/DisplayTypes.h"

// The display does not answer this interface through QueryInterface; its interface id is not part of
// any caller's contract and is ours.
struct IScreenDisplayOverlays : IUnknown {
  NIMBREL_IID("0B7F8D2C-3E4A-4D5B-9C61-7A2E5F1D8B30")
  virtual HRESULT OverlaysNop3() = 0;  // 3 (S_OK, nothing done)
  virtual HRESULT get_OverlaysEnabled(VARIANT_BOOL* enabled) = 0;  // 4
  virtual HRESULT putref_OverlayCallback(IUnknown* callback) = 0;  // 5
};
