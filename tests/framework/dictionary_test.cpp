// The cache path dictionary: long sub-paths become chains of short names
// that every call (and every process) finds again.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "framework/CachePathDictionary.h"
#include "framework/ComPtr.h"
#include "framework/GlobeAdvancedOptions.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "platform/plinthos/BString.h"
#include "settings_test_support.h"

namespace {

using nimbrel::test::SettingsTest;

// Each test gets a fresh cache folder and settings whose limits do not depend on how long the test
// root's path is.
class DictionaryTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    cache_ = String(WideRoot("cache"));
    ASSERT_TRUE(nimbrel::win::CreateDirectoryTree(cache_.c_str()));
    // The limits behave as with a 40-character cache path (first limit 182).
    settings_.cachePath = cache_;
    // The first piece may be pathLimit minus the cache path's length. With a 60-character cache
    // path the limit is 242, and 242 - 60 gives 182, the same as 222 - 40.
    settings_.pathLimit = 222 - 40 + cache_.Length();
  }

  // ShortenCachePath works in place on a BSTR and may replace it, so the result is read back
  // through the same variable by its stored length, then freed. The output is filled on failure
  // too, which lets tests check that the input was left alone.
  HRESULT Shorten(const std::u16string& in, std::u16string* out) {
    BSTR path = SysAllocStringLen(in.data(), static_cast<UINT>(in.size()));
    const HRESULT hr = velmar::ShortenCachePath(settings_, &path);
    *out = std::u16string(path, SysStringLen(path));
    SysFreeString(path);
    return hr;
  }
  std::u16string DictionaryFolder() const { return std::u16string(cache_.View()) + u"/Dictionary"; }
  // A GUID name is 25 base-32 digits, 0 to 9 and A to V, closed by an underscore: 26 characters in
  // all.
  static bool IsGuidName(std::u16string_view name) {
    if (name.size() != 26 || name.back() != u'_') return false;
    for (char16_t c : name.substr(0, 25))
      if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'V'))) return false;
    return true;
  }
  // Builds n characters by cycling through 26 letters from base, so Text(28) ends in "zab". The
  // result is the same on each call, which the tests for repeated lookups rely on.
  static std::u16string Text(size_t n, char16_t base = u'a') {
    std::u16string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char16_t>(base + i % 26);
    return text;
  }
  // Counts the entry files only. Files starting with CAC are the temporary files behind the other
  // naming scheme and are left out.
  size_t EntryCount() const {
    size_t count = 0;
    nimbrel::win::WalkFolder(DictionaryFolder().c_str(), [&](const nimbrel::win::FolderEntry& entry) {
      if (!entry.isFolder && entry.name.rfind(u"CAC", 0) != 0) ++count;
      return nimbrel::win::WalkAction::kContinue;
    });
    return count;
  }

  String cache_;
  velmar::CachePathDictionarySettings settings_;
};

TEST_F(DictionaryTest, ShortSubPathsStayAsTheyAre) {
  std::u16string out;
  // 182 characters is exactly the first limit and still fits. S_FALSE tells the caller that
  // nothing was changed.
  EXPECT_EQ(Shorten(Text(182), &out), S_FALSE);
  EXPECT_EQ(out, Text(182));
  EXPECT_EQ(Shorten(u"", &out), S_FALSE);
  EXPECT_EQ(velmar::ShortenCachePath(settings_, nullptr), E_POINTER);
}

TEST_F(DictionaryTest, LongSubPathsBecomeNamesAndTheRest) {
  const std::u16string in200 = Text(200);
  std::u16string out;
  ASSERT_EQ(Shorten(in200, &out), S_OK);
  // The first 182 characters become one 26-character name and the remaining 18 follow unchanged.
  ASSERT_EQ(out.size(), 26u + 18u);
  EXPECT_TRUE(IsGuidName(out.substr(0, 26))) << std::string(out.begin(), out.end());
  EXPECT_EQ(out.substr(26), in200.substr(182));

  const std::u16string in400 = Text(400, u'A');
  ASSERT_EQ(Shorten(in400, &out), S_OK);
  // A name already placed uses up 26 characters, so the second piece is 182 - 26 = 156 long. The
  // 62 left over fit within the next limit of 130, which ends the chain.
  ASSERT_EQ(out.size(), 26u + 26u + 62u);  // pieces of 182 and 156
  EXPECT_TRUE(IsGuidName(out.substr(0, 26)));
  EXPECT_TRUE(IsGuidName(out.substr(26, 26)));
  EXPECT_NE(out.substr(0, 26), out.substr(26, 26));
  EXPECT_EQ(out.substr(52), in400.substr(338));

  std::u16string again;
  ASSERT_EQ(Shorten(in400, &again), S_OK);
  EXPECT_EQ(again, out);
  // One entry comes from the 200-character path and two from the 400-character one. The repeated
  // call added none.
  EXPECT_EQ(EntryCount(), 3u);
}

