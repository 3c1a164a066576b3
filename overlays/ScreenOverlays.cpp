#include "overlays/ScreenOverlays.h"

// The display keeps no credits entries yet.
void UpdateCreditsOverlay(IUnknown*) {}
