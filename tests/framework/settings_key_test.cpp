// The registry path mapping of side-by-side installations and the typed
// reads of the settings key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "framework/SettingsKey.h"
#include "settings_test_support.h"

namespace {

using nimbrel::test::SettingsTest;

// One row of the mapping table. A null root, version or versioned leaves that variable unset, and
// rewritten is the return value expected, which can be true even when the path comes out the same.
struct MapCase {
  const char* what;
  const char* root;         // NIMBREL_INSTALL_REGISTRY_ROOT
  const char* version;      // NIMBREL_INSTALL_VERSION
  const char* versioned;    // NIMBREL_INSTALL_VERSIONED_KEYS
  std::u16string input;
  std::u16string expected;
  bool rewritten;
};

// The base fixture unsets the installation variables before each row, so a setting from one row
// can't leak into the next.
class MapRegistryKeyPathTest : public SettingsTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapRegistryKeyPathTest, MapsAsTheInstallationSays) {
  const MapCase& c = GetParam();
  if (c.root) setenv("NIMBREL_INSTALL_REGISTRY_ROOT", c.root, 1);
  if (c.version) setenv("NIMBREL_INSTALL_VERSION", c.version, 1);
  if (c.versioned) setenv("NIMBREL_INSTALL_VERSIONED_KEYS", c.versioned, 1);
  // The mapped path can be longer than the input, so the buffer gets kMappedPathReserve extra
  // units. It is filled with '#' so that a missing terminator would show in the comparison.
  const int chars = static_cast<int>(c.input.size()) + kMappedPathReserve;
  std::u16string out(static_cast<size_t>(chars), u'#');
  EXPECT_EQ(MapRegistryKeyPath(c.input.c_str(), out.data(), chars), c.rewritten);
  // Going through c_str() cuts the string at the terminator the mapping wrote; the whole buffer
  // would still carry the '#' filling.
  EXPECT_EQ(std::u16string(out.c_str()), c.expected);
}

