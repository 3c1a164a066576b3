#include "render/StarField.h"

// The star table is not in the tree yet: no list, so no stars are drawn.
unsigned BuildStarList(Skyvane*) { return 0; }
