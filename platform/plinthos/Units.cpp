/*
 * Converts lengths between unit codes by way of metres, and spells a unit code as text. The two
 * jobs use separate switches, so a new code has to be added to both: without a factor its values
 * pass through unconverted, and without a name it reads as unknown. Decimal degrees have a name
 * but no factor, being an angle.
 */
#include "platform/plinthos/Units.h"

#include <cctype>
#include <string>

namespace {

// Metres per unit; 0 for codes that are not lengths.
double MetresPer(int units) {
  switch (units) {
    case velmarInches: return 0.0254;
    case velmarPoints: return 0.0254 / 72.0;
    case velmarFeet: return 0.3048;
    case velmarYards: return 0.9144;
    case velmarMiles: return 1609.344;
    case velmarNauticalMiles: return 1852.0;
    case velmarMillimeters: return 0.001;
    case velmarCentimeters: return 0.01;
    case velmarMeters: return 1.0;
    case velmarKilometers: return 1000.0;
    case velmarDecimeters: return 0.1;
    default: return 0.0;
  }
}

}  // namespace

double ConvertUnits(double value, int from, int to) {
  const double a = MetresPer(from);
  const double b = MetresPer(to);
  // The 0 that marks a non-length also has to be caught before the division. For lengths, 36
  // points to inches gives 36 * (0.0254 / 72) / 0.0254 = 0.5.
  if (a == 0.0 || b == 0.0) return value;
  return value * a / b;
}

String AsString(int units, bool plural, bool capital) {
  const char* singular = nullptr;
  const char* many = nullptr;
  switch (units) {
    case velmarInches: singular = "inch"; many = "inches"; break;
    case velmarPoints: singular = "point"; many = "points"; break;
    case velmarFeet: singular = "foot"; many = "feet"; break;
    case velmarYards: singular = "yard"; many = "yards"; break;
    case velmarMiles: singular = "mile"; many = "miles"; break;
    case velmarNauticalMiles: singular = "nautical mile"; many = "nautical miles"; break;
    case velmarMillimeters: singular = "millimeter"; many = "millimeters"; break;
    case velmarCentimeters: singular = "centimeter"; many = "centimeters"; break;
    case velmarMeters: singular = "meter"; many = "meters"; break;
    case velmarKilometers: singular = "kilometer"; many = "kilometers"; break;
    case velmarDecimalDegrees: singular = "decimal degree"; many = "decimal degrees"; break;
    case velmarDecimeters: singular = "decimeter"; many = "decimeters"; break;
    default: singular = "unknown unit"; many = "unknown units"; break;
  }
  std::string text = plural ? many : singular;
  if (capital) {
    bool start = true;
    for (char& c : text) {
      // Every word is capitalised, not just the first: "nautical miles" becomes "Nautical Miles",
      // because start is set again after each space.
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = c == ' ';
    }
  }
  return String(text.c_str());
}
