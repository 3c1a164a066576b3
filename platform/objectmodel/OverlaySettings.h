#pragma once
// A map's overlay settings as the screen overlays read them: the layout
// value (1: an overlay's placement follows its last draw). Ours.
#include "platform/com/ComTypes.h"
#include "platform/windows/WinTypes.h"

struct IMapOverlaySettings : IUnknown {
  NIMBREL_IID("7A1D4C91-3E52-4B8F-9C06-1F84D2B6E311")
  virtual HRESULT get_OverlaySettings(IUnknown** settings) = 0;  // 3: IOverlayLayoutSettings
};

struct IOverlayLayoutSettings : IUnknown {
  NIMBREL_IID("7A1D4C92-3E52-4B8F-9C06-1F84D2B6E311")
  virtual HRESULT get_LayoutValue(LONG* value) = 0;  // 3
};
