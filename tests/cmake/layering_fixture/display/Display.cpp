/*
 * Derives Value from HighValue, which is declared here without a header.
 */
#include "display/Display.h"

int HighValue();

int Display::Value() const { return HighValue() + 1; }
