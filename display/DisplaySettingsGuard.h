#pragma once
// DisplaySettingsGuard: silences a display for the length of a scope (a
// layer being added or cached). It pauses fetching, suspends tile loading
// and, when asked, hides the display; when the scope ends, also by an
// exception, it writes back the fetch pause, the suspension and the
// visibility, in that order. A null display makes the guard inert.
#include "display/DisplayTypes.h"

class Skyvane;

class DisplaySettingsGuard {
 public:
  // Hides the display when asked, pauses fetching unless told not to, and
  // suspends tile loading; the destructor (or Restore) puts all back.
  DisplaySettingsGuard(Skyvane* display, bool hide, bool pauseFetch = true);
  ~DisplaySettingsGuard() { Restore(); }
  DisplaySettingsGuard(const DisplaySettingsGuard&) = delete;
  DisplaySettingsGuard& operator=(const DisplaySettingsGuard&) = delete;

  void Restore();

  Skyvane* display = nullptr;
  VARIANT_BOOL savedFetchPause = 0;
  VARIANT_BOOL savedLoadingSuspended = 0;
  VARIANT_BOOL savedVisible = -1;
  bool fetchPaused = false;
};
