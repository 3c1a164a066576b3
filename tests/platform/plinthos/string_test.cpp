/*
 * Checks the UTF-16 String class, the BSTR owner BString and the UTF-8 helper for BSTRs against
 * literal expected values. The String tests go from comparison, case mapping, searching and
 * formatting to conversion and stream storage, where a string is written to a memory stream, the
 * raw bytes are inspected, and the stream is rewound and read back. The BString test follows one
 * buffer through copy, move, detach and attach to show who owns it at each step. Two tests also
 * load resource strings by number and depend on those resources being present.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/plinthos/Plinthos.h"

namespace {

// Owns a memory stream for one test.
class StreamHolder {
 public:
  // With no argument the stream starts empty, ready for a Write; with bytes it holds input for
  // Read, starting at the first byte.
  explicit StreamHolder(std::vector<uint8_t> bytes = {})
      : stream_(nimbrel::com::CreateMemoryStream(bytes.data(), bytes.size())) {}
  ~StreamHolder() { stream_->Release(); }
  // Lends the pointer without adding a reference, so it must not be released by the caller or used
  // after the holder is gone.
  IStream* get() const { return stream_; }
  // Returns the entire content, also when the position stands at the end after a Write.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b;
    EXPECT_EQ(nimbrel::com::GetMemoryStreamBytes(stream_, b), S_OK);
    return b;
  }
  // Write leaves the position behind the last byte, so a Read without this step would find no
  // header.
  void Rewind() {
    LARGE_INTEGER zero{};
    stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
  }

 private:
  IStream* stream_;
};

TEST(String, CompareWithoutCase) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int sign;
  };
  const Case cases[] = {
      {u"KML Graphics Layer", u"kml graphics layer", 0},
      {u"Stra\u00DFe", u"STRA\u00DFE", 0},          // sharp s has no one-to-one capital
      {u"\u00C4rger", u"\u00E4RGER", 0},            // Latin-1
      {u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", 0},  // Latin Extended-A
      {u"\u039A\u03B1\u03BB\u03B7", u"\u03BA\u0391\u039B\u0397", 0},  // Greek
      {u"\u041C\u043E\u0441\u043A\u0432\u0430", u"\u043C\u041E\u0421\u041A\u0412\u0410", 0},  // Cyrillic
      {u"abc", u"ABD", -1},
      {u"abc", u"AB", 1},
      {u"", u"", 0},
      {u"_", u"A", -1},  // folded to lower case, as _wcsicmp: '_' < 'a'
  };
  for (const auto& c : cases) {
    const String a(c.a);
    const int r = a.CompareNoCase(c.b);
    // Only the sign of the comparison is fixed, not its size, so the result is reduced to -1, 0 or
    // 1 first.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << String(c.a).ToUtf8() << " vs " << String(c.b).ToUtf8();
    EXPECT_EQ(a.EqualsNoCase(c.b), c.sign == 0);
  }
  EXPECT_NE(String(u"abc"), String(u"ABC"));  // the operators are ordinal
  EXPECT_LT(String(u"ABC"), String(u"abc"));
  EXPECT_TRUE(String(u"Selection").EndsWithNoCase(u"SELECTION"));
  EXPECT_TRUE(String(u"SOFTWARE\\VELMAR\\x").StartsWithNoCase(u"software\\velmar"));
  // A prefix longer than the string must give false and not read past its end.
  EXPECT_FALSE(String(u"ab").StartsWithNoCase(u"abc"));
}

// The letters cover cases that a fixed offset would get wrong: the capital of U+00FF is U+0178,
// outside Latin-1, and lowering it has to lead back to U+00FF.
TEST(String, CaseMappingRoundTrips) {
  String s(u"hello \u00E9t\u00E9 \u00FF \u0101 \u03C9 \u0436 \u0565");
  s.MakeUpper();
  EXPECT_EQ(s, u"HELLO \u00C9T\u00C9 \u0178 \u0100 \u03A9 \u0416 \u0535");
  s.MakeLower();
  EXPECT_EQ(s, u"hello \u00E9t\u00E9 \u00FF \u0101 \u03C9 \u0436 \u0565");
  // U+00F7 lies among the small Latin-1 letters, and subtracting 0x20 as for them would turn it
  // into the multiplication sign U+00D7.
  EXPECT_EQ(PlinToUpper(u'\u00F7'), u'\u00F7');  // division sign is no letter
}

// Positions count UTF-16 units from zero. The degree sign is one unit at index 2, so the first
// "30" is at 3 and the second at 16. A search that starts at 4 skips the first match, and a start
// beyond the end finds nothing.
TEST(String, FindAndReplace) {
  const String s(u"20\u00B030.000000' N 30.000000'");
  EXPECT_EQ(s.Find(u"30"), 3);
  EXPECT_EQ(s.Find(u"30", 4), 16);
  EXPECT_EQ(s.Find(u'\''), 12);
  EXPECT_EQ(s.ReverseFind(u'\''), 25);
  EXPECT_EQ(s.ReverseFind(u"30"), 16);
  EXPECT_EQ(s.Find(u"xyz"), -1);
  EXPECT_EQ(s.Find(u'3', 100), -1);
  EXPECT_EQ(String(u"A Sublayers\\x").FindNoCase(u"SUBLAYERS\\"), 2);
  EXPECT_EQ(String(u"abc").FindNoCase(u"abcd"), -1);

  String t = s;
  // Only the first match goes and the second ".000000" stays; the return value is the number of
  // removals.
  EXPECT_EQ(t.RemoveFirst(u".000000"), 1);
  EXPECT_EQ(t, u"20\u00B030' N 30.000000'");
  String u = s;
  EXPECT_EQ(u.Replace(u".000000", u""), 2);
  EXPECT_EQ(u, u"20\u00B030' N 30'");
  EXPECT_EQ(u.Replace(u"none", u"x"), 0);
  String v(u"aXbxc");
  // Each one-unit match grows to two units, so the string lengthens from 5 to 7 and later matches
  // shift while it is rebuilt.
  EXPECT_EQ(v.ReplaceNoCase(u"x", u"--"), 2);
  EXPECT_EQ(v, u"a--b--c");
  String w(u"a\\b\\c");
  EXPECT_EQ(w.Replace(u'\\', u'/'), 2);
  EXPECT_EQ(w, u"a/b/c");
}

TEST(String, PiecesAndTrim) {
  const String s(u"Hello World");
  EXPECT_EQ(s.Left(5), u"Hello");
  EXPECT_EQ(s.Right(5), u"World");
  EXPECT_EQ(s.Mid(6), u"World");
  EXPECT_EQ(s.Mid(6, 2), u"Wo");
  // Counts and starts beyond the end are cut to what exists, and a negative count gives an empty
  // string, so callers need no range check.
  EXPECT_EQ(s.Left(50), s);
  EXPECT_EQ(s.Mid(50), u"");
  EXPECT_EQ(s.Right(-1), u"");
  String t(u" \t label \r\n");
  EXPECT_EQ(t.Trim(), u"label");
  String u(u"xxabxx");
  // Trimming changes the string itself: TrimRight then works on "abxx" and leaves "ab".
  EXPECT_EQ(u.TrimLeft(u"x"), u"abxx");
  EXPECT_EQ(u.TrimRight(u"x"), u"ab");
}

TEST(String, FormatTable) {
  struct Case {
    String got;
    const char16_t* want;
  };
  const char16_t* name = u"Layer";
  // Plain %s takes UTF-16 text, while %hs and %S take narrow text read as UTF-8. Ties that a
  // double holds exactly round to even, so 2.5 with %.f gives 2 and -12.25 with one decimal gives
  // -12.2. A star takes the width or precision from the arguments, and a null string prints as
  // (null).
  const Case cases[] = {
      {String::Formatted(u"%d|%i|%u", -42, 7, 4000000000u), u"-42|7|4000000000"},
      {String::Formatted(u"%08x|%X|%#x", 0xBEEFu, 0xABCu, 255u), u"0000beef|ABC|0xff"},
      {String::Formatted(u"%.3f|%3.1f|%.f|%7.1f", 3.14159, 5.0, 2.5, -12.25), u"3.142|5.0|2|  -12.2"},
      {String::Formatted(u"%e|%g|%G", 12345.678, 0.0001, 1e20), u"1.234568e+04|0.0001|1E+20"},
      {String::Formatted(u"%s  %.3f %s", u"Visibility:", 1.5, u"Meters"), u"Visibility:  1.500 Meters"},
      {String::Formatted(u"[%ls][%10s][%-6s][%.3s]", name, name, name, name), u"[Layer][     Layer][Layer ][Lay]"},
      {String::Formatted(u"%hs|%S", "caf\xC3\xA9", "x"), u"caf\u00E9|x"},
      {String::Formatted(u"%lld|%I64d|%llu", -9000000000LL, 9000000000LL, 18446744073709551615ull),
       u"-9000000000|9000000000|18446744073709551615"},
      {String::Formatted(u"%ld|%lu", LONG(-5), ULONG(6)), u"-5|6"},
      {String::Formatted(u"%c%c|%5c", u'\u00B0', u'N', u'x'), u"\u00B0N|    x"},
      {String::Formatted(u"100%%|%%d"), u"100%|%d"},
      {String::Formatted(u"%*d|%-*d|%.*f", 5, 42, 4, 7, 2, 1.0), u"   42|7   |1.00"},
      {String::Formatted(u"%+d|% d|%05d", 3, 3, -3), u"+3| 3|-0003"},
      {String::Formatted(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
      {String::Formatted(u"%zu", size_t(123)), u"123"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.got.ToUtf8();

  String s(u"PROGRESS: ");
  // The result is the length of the whole string, 10 units already there plus 5 appended, while
  // Format below replaces the old text.
  EXPECT_EQ(s.AppendFormat(u"%d, %lld", 5, 10LL), 15);
  EXPECT_EQ(s, u"PROGRESS: 5, 10");
  s.Format(u"%s.%s.%ld", u"velmarOrbicon", u"Skyvane", LONG(1));
  EXPECT_EQ(s, u"velmarOrbicon.Skyvane.1");
}

TEST(String, Utf8RoundTripWithSurrogatesAndEmbeddedNul) {
  // The surrogate pair is two units but one character, and the zero unit checks that no conversion
  // stops at a terminator.
  const char16_t units[] = {u'a', 0xD83C, 0xDF0D, 0, u'\u00E9', 0x4E16};  // a, U+1F30D, NUL, é, 世
  const String s(units, 6);
  ASSERT_EQ(s.Length(), 6);
  const std::string utf8 = s.ToUtf8();
  // The bytes add up to 1 + 4 + 1 + 2 + 3 = 11. The length is given explicitly because a
  // std::string built from the bare literal would end at the embedded zero.
  EXPECT_EQ(utf8, std::string("a\xF0\x9F\x8C\x8D\0\xC3\xA9\xE4\xB8\x96", 11));
  EXPECT_EQ(String(units, 6u), s);  // counts of any integer type
  EXPECT_EQ(String(units, size_t(6)), s);
  // A negative count gives an empty string instead of being taken as a huge unsigned length.
  EXPECT_EQ(String(units, -1), u"");
  const String back = String::FromUtf8(utf8);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.Length(), 6);
  EXPECT_EQ(String("caf\xC3\xA9"), u"caf\u00E9");  // const char* is UTF-8
  EXPECT_EQ(String::FromLatin1("caf\xE9"), u"caf\u00E9");
  // The ANSI form has one byte for U+00E9 and none for U+4E16, which becomes a question mark.
  EXPECT_EQ(String(u"caf\u00E9 \u4E16").ToAnsi(), "caf\xE9 ?");
}

TEST(String, WriteReadRoundTrip) {
  const char16_t units[] = {u'1', u'0', 0, u'.', 0xD83C, 0xDF0D};
  const String cases[] = {String(), String(u"10.6"), String(units, 6)};
  for (const auto& original : cases) {
    StreamHolder stream;
    ASSERT_EQ(original.Write(stream.get()), S_OK);
    const auto bytes = stream.Bytes();
    // Four header bytes precede two bytes per unit, so the six-unit case takes 16 bytes. The
    // header counts units, not bytes or characters.
    ASSERT_EQ(bytes.size(), 4 + 2 * size_t(original.Length()));
    EXPECT_EQ(bytes[0], uint8_t(original.Length()));
    // All the lengths here are below 256, so the three upper bytes of the little-endian count must
    // be zero.
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    stream.Rewind();
    // Starting from other text shows that Read replaces the content, also when the stored string
    // is empty.
    String read(u"old");
    ASSERT_EQ(read.Read(stream.get()), S_OK);
    EXPECT_EQ(read, original);
  }
  // Layout: u32 length, then UTF-16LE units.
  StreamHolder stream;
  ASSERT_EQ(String(u"A\u00E9").Write(stream.get()), S_OK);
  EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 'A', 0, 0xE9, 0}));
}

TEST(String, ReadFailsCleanlyOnBadStreams) {
  struct Case {
    std::vector<uint8_t> bytes;
    HRESULT want;
  };
  // The length is checked before any text is read: 0x7FFFFFFF is refused as a header, whereas
  // 0x01000000, about 16.7 million units, passes that check and fails because only two bytes
  // follow.
  const Case cases[] = {
      {{}, STG_E_READFAULT},                                // no header
      {{3, 0}, STG_E_READFAULT},                            // short header
      {{3, 0, 0, 0, 'a', 0, 'b'}, STG_E_READFAULT},         // short text
      {{0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, STG_E_INVALIDHEADER},  // absurd length
      {{0x00, 0x00, 0x00, 0x01, 'a', 0}, STG_E_READFAULT},  // large but allowed: fails on the data
  };
  for (const auto& c : cases) {
    StreamHolder stream(c.bytes);
    String s(u"kept");
    EXPECT_EQ(s.Read(stream.get()), c.want);
    // A failed Read must leave the old text whole, so the target may change only after all the
    // data has arrived.
    EXPECT_EQ(s, u"kept");
  }
  String s;
  EXPECT_EQ(s.Read(nullptr), E_POINTER);
}

TEST(String, LoadsResourceStrings) {
  String s;
  EXPECT_TRUE(s.LoadStringW(nullptr, 1404));
  EXPECT_EQ(s, u"Visibility:");
  // An unknown id returns false and also clears the string, so the text loaded just before does
  // not linger.
  EXPECT_FALSE(s.LoadStringW(nullptr, 1));
  EXPECT_TRUE(s.IsEmpty());
}

TEST(BString, OwnsItsBstr) {
  BString a(u"text");
  EXPECT_EQ(a.Length(), 4u);
  BString b = a;
  // A copy allocates its own buffer; two owners of one BSTR would free it twice.
  EXPECT_NE(static_cast<BSTR>(a), static_cast<BSTR>(b));
  EXPECT_EQ(a, b);
  BString c = std::move(b);
  // The move hands the buffer to c and leaves b null, which counts as empty.
  EXPECT_EQ(static_cast<BSTR>(b), nullptr);
  EXPECT_EQ(c, u"text");
  EXPECT_TRUE(b.IsEmpty());

  // Between Detach and Attach nobody but raw holds the buffer; Attach takes it back, and c frees
  // it again.
  BSTR raw = c.Detach();
  EXPECT_EQ(static_cast<BSTR>(c), nullptr);
  c.Attach(raw);
  EXPECT_EQ(c, u"text");

  // An out parameter frees the old string first.
  BSTR* slot = &c;
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(u"new");
  // Writing through the slot stores the pointer in c directly, the way a COM out parameter does,
  // and c then owns it.
  EXPECT_EQ(c, u"new");

  EXPECT_EQ(BString("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(BString(String(u"s")).ToString(), u"s");
  BString d;
  EXPECT_TRUE(d.LoadStringW(nullptr, 1430));
  EXPECT_EQ(d, u"Equator");
  c.Empty();
  EXPECT_EQ(c.Length(), 0u);
}

TEST(Utf8Util, CountsTheTerminator) {
  std::string utf8;
  uint32_t count = 99;
  ASSERT_TRUE(UTF8Util::BSTR2UTF8NullTerminated(u"\u00E9t\u00E9", utf8, count));
  EXPECT_EQ(utf8, "\xC3\xA9t\xC3\xA9");
  // Two bytes, one byte and two bytes make five, and the terminator makes six. The std::string
  // itself holds only the five.
  EXPECT_EQ(count, 6u);
  BString back;
  // The helper returns a newly allocated BSTR, and Attach makes back responsible for freeing it.
  back.Attach(UTF8Util::UTF82BSTR(utf8.c_str()));
  EXPECT_EQ(back, u"\u00E9t\u00E9");
  // A null input must overwrite both outputs, which still hold 6 and the earlier text from the
  // first call.
  EXPECT_FALSE(UTF8Util::BSTR2UTF8NullTerminated(nullptr, utf8, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(utf8.empty());
}

}  // namespace