// The rows pin down matching by whole path components. The root goes in right after the maker's
// key, unless the next component already equals it, ignoring case: "R\Nimbrel" is left alone,
// while "Rover" merely starts with the root and becomes "R\Rover". "VELMARX" is not the maker's
// key. With versioned keys off, the version is joined to the root without a separator: "R" and
// "10.2" give "R10.2".
INSTANTIATE_TEST_SUITE_P(
    Cases, MapRegistryKeyPathTest,
    ::testing::Values(
        MapCase{"settings", "R", nullptr, nullptr, u"SOFTWARE\\VELMAR\\Nimbrel\\Settings",
                u"SOFTWARE\\VELMAR\\R\\Nimbrel\\Settings", true},
        MapCase{"already mapped", "R", nullptr, nullptr, u"SOFTWARE\\VELMAR\\R\\Nimbrel\\Settings",
                u"SOFTWARE\\VELMAR\\R\\Nimbrel\\Settings", false},
        MapCase{"root in other case", "R", nullptr, nullptr, u"software\\velmar\\r\\Nimbrel",
                u"software\\velmar\\r\\Nimbrel", false},
        MapCase{"lower-case prefix keeps its case", "R", nullptr, nullptr, u"software\\Velmar\\Nimbrel",
                u"software\\Velmar\\R\\Nimbrel", true},
        MapCase{"leading backslash", "R", nullptr, nullptr, u"\\SOFTWARE\\VELMAR\\Nimbrel",
                u"\\SOFTWARE\\VELMAR\\R\\Nimbrel", true},
        MapCase{"the maker's key itself", "R", nullptr, nullptr, u"SOFTWARE\\VELMAR", u"SOFTWARE\\VELMAR\\R",
                true},
        MapCase{"another vendor", "R", nullptr, nullptr, u"SOFTWARE\\Other\\Settings", u"SOFTWARE\\Other\\Settings",
                false},
        MapCase{"a longer key name is another vendor", "R", nullptr, nullptr, u"SOFTWARE\\VELMARX\\A",
                u"SOFTWARE\\VELMARX\\A", false},
        MapCase{"a key that only begins like the root", "R", nullptr, nullptr, u"SOFTWARE\\VELMAR\\Rover",
                u"SOFTWARE\\VELMAR\\R\\Rover", true},
        MapCase{"class keys", "R", nullptr, nullptr, u"CLSID\\{X}", u"CLSID\\{X}", false},
        MapCase{"no root: same path", nullptr, nullptr, nullptr, u"SOFTWARE\\VELMAR\\Nimbrel",
                u"SOFTWARE\\VELMAR\\Nimbrel", true},
        MapCase{"versioned keys use the root only", "R", "10.2", "1", u"SOFTWARE\\VELMAR\\N",
                u"SOFTWARE\\VELMAR\\R\\N", true},
        MapCase{"unversioned keys append the version", "R", "10.2", "0", u"SOFTWARE\\VELMAR\\N",
                u"SOFTWARE\\VELMAR\\R10.2\\N", true}),
    [](const ::testing::TestParamInfo<MapCase>& info) {
      // Test names may hold only letters, digits and underscores, so everything else becomes '_':
      // "the maker's key itself" turns into "the_maker_s_key_itself". Descriptions must stay
      // distinct after this step, or the suite's test names would collide.
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(SettingsTest, MappingNullAndSmallBuffers) {
  setenv("NIMBREL_INSTALL_REGISTRY_ROOT", "Root", 1);
  // Starts with a character in it, so the check below proves that a null path writes an empty
  // string and doesn't just leave the buffer alone.
  char16_t out[64] = {u'x'};
  EXPECT_FALSE(MapRegistryKeyPath(nullptr, out, 64));
  EXPECT_EQ(out[0], 0);
  // Too small for the rewritten path: false, and never written past its end.
  char16_t small[24];
  // The buffer has 24 units but the call is told 20, so the units from index 20 on act as guards
  // that must keep their '#'.
  std::fill(std::begin(small), std::end(small), u'#');
  EXPECT_FALSE(MapRegistryKeyPath(u"SOFTWARE\\VELMAR\\Nimbrel\\Settings", small, 20));
  EXPECT_EQ(small[20], u'#');
  // 19 characters and the terminator fill the 20 units: the cut falls inside "Root", after "Roo".
  EXPECT_EQ(std::u16string(small), u"SOFTWARE\\VELMAR\\Roo");
  // Another vendor's path is cut to the buffer.
  EXPECT_FALSE(MapRegistryKeyPath(u"SOFTWARE\\Other\\Settings", small, 9));
  // Nine units hold the eight characters of "SOFTWARE" and the terminator.
  EXPECT_EQ(std::u16string(small), u"SOFTWARE");
  // The String form.
  bool rewritten = false;
  // This form sizes its own result, so the full root appears where the small buffer above cut it.
  EXPECT_EQ(MapRegistryKeyPath(u"SOFTWARE\\VELMAR\\A", &rewritten).View(), u"SOFTWARE\\VELMAR\\Root\\A");
  EXPECT_TRUE(rewritten);
}

TEST_F(SettingsTest, SettingsKeyOpensUnderTheMappedPath) {
  setenv("NIMBREL_INSTALL_REGISTRY_ROOT", "Side", 1);
  HKEY key = nullptr;
  // Without the create flag a missing key is an error and the handle stays null. The order
  // matters: the call with true below makes the key, after which this check could no longer fail
  // as expected.
  EXPECT_NE(velmar::OpenSettingsKey(&key), ERROR_SUCCESS);
  EXPECT_EQ(key, nullptr);
  ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY mapped = nullptr;
  // Opened by its literal path, which already holds the root, to show where the key was created
  // independently of OpenSettingsKey.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\VELMAR\\Side\\Nimbrel\\Settings", 0, KEY_READ, &mapped),
            ERROR_SUCCESS);
  RegCloseKey(mapped);
}

// One stored value and what each reader should make of it. The text field counts only when
// textRead is true.
struct RawCase {
  const char* what;
  DWORD type;
  std::vector<BYTE> bytes;
  bool dwordRead;
  bool textRead;
  std::u16string text;
};

// Gives the bytes as the registry stores them, two per character. With terminated they end in a
// two-byte NUL: "abc" is 8 bytes with it and 6 without.
std::vector<BYTE> Utf16Bytes(const std::u16string& text, bool terminated) {
  std::vector<BYTE> bytes(reinterpret_cast<const BYTE*>(text.data()),
                          reinterpret_cast<const BYTE*>(text.data() + text.size()));
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST_F(SettingsTest, UnusableValuesReadAsMissing) {
  // Rows on both sides of each limit. A number needs its exact type and four bytes; text needs a
  // string type, an even length and a terminator, though zero bytes read as empty text. 259
  // characters and a NUL make 260 units and fit, while 300 don't. The explicit length 5 keeps the
  // inner NUL in the data, and the reader then stops at "ab".
  const RawCase cases[] = {
      {"dword", REG_DWORD, {7, 0, 0, 0}, true, false, u""},
      {"dword of two bytes", REG_DWORD, {7, 0}, false, false, u""},
      {"dword of eight bytes", REG_DWORD, {7, 0, 0, 0, 0, 0, 0, 0}, false, false, u""},
      {"binary of four bytes", REG_BINARY, {7, 0, 0, 0}, false, false, u""},
      {"text", REG_SZ, Utf16Bytes(u"abc", true), false, true, u"abc"},
      {"expandable text", REG_EXPAND_SZ, Utf16Bytes(u"abc", true), false, true, u"abc"},
      {"empty text", REG_SZ, {}, false, true, u""},
      {"unterminated text", REG_SZ, Utf16Bytes(u"abc", false), false, false, u""},
      {"odd length", REG_SZ, {'a', 0, 'b', 0, 0, 0, 0}, false, false, u""},
      {"multi text", REG_MULTI_SZ, Utf16Bytes(u"abc", true), false, false, u""},
      {"text with a NUL inside", REG_SZ, Utf16Bytes(std::u16string(u"ab\0cd", 5), true), false, true, u"ab"},
      {"text longer than the buffer", REG_SZ, Utf16Bytes(std::u16string(300, u'x'), true), false, false, u""},
      {"text that just fits", REG_SZ, Utf16Bytes(std::u16string(259, u'y'), true), false, true,
       std::u16string(259, u'y')},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row overwrites the same value, type included, so nothing needs deleting between rows.
    SeedRaw(u"Value", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
    HKEY key = SettingsKey();
    // A marker that no row stores, so a read that reports success without writing is caught.
    DWORD value = 0xDEAD;
    EXPECT_EQ(velmar::ReadRegistryDword(key, u"Value", &value), c.dwordRead);
    if (c.dwordRead) {
      EXPECT_EQ(value, 7u);
    }
    // Not empty on purpose: the empty-text row passes only if the reader really replaces the
    // content.
    String text(u"unchanged");
    EXPECT_EQ(velmar::ReadRegistryText(key, u"Value", &text), c.textRead);
    if (c.textRead) {
      EXPECT_EQ(text.View(), c.text);
    }
    RegCloseKey(key);
  }
}

}  // namespace
