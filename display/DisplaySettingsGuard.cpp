/*
 * Saves each setting before overwriting it, so a display that was already hidden or paused stays
 * so after Restore.
 */
#include "display/DisplaySettingsGuard.h"

#include "display/Skyvane.h"

DisplaySettingsGuard::DisplaySettingsGuard(Skyvane* target, bool hide, bool pauseFetch)
    : display(target), fetchPaused(pauseFetch) {
  if (display == nullptr) return;
  display->get_Visible(&savedVisible);
  if (hide) display->put_Visible(VARIANT_FALSE);
  // Restore tests the same flag, because without this branch savedFetchPause holds no value read
  // from the display.
  if (fetchPaused) {
    display->get_FetchPause(&savedFetchPause);
    display->put_FetchPause(VARIANT_TRUE);
  }
  display->get_FetchPauseState(&savedLoadingSuspended);
  display->put_FetchPauseState(VARIANT_TRUE);
}

void DisplaySettingsGuard::Restore() {
  if (display == nullptr) return;
  if (fetchPaused) display->put_FetchPause(savedFetchPause);
  display->put_FetchPauseState(savedLoadingSuspended);
  display->put_Visible(savedVisible);
}
