// `nimbrel texture`, run as a user runs it: the world image converted into a
// "DDT " file beside a copy of it, on the CPU and the GPU path, checked
// against GDAL's decoding of the JPEG.
#include <gdal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kEarth = "/usr/share/xplanet/images/earth.jpg";

// Each test gets its own folder, which also holds the registry the program is pointed at, so runs
// neither see nor change the user's settings.
struct TextureCommand : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/nimbrel-texture-command-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Appends to the output without clearing it, so a caller that runs the program twice clears the
  // string in between. The result is the exit code, or -1 when the pipe could not be opened or the
  // program did not exit normally.
  int Run(const std::string& arguments, std::string* output) {
    // Error output is joined to standard output, so that messages and the usage text can be
    // searched in one string.
    const std::string command = "NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' '" +
                                std::string(NIMBREL_PROGRAM_PATH) + "' texture " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output->append(buffer.data(), n);
    // The loop above reads to the end of the pipe first. Closing it earlier could break a program
    // that is still writing.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A file that cannot be opened gives an empty string, which the size check in the test catches.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes in the host's order, so it reads little-endian values on a little-endian host.
// The caller makes sure that four bytes exist at the offset.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The JPEG as GDAL decodes it: RGB rows from the top.
std::vector<uint8_t> GdalRgb(const char* path, int* width, int* height) {
  GDALAllRegister();
  GDALDatasetH dataset = GDALOpen(path, GA_ReadOnly);
  std::vector<uint8_t> rgb;
  if (!dataset) return rgb;
  *width = GDALGetRasterXSize(dataset);
  *height = GDALGetRasterYSize(dataset);
  rgb.resize(size_t(*width) * *height * 3);
  int bands[3] = {1, 2, 3};
  // The spacings ask for interleaved pixels: 3 bytes from pixel to pixel, a full row from line to
  // line and 1 byte from band to band. At 2048 pixels a row takes 6144 bytes.
  if (GDALDatasetRasterIO(dataset, GF_Read, 0, 0, *width, *height, rgb.data(), *width, *height, GDT_Byte, 3, bands, 3,
                          *width * 3, 1) != CE_None)
    rgb.clear();
  GDALClose(dataset);
  return rgb;
}

// Decodes the DXT1 blocks here, independently of the program, and returns the peak signal-to-noise
// ratio against the RGB rows in decibels. Both images start at the top row, and width and height
// must be multiples of 4. Identical images give a mean error of zero and an infinite result, which
// still passes a lower bound.
double Dxt1Psnr(const uint8_t* blocks, int width, int height, const std::vector<uint8_t>& rgb) {
  double sum = 0;
  for (int by = 0; by < height / 4; ++by)
    for (int bx = 0; bx < width / 4; ++bx) {
      const uint8_t* b = blocks + (size_t(by) * (width / 4) + bx) * 8;
      // The block opens with two 16-bit colours, low byte first, with 5 bits of red, 6 of green
      // and 5 of blue.
      const int c[2] = {b[0] | b[1] << 8, b[2] | b[3] << 8};
      double p[4][3];
      for (int k = 0; k < 2; ++k) {
        const int r = c[k] >> 11, g = (c[k] >> 5) & 63, bl = c[k] & 31;
        // Adding the top bits again at the bottom stretches the value to the full range: red 31
        // becomes 248 + 7 = 255, and green 63 becomes 252 + 3 = 255.
        p[k][0] = r * 8 + r / 4;
        p[k][1] = g * 4 + g / 16;
        p[k][2] = bl * 8 + bl / 4;
      }
      for (int ch = 0; ch < 3; ++ch) {
        // The order of the two colours selects the block's mode. When the first is larger, the
        // other two entries lie at thirds between them; otherwise the third is their midpoint and
        // the fourth is black.
        p[2][ch] = c[0] > c[1] ? (2 * p[0][ch] + p[1][ch]) / 3 : (p[0][ch] + p[1][ch]) / 2;
        p[3][ch] = c[0] > c[1] ? (p[0][ch] + 2 * p[1][ch]) / 3 : 0;
      }
      const uint32_t bits = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
      for (int i = 0; i < 16; ++i) {
        // Two bits for each pixel, the lowest bits first, row by row. Pixel 5 uses bits 10 and 11
        // and lies in row 1, column 1 of the block.
        const int index = (bits >> (2 * i)) & 3;
        const uint8_t* s = &rgb[((size_t(by) * 4 + i / 4) * width + bx * 4 + i % 4) * 3];
        for (int ch = 0; ch < 3; ++ch) sum += (p[index][ch] - s[ch]) * (p[index][ch] - s[ch]);
      }
    }
  const double mse = sum / (double(width) * height * 3);
  // The test's limit of 30 dB corresponds to a mean squared error of about 65, or roughly 8 steps
  // of 255 per channel.
  return 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(TextureCommand, WorldImageBecomesADdtFile) {
  if (!std::filesystem::exists(kEarth)) GTEST_SKIP() << "xplanet-images is not installed";
  int width = 0, height = 0;
  const std::vector<uint8_t> rgb = GdalRgb(kEarth, &width, &height);
  ASSERT_EQ(width, 2048);
  ASSERT_EQ(height, 1024);
  const std::filesystem::path copy = folder / "earth.jpg";
  // The program writes its result beside the input, so it works on a copy and leaves the installed
  // image's folder alone.
  std::filesystem::copy_file(kEarth, copy);
  for (const char* option : {"", "--gpu "}) {
    SCOPED_TRACE(option);
    std::string output;
    ASSERT_EQ(Run(std::string(option) + "'" + copy.string() + "'", &output), 0) << output;
    const std::string bytes = ReadAll(folder / "earth.jpg.ddt");
    ASSERT_GT(bytes.size(), 140u);
    EXPECT_EQ(bytes.substr(0, 4), "DDT ");
    EXPECT_EQ(bytes.substr(92, 4), "DXT1");
    EXPECT_EQ(Le32(bytes, 16), 2048u);
    EXPECT_EQ(Le32(bytes, 12), 1024u);
    // The second pass finds the first pass's file in place. This value differs between the two
    // options, so a file that was not written anew fails here.
    EXPECT_EQ(Le32(bytes, 24), std::string(option).empty() ? 3u : 4u);
    EXPECT_EQ(Le32(bytes, 28), 11u);
    // Each level is stored in 4 x 4 blocks of 8 bytes, with sides rounded up to whole blocks.
    // Level 0 takes 512 x 256 blocks, and level 11, a single pixel, still takes one.
    size_t sum = 0;
    for (int level = 0; level <= 11; ++level)
      sum += size_t((std::max(1, 2048 >> level) + 3) / 4) * ((std::max(1, 1024 >> level) + 3) / 4) * 8;
    EXPECT_EQ(bytes.size(), 140 + sum);
    // The largest level is the last in the file, so its start is counted back from the end.
    const size_t level0 = 512 * 256 * 8;
    EXPECT_GE(Dxt1Psnr(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - level0, 2048, 1024, rgb), 30.0);
    EXPECT_NE(output.find("earth.jpg.ddt: DDT  DXT1 2048 x 1024, 12 levels, " + std::to_string(bytes.size()) + " bytes"),
              std::string::npos)
        << output;
  }
}

// Separates two kinds of failure by exit code: 1 for an image that cannot be read and 2 for wrong
// arguments.
TEST_F(TextureCommand, BadImagesAndArguments) {
  std::string output;
  EXPECT_EQ(Run("'" + (folder / "missing.jpg").string() + "'", &output), 1);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // program runs.
  std::ofstream(folder / "text.jpg") << "not an image";
  output.clear();
  EXPECT_EQ(Run("'" + (folder / "text.jpg").string() + "'", &output), 1);
  EXPECT_NE(output.find("text.jpg"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "text.jpg.ddt"));
  // None of the named images exists, yet the code must be 2 and not 1: the arguments are judged
  // before a file is opened.
  for (const char* bad : {"", "--as 777 x.jpg", "--bogus x.jpg", "a.jpg b.jpg"}) {
    output.clear();
    EXPECT_EQ(Run(bad, &output), 2) << bad;
    EXPECT_NE(output.find("usage: nimbrel texture"), std::string::npos);
  }
}

}  // namespace