TEST_F(DictionaryTest, AStarStaysWithTheNextPiece) {
  // A plain cut at 182 would make the star the last character of the piece. The cut moves back by
  // one instead.
  std::u16string in = Text(181) + u"*" + Text(30);
  std::u16string out;
  ASSERT_EQ(Shorten(in, &out), S_OK);
  // The piece is 181 characters; the '*' begins the rest.
  EXPECT_EQ(out.substr(26), u"*" + Text(30));
  // Another sub-path with the same first 181 characters shares the name.
  std::u16string other;
  ASSERT_EQ(Shorten(Text(181) + u"*" + Text(40, u'k'), &other), S_OK);
  EXPECT_EQ(other.substr(0, 26), out.substr(0, 26));
}

TEST_F(DictionaryTest, DifferentPiecesNeverShareAName) {
  // Pieces that differ only in characters that must be escaped in file names.
  const std::u16string base = Text(150);
  // Each tail is 48 characters long, so each path has 198, and the difference falls inside the
  // first piece of 182. Two entry names that came out equal after escaping would show up as a
  // shared name.
  const std::u16string tails[] = {u"\\..\\..\\x" + Text(40), u"/../../x" + Text(40), u"%005Cx" + Text(42),
                                  u"__x" + Text(45),         u"*x" + Text(46)};
  std::set<std::u16string> names;
  for (const std::u16string& tail : tails) {
    std::u16string out;
    ASSERT_EQ(Shorten(base + tail, &out), S_OK);
    names.insert(out.substr(0, 26));
  }
  EXPECT_EQ(names.size(), std::size(tails));
  // There is one file per piece, so no piece overwrote another's entry.
  EXPECT_EQ(EntryCount(), std::size(tails));
  // Nothing was written outside the dictionary folder.
  size_t outside = 0;
  nimbrel::win::WalkFolder(WideRoot().c_str(), [&](const nimbrel::win::FolderEntry& entry) {
    if (!entry.isFolder && entry.path.find(u"/Dictionary/") == std::u16string::npos) ++outside;
    return nimbrel::win::WalkAction::kContinue;
  });
  EXPECT_EQ(outside, 0u);
}

