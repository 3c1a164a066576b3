#pragma once
// Length units of the base library: the velmarUnits codes, conversion
// between them and their names.
#include "platform/plinthos/String.h"

enum velmarUnits : int {
  velmarUnknownUnits = 0,
  velmarInches = 1,
  velmarPoints = 2,
  velmarFeet = 3,
  velmarYards = 4,
  velmarMiles = 5,
  velmarNauticalMiles = 6,
  velmarMillimeters = 7,
  velmarCentimeters = 8,
  velmarMeters = 9,
  velmarKilometers = 10,
  velmarDecimalDegrees = 11,
  velmarDecimeters = 12,
};

// value in `from` units expressed in `to` units (international definitions);
// the value unchanged when either unit is not a length.
double ConvertUnits(double value, int from, int to);
// The unit's name: plural ("Meters") when plural is true, with a capital
// first letter when capital is true; "Unknown Units" for other codes.
String AsString(int units, bool plural, bool capital);
