/*
 * Checks how UTF-16 text becomes doubles and integers: leading blanks are skipped, the longest
 * valid start is read, the rest is ignored, and text without a number gives zero. The _wtof table
 * runs twice, the second time under a German locale whose decimal comma would expose a conversion
 * that follows the process locale. StringToValue adds a choice of separator and a success flag.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "platform/plinthos/Numbers.h"
#include "platform/plinthos/String.h"

namespace {

struct WtofCase {
  const char16_t* text;
  double want;
};

const WtofCase kWtofCases[] = {
    {u"1.5", 1.5},
    {u"  -2.25xyz", -2.25},
    {u"+3e2", 300.0},
    {u"1.5E-3", 0.0015},
    {u"7e", 7.0},        // an exponent without digits is not part of the number
    {u"7e+", 7.0},
    {u".5", 0.5},
    {u"5.", 5.0},
    {u"1,5", 1.0},       // ',' is no decimal separator for _wtof
    {u"abc", 0.0},
    {u"", 0.0},
    {u"-", 0.0},
    {u"0.0003", 0.0003},
    {u"1.2.3", 1.2},
};

void ExpectWtofTable() {
  for (const auto& c : kWtofCases) EXPECT_DOUBLE_EQ(_wtof(c.text), c.want) << String(c.text).ToUtf8();
  EXPECT_EQ(_wtof(nullptr), 0.0);
}

TEST(Numbers, WtofTable) { ExpectWtofTable(); }

// The process locale must not change what _wtof reads nor what Format writes.
class GermanLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later setlocale calls may overwrite the returned string, so it is copied into saved_.
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
      // TearDown runs after a skip as well, so this change is undone too.
      std::setlocale(LC_ALL, "C.UTF-8");
      GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    }
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(GermanLocale, WtofAndFormatIgnoreTheLocale) {
  // Confirms the premise: without a decimal comma in force, the checks below would prove nothing.
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  ExpectWtofTable();
  double v = 0;
  EXPECT_TRUE(StringToValue(u"0.5", v, u'.'));
  EXPECT_DOUBLE_EQ(v, 0.5);
  EXPECT_EQ(String::Formatted(u"%.1f", 100.0), u"100.0");
}

TEST(Numbers, StringToValueWithSeparators) {
  struct Case {
    const char16_t* text;
    char16_t separator;
    bool ok;
    double want;
  };
  // Trailing text is no failure as long as a digit was read: "0,5" with '.' as separator succeeds
  // with 0, while "%" and a lone "," fail.
  const Case cases[] = {
      {u"0,5", u',', true, 0.5},
      {u"0.5", u'.', true, 0.5},
      {u"45,5", u',', true, 45.5},
      {u"45.5", u',', true, 45.0},   // '.' ends the number when ',' is the separator
      {u"0,5", u'.', true, 0.0},
      {u"1.234,5", u',', true, 1.0},
      {u"5.0 %", 0, true, 5.0},       // no separator given: '.' or ',' and the rest ignored
      {u"0,50 %", 0, true, 0.5},
      {u"7 %", 0, true, 7.0},
      {u"  -1,25e1", u',', true, -12.5},
      {u"100", 0, true, 100.0},
      {u"", u'.', false, 0.0},
      {u"%", 0, false, 0.0},
      {u",", u',', false, 0.0},
  };
  for (const auto& c : cases) {
    // Starting from -1 shows that a failed conversion also writes v, setting it to 0.
    double v = -1;
    EXPECT_EQ(StringToValue(c.text, v, c.separator), c.ok) << String(c.text).ToUtf8();
    EXPECT_DOUBLE_EQ(v, c.want) << String(c.text).ToUtf8();
    EXPECT_DOUBLE_EQ(StringToValue(c.text, c.separator), c.want);
  }
  double v = 1;
  EXPECT_FALSE(StringToValue(nullptr, v, u'.'));
}

TEST(Numbers, WcstodReportsTheEnd) {
  const char16_t* text = u" 12.5kg";
  const char16_t* end = nullptr;
  EXPECT_DOUBLE_EQ(PlinWcstod(text, &end), 12.5);
  // One blank and the four characters of "12.5" are consumed, so end points at the 'k'.
  EXPECT_EQ(end, text + 5);
  const char16_t* none = u"kg";
  EXPECT_EQ(PlinWcstod(none, &end), 0.0);
  // When nothing could be read, end goes back to the very start of the text.
  EXPECT_EQ(end, none);
}

TEST(Numbers, IntegerConversions) {
  EXPECT_EQ(_wtoi(u"  42abc"), 42);
  EXPECT_EQ(_wtoi(u"-17"), -17);
  EXPECT_EQ(_wtoi(u"+8"), 8);
  EXPECT_EQ(_wtoi(u"x1"), 0);
  EXPECT_EQ(_wtoi(u"12.9"), 12);
  EXPECT_EQ(_wtoi(nullptr), 0);
  EXPECT_EQ(_wtoi(u"2147483647"), INT32_MAX);
  // One above the largest int: values out of range stop at the limit instead of wrapping round to
  // negative.
  EXPECT_EQ(_wtoi(u"2147483648"), INT32_MAX);
  EXPECT_EQ(_wtoi(u"-2147483648"), INT32_MIN);
  EXPECT_EQ(_wtoi(u"-99999999999"), INT32_MIN);
  EXPECT_EQ(_wtol(u"123"), 123);
  // Too large for 32 bits, so a conversion that went through int would show here.
  EXPECT_EQ(_wtoi64(u"9000000000"), 9000000000LL);
  EXPECT_EQ(_wtoi64(u"-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(_wtoi64(u"99999999999999999999"), INT64_MAX);
}

}  // namespace
