/*
 * Checks Windows-style calls for time, text, memory, processors, sockets and environment variables
 * against fixed expected results. Much of it is table-driven: a date goes to a FILETIME, to a
 * 64-bit tick count and back, and text goes between UTF-16 and UTF-8. Malformed input is tested in
 * one direction only, since its replacement characters cannot be turned back. Some tests change
 * state that the whole process shares, namely the TZ variable, the memory and processor overrides
 * and a test variable. They undo this at their end, so a new early return there would affect tests
 * that run later.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/Environment.h"
#include "platform/windows/Handles.h"
#include "platform/windows/SystemInfo.h"
#include "platform/windows/Time.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"
#include "platform/windows/Winsock.h"

namespace {

using nimbrel::win::FileTimeToTicks;
using nimbrel::win::TicksToFileTime;
using nimbrel::win::Utf16ToUtf8;
using nimbrel::win::Utf8ToUtf16;

// ---- FILETIME ---------------------------------------------------------------

TEST(FileTime, KnownDatesConvertBothWays) {
  struct Case {
    SYSTEMTIME time;  // year, month, day of week, day, hour, minute, second, ms
    uint64_t ticks;
  };
  // Ticks are units of 100 nanoseconds counted from the start of 1601, so one millisecond is 10000
  // of them. The 2038 row lies 2^31 seconds after 1970, one more than a signed 32-bit time can
  // hold.
  const Case cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ULL},
      {{1601, 1, 1, 1, 0, 0, 0, 1}, 10000ULL},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ULL},
      {{2038, 1, 2, 19, 3, 14, 8, 0}, 116444736000000000ULL + 2147483648ULL * 10000000ULL},
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft));
    EXPECT_EQ(FileTimeToTicks(ft), c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    // SYSTEMTIME is eight 16-bit fields without padding, so comparing bytes compares every field.
    // That includes the day of week, which the conversion back has to work out from the ticks.
    EXPECT_EQ(std::memcmp(&back, &c.time, sizeof back), 0)
        << back.wYear << "-" << back.wMonth << "-" << back.wDay << " dow " << back.wDayOfWeek << " " << back.wHour
        << ":" << back.wMinute << ":" << back.wSecond << "." << back.wMilliseconds;
  }
  // Sub-millisecond ticks are dropped on the way to SYSTEMTIME.
  const FILETIME odd = TicksToFileTime(116444736000000000ULL + 12345);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(&odd, &st));
  // 12345 ticks are 1.2345 ms, of which only the whole millisecond is kept.
  EXPECT_EQ(st.wMilliseconds, 1);
}

TEST(FileTime, InvalidInputsAreRefused) {
  // Each row has one bad part: a day its month lacks, month 13 or 0, a year before 1601, hour 24,
  // minute 60 or millisecond 1000. A century year is a leap year only if it divides by 400, which
  // rules out 1900 but not 2000.
  const SYSTEMTIME bad[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
      {1900, 2, 0, 29, 0, 0, 0, 0},  // nor is 1900
      {2000, 13, 0, 1, 0, 0, 0, 0}, {2000, 0, 0, 1, 0, 0, 0, 0},   {1600, 12, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const auto& s : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&s, &ft)) << s.wYear << "-" << s.wMonth << "-" << s.wDay;
  }
  const SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft;
  // The day of week is given as 0 although this date was a Tuesday, so success also shows that the
  // field is not checked on input.
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
  // The second member is the high half. Its top bit makes the 64-bit value negative when read as
  // signed, and such times are refused.
  const FILETIME negative{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

TEST(FileTime, UnixTimesAndClocks) {
  EXPECT_EQ(FileTimeToTicks(nimbrel::win::TimeTToFileTime(0)), 116444736000000000ULL);
  // The input is one tick short of 16 seconds and still gives 15, so the fraction is dropped, not
  // rounded.
  EXPECT_EQ(nimbrel::win::FileTimeToTimeT(TicksToFileTime(116444736000000000ULL + 15 * 10000000ULL + 9999999)), 15);
  // One tick before 1970 must give -1. Plain integer division would round toward zero and give 0.
  EXPECT_EQ(nimbrel::win::FileTimeToTimeT(TicksToFileTime(116444736000000000ULL - 1)), -1);  // toward earlier
  struct timespec ts {};
  ts.tv_sec = 1700000000;
  ts.tv_nsec = 123456789;
  const FILETIME ft = nimbrel::win::TimespecToFileTime(ts);
  // 1700000000 seconds are 17000000000000000 ticks, and 123456789 ns add 1234567 more. The last 89
  // ns do not fit a tick, which is why the way back gives 123456700.
  EXPECT_EQ(FileTimeToTicks(ft), 116444736000000000ULL + 17000000001234567ULL);
  const struct timespec back = nimbrel::win::FileTimeToTimespec(ft);
  EXPECT_EQ(back.tv_sec, ts.tv_sec);
  EXPECT_EQ(back.tv_nsec, 123456700);
  const auto tp = nimbrel::win::FileTimeToTimePoint(ft);
  EXPECT_EQ(FileTimeToTicks(nimbrel::win::TimePointToFileTime(tp)), FileTimeToTicks(ft));
  EXPECT_EQ(std::chrono::system_clock::to_time_t(tp), 1700000000);

  // a has low half 5 and high half 0, while b has low half 0 and high half 1. Comparing the low
  // halves first would give the wrong order.
  FILETIME a = TicksToFileTime(5), b = TicksToFileTime(0x100000000ULL);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // One hour of tolerance is enough to catch a wrong epoch or unit without depending on exact
  // timing.
  EXPECT_NEAR(static_cast<double>(nimbrel::win::FileTimeToTimeT(now)), static_cast<double>(time(nullptr)), 3600.0);
  SYSTEMTIME system;
  GetSystemTime(&system);
  EXPECT_GE(system.wYear, 2024);
}

TEST(FileTime, LocalTimeUsesTheCurrentOffset) {
  const char* saved = getenv("TZ");
  // Copies the text, because the pointer from getenv may no longer be valid once setenv replaces
  // the variable. Afterwards saved only tells whether TZ was set at all.
  const std::string keep = saved ? saved : "";
  // One day after the start of 1970, so the local time stays past that date even with five hours
  // taken off.
  const FILETIME utc = TicksToFileTime(116444736000000000ULL + 86400ULL * 10000000ULL);
  struct Case {
    const char* zone;
    int64_t offsetHours;
  };
  // In a POSIX TZ string the number is what to add to local time to reach UTC, so its sign is
  // reversed: EST5 is five hours behind and JST-9 nine hours ahead.
  for (const Case c : {Case{"UTC0", 0}, Case{"EST5", -5}, Case{"JST-9", 9}}) {
    setenv("TZ", c.zone, 1);
    tzset();
    FILETIME local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // The unsigned subtraction wraps when local time is behind, and the cast turns it back into a
    // negative number. For EST5 that is -5 * 36000000000, or -180000000000 ticks.
    EXPECT_EQ(static_cast<int64_t>(FileTimeToTicks(local) - FileTimeToTicks(utc)), c.offsetHours * 36000000000LL)
        << c.zone;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(utc));
  }
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library read the restored TZ again; otherwise later tests could still run with the
  // last zone of the table.
  tzset();
}

// ---- UTF-16 and UTF-8 ------------------------------------------------------------

TEST(Utf, ConvertsBothWaysIncludingSurrogatePairs) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  // The rows touch the length limits of UTF-8: U+07FF is the last two-byte character, U+0800 the
  // first of three and U+10000 the first of four. The literal before "b" is split because the hex
  // escape would otherwise swallow that letter. The last row passes its length, since a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {u"", ""},
      {u"plain ASCII", "plain ASCII"},
      {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {u"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},  // D83D DE00
      {u"a\U00010000b\U0010FFFF", "a\xf0\x90\x80\x80" "b\xf4\x8f\xbf\xbf"},
      {u"\uFFFF\u0800\u07FF", "\xef\xbf\xbf\xe0\xa0\x80\xdf\xbf"},
      {std::u16string(u"nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
  // Worked out: 0x1F600 - 0x10000 is 0xF600. Its upper bits 0x3D give D83D and its lower ten bits
  // 0x200 give DE00.
  EXPECT_EQ(std::u16string(u"\U0001F600"), (std::u16string{0xD83D, 0xDE00}));
  // A null pointer converts to an empty string. The cast gives nullptr the pointer type of the
  // wanted call.
  EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(Utf8ToUtf16(static_cast<const char*>(nullptr)), u"");
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  // Only the unpaired unit is replaced, and reading goes on with the very next one. In D83D D83D
  // DE00 the first unit becomes U+FFFD and the second still pairs with DE00.
  const Case cases[] = {
      {{0xD800}, fffd},
      {{u'a', 0xDC00, u'b'}, "a" + fffd + "b"},
      {{0xDE00, 0xD83D}, fffd + fffd},  // reversed pair
      {{0xD83D, 0xD83D, 0xDE00}, fffd + "\xf0\x9f\x98\x80"},
      {{0xD83D, u'x'}, fffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
}

TEST(Utf, MalformedUtf8BecomesReplacementCharacters) {
  const char16_t r = 0xFFFD;
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // A cut-off but so far valid sequence gives one replacement: E4 B8 counts once. Where the second
  // byte is not allowed after the first, each byte is replaced by itself, so ED A0 80 gives three.
  const Case cases[] = {
      {"\x80", {r}},                                // lone continuation byte
      {"a\xe4\xb8", {u'a', r}},                     // truncated sequence: one replacement
      {"\xe4\xb8z", {r, u'z'}},
      {"\xc0\xaf", {r, r}},                         // overlong '/'
      {"\xe0\x80\xaf", {r, r, r}},                  // overlong, 3 bytes
      {"\xed\xa0\x80", {r, r, r}},                  // an encoded surrogate
      {"\xf4\x90\x80\x80", {r, r, r, r}},           // above U+10FFFF
      {"\xff\xfe", {r, r}},
      {"\xf0\x9f\x98", {r}},                        // truncated 4-byte sequence
      {"\xf0\x9f\x98\x80\x80", {0xD83D, 0xDE00, r}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
}

TEST(Utf, EveryCodePointRoundTrips) {
  std::u16string all;
  // Takes each code point up to U+FFFF, then every 97th above it to keep the string small. It
  // starts at 1, so NUL is left to the table test above.
  for (char32_t c = 1; c < 0x110000; c += (c < 0x10000 ? 1 : 97)) {
    // Surrogate values are not characters. On their own they would come back as U+FFFD and break
    // the round trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all.push_back(static_cast<char16_t>(c));
    } else {
      // Builds the pair by arithmetic instead of with the converter, so the input does not depend
      // on the code being tested.
      all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(all)), all);
}

// ---- Memory, processors, sockets, environment ------------------------------------------

TEST(SystemInfo, MemoryAndProcessorsCanBeOverridden) {
  MEMORYSTATUSEX status{};
  // The caller must set dwLength before the call. It is zero here, so the call is refused.
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));  // dwLength not set
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  // Kept to show at the end that setting the override to 0 brings back the machine's own figure.
  const uint64_t real = status.ullTotalPhys;
  EXPECT_GT(real, 64ULL << 20);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);

  nimbrel::win::SetTotalPhysicalMemoryForTests(8ULL << 30);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.ullTotalPhys, 8ULL << 30);
  EXPECT_LE(status.ullAvailPhys, 8ULL << 30);
  // With a total of only 1 MiB, the available amount has to be cut down too, or it would exceed
  // the total.
  nimbrel::win::SetTotalPhysicalMemoryForTests(1ULL << 20);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_LE(status.ullAvailPhys, 1ULL << 20);
  nimbrel::win::SetTotalPhysicalMemoryForTests(0);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.ullTotalPhys, real);

  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const DWORD processors = info.dwNumberOfProcessors;
  EXPECT_GE(processors, 1u);
  EXPECT_GE(info.dwPageSize, 4096u);
  // The override applies to GetSystemInfo and GetNativeSystemInfo alike, and passing 0 removes it.
  // The active mask has one bit per processor, so a count of 1 gives mask 1.
  nimbrel::win::SetProcessorCountForTests(1);
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 1u);
  EXPECT_EQ(info.dwActiveProcessorMask, 1u);
  nimbrel::win::SetProcessorCountForTests(0);
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, processors);
}

TEST(SystemInfo, WinsockStartsWithTheVersionAsked) {
  struct Case {
    WORD asked, given;
  };
  // The major version is in the low byte, so the words cannot be compared as numbers: 3.0 is
  // 0x0003, which is less than 0x0202, yet it is the higher version. Requests above 2.2 get 2.2,
  // and 1.1 is given as asked.
  for (const Case c : {Case{MAKEWORD(2, 2), 0x0202}, Case{MAKEWORD(1, 1), 0x0101}, Case{MAKEWORD(3, 0), 0x0202},
                       Case{MAKEWORD(2, 5), 0x0202}}) {
    WSADATA data;
    EXPECT_EQ(WSAStartup(c.asked, &data), 0);
    EXPECT_EQ(data.wVersion, c.given);
    EXPECT_EQ(data.wHighVersion, 0x0202);
    // Each successful startup is matched by one cleanup, so no use is left open for the next
    // round.
    EXPECT_EQ(WSACleanup(), 0);
  }
}

TEST(SystemInfo, EnvironmentVariablesAndExpansion) {
  setenv("NIMBREL_TEST_ROOT", "/opt/nimbrel", 1);
  unsetenv("NIMBREL_TEST_UNSET");
  char16_t buffer[64];
  EXPECT_EQ(GetEnvironmentVariableW(u"NIMBREL_TEST_ROOT", buffer, 64), 12u);
  EXPECT_EQ(std::u16string(buffer), u"/opt/nimbrel");
  EXPECT_EQ(GetEnvironmentVariableW(u"nimbrel_test_root", buffer, 64), 12u);  // no case, as Windows
  // On success the result leaves out the NUL, giving 12. When the buffer is too small, the result
  // is the size needed including it, giving 13.
  EXPECT_EQ(GetEnvironmentVariableW(u"NIMBREL_TEST_ROOT", buffer, 12), 13u);  // needs room for the NUL
  EXPECT_EQ(GetEnvironmentVariableW(u"NIMBREL_TEST_UNSET", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  // A name that is not set stays as written, with its percent signs. In the third row " of " is
  // read between two percent signs and is no variable, so the second sign must still be able to
  // open NIMBREL_TEST_ROOT.
  const Case cases[] = {
      {u"%NIMBREL_TEST_ROOT%\\bin", u"/opt/nimbrel\\bin"},
      {u"%NIMBREL_TEST_UNSET%\\bin", u"%NIMBREL_TEST_UNSET%\\bin"},
      {u"100% of %NIMBREL_TEST_ROOT%", u"100% of /opt/nimbrel"},
      {u"50%", u"50%"},
      {u"%%", u"%%"},
  };
  for (const auto& c : cases) {
    // The first call has no buffer and only asks for the size, including the NUL: "50%" needs 4.
    // The second call fills a buffer of just that size.
    const DWORD needed = ExpandEnvironmentStringsW(c.in, nullptr, 0);
    EXPECT_EQ(needed, std::u16string(c.out).size() + 1);
    std::vector<char16_t> out(needed);
    EXPECT_EQ(ExpandEnvironmentStringsW(c.in, out.data(), needed), needed);
    EXPECT_EQ(std::u16string(out.data()), c.out);
  }
  // A null value deletes the variable. The getenv check shows that both interfaces work on the
  // same process environment, and the deletion also cleans up after the test.
  EXPECT_TRUE(SetEnvironmentVariableW(u"NIMBREL_TEST_ROOT", nullptr));
  EXPECT_EQ(getenv("NIMBREL_TEST_ROOT"), nullptr);
}

}  // namespace
