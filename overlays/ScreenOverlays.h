#pragma once
// The credits overlay drawn over a display's frame.
struct IUnknown;
// Refreshes the credits overlay of the display (its IUnknown).
void UpdateCreditsOverlay(IUnknown* display);
