/*
 * Converts between MGRS text and longitude and latitude in two GeographicLib steps, with UTM/UPS
 * coordinates in between. Its exceptions are caught here and become an empty result.
 */
#include "platform/objectmodel/MgrsNotation.h"

#include <GeographicLib/MGRS.hpp>
#include <GeographicLib/UTMUPS.hpp>

#include <algorithm>
#include <cmath>

namespace nimbrel::om {

std::optional<GeoPosition> MgrsToGeographic(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  // GeographicLib refuses the dashes between the parts.
  for (char c : text)
    if (c != '-') compact.push_back(c);
  if (compact.empty()) return std::nullopt;
  try {
    int zone = 0, precision = 0;
    bool north = false;
    double x = 0, y = 0;
    // The corner, not the centre: the grid traces its lines through corners.
    GeographicLib::MGRS::Reverse(compact, zone, north, x, y, precision, false);
    double latitude = 0, longitude = 0;
    GeographicLib::UTMUPS::Reverse(zone, north, x, y, latitude, longitude);
    // GeographicLib reads text beginning with "INV" as an undefined position and gives NaN instead
    // of throwing, so that case is caught here.
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
    // Longitude comes first in GeoPosition, the reverse of GeographicLib's argument order.
    return GeoPosition{longitude, latitude};
  } catch (const GeographicLib::GeographicErr&) {
    return std::nullopt;
  }
}

std::optional<std::string> GeographicToMgrs(double longitude, double latitude, int digits) {
  if (!std::isfinite(longitude) || !std::isfinite(latitude) || std::fabs(latitude) > 90) return std::nullopt;
  try {
    int zone = 0;
    bool north = false;
    double x = 0, y = 0;
    GeographicLib::UTMUPS::Forward(latitude, longitude, zone, north, x, y);
    std::string text;
    // Digits out of range are clamped, not refused: 7 is written as 5, -1 as 0.
    GeographicLib::MGRS::Forward(zone, north, x, y, latitude, std::clamp(digits, 0, 5), text);
    return text;
  } catch (const GeographicLib::GeographicErr&) {
    return std::nullopt;
  }
}

}  // namespace nimbrel::om
