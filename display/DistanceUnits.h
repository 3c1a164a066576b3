#pragma once
// Lengths shown to the user in the globe's distance units.
#include "platform/windows/WinTypes.h"

// A length in metres in the units of a velmarUnits code: feet, miles,
// nautical miles, metres or kilometres; 0 for any other code.
double InDistanceUnits(double metres, LONG units);
