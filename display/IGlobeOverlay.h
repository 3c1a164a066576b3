#pragma once
#include "display/DisplayTypes.h"

// The display's screen overlays for hosts: an overlay element at an index,
// its visibility and hit test in window pixels.
struct IGlobeOverlay : IUnknown {
  NIMBREL_IID("9575D7B6-EF43-401C-BABD-AD6AB26EC3CD")
  virtual HRESULT get_Overlay(LONG index, IUnknown** overlay) = 0;                  // 3
  virtual HRESULT putref_Overlay(LONG index, IUnknown* overlay) = 0;                // 4
  virtual HRESULT get_OverlayVisible(LONG index, VARIANT_BOOL* visible) = 0;        // 5
  virtual HRESULT put_OverlayVisible(LONG index, VARIANT_BOOL visible) = 0;         // 6
  virtual HRESULT HitTestOverlay(LONG index, LONG x, LONG y, VARIANT_BOOL* hit) = 0;  // 7
};
