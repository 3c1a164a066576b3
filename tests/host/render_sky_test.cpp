// `nimbrel render --stars` and `--hud`: the star field in a black sky and the
// instrument panel's frame over the picture, and neither without its switch.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

// Renders frames with and without one switch and compares them: bright pixels are counted for the
// stars, and green is looked for at four places for the panel. Render expects the program to
// succeed and to report a complete frame, then decodes the PNG. If decoding fails it returns an
// empty Image, so the tests assert the width before they look up pixels.
struct Image {
  std::vector<unsigned char> rgb;
  int width = 0, height = 0;
  // Rows are stored top to bottom with three bytes per pixel. The position is not checked, and the
  // pointer is good only as long as the image's buffer.
  const unsigned char* At(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

struct SkyRenderFixture : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-sky-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Renders with the arguments into name.png and reads it back.
  Image Render(const std::string& arguments, const std::string& name) {
    const std::filesystem::path out = folder / (name + ".png");
    int status = -1;
    const std::string output = RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() +
                                              "' NIMBREL_CACHE_DIR='" + (folder / "cache").string() + "' '" +
                                              NIMBREL_PROGRAM_PATH + "' render " + arguments + " --out '" +
                                              out.string() + "'",
                                          &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("complete"), std::string::npos) << output;
    Image image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, out.c_str())) return image;
    png.format = PNG_FORMAT_RGB;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) return Image{};
    image.width = int(png.width);
    image.height = int(png.height);
    return image;
  }
};

// All three channels must exceed 100, so a strongly coloured pixel does not count as a star. An
// empty image gives 0.
int BrightPixels(const Image& image) {
  int n = 0;
  for (size_t i = 0; i + 2 < image.rgb.size(); i += 3)
    if (image.rgb[i] > 100 && image.rgb[i + 1] > 100 && image.rgb[i + 2] > 100) ++n;
  return n;
}

// Searches the 3 x 3 block around the point, which allows a line to be one pixel off. The point
// must therefore lie at least one pixel inside the picture.
bool GreenNear(const Image& image, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const unsigned char* c = image.At(x + dx, y + dy);
      if (c[1] > 200 && c[0] < 60 && c[2] < 60) return true;
    }
  return false;
}

TEST_F(SkyRenderFixture, StarsShowInTheBlackSky) {
  const std::string view = "--width 800 --height 600 --lon 0 --lat 0 --alt 60000";
  const Image without = Render(view, "plain");
  const Image with = Render(view + " --stars", "stars");
  ASSERT_EQ(with.width, 800);
  ASSERT_EQ(without.width, 800);
  // Bright pixels of the globe itself appear in both counts, so only the surplus of at least 30
  // speaks for the stars.
  EXPECT_GE(BrightPixels(with), BrightPixels(without) + 30);
}

TEST_F(SkyRenderFixture, HudShowsThePanelFrame) {
  const Image with = Render("--width 1024 --height 768 --hud", "hud");
  const Image without = Render("--width 1024 --height 768", "plain");
  ASSERT_EQ(with.width, 1024);
  ASSERT_EQ(without.width, 1024);
  // Points on the four sides of the frame: 320 and 704 are 192 columns either side of the centre
  // 512, while 268 and 499 are 116 rows above and 115 below the middle row 384.
  const int places[4][2] = {{512, 268}, {512, 499}, {320, 384}, {704, 384}};
  for (const auto& p : places) {
    // The top point is also tried one row lower, so green may lie in rows 267 to 270 there; the
    // other points allow three rows.
    EXPECT_TRUE(GreenNear(with, p[0], p[1]) || (p[1] == 268 && GreenNear(with, p[0], 269))) << p[0] << "," << p[1];
    EXPECT_FALSE(GreenNear(without, p[0], p[1])) << p[0] << "," << p[1];
  }
}

}  // namespace
