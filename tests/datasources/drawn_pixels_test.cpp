#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "datasources/rasterized/DrawnPixels.h"

namespace {

using namespace velmar::rasterized;

uint32_t Bgr(int red, int green, int blue, int fourth = 0) {
  return static_cast<uint32_t>(blue) | static_cast<uint32_t>(green) << 8 | static_cast<uint32_t>(red) << 16 |
         static_cast<uint32_t>(fourth) << 24;
}

std::array<int, 4> Out(const std::vector<uint8_t>& out, int i) {
  return {out[i * 4], out[i * 4 + 1], out[i * 4 + 2], out[i * 4 + 3]};
}

// One pixel of interest at the second place of a 1 x 2 bitmap whose first
// pixel is background, so that the marker rule does not touch it.
TEST(DrawnPixels, ConversionTable) {
  struct Case {
    const char* what;
    uint32_t key;
    uint32_t p;
    bool twoPass;
    uint32_t q;
    std::array<int, 4> rgba;
    bool hasData;
  };
  const Case cases[] = {
      {"white key", kWhiteKey, kWhiteKey, false, 0, {0, 0, 0, 0}, false},
      {"drawn white", kWhiteKey, 0x00FFFFFFu, false, 0, {255, 255, 255, 255}, true},
      {"service key", kServiceKey, kServiceKey, false, 0, {0, 0, 0, 0}, false},
      {"white over service key", kServiceKey, 0xFFFFFFFFu, false, 0, {255, 255, 255, 255}, true},
      {"colour", kWhiteKey, Bgr(10, 20, 30), false, 0, {10, 20, 30, 255}, true},
      {"two-pass 255 over 127", kWhiteKey, Bgr(255, 255, 255), true, Bgr(127, 127, 127), {255, 255, 255, 127}, true},
      {"two-pass 200 over 100", kWhiteKey, Bgr(200, 200, 200), true, Bgr(100, 100, 100), {164, 164, 164, 155}, true},
      {"two-pass key", kWhiteKey, kWhiteKey, true, kOpaqueBlack, {0, 0, 0, 0}, false},
      {"two-pass nothing over black", kWhiteKey, Bgr(255, 255, 254), true, Bgr(0, 0, 0, 255), {0, 0, 0, 0}, false},
      {"two-pass opaque", kWhiteKey, Bgr(40, 50, 60), true, Bgr(40, 50, 60, 255), {40, 50, 60, 255}, true},
      // Brighter over black than over white: opaque, not an alpha of 0.
      {"brighter over black", kWhiteKey, Bgr(100, 100, 100), true, Bgr(101, 100, 100, 255), {100, 100, 100, 255},
       true},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> first = {c.key, c.p};
    std::vector<uint32_t> second = {kOpaqueBlack, c.q};
    for (bool rgba : {true, false}) {
      std::vector<uint8_t> out(8, 0xAB);
      std::vector<uint32_t> bitmap = first;
      const uint8_t flags =
          ConvertDrawnPixels(bitmap.data(), c.twoPass ? second.data() : nullptr, 1, 2, c.key, rgba, out.data(), 2);
      EXPECT_EQ(Out(out, 0), (std::array<int, 4>{0, 0, 0, 0})) << c.what;
      std::array<int, 4> want = c.rgba;
      if (!rgba) std::swap(want[0], want[2]);
      EXPECT_EQ(Out(out, 1), want) << c.what << " rgba " << rgba;
      EXPECT_EQ((flags & kFlagHasData) != 0, c.hasData) << c.what;
      EXPECT_EQ((flags & kFlagNotUniform) != 0, c.p != c.key) << c.what;
    }
  }
}

TEST(DrawnPixels, MarkerLeftAloneIsBackgroundAndDrawnMarkerIsNot) {
  // Nothing drawn: the marker counts as the key; the tile is empty and uniform.
  std::vector<uint32_t> bitmap = {kFirstPixelMarker, kWhiteKey, kWhiteKey, kWhiteKey};
  std::vector<uint8_t> out(16, 0xAB);
  EXPECT_EQ(ConvertDrawnPixels(bitmap.data(), nullptr, 2, 2, kWhiteKey, true, out.data(), 2), 0);
  EXPECT_EQ(bitmap[0], kWhiteKey);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
  // On the service key the untouched marker is background as well.
  bitmap = {kFirstPixelMarker, kServiceKey};
  out.assign(8, 0xAB);
  EXPECT_EQ(ConvertDrawnPixels(bitmap.data(), nullptr, 1, 2, kServiceKey, true, out.data(), 2), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
}

TEST(DrawnPixels, SouthernRowFirstAtTheStride) {
  // 2 rows x 1 column, written at a pitch of 3 pixels: the top bitmap row
  // goes second; the bytes between the lines stay as they were.
  std::vector<uint32_t> bitmap = {Bgr(1, 2, 3), Bgr(4, 5, 6)};
  std::vector<uint8_t> out(24, 0xAB);
  const uint8_t flags = ConvertDrawnPixels(bitmap.data(), nullptr, 2, 1, kWhiteKey, false, out.data(), 3);
  EXPECT_EQ(flags, kFlagHasData | kFlagNotUniform);
  EXPECT_EQ(Out(out, 0), (std::array<int, 4>{6, 5, 4, 255}));
  EXPECT_EQ(Out(out, 1), (std::array<int, 4>{0xAB, 0xAB, 0xAB, 0xAB}));
  EXPECT_EQ(Out(out, 3), (std::array<int, 4>{3, 2, 1, 255}));
}

TEST(DrawnPixels, UniformDrawnTileHasDataButIsUniform) {
  std::vector<uint32_t> bitmap(16, Bgr(9, 9, 9));
  std::vector<uint8_t> out(64);
  EXPECT_EQ(ConvertDrawnPixels(bitmap.data(), nullptr, 4, 4, kWhiteKey, true, out.data(), 4), kFlagHasData);
}

}  // namespace
