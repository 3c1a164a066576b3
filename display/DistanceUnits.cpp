/*
 * Scales a metre length by one factor per unit code; 1609.347 metres give about 1 mile or 5280
 * feet.
 */
#include "display/DistanceUnits.h"

#include "platform/plinthos/Units.h"

double InDistanceUnits(double metres, LONG units) {
  switch (units) {
    case velmarFeet: return metres * 3.2808333333333333;
    case velmarMiles: return metres / 1609.3472186944375;
    case velmarNauticalMiles: return metres / 1853.2700025400052;
    case velmarMeters: return metres;
    case velmarKilometers: return metres / 1000.0;
    default: return 0.0;
  }
}
