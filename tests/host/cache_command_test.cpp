// `nimbrel cache`, run as a user runs it: its arguments and its refusals.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct CacheFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-cache-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::pair<int, std::string> Run(const std::string& arguments) {
    const std::string command = "cd '" + folder.string() + "' && NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() +
                                "' '" + std::string(NIMBREL_PROGRAM_PATH) + "' cache " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, output};
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }
};

TEST_F(CacheFixture, BadArgumentsPrintTheUsage) {
  const char* cases[] = {
      "",
      "in.tif",                                  // no --out
      "--out d",                                 // no raster
      "--out d --levels 3-1 in.tif",             // from above to
      "--out d --levels 0-40 in.tif",
      "--out d --levels x in.tif",
      "--out d --area 10,20,5,30 in.tif",        // west above east
      "--out d --area 0,-95,10,10 in.tif",       // south below -90
      "--out d --area 1,2,3 in.tif",
      "--out d --jobs 0 in.tif",
      "--out d --tiles-per-call -5 in.tif",
      "--out d --lossy 0 in.tif",
      "--out d --frobnicate in.tif",
      "--out d a.tif b.tif",
  };
  for (const char* c : cases) {
    const auto [status, output] = Run(c);
    EXPECT_EQ(status, 2) << c;
    EXPECT_NE(output.find("usage: nimbrel cache"), std::string::npos) << c;
  }
}

TEST_F(CacheFixture, NotARasterFailsAndWritesNothing) {
  std::ofstream(folder / "notes.txt") << "not a raster\n";
  for (const char* raster : {"notes.txt", "missing.tif"}) {
    const auto [status, output] = Run(std::string("--out out ") + raster);
    EXPECT_EQ(status, 1) << raster;
    EXPECT_NE(output.find("not a raster"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(folder / "out"));
  }
}

}  // namespace
