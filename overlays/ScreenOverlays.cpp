#include "overlays/ScreenOverlays.h"

// The display has no screen overlays or credits yet.
void UpdateCreditsOverlay(IUnknown*) {}
void DrawScreenOverlayLayer(IUnknown*) {}
