// Coordinate texts of the graticule's label modes, their tidying, the
// angle converter and the parsing of MGRS texts.
#include <optional>

#include "GridTestSupport.h"
#include "platform/objectmodel/CoordinateFormatter.h"
#include "platform/objectmodel/ObjectBase.h"

namespace {

using grid_test::GeoConvert;

// An angle converter that answers a preset split.
struct PresetConverter final : IAngleConverter {
  // FormatLatitudeText and FormatLongitudeText reach this object as an angle converter, so Find
  // must answer both IUnknown and IAngleConverter with the one pointer.
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == __uuidof(IAngleConverter)) ? static_cast<IAngleConverter*>(this) : nullptr;
  }
  LONG d = 0, m = 0;
  double s = 0;
  // The angle passed in is ignored: the digits come from d, m and s, which the test fills before
  // each call, so a case can give seconds that no exact angle would produce.
  HRESULT SplitAngle(double, LONG* degrees, LONG* minutes, double* seconds) override {
    *degrees = d, *minutes = m, *seconds = s;
    return S_OK;
  }
};

// Takes over the BSTR and frees it, so the caller must not touch it afterwards. A null gives
// "<null>", which lets a missing text be told from an empty one.
std::string Utf8(BSTR b) {
  std::string s = b ? nimbrel::win::Utf16ToUtf8(std::u16string(b, SysStringLen(b))) : "<null>";
  SysFreeString(b);
  return s;
}

// The value and the split are independent inputs: the split supplies the digits of modes 1 to 3,
// while the value supplies the letter and the whole text of mode 4.
struct TextCase {
  const char* what;
  bool latitude;
  double value;
  long mode;
  LONG d, m;
  double s;
  const char* expected;  // "<null>" for no text
};

// Rounding has to carry upwards: 10°59'59.6" in whole seconds becomes 60", then 60', then
// 11°00'00". In mode 2, 59.996" rounds to 60.00" and turns minute 20 into 21. Mode 3 folds seconds
// into minutes, 20 + 59.6 / 60 = 20.993333. Zero, the poles and the date line carry no letter.
TEST(GridText, FormatsEveryModeWithItsCarriesAndLetters) {
  nimbrel::om::RegisterObjectModelClasses();
  CGraticule grid;  // the marks and letters of the resources
  auto* preset = new PresetConverter;
  GridTextFormat format = grid.format;
  // The format is a copy, so the preset replaces the converter here without changing the
  // graticule's own.
  format.angleConverter = preset;
  const TextCase cases[] = {
      {"zero", true, 0, 1, 0, 0, 0.0, "0°00'00\""},
      {"south", true, -45.5, 1, -45, 30, 0.0, "45°30'00\"S"},
      {"both carries", true, 10.99, 1, 10, 59, 59.6, "11°00'00\"N"},
      {"hundredths", true, 10.3, 2, 10, 20, 12.7, "10°20'12.70\"N"},
      {"hundredths carry", true, 10.3, 2, 10, 20, 59.996, "10°21'00.00\"N"},
      {"decimal minutes", true, 10.3, 3, 10, 20, 59.6, "10°20.993333'N"},
      {"north pole", true, 90, 1, 90, 0, 0.0, "90°00'00\""},
      {"south pole", true, -90, 2, -90, 0, 0.0, "90°00'00.00\""},
      {"date line east", false, 180, 3, 180, 0, 0.0, "180°0.000000'"},
      {"date line west", false, -180, 1, -180, 0, 0.0, "180°00'00\""},
      {"west", false, -10.5, 1, -10, 30, 0.0, "10°30'00\"W"},
      {"east", false, 10.5, 1, 10, 30, 0.0, "10°30'00\"E"},
      {"decimal degrees", false, -122.25, 4, 0, 0, 0.0, "-122.250000°"},
      {"decimal latitude", true, 45.5, 4, 0, 0, 0.0, "45.500000°"},
      {"mode 0", true, 10, 0, 10, 0, 0.0, "<null>"},
      {"mode 5", false, 10, 5, 10, 0, 0.0, "<null>"},
  };
  for (const TextCase& c : cases) {
    preset->d = c.d, preset->m = c.m, preset->s = c.s;
    // Starts as null so that modes 0 and 5, which give no text, compare equal to "<null>".
    BSTR text = nullptr;
    if (c.latitude) FormatLatitudeText(format, c.value, &text, c.mode);
    else FormatLongitudeText(format, c.value, &text, c.mode);
    EXPECT_EQ(Utf8(text), c.expected) << c.what;
  }
  preset->Release();
}

