#pragma once
// The screen overlays and the credits drawn over a display's frame.
struct IUnknown;
// Refreshes the credits overlay of the display (its IUnknown).
void UpdateCreditsOverlay(IUnknown* display);
// Hands the overlays the display's device context for one frame.
void DrawScreenOverlayLayer(IUnknown* display);
