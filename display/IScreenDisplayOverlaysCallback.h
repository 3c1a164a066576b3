#pragma once
#include "display/DisplayTypes.h"

// What the screen display that composes the window asks of the display's
// overlays: how many, where each lies, its bitmap, and drawing them.
struct IScreenDisplayOverlaysCallback : IUnknown {
  NIMBREL_IID("BE14E630-1139-44FA-970B-0E35179628F2")
  virtual HRESULT get_OverlayCount(LONG* count) = 0;                // 3
  virtual HRESULT get_OverlayRect(LONG index, RECT* rect) = 0;      // 4
  virtual HRESULT get_OverlayBitmap(LONG index, HBITMAP* bitmap) = 0;  // 5
  // 6: the entry at the index, every entry for a negative index; the device
  // context is the one the screen display draws into (not used here).
  virtual HRESULT DrawOverlay(LONG index, LONG deviceContext) = 0;
};