TEST(GridText, AngleConverterKeepsTheSignOnDegreesOnly) {
  nimbrel::om::RegisterObjectModelClasses();
  CGraticule grid;
  ASSERT_NE(grid.format.angleConverter, nullptr);
  struct Split {
    double angle;
    LONG d, m;
    double s;
  };
  // A half degree south splits into 0 and 30, since an integer zero cannot hold the minus; the
  // caller must take the letter from the angle. 12.5125 leaves 0.5125 x 60 = 30.75 minutes, hence
  // 30' and 45".
  for (const Split& c : {Split{-0.5, 0, 30, 0.0}, Split{-45.5, -45, 30, 0.0}, Split{12.5125, 12, 30, 45.0},
                         Split{0, 0, 0, 0.0}}) {
    // The 99s prove that each out is written, even where the right answer is 0.
    LONG d = 99, m = 99;
    double s = 99;
    ASSERT_EQ(grid.format.angleConverter->SplitAngle(c.angle, &d, &m, &s), S_OK);
    EXPECT_EQ(d, c.d) << c.angle;
    EXPECT_EQ(m, c.m) << c.angle;
    EXPECT_NEAR(s, c.s, 1e-6) << c.angle;
  }
  LONG d = 0, m = 0;
  double s = 0;
  EXPECT_EQ(grid.format.angleConverter->SplitAngle(std::nan(""), &d, &m, &s), E_INVALIDARG);
  // With the real converter a half degree south reads 0°30'00"S, never 0°-30'.
  BSTR text = nullptr;
  FormatLatitudeText(grid.format, -0.5, &text, 1);
  EXPECT_EQ(Utf8(text), "0°30'00\"S");
}

TEST(GridText, TidiesLabelsByMode) {
  nimbrel::om::RegisterObjectModelClasses();
  CGraticule grid;
  struct Tidy {
    LONG mode;
    const char* in;
    const char* out;
  };
  // Parts that are zero drop from the right, and trailing zeros of a fraction go with them. A zero
  // in a higher part stays if a lower one counts. Mode 5 has no rule and returns its text
  // unchanged.
  const Tidy cases[] = {
      {1, "20°00'00\"N", "20°N"},          {1, "20°30'00\"N", "20°30'N"},       {1, "20°30'15\"N", "20°30'15\"N"},
      {2, "20°00'00.00\"N", "20°N"},       {2, "20°30'12.50\"N", "20°30'12.5\"N"}, {2, "20°30'12.25\"N", "20°30'12.25\"N"},
      {3, "20°0.000000'N", "20°N"},        {3, "20°30.000000'N", "20°30'N"},    {3, "20°30.500000'N", "20°30.5'N"},
      {4, "12.000000°", "12°"},            {4, "12.500000°", "12.5°"},          {4, "12.250000°", "12.25°"},
      {5, "12.000000°", "12.000000°"},
  };
  for (const Tidy& c : cases) {
    // TidyLabel takes no mode of its own; it reads labelType, so this must be set before the call.
    grid.labelType = c.mode;
    const String out = grid.TidyLabel(String(nimbrel::win::Utf8ToUtf16(c.in).c_str()));
    EXPECT_EQ(nimbrel::win::Utf16ToUtf8(out.c_str()), c.out) << c.mode << " " << c.in;
  }
}

TEST(GridText, ParsesMgrsTextsToTheSquaresCorner) {
  nimbrel::om::RegisterObjectModelClasses();
  struct Parse {
    const char16_t* text;
    HRESULT hr;
    std::optional<std::pair<double, double>> position;  // latitude, longitude (0.001 degrees)
  };
  // The south-west corners, from GeoConvert (-p 0 names the centre, so the
  // corners are the full-precision texts of the corner).
  const auto corner = GeoConvert("", {"32n 412300 5345600", "32n 300000 7100000"});
  // The converter's line holds latitude first, the same order as the position in Parse.
  auto latLon = [](const std::string& line) {
    double a = 0, b = 0;
    std::sscanf(line.c_str(), "%lf %lf", &a, &b);
    return std::make_pair(a, b);
  };
  // Three digits count in steps of 100 m, so 123 456 in square MU is easting 412300 and northing
  // 5345600. The refused texts lack a square, use the letter I, have an odd number of digits or
  // name a zone outside 1 to 60.
  const Parse cases[] = {
      {u"  32u mu 123 456  ", S_OK, latLon(corner[0])},
      {u"32U-MU-123-456", S_OK, latLon(corner[0])},
      {u"32UMU123456", S_OK, latLon(corner[0])},
      {u"32VLS", S_OK, latLon(corner[1])},
      {u"32U", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {u"32UIU123456", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {u"32UMU1234567", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {u"00UMU123456", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {u"61UMU123456", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {u"", E_INVALIDARG, std::make_pair(0.0, 0.0)},
      {nullptr, E_INVALIDARG, std::make_pair(0.0, 0.0)},
  };
  for (const Parse& c : cases) {
    // Starting at 99 shows that a refused text also sets both outs to 0.
    double lat = 99, lon = 99;
    EXPECT_EQ(MgrsTextToPoint(nullptr, c.text, nullptr, &lat, &lon), c.hr)
        << (c.text ? nimbrel::win::Utf16ToUtf8(c.text) : "null");
    EXPECT_NEAR(lat, c.position->first, 1e-3) << (c.text ? nimbrel::win::Utf16ToUtf8(c.text) : "null");
    EXPECT_NEAR(lon, c.position->second, 1e-3) << (c.text ? nimbrel::win::Utf16ToUtf8(c.text) : "null");
  }
  // "32VLS" is the corner near 63.97 N 4.91 E, not the centre at 64.44 N.
  double lat = 0, lon = 0;
  // The 100 km square is the case that tells corner from centre: for a 100 m square the two lie
  // closer together than the 0.001 degree allowed above.
  ASSERT_EQ(MgrsTextToPoint(nullptr, u"32VLS", nullptr, &lat, &lon), S_OK);
  EXPECT_NEAR(lat, 63.97, 0.01);
  EXPECT_NEAR(lon, 4.91, 0.01);
}

}  // namespace
