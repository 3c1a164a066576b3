#pragma once
// The MGRS notation of a point (WGS 84 longitude and latitude in degrees),
// on GeographicLib: parsing names the south-west corner of the square at
// the text's precision; writing gives the two-digit zone, the band, the two
// square letters and the digits of easting and northing.
#include <optional>
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

struct IMgrsNotation : IUnknown {
  NIMBREL_IID("9C5419F0-872E-4DAD-AB83-E9CD0935202B")
  // 3: the point becomes the south-west corner of the square the text names
  // (dashes between the parts are allowed); E_INVALIDARG for a text
  // GeographicLib refuses, E_POINTER for null.
  virtual HRESULT PutCoordsFromMgrs(BSTR text, LONG method) = 0;
  // 4: the text of the point with `digits` digits per coordinate (0 to 5);
  // E_FAIL for a point without a geographic position.
  virtual HRESULT CreateMgrs(LONG digits, VARIANT_BOOL compact, LONG method, BSTR* text) = 0;
};

namespace nimbrel::om {

struct GeoPosition {
  double longitude = 0, latitude = 0;
};

// The south-west corner of the square an MGRS text names (dashes removed
// first); nothing for a text GeographicLib refuses.
std::optional<GeoPosition> MgrsToGeographic(const std::string& text);
// The MGRS text of a position; nothing for a position that has none.
std::optional<std::string> GeographicToMgrs(double longitude, double latitude, int digits);

}  // namespace nimbrel::om
