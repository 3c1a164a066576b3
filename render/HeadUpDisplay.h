#pragma once
// The head-up display drawn over a frame: selection shape, target line,
// markers, north rose and instrument panel.
struct IUnknown;
class Skyvane;
void DrawHud(Skyvane* display, IUnknown* camera);
