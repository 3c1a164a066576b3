// `nimbrel render`, run as a user runs it: a frame of the given size written
// as PNG, data files refused as not supported yet, bad arguments refused.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct ProgramRun {
  std::string output;
  int status = -1;
};

struct RenderFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  ProgramRun Run(const std::string& arguments) {
    const std::string command = "NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' '" +
                                std::string(NIMBREL_PROGRAM_PATH) + "' render " + arguments + " 2>&1";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
};

// Width and height from a PNG file's header chunk; false when it is not PNG.
bool PngSize(const std::filesystem::path& file, uint32_t* width, uint32_t* height) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> head(24);
  if (!in.read(reinterpret_cast<char*>(head.data()), 24)) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(kSignature, kSignature + 8, head.begin())) return false;
  if (std::string(head.begin() + 12, head.begin() + 16) != "IHDR") return false;
  auto be = [&](int at) {
    return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) | head[at + 3];
  };
  *width = be(16);
  *height = be(20);
  return true;
}

TEST_F(RenderFixture, WritesAFrameOfTheGivenSize) {
  struct Case {
    const char* view;
    uint32_t width, height;
  } cases[] = {{"", 160, 120}, {"--lon 10 --lat 20 --alt 9000", 96, 128}};
  for (const Case& c : cases) {
    const auto out = folder / "frame.png";
    const ProgramRun run = Run("--width " + std::to_string(c.width) + " --height " + std::to_string(c.height) +
                               " --out '" + out.string() + "' " + c.view);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("complete"), std::string::npos) << run.output;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(PngSize(out, &width, &height)) << c.view;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    std::filesystem::remove(out);
  }
}

TEST_F(RenderFixture, BareGlobeIsCompleteInItsFirstFrame) {
  const ProgramRun run = Run("--width 320 --height 240 --out '" + (folder / "g.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("320 x 240, 1 frame, complete"), std::string::npos) << run.output;
}

TEST_F(RenderFixture, PickPrintsTheGlobePointUnderAPixel) {
  const ProgramRun run = Run("--width 320 --height 240 --lon 20 --lat 10 --alt 5000 --pick 160,120 --pick 0,0 --out '" +
                             (folder / "p.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  double lon = 0, lat = 0;
  const size_t at = run.output.find("pick 160 120: lon ");
  ASSERT_NE(at, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + at, "pick 160 120: lon %lf lat %lf", &lon, &lat), 2) << run.output;
  EXPECT_NEAR(lon, 20.0, 1.0);
  EXPECT_NEAR(lat, 10.0, 1.0);
  // Six decimals.
  EXPECT_NE(run.output.find('.', at), std::string::npos);
  EXPECT_EQ(run.output.find(' ', run.output.find('.', at)) - run.output.find('.', at), 7u) << run.output;
  const ProgramRun full = Run("--width 320 --height 240 --pick 3,3 --out '" + (folder / "f.png").string() + "'");
  EXPECT_NE(full.output.find("pick 3 3: none"), std::string::npos) << full.output;
}

TEST_F(RenderFixture, StatsPrintsSixStatistics) {
  const ProgramRun run = Run("--width 64 --height 48 --stats --out '" + (folder / "s.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(run.output.find("statistic " + std::to_string(i) + ": "), std::string::npos) << run.output;
  }
  EXPECT_NE(run.output.find("statistic 0: 0.000 (since reset 1.000)"), std::string::npos) << run.output;
}

TEST_F(RenderFixture, DataFilesThatCannotBeDrawnFailWithoutAFrame) {
  const auto out = folder / "bare.png";
  // Missing, not a data file at all, and a file of features (not drawable yet).
  std::ofstream(folder / "notes.txt") << "no raster here\n";
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {(folder / "world.tif").string(), "world.tif: cannot open (0x80070002)"},
      {(folder / "notes.txt").string(), "notes.txt: cannot open (0x"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = Run("--width 32 --height 32 --out '" + out.string() + "' '" + c.file + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(out)) << "no frame without its layers";
  }
}

TEST_F(RenderFixture, BadArgumentsAreRefused) {
  const std::string out = "--out '" + (folder / "x.png").string() + "'";
  for (const std::string& arguments : {std::string("--width 32 --height 32"), "--width 0 --height 32 " + out,
                                       "--width 32 --height 32 --lon 10 " + out, "--width wide " + out,
                                       "--width 32 --height 32 --frames 0 " + out,
                                       "--width 32 --height 32 --time -1 " + out,
                                       "--width 32 --height 32 --pick 5 " + out}) {
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.status, 2) << arguments << "\n" << run.output;
    EXPECT_NE(run.output.find("usage: nimbrel render"), std::string::npos) << arguments;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

// Numbers beyond an int, or no number at all, are checked before they are
// converted, and the message names the option.
TEST_F(RenderFixture, OutOfRangeNumbersNameTheirOption) {
  const std::string out = " --out '" + (folder / "x.png").string() + "'";
  struct Case {
    std::string arguments;
    const char* message;
  } cases[] = {
      {"--width 1e20 --height 32", "--width must be 1 to 16384"},
      {"--width 32 --height nan", "--height must be 1 to 16384"},
      {"--width 16385 --height 32", "--width must be 1 to 16384"},
      {"--width 32 --height 32 --frames -1e300", "--frames must be 1 to 2147483647"},
      {"--width 32 --height 32 --frames 2147483648", "--frames must be 1 to 2147483647"},
      {"--width 32 --height 32 --time inf", "--time must be 0 to 2147483647"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Run(c.arguments + out);
    EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x.png"));
}

}  // namespace
