/*
 * Defines Member outside the display folder, as twice Value().
 */
#include "display/Display.h"

int Display::Member() const { return Value() * 2; }
