#pragma once
// The star field behind the globe: one display list built on first use.
class Skyvane;
// The display list of the star field (0 while it cannot be built).
unsigned BuildStarList(Skyvane* display);
