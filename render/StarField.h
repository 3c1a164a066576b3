#pragma once
// The star field behind the globe: the display's star list holds the star
// table's stars as points on the unit sphere, sized by magnitude class and
// by the screen's resolution (Skyvane::BuildStarList).

// The point-size class of a magnitude: 1 up to 5.5, 2 up to 5.8, 3 up to
// 5.95, 4 above.
int StarClass(double magnitude);
// The point size of a class on a screen of that many pixels per inch:
// 1, 1.5, 2.5 and 3.5 times resolution / 96.
float StarPointSize(int starClass, int resolution);
