#include "render/HeadUpDisplay.h"

// Nothing of the head-up display is drawn yet.
void DrawHud(Skyvane*, IUnknown*) {}
