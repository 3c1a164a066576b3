// The label texts of the grids and the MGRS text of a position.
#include <cmath>

#include "overlays/Grid.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/MgrsNotation.h"
#include "platform/objectmodel/SpatialReference.h"

namespace {

// The length goes with the text, so the BSTR is exactly as long as the String. The caller owns the
// result and frees it. A failed allocation leaves by the exception, so the callers here don't test
// for null.
BSTR NewText(const String& text) {
  BSTR out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.GetLength()));
  if (out == nullptr) throw GridOutOfMemory();
  return out;
}

// Appends a hemisphere letter (when any) to a degree text.
void WithLetter(const GridTextFormat& format, double value, BSTR* out, long mode, double limit, const String& minus,
                const String& plus) {
  *out = nullptr;
  // Mode 4 is signed decimal degrees with six decimals. The number keeps its minus sign, so no
  // hemisphere letter is added.
  if (mode == 4) {
    String text;
    text.Format(u"%3.6lf%s", value, format.degreeMark.c_str());
    *out = NewText(text);
    return;
  }
  if (mode < 1 || mode > 3) return;
  BSTR dms = nullptr;
  FormatDmsText(format, value, mode, &dms);
  if (dms == nullptr) return;
  String text(dms, SysStringLen(dms));
  SysFreeString(dms);
  // FormatDmsText prints the degrees without a sign, so the letter alone tells the hemisphere.
  // Zero and the exact limits get no letter: with a limit of 180, a value of -179.5 takes the
  // minus letter, while 180 and -180 take neither.
  if (value < 0 && value != -limit) text += minus;
  if (value > 0 && value != limit) text += plus;
  *out = NewText(text);
}

}  // namespace

void FormatDmsText(const GridTextFormat& format, double value, long mode, BSTR* out) {
  if (out == nullptr) return;
  *out = nullptr;
  // An unknown mode, a missing converter or a failed split leaves the result null, which
  // WithLetter takes as no text.
  if (mode < 1 || mode > 3 || format.angleConverter == nullptr) return;
  LONG d = 0, m = 0;
  double s = 0;
  if (FAILED(format.angleConverter->SplitAngle(value, &d, &m, &s))) return;
  // Rounded seconds that reach 60 become 0 and add a minute, and a 60th minute adds a degree. The
  // degrees grow away from zero, so 10 59 59.7 in mode 1 becomes 11 00 00 and -10 becomes -11.
  const auto carry = [&](LONG& w) {
    if (w < 60) return;
    w = 0;
    if (++m >= 60) {
      m = 0;
      d = d >= 0 ? d + 1 : d - 1;
    }
  };
  const auto degrees = [&] { return LONG(d < 0 ? -d : d); };
  String text;
  if (mode == 1) {
    LONG w = static_cast<LONG>(s + 0.5);
    carry(w);
    text.Format(u"%ld%ls%02ld%ls%02ld%ls", degrees(), format.degreeMark.c_str(), m,
                format.minuteMark.c_str(), w, format.secondMark.c_str());
  } else if (mode == 2) {
    // Rounding is done in whole hundredths before the split, so seconds and fraction agree: 59.996
    // gives 6000, thus 60 and 00, and the carry turns that into 00.00 of the next minute.
    const LONG h = static_cast<LONG>(s * 100 + 0.5);
    LONG w = h / 100;
    carry(w);
    text.Format(u"%ld%ls%02ld%ls%02ld.%02ld%ls", degrees(), format.degreeMark.c_str(), m,
                format.minuteMark.c_str(), w, LONG(h % 100), format.secondMark.c_str());
  } else {
    // Mode 3 folds the seconds into the minutes: 30 minutes 15 seconds print as 30.250000.
    text.Format(u"%ld%ls%lf%ls", degrees(), format.degreeMark.c_str(), double(m) + s / 60.0,
                format.minuteMark.c_str());
  }
  *out = NewText(text);
}

void FormatLatitudeText(const GridTextFormat& format, double latitude, BSTR* out, long mode) {
  if (out == nullptr) return;
  WithLetter(format, latitude, out, mode, 90.0, format.south, format.north);
}

void FormatLongitudeText(const GridTextFormat& format, double longitude, BSTR* out, long mode) {
  if (out == nullptr) return;
  WithLetter(format, longitude, out, mode, 180.0, format.west, format.east);
}

// Normalises the text, lets a point object parse it, and reads the position back. Either output
// may be null. Both receive 0 on failure, so the HRESULT is what tells a failure from the position
// 0, 0.
HRESULT MgrsTextToPoint(IUnknown*, const char16_t* text, IUnknown*, double* latitude, double* longitude) {
  double lat = 0, lon = 0;
  HRESULT hr = E_INVALIDARG;
  if (text != nullptr) {
    String prepared(text);
    prepared.Trim();
    // Separators become dashes and letters capitals: " 33u xp 04 " turns into "33U-XP-04". A text
    // of three characters after this is refused without asking the notation.
    prepared.Replace(u' ', u'-');
    prepared.MakeUpper();
    if (prepared.GetLength() != 3) {
      IPoint* point = nullptr;
      PlinCreateInstance(CLSID_Point, nullptr, 0x17, IPoint::kIID, reinterpret_cast<void**>(&point));
      if (point != nullptr) {
        // The reference is set before parsing so that the coordinates read back are WGS 84
        // degrees.
        if (ISpatialReference* wgs84 = CreateWgs84GeographicSR()) {
          point->putref_SpatialReference(wgs84);
          wgs84->Release();
        }
        IMgrsNotation* notation = nullptr;
        point->QueryInterface(IMgrsNotation::kIID, reinterpret_cast<void**>(&notation));
        if (notation != nullptr) {
          BSTR b = SysAllocStringLen(prepared.c_str(), static_cast<UINT>(prepared.GetLength()));
          // The point gives x first, so longitude is read before latitude.
          if (b != nullptr && SUCCEEDED(notation->PutCoordsFromMgrs(b, 0)) && SUCCEEDED(point->QueryCoords(&lon, &lat))) {
            hr = S_OK;
          } else {
            lat = lon = 0;
          }
          SysFreeString(b);
          notation->Release();
        }
        point->Release();
      }
    }
  }
  if (latitude != nullptr) *latitude = lat;
  if (longitude != nullptr) *longitude = lon;
  return hr;
}

// Asks the environment for its factory, has that make the system with EPSG code 4326, and returns
// its spatial reference interface. The caller releases the result. It is null when a step fails,
// and each intermediate object is released as soon as the next is obtained.
ISpatialReference* CreateWgs84GeographicSR() {
  IUnknown* environment = nullptr;
  PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, 0x17, IID_IUnknown,
                     reinterpret_cast<void**>(&environment));
  if (environment == nullptr) return nullptr;
  ISpatialReferenceFactory* factory = nullptr;
  environment->QueryInterface(ISpatialReferenceFactory::kIID, reinterpret_cast<void**>(&factory));
  environment->Release();
  if (factory == nullptr) return nullptr;
  IGeographicCoordinateSystem* gcs = nullptr;
  factory->CreateGeographicCoordinateSystem(4326, &gcs);
  factory->Release();
  if (gcs == nullptr) return nullptr;
  ISpatialReference* out = nullptr;
  gcs->QueryInterface(ISpatialReference::kIID, reinterpret_cast<void**>(&out));
  gcs->Release();
  return out;
}
