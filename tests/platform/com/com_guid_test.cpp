/*
 * Tests conversion between GUIDs and text, and the creation of new GUIDs. A table of pairs is run
 * through the formatting and parsing functions in both directions, so a wrong field order or lost
 * leading zero shows up. Further tests cover what the parsers accept and refuse; the library's own
 * parser takes text without braces, while IIDFromString insists on them. The functions differ in
 * their error codes, so each is checked separately.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/ComRuntime.h"
#include "platform/com/Guid.h"

namespace {

using nimbrel::com::GuidFromString;
using nimbrel::com::GuidToString;

// Pairs a GUID with its exact registry text: upper case, in braces.
struct GuidText {
  GUID guid;
  const char16_t* text;
};

// The second row shows the layout: 0x00A0 keeps its leading zeros as 00A0, and the eight final
// bytes are split two and six, as 0001-0203040506FF.
const GuidText kGuidTexts[] = {
    {MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B"), u"{F6D524F9-EA59-4F6C-A470-757BA186F85B}"},
    {GUID{0x80000000u, 0x0001, 0x00A0, {0, 1, 2, 3, 4, 5, 6, 0xFF}}, u"{80000000-0001-00A0-0001-0203040506FF}"},
    {GUID{0xFFFFFFFFu, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     u"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    {GUID_NULL, u"{00000000-0000-0000-0000-000000000000}"},
    {IID_IUnknown, u"{00000000-0000-0000-C000-000000000046}"},
};

TEST(ComGuid, TextHasTheRegistryFormAndRoundTrips) {
  for (const auto& c : kGuidTexts) {
    SCOPED_TRACE(std::string(c.text, c.text + 38));
    // 36 digits and dashes plus two braces make 38 characters; the terminator brings the buffer,
    // and the returned count, to 39.
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(c.guid, buf, 39), 39);
    EXPECT_EQ(std::u16string(buf), c.text);
    EXPECT_EQ(GuidToString(c.guid), c.text);
    GUID parsed{};
    ASSERT_EQ(CLSIDFromString(c.text, &parsed), S_OK);
    EXPECT_EQ(parsed, c.guid);
    ASSERT_EQ(IIDFromString(c.text, &parsed), S_OK);
    EXPECT_EQ(parsed, c.guid);
  }
}

TEST(ComGuid, ParsingIgnoresCaseAndTakesTheBareForm) {
  const GUID expected = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
  GUID parsed{};
  ASSERT_EQ(CLSIDFromString(u"{b196b284-bab4-101a-b69c-00aa00341d07}", &parsed), S_OK);
  EXPECT_EQ(parsed, expected);
  GUID bare{};
  ASSERT_TRUE(GuidFromString(u"b196B284-BAB4-101a-B69C-00AA00341D07", bare));
  EXPECT_EQ(bare, expected);
}

TEST(ComGuid, BadTextIsRefused) {
  const char16_t* kBad[] = {
      u"{F6D524F9-EA59-4F6C-A470-757BA186F85}",    // one digit short
      u"{F6D524F9-EA59-4F6C-A470-757BA186F85BB}",  // one digit long
      u"{F6D524F9EA59-4F6C-A470-757BA186F85B0}",   // dash missing
      u"{F6D524F9-EA59-4F6C-A470-757BA186F85G}",   // not hexadecimal
      u"{F6D524F9-EA59-4F6C-A470-757BA186F85B",    // no closing brace
      u"{ F6D524F9-EA59-4F6C-A470-757BA186F85B}",  // space
      u"{}",
  };
  for (const char16_t* text : kBad) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    // Non-zero start values make it visible if a failed parse changes the output, which
    // GuidFromString must not do.
    GUID g = IID_IUnknown;
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG);
    GUID untouched = IID_IUnknown;
    EXPECT_FALSE(GuidFromString(text, untouched));
    EXPECT_EQ(untouched, IID_IUnknown);
  }
  GUID g{};
  EXPECT_EQ(IIDFromString(u"F6D524F9-EA59-4F6C-A470-757BA186F85B", &g), E_INVALIDARG);
}

TEST(ComGuid, NullTextIsTheNullGuidAndShortBuffersAreRefused) {
  GUID g = IID_IUnknown;
  EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
  EXPECT_EQ(g, GUID_NULL);
  // One character short: the text would fit but its terminator would not, so the result is 0.
  OLECHAR small[38];
  EXPECT_EQ(StringFromGUID2(IID_IUnknown, small, 38), 0);
}

TEST(ComGuid, StringFromClsidGivesTaskMemory) {
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(IID_IUnknown, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
  // The caller owns the returned text and has to free it before reusing the pointer.
  CoTaskMemFree(text);
  ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
  CoTaskMemFree(text);
}

TEST(ComGuid, CreatedGuidsAreRandomVersionFour) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The top four bits of Data3 hold the version: 0x4ABC >> 12 is 4.
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The top two bits must be binary 10, so the first byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(GuidToString(g));
  }
  // A set drops duplicates, so 64 entries mean that no two GUIDs were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
