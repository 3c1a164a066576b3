/*
 * Turns an angle in degrees into text or into separate degrees, minutes and seconds. Format counts
 * in whole tenths of a second and joins the digits with signs and a hemisphere letter taken from
 * string resources; SplitAngle leaves the seconds unrounded and ignores the latitude switch. That
 * switch is the object's only state of its own, so it must be set before the Format call it is
 * meant for.
 */
#include "platform/objectmodel/CoordinateFormatter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/plinthos/Resources.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// The built-in text stands in when the lookup yields nothing, so a missing resource does not leave
// a gap in the output.
std::u16string Resource(UINT id, const char16_t* fallback) {
  const auto text = nimbrel::plinthos::LoadStringResource(id);
  return text ? std::u16string(*text) : std::u16string(fallback);
}

class CoordinateFormatter final : public ICoordinateFormat, public ICoordinateFormatOptions, public IAngleConverter {
 public:
  NIMBREL_OM_UNKNOWN

  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(ICoordinateFormat)) return static_cast<ICoordinateFormat*>(this);
    if (riid == __uuidof(ICoordinateFormatOptions)) return static_cast<ICoordinateFormatOptions*>(this);
    if (riid == __uuidof(IAngleConverter)) return static_cast<IAngleConverter*>(this);
    return nullptr;
  }

  HRESULT Format(double value, BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    if (!std::isfinite(value)) return E_INVALIDARG;
    // Tenths of a second, rounded once so that 59.95" carries into the minute.
    const long long tenths = std::llround(std::fabs(value) * 36000.0);
    // For 1.51 there are 54360 tenths: 54360 / 36000 is 1 degree, 54360 / 600 % 60 is 30 minutes,
    // and the remaining 360 tenths print as 36.0 seconds.
    const long long degrees = tenths / 36000, minutes = tenths / 600 % 60, rest = tenths % 600;
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%lld|%02lld|%02lld.%lld", degrees, minutes, rest / 10, rest % 10);
    const std::u16string n = nimbrel::win::Utf8ToUtf16(numbers);
    const size_t a = n.find(u'|'), b = n.find(u'|', a + 1);
    // The sign counts only if something is left after rounding: -0.00001 gives 0 tenths and so
    // reads as N or E.
    const bool negative = value < 0 && tenths != 0;
    const UINT letter = latitude_ ? (negative ? 1440 : 1439) : (negative ? 1442 : 1441);
    const char16_t* fallbackLetter = latitude_ ? (negative ? u"S" : u"N") : (negative ? u"W" : u"E");
    const std::u16string out = n.substr(0, a) + Resource(1436, u"\u00B0") + n.substr(a + 1, b - a - 1) +
                               Resource(1437, u"'") + n.substr(b + 1) + Resource(1438, u"\"") +
                               Resource(letter, fallbackLetter);
    *text = SysAllocStringLen(out.data(), static_cast<UINT>(out.size()));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT SplitAngle(double angle, LONG* degrees, LONG* minutes, double* seconds) override {
    if (degrees == nullptr || minutes == nullptr || seconds == nullptr) return E_POINTER;
    *degrees = *minutes = 0;
    *seconds = 0;
    // The upper limit keeps the whole degrees within what a LONG can hold.
    if (!std::isfinite(angle) || std::fabs(angle) > 2147483647.0) return E_INVALIDARG;
    const double a = std::fabs(angle);
    // Splits the magnitude and puts the sign back on the degrees at the end: -12.5 gives 12 and 30
    // here, then -12, 30 and 0.0.
    const double d = std::floor(a);
    const double m = std::floor((a - d) * 60.0);
    *seconds = std::max(0.0, ((a - d) * 60.0 - m) * 60.0);
    *minutes = static_cast<LONG>(m);
    *degrees = static_cast<LONG>(angle < 0 ? -d : d);
    return S_OK;
  }

  HRESULT put_IsLatitude(VARIANT_BOOL latitude) override {
    latitude_ = latitude != 0;
    return S_OK;
  }

 private:
  bool latitude_ = false;
};

}  // namespace

void RegisterCoordinateFormatterClasses() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<CoordinateFormatter>(CLSID_CoordinateFormatter); });
}

}  // namespace nimbrel::om
