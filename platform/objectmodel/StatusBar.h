#pragma once
// The host's status bar as the display writes to it: texts by pane and the
// mask of the panes it shows. Hosts (and tests) implement it.
#include "platform/com/ComTypes.h"

struct IStatusBar : IUnknown {
  NIMBREL_IID("6D2A41E0-93B5-4C7F-8E1A-2B5C7D9E0F13")
  virtual HRESULT put_Message(LONG pane, BSTR text) = 0;  // 3
  virtual HRESULT StatusBarReserved4() = 0;               // 4
  virtual HRESULT StatusBarReserved5() = 0;               // 5
  virtual HRESULT get_Panes(LONG* mask) = 0;              // 6: bit set of the panes shown
  // 7: the bar's progress bar (a step progressor); null when it has none.
  virtual HRESULT get_ProgressBar(IUnknown** bar) {
    if (bar != nullptr) *bar = nullptr;
    return E_NOTIMPL;
  }
};
