/*
 * Checks JSON writing and reading through one serialize method per type, and with it the enum
 * texts, Variant equality and a quantized histogram. Write streams a value through
 * Archive_out_json; Read parses the whole text first and then visits the members, so malformed
 * text fails before the target is touched. The first error that is not tolerated stops all further
 * reading, while tolerated kinds are gathered in a list. Inner and Outer supply the required,
 * optional, nested, enum and raw members for both directions.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/tessaron/i3s_enums.h"
#include "platform/tessaron/utl_json_archive.h"
#include "platform/tessaron/utl_stats.h"
#include "platform/tessaron/utl_vec.h"

namespace utl = i3slib::utl;
namespace i3s = i3slib::i3s;

namespace {

// The member a is required: it is always written, and its absence is an error. The member s is
// left out when it equals "dflt", and reading puts that text back. A fresh Inner holds an empty s,
// which is not the default, so it is written.
struct Inner {
  I3S_SERIALIZABLE(Inner)
  int a = 0;
  std::string s;
  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::nvp("a", a);
    ar & utl::opt("s", s, std::string("dflt"));
  }
  bool operator==(const Inner&) const = default;
};

// Each member is optional with a default equal to its initial value, so a fresh Outer writes as an
// empty object and reading resets whatever the text does not mention. The order of the calls in
// serialize is both the order in the written text and the order in which errors are met.
struct Outer {
  I3S_SERIALIZABLE(Outer)
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  float f = 0.0f;
  double d = 0.0;
  bool b = false;
  i3s::Alpha_mode mode = i3s::Alpha_mode::Opaque;
  utl::Vec3<float> v{0, 0, 0};
  std::vector<Inner> items;
  utl::Variant any;
  utl::Unparsed_field raw;
  template <class Ar>
  void serialize(Ar& ar) {
    ar & utl::opt("i8", i8, int8_t{0});
    ar & utl::opt("u16", u16, uint16_t{0});
    ar & utl::opt("big", big, int64_t{0});
    ar & utl::opt("ubig", ubig, uint64_t{0});
    ar & utl::opt("f", f, 0.0f);
    ar & utl::opt("d", d, 0.0);
    ar & utl::opt("b", b, false);
    // The wrapper makes the enum travel as its text, such as "blend"; a number in its place is a
    // type error.
    ar & utl::opt("mode", utl::enum_str(mode), i3s::Alpha_mode::Opaque);
    ar & utl::opt("v", v, utl::Vec3<float>{0, 0, 0});
    // No default is passed here: an empty list is left out, and an absent one reads back as empty.
    ar & utl::opt("items", utl::seq(items));
    ar & utl::opt("any", any, utl::Variant());
    ar & utl::opt("raw", raw, utl::Unparsed_field());
  }
  bool operator==(const Outer&) const = default;
};

template <class T>
std::string Write(const T& value, uint32_t options = 0) {
  std::ostringstream out;
  utl::Archive_out_json ar(out, options);
  ar & value;
  EXPECT_TRUE(ar.is_ok());
  return out.str();
}

// Reads text into value; the archive's fatal error (0 when none).
template <class T>
utl::Json_parse_error Read(const std::string& text, T* value, int32_t tolerated = 0,
                           std::vector<utl::Json_parse_error>* collected = nullptr) {
  utl::Archive_in_json_dom ar(text, 0);
  // The tolerated kinds form a bit mask that must be set before the value is read. Parsing has
  // already happened in the constructor.
  ar.set_tolerated_errors(tolerated);
  ar & *value;
  if (collected) *collected = ar.get_errors();
  EXPECT_FALSE(ar.has_internal_error());
  return ar.get_fatal_error_details();
}

TEST(ArchiveOut, WritesMembersInCallOrderCompactly) {
  Outer o;
  o.i8 = -5;
  o.u16 = 65535;
  o.big = INT64_MIN;
  o.ubig = UINT64_MAX;
  // The float is written with just the digits it needs; widened to double first, it would come out
  // as 0.10000000149011612.
  o.f = 0.1f;
  o.d = 1.0;
  o.b = true;
  o.mode = i3s::Alpha_mode::Blend;
  o.v = {1.5f, -0.0f, 3.0f};
  o.items = {Inner{1, "x\"\\\n\x01"}, Inner{2, "dflt"}};
  o.any = utl::Variant(std::string("t"));
  // Raw text goes out as it stands, so its outer blanks reappear in the expected text.
  o.raw.raw = " {\"k\":[1,2]} ";
  EXPECT_EQ(Write(o),
            "{\"i8\":-5,\"u16\":65535,\"big\":-9223372036854775808,\"ubig\":18446744073709551615,\"f\":0.1,"
            "\"d\":1.0,\"b\":true,\"mode\":\"blend\",\"v\":[1.5,-0.0,3.0],"
            "\"items\":[{\"a\":1,\"s\":\"x\\\"\\\\\\n\\u0001\"},{\"a\":2}],\"any\":\"t\",\"raw\": {\"k\":[1,2]} }");
}

TEST(ArchiveOut, WriteDefaultsOptionWritesEveryOptionalMember) {
  EXPECT_EQ(Write(Inner{0, "dflt"}), "{\"a\":0}");
  EXPECT_EQ(Write(Inner{0, "dflt"}, utl::Archive_out::Write_defaults), "{\"a\":0,\"s\":\"dflt\"}");
}

TEST(ArchiveOut, NonFiniteNumbersBecomeNull) {
  Outer o;
  o.d = std::numeric_limits<double>::quiet_NaN();
  o.f = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Write(o), "{\"f\":null,\"d\":null}");
  Outer back;
  // A floating member accepts null and turns it into NaN, so the infinity in f comes back as NaN
  // and not as infinity.
  ASSERT_EQ(Read(Write(o), &back).code, 0);
  EXPECT_TRUE(std::isnan(back.d));
  EXPECT_TRUE(std::isnan(back.f));
}

TEST(ArchiveOut, RawTextThatIsNotOneValueIsWrittenAsString) {
  std::ostringstream out;
  utl::Archive_out_json ar(out, 0);
  ar.begin_obj("T");
  ASSERT_TRUE(ar.begin_field("r"));
  // The text begins with a complete value but goes on after it. Copied as it is, it would add an
  // "id" member to the enclosing object; as a quoted string it stays inside "r". The field still
  // counts as written, yet the archive is no longer ok.
  ar.put_raw("{} , \"id\": 9");
  EXPECT_TRUE(ar.end_field("r"));
  ar.end_obj("T");
  EXPECT_FALSE(ar.is_ok());
  EXPECT_EQ(out.str(), "{\"r\":\"{} , \\\"id\\\": 9\"}");
}

TEST(ArchiveOut, MisplacedCallsMarkTheArchiveAndKeepTheTextWellFormed) {
  std::ostringstream out;
  utl::Archive_out_json ar(out, 0);
  EXPECT_FALSE(ar.begin_field("x"));  // no object open
  ar.begin_obj("T");
  ASSERT_TRUE(ar.begin_field("x"));
  EXPECT_FALSE(ar.end_field("y"));  // other name
  // The field fails for lack of a value, and null stands in for it so that the object remains
  // valid JSON.
  EXPECT_TRUE(ar.end_field("x") == false);  // no value written
  ar.end_obj("T");
  ar.end_obj("T");  // nothing open
  EXPECT_FALSE(ar.is_ok());
  EXPECT_EQ(out.str(), "{\"x\":null}");
}

TEST(ArchiveIn, RoundTripKeepsEveryValueAndTheText) {
  Outer o;
  o.i8 = -128;
  o.u16 = 7;
  o.big = INT64_MAX;
  o.ubig = UINT64_MAX;
  // This is the largest float, and 5e-324 below is the smallest positive double, so digits lost in
  // writing or reading would show at these limits.
  o.f = 3.4028235e38f;
  o.d = 5e-324;
  o.b = true;
  o.mode = i3s::Alpha_mode::Mask;
  o.v = {0.25f, 1e-7f, -2.5f};
  o.items = {Inner{-1, ""}, Inner{7, "\xc3\xa9t\xc3\xa9"}};
  o.any = utl::Variant(int32_t{42});
  o.raw.raw = "[1,{\"a\":null},\"s\"]";
  const std::string text = Write(o);
  Outer back;
  ASSERT_EQ(Read(text, &back).code, 0);
  EXPECT_EQ(back, o);
  // Variant compares numbers across types, so the value check alone does not show that the text is
  // stable.
  EXPECT_EQ(Write(back), text);
}

TEST(ArchiveIn, MalformedTextLeavesTheArchiveInErrorState) {
  const struct {
    const char* text;
    int32_t code;
  } cases[] = {
      {"", utl::Json_error::Syntax},
      {"{", utl::Json_error::Syntax},
      {"{\"a\":1,}", utl::Json_error::Syntax},
      {"{\"a\":1} x", utl::Json_error::Syntax},
      {"{\"a\":1}\0", utl::Json_error::Syntax},
      {"{\"a\":\"\xff\"}", utl::Json_error::Syntax},
      {"{\"a\":NaN}", utl::Json_error::Syntax},
  };
  for (const auto& c : cases) {
    std::string text(c.text);
    // The C string ends at its first NUL, so the case with a trailing NUL arrives as plain
    // {"a":1}. Without putting the byte back, the text would be valid and the case could not fail
    // as expected.
    if (text == "{\"a\":1}") text.push_back('\0');
    utl::Archive_in_json_dom ar(text, 0);
    EXPECT_TRUE(ar.has_error()) << c.text;
    EXPECT_EQ(ar.get_fatal_error(), c.code) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Syntax errors give an offset into the text, while errors met on reading members give a path.
    EXPECT_EQ(ar.get_fatal_error_details().location.rfind("offset ", 0), 0u);
    Inner in;
    ar & in;  // nothing happens after the error
    EXPECT_EQ(in, Inner{});
  }
}

TEST(ArchiveIn, NumbersReadExactly) {
  Outer o;
  // Underflow is no error: 1e-400 becomes 0. Overflow is one, as 1e999 at the end of this test
  // shows.
  ASSERT_EQ(Read("{\"d\":-0e-300,\"f\":1e-400}", &o).code, 0);
  EXPECT_EQ(o.d, 0.0);
  // -0.0 equals 0.0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(o.d));
  EXPECT_EQ(o.f, 0.0f);
  // This value lies just below the smallest normal double, 2.2250738585072014e-308, where careless
  // rounding shows.
  ASSERT_EQ(Read("{\"d\":2.2250738585072011e-308,\"big\":-9223372036854775808}", &o).code, 0);
  EXPECT_EQ(o.d, 2.2250738585072011e-308);
  EXPECT_EQ(o.big, INT64_MIN);
  ASSERT_EQ(Read("{\"d\":18446744073709551616}", &o).code, 0);  // past uint64: a double
  EXPECT_EQ(o.d, 18446744073709551616.0);
  utl::Archive_in_json_dom huge("{\"d\":1e999}", 0);
  EXPECT_EQ(huge.get_fatal_error(), utl::Json_error::Syntax);
}

TEST(ArchiveIn, DeepNestingIsRefusedWithoutRecursion) {
  // A parser that called itself for each bracket could run out of stack at 100,000 levels; a depth
  // limit turns this into an ordinary error code.
  const std::string text = std::string(100000, '[') + std::string(100000, ']');
  utl::Archive_in_json_dom ar(text, 0);
  EXPECT_EQ(ar.get_fatal_error(), utl::Json_error::Too_deep);
}

TEST(ArchiveIn, WrongTypesAndRangesAreReportedWithTheirLocation) {
  // A location is a path of member names and zero-based indexes, so /items/1/a is member a of the
  // second item. A missing member is reported at the object that lacks it, and an error at the
  // root has an empty path. For i8, 1.5 is the wrong type, while 128 is an integer that does not
  // fit.
  const struct {
    const char* text;
    int32_t code;
    const char* location;
  } cases[] = {
      {"{\"i8\":\"x\"}", utl::Json_error::Wrong_type, "/i8"},
      {"{\"i8\":1.5}", utl::Json_error::Wrong_type, "/i8"},
      {"{\"i8\":true}", utl::Json_error::Wrong_type, "/i8"},
      {"{\"i8\":null}", utl::Json_error::Wrong_type, "/i8"},
      {"{\"i8\":128}", utl::Json_error::Out_of_range, "/i8"},
      {"{\"u16\":-1}", utl::Json_error::Out_of_range, "/u16"},
      {"{\"big\":1e19}", utl::Json_error::Out_of_range, "/big"},
      {"{\"f\":1e39}", utl::Json_error::Out_of_range, "/f"},
      {"{\"d\":\"1\"}", utl::Json_error::Wrong_type, "/d"},
      {"{\"b\":0}", utl::Json_error::Wrong_type, "/b"},
      {"{\"mode\":3}", utl::Json_error::Wrong_type, "/mode"},
      {"{\"mode\":\"Blend\"}", utl::Json_error::Unknown_enum, "/mode"},
      {"{\"v\":[1,2,3,4]}", utl::Json_error::Too_many_elements, "/v"},
      {"{\"v\":{}}", utl::Json_error::Wrong_type, "/v"},
      {"{\"items\":[{\"a\":1},{\"s\":\"q\"}]}", utl::Json_error::Missing_member, "/items/1"},
      {"{\"items\":[{\"a\":1},{\"a\":[]}]}", utl::Json_error::Wrong_type, "/items/1/a"},
      {"{\"items\":{}}", utl::Json_error::Wrong_type, "/items"},
      {"[]", utl::Json_error::Wrong_type, ""},
      {"{\"any\":[1]}", utl::Json_error::Wrong_type, "/any"},
  };
  for (const auto& c : cases) {
    Outer o;
    const utl::Json_parse_error e = Read(c.text, &o);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.location, c.location) << c.text;
  }
}

TEST(ArchiveIn, MessagesNameTheMemberTheTextOrTheLength) {
  Outer o;
  // What the message holds depends on the kind of error: here the unknown text, then the length
  // the array can take, then the name of the missing member.
  EXPECT_EQ(Read("{\"mode\":\"Blend\"}", &o).message, "Blend");
  EXPECT_EQ(Read("{\"v\":[1,2,3,4]}", &o).message, "3");
  EXPECT_EQ(Read("{\"items\":[{}]}", &o).message, "a");
}

TEST(ArchiveIn, FirstErrorEndsReading) {
  Outer o;
  // The text has two faults, but serialize visits i8 before mode, so only the wrong type is
  // reported.
  EXPECT_EQ(Read("{\"i8\":\"x\",\"u16\":9,\"mode\":\"nope\"}", &o).code, utl::Json_error::Wrong_type);
  EXPECT_EQ(o.u16, 0);  // after the error nothing is read, not even defaults
}

TEST(ArchiveIn, ToleratedKindsAreCollectedAndReadingGoesOn) {
  Outer o;
  std::vector<utl::Json_parse_error> errors;
  const utl::Json_parse_error e =
      Read("{\"mode\":\"nope\",\"v\":[1,2,3,4,5],\"u16\":9}", &o,
           utl::Json_error::Unknown_enum | utl::Json_error::Too_many_elements, &errors);
  // Tolerated errors are not fatal, so the code stays 0 and they appear only in the collected
  // list, mode before v as serialize visits them.
  EXPECT_EQ(e.code, 0);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, utl::Json_error::Unknown_enum);
  EXPECT_EQ(errors[0].location, "/mode");
  EXPECT_EQ(errors[0].message, "nope");
  EXPECT_EQ(errors[1].code, utl::Json_error::Too_many_elements);
  EXPECT_EQ(o.u16, 9);
}

TEST(ArchiveIn, FixedArraysKeepPositionsNotGiven) {
  Outer o;
  o.v = {7, 8, 9};
  ASSERT_EQ(Read("{\"v\":[1]}", &o).code, 0);
  // Only position 0 was given, so 8 and 9 remain. An empty array likewise changes nothing, whereas
  // an absent v would be reset to zeros.
  EXPECT_EQ(o.v, (utl::Vec3<float>{1, 8, 9}));
  ASSERT_EQ(Read("{\"v\":[]}", &o).code, 0);
  EXPECT_EQ(o.v, (utl::Vec3<float>{1, 8, 9}));
}

TEST(ArchiveIn, AbsentOptionalsTakeDefaultsUnknownMembersArePassedOver) {
  Outer o;
  // Values other than the defaults go in first, so the checks show that the defaults were really
  // assigned.
  o.items = {Inner{}};
  o.u16 = 4;
  ASSERT_EQ(Read("{\"zzz\":{\"deep\":[1,2]},\"any\":null}", &o).code, 0);
  EXPECT_TRUE(o.items.empty());
  EXPECT_EQ(o.u16, 0);
  EXPECT_TRUE(o.any.is_empty());
}

TEST(ArchiveIn, RawMemberReadsAnyValueAsText) {
  Outer o;
  ASSERT_EQ(Read("{\"raw\": { \"a\" : [ 1 , 2.5 ] } }", &o).code, 0);
  // The value comes back as compact text, without the blanks of the input; null gives an empty
  // string.
  EXPECT_EQ(o.raw.raw, "{\"a\":[1,2.5]}");
  ASSERT_EQ(Read("{\"raw\":null}", &o).code, 0);
  EXPECT_EQ(o.raw.raw, "");
}

TEST(ArchiveIn, UnbalancedCallsSetTheInternalIndicator) {
  utl::Archive_in_json_dom ar("{\"a\":[1]}", 0);
  // Closing an object that was never opened is a mistake of the caller, not of the text, so it has
  // its own indicator: has_error is true while the fatal error stays 0.
  ar.end_obj("T");
  EXPECT_TRUE(ar.has_internal_error());
  EXPECT_EQ(ar.get_fatal_error(), 0);
  EXPECT_TRUE(ar.has_error());
}

TEST(Variant, TypesAndEquality) {
  // Numbers compare by value across types, so 7 equals 7.0, but -1 must differ from UINT64_MAX
  // although both have the same 64 bits.
  EXPECT_EQ(utl::Variant(int32_t{7}), utl::Variant(7.0));
  EXPECT_EQ(utl::Variant(uint64_t{UINT64_MAX}), utl::Variant(uint64_t{UINT64_MAX}));
  EXPECT_FALSE(utl::Variant(int64_t{-1}) == utl::Variant(uint64_t{UINT64_MAX}));
  EXPECT_FALSE(utl::Variant(std::numeric_limits<double>::quiet_NaN()) ==
               utl::Variant(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(utl::Variant(std::string("1")) == utl::Variant(int32_t{1}));
  EXPECT_EQ(utl::Variant(), utl::Variant());
  EXPECT_FALSE(utl::Variant(true) == utl::Variant(int32_t{1}));
  // The numbers of the types are pinned here, so an enumerator inserted before them breaks the
  // test.
  EXPECT_EQ(static_cast<int>(utl::Variant(float{1}).get_type()), 8);
  EXPECT_EQ(static_cast<int>(utl::Variant().get_type()), 13);
}

template <class E>
void ExpectTextsRoundTrip(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = to_string(static_cast<E>(i));
    ASSERT_FALSE(text.empty()) << i;
    // Starts outside the enumerators, so a from_string that returns true without writing cannot
    // pass.
    E back = static_cast<E>(-1);
    ASSERT_TRUE(from_string(text, &back)) << text;
    EXPECT_EQ(static_cast<int>(back), i);
  }
  EXPECT_EQ(to_string(static_cast<E>(count)), "");
  E untouched = static_cast<E>(0);
  EXPECT_FALSE(from_string("no such text", &untouched));
}

TEST(EnumTexts, EveryEnumeratorHasADistinctTextThatReadsBack) {
  ExpectTextsRoundTrip<i3s::Layer_type>(5);
  ExpectTextsRoundTrip<i3s::Velmar_field_type>(11);
  ExpectTextsRoundTrip<i3s::Domain_type>(3);
  ExpectTextsRoundTrip<i3s::Lod_metric_type>(6);
  ExpectTextsRoundTrip<i3s::Image_format>(6);
  ExpectTextsRoundTrip<i3s::Mesh_topology>(3);
  ExpectTextsRoundTrip<i3s::Type>(17);
  ExpectTextsRoundTrip<i3s::VB_Binding>(3);
  ExpectTextsRoundTrip<i3s::Alpha_mode>(3);
  ExpectTextsRoundTrip<i3s::Face_culling_mode>(3);
  ExpectTextsRoundTrip<i3s::Compressed_geometry_format>(2);
  ExpectTextsRoundTrip<i3s::Compressed_mesh_attribute>(6);
  EXPECT_EQ(to_string(i3s::Lod_metric_type::Max_screen_threshold_sq), "maxScreenThresholdSQ");
  EXPECT_EQ(i3s::to_compatibility_tex_name(i3s::Image_format::Dds), "0_0_1");
}

TEST(HistoQuantized, BinsAndResample) {
  utl::Histo_quantized<int> h(0, 8192);
  EXPECT_DOUBLE_EQ(h.scale, 1.0);
  for (int v : {-5, 0, 10, 10, 11, 5000, 9000}) h.add(v);
  EXPECT_EQ(h.m_histo[0], 2u);     // below lo clamps to the first bin
  EXPECT_EQ(h.m_histo[8191], 1u);  // above hi clamps to the last bin
  std::vector<uint64_t> out;
  double mn, mx;
  h.resample(&out, &mn, &mx, 256);
  // span 8192 fine bins, step 32, 256 output bins.
  ASSERT_EQ(out.size(), 256u);
  // The values -5, 0, 10, 10 and 11 share the first 32 fine bins. 9000 was clamped to fine bin
  // 8191, and 8191 / 32 gives output bin 255.
  EXPECT_EQ(out[0], 5u);
  EXPECT_EQ(out[156], 1u);  // 5000 / 32
  EXPECT_EQ(out[255], 1u);
  EXPECT_DOUBLE_EQ(mn, 0.0);
  EXPECT_DOUBLE_EQ(mx, 8192.0);

  utl::Histo_quantized<double> empty(1.0, 1.0);  // no range: everything in bin 0
  empty.add(1.0);
  empty.add(std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty.m_histo[0], 2u);
  utl::Histo_quantized<float> none(0.0f, 1.0f);
  // Nothing was added, so resample must empty the vector, which still holds the 256 bins of the
  // earlier call.
  none.resample(&out, &mn, &mx, 256);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mn, 0.0);
}

}  // namespace
