// `nimbrel render --overlay-text`: the text changes the frame only inside
// the text box at its anchor's corner, and a bad anchor is refused.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

// Renders a plain frame and frames with overlay text, then compares them pixel by pixel; the
// pixels that differ are taken as the text. The fixture's Render runs the program, expects success
// and decodes the PNG, while the tests turn the differences into counts or into a bounding
// rectangle. A frame that cannot be read comes back as an empty Image, so the tests assert the
// width of the plain frame and equal buffer sizes before they index anything. The refusal test
// calls Run directly, because Render expects a zero exit status.
struct Image {
  std::vector<unsigned char> rgb;
  int width = 0, height = 0;
};

struct OverlayTextRender : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/nimbrel-render-overlay-XXXXXX";
    // The registry and cache paths lie below this folder, so TearDown removes whatever the runs
    // leave there.
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string Run(const std::string& arguments, int* status) {
    return RunCommand("NIMBREL_REGISTRY_DIR='" + (folder / "registry").string() + "' NIMBREL_CACHE_DIR='" +
                          (folder / "cache").string() + "' '" + NIMBREL_PROGRAM_PATH + "' render " + arguments,
                      status);
  }
  Image Render(const std::string& arguments, const std::string& name) {
    const std::filesystem::path out = folder / (name + ".png");
    int status = -1;
    const std::string output = Run("--width 800 --height 600 " + arguments + " --out '" + out.string() + "'", &status);
    // An EXPECT, because googletest's ASSERT macros cannot be used in a function that returns a
    // value; the callers' own size checks stop the test if no picture follows.
    EXPECT_EQ(status, 0) << output;
    Image image;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, out.c_str())) return image;
    png.format = PNG_FORMAT_RGB;
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    // Returns a fresh Image because rgb already has its full size here and would pass the callers'
    // size comparison with unread pixels.
    if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) return Image{};
    image.width = int(png.width);
    image.height = int(png.height);
    return image;
  }
};

TEST_F(OverlayTextRender, TheTextLandsInsideTheBoxAtItsAnchor) {
  const Image plain = Render("", "plain");
  ASSERT_EQ(plain.width, 800);
  // The text box of an 800 x 600 frame at 96 dpi is 400 x 150 pixels.
  struct Case {
    const char* arguments;
    // Top left corner of the permitted box. Without an anchor the box sits bottom right: 800 - 400
    // = 400 and 600 - 150 = 450. Anchor 0 puts it top left at 0, 0.
    int left, top;
  } cases[] = {{"--overlay-text NIMBREL", 400, 450}, {"--overlay-text NIMBREL --overlay-anchor 0", 0, 0}};
  int n = 0;
  for (const Case& c : cases) {
    const Image text = Render(c.arguments, "text" + std::to_string(n++));
    ASSERT_EQ(text.rgb.size(), plain.rgb.size());
    int changed = 0, outside = 0;
    for (int y = 0; y < 600; ++y)
      for (int x = 0; x < 800; ++x) {
        const size_t i = (size_t(y) * 800 + size_t(x)) * 3;
        // A pixel counts as changed if a single channel differs, so faint glyph edges count too.
        if (std::equal(&text.rgb[i], &text.rgb[i] + 3, &plain.rgb[i])) continue;
        ++changed;
        // The right and bottom limits are exclusive: the box at 400, 450 takes columns 400 to 799
        // and rows 450 to 599.
        if (x < c.left || x >= c.left + 400 || y < c.top || y >= c.top + 150) ++outside;
      }
    // Without a minimum, a frame with no text at all would pass the check for changes outside the
    // box.
    EXPECT_GE(changed, 50) << c.arguments;
    EXPECT_EQ(outside, 0) << c.arguments;
  }
}

// The box is measured from the text: the text reaches the corner it is
// anchored at (half a point of margin and its glyphs' own bearings away), a
// text wider than the box wraps within it.
TEST_F(OverlayTextRender, TheBoxFitsItsText) {
  const Image plain = Render("", "plain");
  ASSERT_EQ(plain.width, 800);
  struct Case {
    const char* arguments;
    // Inclusive limits for each edge of the rectangle around the changed pixels. Wrapping shows in
    // the top edge: one line at the bottom right starts in rows 570 to 598, two lines start in
    // rows 540 to 580.
    int minLeft, maxLeft, minTop, maxTop, minRight, maxRight, minBottom, maxBottom;
  } cases[] = {
      {"--overlay-text NIMBREL", 700, 790, 570, 598, 794, 798, 586, 598},
      {"--overlay-text NIMBREL --overlay-anchor 0", 1, 4, 1, 8, 30, 100, 8, 30},
      // 64 characters do not fit 400 pixels: two lines, right-aligned box.
      {"--overlay-text 'NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL NIMBREL'", 400, 500, 540, 580, 700, 798,
       586, 598},
  };
  int n = 0;
  for (const Case& c : cases) {
    const Image text = Render(c.arguments, "fit" + std::to_string(n++));
    ASSERT_EQ(text.rgb.size(), plain.rgb.size());
    // The rectangle starts inside out, so the first changed pixel sets all four edges. If nothing
    // changed, left stays 800 and right stays -1, which lie outside the limits of every case.
    int left = 800, top = 600, right = -1, bottom = -1;
    for (int y = 0; y < 600; ++y)
      for (int x = 0; x < 800; ++x) {
        const size_t i = (size_t(y) * 800 + size_t(x)) * 3;
        if (std::equal(&text.rgb[i], &text.rgb[i] + 3, &plain.rgb[i])) continue;
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
      }
    const std::string got = "(" + std::to_string(left) + ", " + std::to_string(top) + ")-(" + std::to_string(right) +
                            ", " + std::to_string(bottom) + ")";
    EXPECT_TRUE(left >= c.minLeft && left <= c.maxLeft) << c.arguments << ": " << got;
    EXPECT_TRUE(top >= c.minTop && top <= c.maxTop) << c.arguments << ": " << got;
    EXPECT_TRUE(right >= c.minRight && right <= c.maxRight) << c.arguments << ": " << got;
    EXPECT_TRUE(bottom >= c.minBottom && bottom <= c.maxBottom) << c.arguments << ": " << got;
  }
}

TEST_F(OverlayTextRender, ABadAnchorIsRefused) {
  for (const char* anchor : {"9", "-1", "x"}) {
    // Starts at the value the check rejects, so a status that was never set cannot pass as a
    // refusal.
    int status = 0;
    const std::string output = Run("--width 80 --height 60 --out '" + (folder / "x.png").string() +
                                       "' --overlay-text T --overlay-anchor " + anchor,
                                   &status);
    EXPECT_NE(status, 0) << anchor;
    EXPECT_FALSE(std::filesystem::exists(folder / "x.png")) << anchor;
  }
}

}  // namespace
