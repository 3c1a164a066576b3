/*
 * Checks the BSTR functions against the layout callers rely on: a four-byte byte count just before
 * the pointer, then the text, then a terminator that the count leaves out. Each test allocates,
 * inspects and frees its own strings, so the tests share no state. The reallocation test sends one
 * variable through several calls, so each of its steps depends on the one before.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/com/Bstr.h"

namespace {

// Reads the count from memory rather than through SysStringByteLen, so the layout is checked
// independently of the library. The pointer must not be null.
uint32_t Prefix(BSTR s) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(s) - 4, 4);
  return v;
}

TEST(ComBstr, LayoutIsByteCountTextAndNul) {
  BSTR s = SysAllocString(u"Globe");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Prefix(s), 10u);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 10u);
  EXPECT_EQ(s[5], u'\0');
  EXPECT_EQ(std::u16string(s), u"Globe");
  SysFreeString(s);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Prefix(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);
}

TEST(ComBstr, NullIsEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(ComBstr, LengthCountsEmbeddedNuls) {
  const char16_t text[] = {u'a', 0, u'b', 0, u'c'};
  // The length comes from the argument, not from a search for a terminator, so all five characters
  // survive: 5 * 2 = 10 bytes.
  BSTR s = SysAllocStringLen(text, 5);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(Prefix(s), 10u);
  EXPECT_EQ(s[2], u'b');
  EXPECT_EQ(s[5], u'\0');
  SysFreeString(s);

  BSTR blank = SysAllocStringLen(nullptr, 7);  // room to fill, terminated
  EXPECT_EQ(SysStringLen(blank), 7u);
  EXPECT_EQ(blank[7], u'\0');
  for (int i = 0; i < 7; ++i) blank[i] = u'x';
  EXPECT_EQ(std::u16string(blank), u"xxxxxxx");
  SysFreeString(blank);
}

TEST(ComBstr, ByteLengthMayBeOdd) {
  BSTR s = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(s), 3u);
  // Whole characters only: 3 / 2 rounds down to 1.
  EXPECT_EQ(SysStringLen(s), 1u);
  EXPECT_EQ(std::memcmp(s, "abc", 3), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s)[3], 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s)[4], 0);
  SysFreeString(s);
}

TEST(ComBstr, ReallocationReplacesAndMayReadTheOldString) {
  BSTR s = SysAllocString(u"layer name");
  ASSERT_TRUE(SysReAllocString(&s, s + 6));  // the source lies inside the old string
  EXPECT_EQ(std::u16string(s), u"name");
  ASSERT_TRUE(SysReAllocStringLen(&s, nullptr, 6));  // keeps the old text, zero-fills the rest
  EXPECT_EQ(SysStringLen(s), 6u);
  EXPECT_EQ(std::u16string(s, 4), u"name");
  EXPECT_EQ(s[4], u'\0');
  // Takes just three of the six source characters and terminates after them.
  ASSERT_TRUE(SysReAllocStringLen(&s, u"abcdef", 3));
  EXPECT_EQ(std::u16string(s), u"abc");
  SysFreeString(s);

  BSTR none = nullptr;
  ASSERT_TRUE(SysReAllocString(&none, u"new"));
  EXPECT_EQ(std::u16string(none), u"new");
  SysFreeString(none);
}

}  // namespace
