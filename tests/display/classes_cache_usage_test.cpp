// The display's cache usage is the tile cache's one tracked value: the
// display reads it at construction, and a refresh of a layer's cache changes
// the display's usage statistic. The display's accounting answers the
// directory helper's default cache folder, so a cache path outside it walks
// and deletes nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DisplayTestSupport.h"
#include "framework/SettingsKey.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"
#include "tilecache/CacheControl.h"

using namespace display_test;
namespace fs = std::filesystem;

namespace {

std::u16string U16(const fs::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct CacheUsage : ::testing::Test {
  ScratchRegistry registry;
  RegisteredOptionsClass optionsClass;
  fs::path base;
  std::string savedCacheDir;
  Skyvane* sky = nullptr;

  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    if (const char* dir = std::getenv("NIMBREL_CACHE_DIR")) savedCacheDir = dir;
    char pattern[] = "/tmp/nimbrel-cache-usage-XXXXXX";
    base = mkdtemp(pattern);
    setenv("NIMBREL_CACHE_DIR", base.c_str(), 1);
  }
  void TearDown() override {
    if (sky) sky->GetNonDelegatingUnknown()->Release();
    SetTrackedCacheUsage(0.0);
    if (savedCacheDir.empty()) unsetenv("NIMBREL_CACHE_DIR");
    else setenv("NIMBREL_CACHE_DIR", savedCacheDir.c_str(), 1);
    fs::remove_all(base);
  }
  // A cache root with a recorded usage and a layer folder of 3 MiB.
  fs::path MakeCache(const fs::path& root, double usage) {
    fs::create_directories(root / "Roads");
    char line[64];
    std::snprintf(line, sizeof line, "Usage: %f\r\nLast update in month 3\r\n", usage);
    WriteText(root / "CacheControl.dat", line);
    WriteText(root / "Roads" / "CacheControl.dat", "Removal mode: 0\r\nFully cached: 1\r\n");
    WriteText(root / "Roads" / "tile.bin", std::string(3 * 1048576, 'x'));
    return root / "Roads";
  }
  void MakeDisplay() {
    sky = new Skyvane();
    ASSERT_TRUE(sky->options);
  }
};

TEST_F(CacheUsage, RefreshOfALayerCacheChangesTheDisplaysStatistic) {
  const fs::path layer = MakeCache(base / "GlobeCache", 10.0);
  MakeDisplay();
  EXPECT_EQ(sky->cacheAccounting.GetCachePath(), U16(base / "GlobeCache"));
  EXPECT_DOUBLE_EQ(Skyvane::StatisticsCacheUsage(), 10.0);

  RefreshCacheUsage(sky->cacheAccounting, U16(layer).c_str(), false);
  EXPECT_FALSE(fs::exists(layer));
  // The layer's own "CacheControl.dat" counts too (a few bytes).
  EXPECT_NEAR(Skyvane::StatisticsCacheUsage(), 7.0, 1e-3);
  EXPECT_DOUBLE_EQ(Skyvane::StatisticsCacheUsage(), GetTrackedCacheUsage());
  EXPECT_EQ(sky->cacheAccounting.cacheControlMonth, 3) << "the month read at construction is written back";
}

TEST_F(CacheUsage, CachePathOutsideTheDefaultFolderIsNeitherWalkedNorDeleted) {
  // Named like a cache folder, but not the directory helper's one.
  const fs::path elsewhere = base / "elsewhere" / "GlobeCache";
  const fs::path layer = MakeCache(elsewhere, 10.0);
  {
    HKEY key = nullptr;
    ASSERT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    velmar::WriteRegistryText(key, u"Cache Path", U16(elsewhere).c_str());
    RegCloseKey(key);
  }
  MakeDisplay();
  ASSERT_EQ(sky->cacheAccounting.GetCachePath(), U16(elsewhere));
  EXPECT_EQ(sky->cacheAccounting.GetDefaultCacheFolder(), U16(base / "GlobeCache"));
  EXPECT_DOUBLE_EQ(Skyvane::StatisticsCacheUsage(), 10.0);

  RefreshCacheUsage(sky->cacheAccounting, U16(layer).c_str(), false);
  EXPECT_TRUE(fs::exists(layer / "tile.bin"));
  EXPECT_DOUBLE_EQ(Skyvane::StatisticsCacheUsage(), 10.0);
}

}  // namespace
