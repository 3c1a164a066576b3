/*
 * Checks the cache usage bookkeeping against real files: the CacheControl.dat record, the folder
 * walks that count or delete, and the registry switch for propagation. CacheControlTest builds a
 * root folder in a TempFolder and hands its path to a TestHost, whose overrides supply the cache
 * path and the default folder name. Results show up in three places, which the tests compare: the
 * host's cacheControlMonth, the tracked usage behind SetTrackedCacheUsage, and the files
 * themselves. Usage is in megabytes of 1048576 bytes. PropagationModeTest works apart from this,
 * on a registry kept in its own folder.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/windows/Registry.h"
#include "platform/windows/Time.h"
#include "platform/windows/WinError.h"
#include "tests/tilecache/TempFolder.h"
#include "tilecache/CacheControl.h"

namespace fs = std::filesystem;

namespace {

// The fields are public so that a test can change the answers between calls; the default folder
// name matches the root folder that SetUp makes, which the walks need.
class TestHost : public CacheAccountingHost {
 public:
  std::u16string GetCachePath() override { return cachePath; }
  std::u16string GetDefaultCacheFolder() override { return defaultFolder; }
  std::u16string cachePath;
  std::u16string defaultFolder = u"GlobeCache";
};

BSTR B(const std::u16string& text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

int CurrentMonth() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  return now.wMonth;
}

class CacheControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test when no temporary folder could be made, since root would then be a relative
    // path in the working directory.
    ASSERT_FALSE(temp.path().empty());
    root = temp / "GlobeCache";
    fs::create_directories(root);
    host.cachePath = U16(root);
  }
  // A file of n bytes.
  void MakeFile(const fs::path& p, size_t n) { WriteBytes(p, std::string(n, 'x')); }

  TempFolder temp;
  fs::path root;
  TestHost host;
};

TEST(CacheRootNameTest, TableOfCases) {
  struct Case {
    const char16_t* folder;
    const char16_t* root;
  } cases[] = {
      {u"C:\\Cache\\Roads\\Selection", u"C:\\Cache"},
      {u"C:\\Cache\\Roads", u"C:\\Cache"},
      {u"C:\\Cache\\Roads\\SELECTION", u"C:\\Cache"},
      {u"/data/cache/roads/selection", u"/data/cache"},
      {u"Roads", u"Roads"},
      {u"Selection", u"Selection"},  // no separator before it: kept
      {u"C:\\Cache\\Roads/tiles", u"C:\\Cache"},  // the last '\' wins over a later '/'
      {u"a/b/c", u"a/b"},
      {u"", u""},
  };
  // A last part named Selection, in upper or lower case, is dropped first and then one more part:
  // C:\Cache\Roads\Selection becomes C:\Cache\Roads and then C:\Cache. A name without a separator
  // comes back whole.
  for (const Case& c : cases) EXPECT_EQ(GetCacheRootName(c.folder), c.root);
}

TEST_F(CacheControlTest, TrackedNameIgnoresCaseAndTakesEmpty) {
  EXPECT_TRUE(IsTrackedCacheName(host, nullptr));
  EXPECT_TRUE(IsTrackedCacheName(host, SysAllocString(u"")));
  EXPECT_TRUE(IsTrackedCacheName(host, B(host.cachePath)));
  std::u16string upper = host.cachePath;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  EXPECT_TRUE(IsTrackedCacheName(host, B(upper)));
  EXPECT_FALSE(IsTrackedCacheName(host, B(host.cachePath + u"2")));
}

TEST_F(CacheControlTest, WritesExactBytesWithCrLf) {
  ASSERT_TRUE(WriteCacheControl(B(host.cachePath), 1.5, 7));
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), "Usage: 1.500000\r\nLast update in month 7\r\n");
  ASSERT_TRUE(WriteCacheControl(B(host.cachePath), 0.0, 12));
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), "Usage: 0.000000\r\nLast update in month 12\r\n");
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(WriteCacheControl(B(U16(temp / "missing")), 1.0, 1));
  // Usages that cannot be a count are refused, and the file stays.
  for (double bad : {1e85, -1e85, std::nan(""), HUGE_VAL}) {
    EXPECT_FALSE(WriteCacheControl(B(host.cachePath), bad, 1)) << bad;
    EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), "Usage: 0.000000\r\nLast update in month 12\r\n");
  }
  // 1099511627776 is 2 to the 40th, the largest usage these tests see accepted; a double holds it
  // exactly, so the six decimals print as zeros. ReadsBothLineEndings shows 0.5 more being
  // refused.
  ASSERT_TRUE(WriteCacheControl(B(host.cachePath), 1099511627776.0, 1));
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), "Usage: 1099511627776.000000\r\nLast update in month 1\r\n");
}

TEST_F(CacheControlTest, ReadsBothLineEndings) {
  struct Case {
    const char* text;
    double usage;
    int month;
  } cases[] = {
      {"Usage: 12.250000\r\nLast update in month 3\r\n", 12.25, 3},
      {"Usage: 12.250000\nLast update in month 4\n", 12.25, 4},
      {"Usage: 2.000000\r\n", 2.0, -1},  // no month line: the month stays
      {"Removal mode: 1\r\nFully cached: 1\r\n", 0.0, -1},
      // Usages no disk holds, or no number: damage, read as no usage.
      {"Usage: 1e85\r\nLast update in month 5\r\n", 0.0, -1},
      {"Usage: -1e300\r\nLast update in month 5\r\n", 0.0, -1},
      {"Usage: nan\r\nLast update in month 5\r\n", 0.0, -1},
      {"Usage: inf\r\nLast update in month 5\r\n", 0.0, -1},
      {"Usage: 1099511627776.5\r\n", 0.0, -1},
      {"Usage: 1099511627776.000000\r\n", 1099511627776.0, -1},
  };
  for (const Case& c : cases) {
    WriteBytes(root / "CacheControl.dat", c.text);
    // Starts from a value that is no month, so a month of -1 afterwards means the read did not set
    // it. That holds too when the usage is rejected: the month 5 beside 1e85 is not taken over.
    host.cacheControlMonth = -1;
    EXPECT_DOUBLE_EQ(ReadCacheControl(host, B(host.cachePath), false), c.usage) << c.text;
    EXPECT_EQ(host.cacheControlMonth, c.month) << c.text;
    EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), c.text) << "a file that opened is not rewritten";
  }
}

TEST_F(CacheControlTest, MissingFileIsCreatedAndRecomputeCounts) {
  EXPECT_EQ(ReadCacheControl(host, B(host.cachePath), false), 0.0);
  EXPECT_EQ(host.cacheControlMonth, CurrentMonth());
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat"),
            "Usage: 0.000000\r\nLast update in month " + std::to_string(CurrentMonth()) + "\r\n");

  // An empty folder name is the cache path.
  MakeFile(root / "Roads" / "T0" / "L08" / "R00000000" / "C00000000", 1048576);
  MakeFile(root / "Roads" / "voz.xml", 524288);
  fs::remove(root / "CacheControl.dat");  // count only the tiles
  host.cacheControlMonth = 0;
  // The true asks for a recount instead of the stored figure: 1048576 + 524288 bytes are 1.5
  // megabytes.
  const double usage = ReadCacheControl(host, SysAllocString(u""), true);
  EXPECT_DOUBLE_EQ(usage, 1.5);
  EXPECT_EQ(host.cacheControlMonth, CurrentMonth());
  // The first 17 characters are the 15 of the usage text and its CR and LF.
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat").substr(0, 17), "Usage: 1.500000\r\n");
}

TEST_F(CacheControlTest, FolderUsageQuerySetsTrackedUsageOnlyForTheTrackedRoot) {
  WriteBytes(root / "CacheControl.dat", "Usage: 4.000000\r\nLast update in month 1\r\n");
  const fs::path other = temp / "Other";
  WriteBytes(other / "CacheControl.dat", "Usage: 9.000000\r\nLast update in month 2\r\n");
  // The tracked usage belongs to no host object and outlasts a test, so it is set to a known value
  // first.
  SetTrackedCacheUsage(0.0);
  EXPECT_DOUBLE_EQ(host.GetFolderCacheUsage(U16(other).c_str(), false), 9.0);
  EXPECT_DOUBLE_EQ(GetTrackedCacheUsage(), 0.0);
  // An empty name stands for the host's cache path, so this query counts as one for the tracked
  // root and stores its 4.0.
  EXPECT_DOUBLE_EQ(host.GetFolderCacheUsage(u"", false), 4.0);
  EXPECT_DOUBLE_EQ(GetTrackedCacheUsage(), 4.0);
}

TEST_F(CacheControlTest, CountingWalkSumsMegabytes) {
  MakeFile(root / "A" / "one", 1048576);
  MakeFile(root / "A" / "deep" / "er" / "two", 2097152);
  MakeFile(root / "B" / "three", 524288);
  double mb = 0.25;  // the walk adds to what is there
  WalkCacheFolder(host, U16(root).c_str(), mb, CacheWalkMode{});
  EXPECT_DOUBLE_EQ(mb, 3.75);
  mb = 0;
  WalkCacheFolder(host, U16(root / "A").c_str(), mb, CacheWalkMode{});
  EXPECT_DOUBLE_EQ(mb, 3.0);
}

TEST_F(CacheControlTest, DeletingWalkStaysInsideTheCacheRoot) {
  // Outside: a sibling whose name begins with the root's, and a folder that
  // a link inside the cache points to.
  const fs::path sibling = temp / "GlobeCache2" / "Layer";
  MakeFile(sibling / "tile", 100);
  const fs::path outside = temp / "Outside";
  MakeFile(outside / "precious", 100);
  MakeFile(root / "Layer" / "T0" / "tile", 100);
  fs::create_directory_symlink(outside, root / "Layer" / "Linked");
  fs::create_symlink(outside / "precious", root / "Layer" / "FileLink");
  fs::create_directory_symlink(outside, root / "Escape");

  // Apart from the relative path, each folder lies outside the root or leads out of it, although
  // some begin with the root's own text: the path through .. resolves to GlobeCache2/Layer beside
  // the root. A plain prefix comparison would let that one and the sibling through.
  struct Refused {
    const char* what;
    std::u16string folder;
  } refused[] = {
      {"a sibling that shares the root's prefix", U16(sibling)},
      {"the sibling itself", U16(temp / "GlobeCache2")},
      {"a path through ..", U16(root) + u"/Layer/../../GlobeCache2/Layer"},
      {"a link below the root", U16(root / "Escape")},
      {"a path through a link", U16(root / "Layer" / "Linked")},
      {"the parent of the root", U16(temp.path())},
      {"a relative path", u"GlobeCache/Layer"},
  };
  for (const Refused& r : refused) {
    double mb = 0;
    WalkCacheFolder(host, r.folder.c_str(), mb, CacheWalkMode{true});
    EXPECT_EQ(mb, 0.0) << r.what;
    EXPECT_TRUE(fs::exists(sibling / "tile")) << r.what;
    EXPECT_TRUE(fs::exists(outside / "precious")) << r.what;
    EXPECT_TRUE(fs::exists(root / "Layer" / "T0" / "tile")) << r.what;
  }

  // The layer folder itself: its files and folders go, the links are
  // removed without touching what they point to.
  double mb = 0;
  WalkCacheFolder(host, U16(root / "Layer").c_str(), mb, CacheWalkMode{true});
  // Only T0/tile is counted, 100 bytes; the 100 bytes behind Linked and FileLink are not added.
  EXPECT_DOUBLE_EQ(mb, 100.0 / 1048576);
  EXPECT_FALSE(fs::exists(root / "Layer"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(sibling / "tile"));
  // exists follows links, so this also needs the target folder to be there still.
  EXPECT_TRUE(fs::exists(root / "Escape"));  // a link at the root is not part of that layer
}

TEST_F(CacheControlTest, WalksNeedTheDefaultCacheFolderInTheCachePath) {
  MakeFile(root / "Layer" / "tile", 100);
  // Cache and GlobeCach are parts of the text GlobeCache but not its whole folder name, so a
  // substring match is not enough.
  for (const char16_t* name : {u"Cache", u"GlobeCach", u""}) {
    host.defaultFolder = name;
    double mb = 0;
    WalkCacheFolder(host, U16(root / "Layer").c_str(), mb, CacheWalkMode{});
    EXPECT_EQ(mb, 0.0);
    WalkCacheFolder(host, U16(root / "Layer").c_str(), mb, CacheWalkMode{true});
    EXPECT_TRUE(fs::exists(root / "Layer" / "tile"));
  }
  host.defaultFolder = u"globecache";  // a folder name test, case-free
  double mb = 0;
  WalkCacheFolder(host, U16(root / "Layer").c_str(), mb, CacheWalkMode{});
  EXPECT_DOUBLE_EQ(mb, 100.0 / 1048576);
}

TEST_F(CacheControlTest, RefreshLowersTheRootUsageByWhatWasDeleted) {
  WriteBytes(root / "CacheControl.dat", "Usage: 10.000000\r\nLast update in month 5\r\n");
  const fs::path layer = root / "Roads";
  MakeFile(layer / "T0" / "L08" / "R00000000" / "C00000000", 2 * 1048576);
  // Together with the 34 bytes of the layer's own control file this makes 1 megabyte exactly, so
  // the layer holds 3 in all and the root's usage falls from 10 to 7.
  MakeFile(layer / "T1" / "L08" / "R00000000" / "C00000000", 1048576 - 34);
  WriteBytes(layer / "CacheControl.dat", "Removal mode: 0\r\nFully cached: 1\r\n");  // 34 bytes
  SetTrackedCacheUsage(10.0);
  // The month 5 in the rewritten file can then only come from the old file, not from what the host
  // held.
  host.cacheControlMonth = 0;

  // Without its own control file a layer is left alone unless forced.
  const fs::path untracked = root / "Plain";
  MakeFile(untracked / "tile", 100);
  RefreshCacheUsage(host, U16(untracked).c_str(), false);
  EXPECT_TRUE(fs::exists(untracked / "tile"));

  RefreshCacheUsage(host, U16(layer).c_str(), false);
  EXPECT_FALSE(fs::exists(layer));
  EXPECT_DOUBLE_EQ(GetTrackedCacheUsage(), 7.0);
  EXPECT_EQ(ReadBytes(root / "CacheControl.dat"), "Usage: 7.000000\r\nLast update in month 5\r\n");

  // Forced, the refresh deletes the layer although it has no control file, and takes its 100 bytes
  // from the 7 megabytes left.
  RefreshCacheUsage(host, U16(untracked).c_str(), true);
  EXPECT_FALSE(fs::exists(untracked));
  EXPECT_NEAR(GetTrackedCacheUsage(), 7.0 - 100.0 / 1048576, 1e-12);
}

// Lives on the test's stack, so AddRef and Release count nothing and never destroy it. It records
// each running total it is given.
class CountingSink : public IFolderSizeProgress {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnFolderSizeProgress(ULONGLONG bytes) override {
    totals.push_back(bytes);
    // Answers 42, a value other than S_OK, on call number stopAfter to ask for a stop. The size is
    // at least 1 here, so the default 0 never stops.
    return totals.size() == stopAfter ? 42 : S_OK;
  }
  std::vector<ULONGLONG> totals;
  size_t stopAfter = 0;
};

TEST_F(CacheControlTest, SumFolderSizeReportsEveryTotalAndStopsOnAnswer) {
  MakeFile(root / "a", 10);
  MakeFile(root / "sub" / "b", 20);
  MakeFile(root / "sub" / "c", 30);
  fs::create_directory_symlink(root / "sub", root / "loop");  // not followed
  CountingSink sink;
  ULONGLONG bytes = 5;
  // The sum starts from the 5 already in bytes, and the sink sees it after each file: 5 + 10, then
  // + 20, then + 30.
  EXPECT_EQ(SumFolderSize(U16(root).c_str(), &sink, bytes), S_OK);
  EXPECT_EQ(bytes, 65u);
  EXPECT_EQ(sink.totals, (std::vector<ULONGLONG>{15, 35, 65}));

  CountingSink stopper;
  stopper.stopAfter = 2;
  bytes = 0;
  // The sink's answer comes back as the result, and bytes keeps the 10 + 20 summed up to the stop.
  EXPECT_EQ(SumFolderSize(U16(root).c_str(), &stopper, bytes), 42);
  EXPECT_EQ(bytes, 30u);

  bytes = 0;
  EXPECT_EQ(SumFolderSize(U16(temp / "missing").c_str(), nullptr, bytes), E_FAIL);
}

class PropagationModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the registry at the empty temporary folder before the reset, so that the test starts
    // without a settings key.
    setenv("NIMBREL_REGISTRY_DIR", temp.path().c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    unsetenv("NIMBREL_REGISTRY_DIR");
  }
  // The settings key, created when asked.
  HKEY Key() {
    HKEY key = nullptr;
    EXPECT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    return key;
  }
  // The value's type and DWORD, REG_NONE when missing.
  DWORD TypeOf(DWORD* value) {
    // Opens the key through Key, which creates it when missing, so a look at the value has a side
    // effect that the test below depends on.
    HKEY key = Key();
    DWORD type = REG_NONE, size = sizeof(*value);
    if (RegQueryValueExW(key, kFullCachePropagationModeValue, nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) != ERROR_SUCCESS)
      type = REG_NONE;
    RegCloseKey(key);
    return type;
  }
  TempFolder temp;
};

TEST_F(PropagationModeTest, MissingOrMistypedValueIsWrittenBackAsZero) {
  EXPECT_FALSE(GetFullCachePropagationMode()) << "no settings key yet";
  DWORD value = 99;
  EXPECT_EQ(TypeOf(&value), static_cast<DWORD>(REG_NONE)) << "nothing is written without the key";

  // TypeOf has created the key by now, so the missing value can be written back as zero.
  EXPECT_FALSE(GetFullCachePropagationMode());
  EXPECT_EQ(TypeOf(&value), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0u);

  HKEY key = Key();
  // 3 shows that a nonzero value other than 1 counts as on.
  const DWORD on = 3;
  RegSetValueExW(key, kFullCachePropagationModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), 4);
  EXPECT_TRUE(GetFullCachePropagationMode());
  const char16_t text[] = u"1";
  RegSetValueExW(key, kFullCachePropagationModeValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
  RegCloseKey(key);
  EXPECT_FALSE(GetFullCachePropagationMode());
  // Preset so that the zero below must come from the registry.
  value = 99;
  EXPECT_EQ(TypeOf(&value), static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0u);
}

}  // namespace
