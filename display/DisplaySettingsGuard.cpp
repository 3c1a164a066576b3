#include "display/DisplaySettingsGuard.h"

#include "display/Skyvane.h"

DisplaySettingsGuard::DisplaySettingsGuard(Skyvane* target, bool hide) : display(target) {
  if (display == nullptr) return;
  display->get_Visible(&savedVisible);
  if (hide) display->put_Visible(VARIANT_FALSE);
  display->get_FetchPause(&savedFetchPause);
  display->put_FetchPause(VARIANT_TRUE);
  display->get_FetchPauseState(&savedLoadingSuspended);
  display->put_FetchPauseState(VARIANT_TRUE);
}

void DisplaySettingsGuard::Restore() {
  if (display == nullptr) return;
  display->put_FetchPause(savedFetchPause);
  display->put_FetchPauseState(savedLoadingSuspended);
  display->put_Visible(savedVisible);
}
