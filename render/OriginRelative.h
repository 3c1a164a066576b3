#pragma once
// The process-wide relative-origin switch: while it is non-zero, positions
// handed to OpenGL have the display's coordinate origin subtracted first.
#include <cstdint>

int16_t& DrawOverlayMatrixFlag();
