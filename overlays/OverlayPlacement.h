#pragma once
// Where a screen overlay goes in the map's frame (device pixels, y down) and
// how much its pictures are enlarged for the current user.
#include "platform/windows/WinTypes.h"

namespace nimbrel::overlays {

// The integer nearest to x, halves going away from zero.
LONG NearestInt(double x);

// The box a text paragraph may fill in a frame at a resolution: at most half
// the frame wide and 12 inches, never narrower than 1.5 inches, at most a
// quarter of the frame high.
void TextBoxLimits(const RECT& frame, double dpi, LONG* maxWidth, LONG* maxHeight);

// The offsets of an element's frame decorations, in pixels: the largest
// horizontal and vertical gaps and the width of the border line.
struct DecorationOffsets {
  double gapX = 0, gapY = 0, line = 0;
};

// An overlay of sx x sy pixels placed at an anchor code (0 to 8) in the frame
// at the resolution: half a point of margin from the frame's edges (none in
// the centre), the decoration offsets added; with a clip frame (non-null and
// not empty) a rectangle that misses it becomes empty and one that meets it
// is moved by (-frame.left, -clip.top). Any other anchor gives (0, 0, 0, 0).
RECT PlaceOverlay(LONG anchor, LONG sx, LONG sy, const RECT& frame, double dpi, const DecorationOffsets& decorations,
                  const RECT* clip);

// The enlargement of logo and credits pictures: "EnlargeLogoCreditBitmap"
// of the current user's settings, read once per process (a missing value is
// created as REG_DWORD 0; a value of another type or size counts as 0 and is
// left as it is), capped at 4. 0: no enlargement.
DWORD EnlargementDivisor();
// Forgets the value read, so that the next call reads the registry again.
void ResetEnlargementDivisorForTests();
// w + w / d and h + h / d (truncated); d = 0 leaves the size.
void EnlargeSize(DWORD divisor, LONG* width, LONG* height);

}  // namespace nimbrel::overlays
