// `nimbrel render --cache-fully`, run as a user runs it: the raster is cached
// completely before its first frame, with the bar on standard error, the
// cache folder holds every tile, "voz.xml", "cache.lyr" and a "Renderer.dat"
// that an independent reader opens, and the settings value the run turned
// on is put back.
#include <gtest/gtest.h>

#include "tests/host/RunCommand.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";


std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RenderCacheFully, TheRasterIsCachedCompletelyBeforeItsFrame) {
  if (!fs::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  char pattern[] = "/tmp/nimbrel-cache-fully-XXXXXX";
  const fs::path folder = mkdtemp(pattern);
  fs::copy_file(kEarth, folder / "earth.jpg");
  std::ofstream(folder / "earth.jgw") << "0.17578125\n0\n0\n-0.17578125\n-179.912109375\n89.912109375\n";
  const std::string environment = "NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                                   (folder / "cache").string() + "' ";
  int status = -1;
  const std::string out = RunCommand("cd '" + folder.string() + "' && " + environment + "'" + NIMBREL_PROGRAM_PATH +
                                     "' render --cache-fully --width 512 --height 256 --out f.png earth.jpg",
                                 &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(fs::exists(folder / "f.png"));
  const fs::path cache = folder / "cache" / "GlobeCache" / "earth";
  std::smatch match;
  ASSERT_TRUE(std::regex_search(out, match, std::regex("cache (.*): ([0-9]+) tiles cached fully in [0-9.]+ s\n")))
      << out;
  EXPECT_EQ(fs::path(match[1].str()), cache);
  // Before the layer's usual line; the bar reached its end.
  EXPECT_LT(out.find("cache " + cache.string() + ":"), out.find("layer earth: image"));
  EXPECT_NE(out.find("100% Processing"), std::string::npos) << out;

  // Every tile the run counted is on disk: each face from the first level
  // with tiles (tile size 512: L09) on.
  size_t tiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    const std::string name = e.path().filename().string();
    tiles += e.is_regular_file() && name.size() == 9 && name[0] == 'C';
  }
  EXPECT_EQ(std::to_string(tiles), match[2].str());
  for (int face = 0; face < 6; ++face)
    EXPECT_TRUE(fs::exists(cache / ("T" + std::to_string(face)) / "L09" / "R00000000" / "C00000000")) << face;
  EXPECT_FALSE(fs::exists(cache / "T0" / "L08"));
  EXPECT_TRUE(fs::exists(cache / "voz.xml"));
  EXPECT_TRUE(fs::exists(cache / "cache.lyr"));
  ASSERT_TRUE(fs::exists(cache / "Renderer.dat"));
  const std::string streams = RunCommand(std::string("/usr/bin/python3 ") + NIMBREL_SOURCE_DIR +
                                         "/tests/layers/olefile_dump.py '" + (cache / "Renderer.dat").string() + "'",
                                     &status);
  EXPECT_EQ(status, 0) << streams;
  EXPECT_NE(streams.find("stream Renderer "), std::string::npos) << streams;

  // The propagation mode was on for the run only.
  const std::string hive = ReadAll(folder / "registry" / "HKCU.reg");
  EXPECT_EQ(hive.find("Full Cache Propagation Mode"), std::string::npos) << hive;
  EXPECT_NE(hive.find("\"Use new full cache implementation\"=4:01000000"), std::string::npos) << hive;
  fs::remove_all(folder);
}

}  // namespace