// Unsafe characters become a percent sign and four hex digits. The percent sign is escaped as
// well, so "100%" gives "100%0025" and cannot be confused with an escape. A dot is escaped only at
// the start of the name.
TEST_F(DictionaryTest, EntryNames) {
  struct Case {
    std::u16string piece;
    std::u16string name;
  };
  const Case cases[] = {
      {u"Layer 1.tif", u"Layer 1.tif"},
      {u"..\\x", u"%002E.%005Cx"},
      {u"a/b", u"a%002Fb"},
      {u"100%", u"100%0025"},
      {u"caf\u00E9*", u"caf%00E9%002A"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmar::DictionaryEntryName(String(c.piece)).View(), c.name);
  // Long escaped names are hashed, stably and differently.
  const String longA(std::u16string(100, u'\\') + u"a");
  const String longB(std::u16string(100, u'\\') + u"b");
  const String hashed = velmar::DictionaryEntryName(longA);
  // The hashed form is a number sign followed by 32 characters.
  EXPECT_EQ(hashed.Length(), 33);
  EXPECT_EQ(hashed[0], u'#');
  EXPECT_EQ(velmar::DictionaryEntryName(longA), hashed);
  EXPECT_NE(velmar::DictionaryEntryName(longB), hashed);
}

// 25 digits of 5 bits cover 125 of the 128 bits, so the last three bits do not affect the name. In
// the second GUID the top byte 08 is 00001000, whose first five bits are 00001, the digit 1.
TEST_F(DictionaryTest, GuidNamesUseTheFirst125Bits) {
  GUID guid = MakeGuid("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  EXPECT_EQ(velmar::GuidShortName(guid).View(), std::u16string(25, u'V') + u"_");
  guid = MakeGuid("08000000-0000-0000-0000-000000000000");  // bit 4: the first character's lowest bit
  EXPECT_EQ(velmar::GuidShortName(guid).View(), u"1" + std::u16string(24, u'0') + u"_");
}

TEST_F(DictionaryTest, TemporaryFileNames) {
  settings_.useGuidNames = false;
  std::u16string out;
  ASSERT_EQ(Shorten(Text(200), &out), S_OK);
  // The sub-path contains only letters, so the first underscore must be the one that ends the
  // name.
  const size_t underscore = out.find(u'_');
  ASSERT_NE(underscore, std::u16string::npos);
  const std::u16string name = out.substr(0, underscore + 1);
  EXPECT_EQ(name.rfind(u"CAC", 0), 0u);
  EXPECT_EQ(out.substr(name.size()), Text(200).substr(182));
  // The empty temporary file stays in the dictionary folder.
  const std::u16string file = DictionaryFolder() + u"/" + name.substr(0, name.size() - 1) + u".tmp";
  EXPECT_TRUE(nimbrel::win::FileExists(file.c_str()));
  std::u16string again;
  ASSERT_EQ(Shorten(Text(200), &again), S_OK);
  // The second call finds the name through the stored entry instead of making a new temporary
  // file.
  EXPECT_EQ(again, out);
}

TEST_F(DictionaryTest, BrokenEntriesFailTheCall) {
  std::u16string out;
  // This call writes the valid entry that the cases below overwrite.
  ASSERT_EQ(Shorten(Text(200), &out), S_OK);
  const std::u16string entry = DictionaryFolder() + u"/" + std::u16string(velmar::DictionaryEntryName(String(Text(182))).View());
  ASSERT_TRUE(nimbrel::win::FileExists(entry.c_str()));
  const std::string path = nimbrel::win::ToSystemPath(entry);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // An entry holds strings, each as a four-byte little-endian length in characters followed by
  // UTF-16 text. The fourth case has length 3 and the text "../", which must not become part of a
  // path. The last holds X and Y, neither of which is the 182-character piece being looked up.
  const Case cases[] = {
      {"empty file", ""},
      {"cut length", std::string("\x05\x00", 2)},
      {"empty name", std::string("\x00\x00\x00\x00", 4)},
      {"name with separators", std::string("\x03\x00\x00\x00.\x00.\x00/\x00", 10)},
      {"another piece", std::string("\x01\x00\x00\x00X\x00\x01\x00\x00\x00Y\x00", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Truncating matters: leftover bytes of the former entry would change what a short case tests.
    // Writing a std::string keeps its embedded zero bytes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    std::u16string result;
    EXPECT_TRUE(FAILED(Shorten(Text(200), &result)));
    EXPECT_EQ(result, Text(200));  // unchanged
  }
  // A dictionary that cannot be written fails too.
  settings_.cachePath = String(WideRoot("missing/folder"));
  EXPECT_TRUE(FAILED(Shorten(Text(300), &out)));
}

TEST_F(DictionaryTest, OptionsObjectShortensBelowItsCachePath) {
  auto* object = new GlobeAdvancedOptions();
  velmar::ComPtr<IGlobeAdvancedOptions3> options(static_cast<IGlobeAdvancedOptions3*>(object));
  // The smart pointer holds its own reference by now, so the creation reference is given up here.
  object->GetNonDelegatingUnknown()->Release();
  BString cache;
  ASSERT_EQ(options->GetCachePath(&cache), S_OK);
  // The limit leaves 100 characters below the cache path. Of the 150-character input, 100 become a
  // name and 50 remain.
  ASSERT_EQ(options->PutDictionaryPathLimit(static_cast<uint32_t>(cache.Length()) + 100), S_OK);
  BSTR path = SysAllocString(Text(150).c_str());
  ASSERT_EQ(options->ShortenCachePath(&path), S_OK);
  EXPECT_EQ(SysStringLen(path), 26u + 50u);
  SysFreeString(path);
  EXPECT_TRUE(nimbrel::win::FolderExists((std::u16string(cache.View()) + u"/Dictionary").c_str()));
  EXPECT_EQ(options->ShortenCachePath(nullptr), E_POINTER);
}

}  // namespace
