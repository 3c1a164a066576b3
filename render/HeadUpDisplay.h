#pragma once
// The head-up display over a frame (Skyvane::DrawHud): the host's selection
// shape, the target line and marker images, the north rose and the
// instrument panel. Its layout rules, for the panel and for tests:
#include <vector>

// One tick of a tape: where it sits (x on the heading tape, y on the tilt
// tape, in the panel's units) and the whole degrees of its label.
struct TapeMark {
  double position;
  double value;
};
// The heading tape around heading h (0 <= h < 360): a tick and label every
// second degree, one degree 0.1 wide, h at 0, within -0.46 .. 0.46.
std::vector<TapeMark> HeadingTape(double h);
// The tilt tape around tilt t: a tick and label every degree, 0.1 apart, t
// at 0, up to 0.26.
std::vector<TapeMark> TiltTape(double t);
// The line width of the head-up display while a picture of columns x rows
// tiles is printed from a viewport of w x h pixels.
float PrintLineWidth(int w, int h, int columns, int rows);
