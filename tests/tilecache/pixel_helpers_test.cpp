#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tilecache/PixelHelpers.h"

namespace {

using Pixel = std::array<uint8_t, 4>;

TEST(PixelHelpersTest, RoundUpTo4) {
  const unsigned cases[][2] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {1023, 1024}};
  for (const auto& c : cases) EXPECT_EQ(RoundUpTo4(c[0]), c[1]) << c[0];
}

TEST(PixelHelpersTest, ImageByteSizeByCode) {
  struct Case {
    int code, width, height;
    int64_t bytes;
  } cases[] = {
      {11, 5, 5, 32}, {13, 5, 5, 64}, {12, 4, 4, 16}, {11, 1, 1, 8}, {1, 2, 2, 64},   {2, 2, 2, 32},
      {17, 1, 1, 8},  {3, 3, 3, 36},  {18, 1, 1, 4},  {7, 3, 1, 6},  {19, 1, 1, 2},   {10, 7, 3, 21},
      {15, 3, 3, 27}, {0, 1, 1, -1},  {20, 1, 1, -1}, {-1, 1, 1, -1}, {16, 65536, 65536, int64_t{1} << 34},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageByteSize(c.code, c.width, c.height), c.bytes) << "code " << c.code;
}

TEST(PixelHelpersTest, LerpClampsAndTruncates) {
  const Pixel black{0, 0, 0, 0}, white{255, 255, 255, 255}, mixed{10, 200, 100, 50};
  Pixel out{};
  LerpRGBA(0.5, black.data(), white.data(), out.data());
  EXPECT_EQ(out, (Pixel{127, 127, 127, 127}));
  LerpRGBA(-0.25, black.data(), white.data(), out.data());  // below 0: 0
  EXPECT_EQ(out, (Pixel{0, 0, 0, 0}));
  LerpRGBA(1.5, black.data(), white.data(), out.data());  // above 255: 255
  EXPECT_EQ(out, white);
  LerpRGBA(0.0, mixed.data(), white.data(), out.data());
  EXPECT_EQ(out, mixed);
  out = mixed;  // the output may be an input
  LerpRGBA(0.1, out.data(), white.data(), out.data());
  EXPECT_EQ(out, (Pixel{34, 205, 115, 70}));
}

TEST(PixelHelpersTest, ExpandToRGBA) {
  const uint8_t gray[] = {7, 9};
  const uint8_t grayAlpha[] = {7, 1, 9, 2};
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> out(8, 0xEE);
  ExpandToRGBA(gray, 2, 1, 1, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 255, 9, 9, 9, 255}));
  ExpandToRGBA(grayAlpha, 1, 2, 2, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7, 1, 9, 9, 9, 2}));
  ExpandToRGBA(rgb, 2, 1, 3, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  std::vector<uint8_t> untouched(8, 0xEE);
  for (int channels : {0, 4, 5}) {
    ExpandToRGBA(rgb, 2, 1, channels, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xEE)) << channels;
  }
  ExpandToRGBA(nullptr, 2, 1, 3, untouched.data());
  ExpandToRGBA(rgb, 2, 1, 3, nullptr);
  EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0xEE));
}

TEST(PixelHelpersTest, HalveImage) {
  // 3 x 3: one pixel from the top-left 2 x 2.
  std::vector<uint8_t> three(9 * 4);
  for (size_t i = 0; i < 9; ++i)
    for (int b = 0; b < 4; ++b) three[i * 4 + b] = static_cast<uint8_t>(i * 10 + b);
  std::vector<uint8_t> one(4);
  HalveImage(3, 3, three.data(), one.data());
  // Pixels 0, 1, 3 and 4: (0 + 10 + 30 + 40) / 4 = 20, plus the byte index.
  EXPECT_EQ(one, (std::vector<uint8_t>{20, 21, 22, 23}));

  const std::vector<uint8_t> single{1, 2, 3, 4};
  HalveImage(1, 1, single.data(), one.data());
  EXPECT_EQ(one, single);

  // 5 x 1: 2 x 1 from horizontal pairs; the odd last column is dropped.
  const std::vector<uint8_t> row{0, 0, 0, 0, 3, 5, 255, 1, 10, 10, 10, 10, 11, 13, 10, 10, 99, 99, 99, 99};
  std::vector<uint8_t> two(8);
  HalveImage(5, 1, row.data(), two.data());
  EXPECT_EQ(two, (std::vector<uint8_t>{1, 2, 127, 0, 10, 11, 10, 10}));

  // 1 x 4: 1 x 2 from vertical pairs.
  const std::vector<uint8_t> column{0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8};
  HalveImage(1, 4, column.data(), two.data());
  EXPECT_EQ(two, (std::vector<uint8_t>{1, 1, 1, 1, 6, 6, 6, 6}));
}

TEST(PixelHelpersTest, ResampleTwoByTwoToFourByFour) {
  // Red channel 0, 100 in the first row and 200, 250 in the second.
  const std::vector<uint8_t> source{0, 0, 0, 255, 100, 0, 0, 255, 200, 0, 0, 255, 250, 0, 0, 255};
  std::vector<uint8_t> out(16 * 4);
  ResampleImage(2, 2, 4, 4, source.data(), out.data());
  auto red = [&](int x, int y) { return out[(y * 4 + x) * 4]; };
  // Coordinates are -0.25, 0.25, 0.75 and 1.25 along both axes. The last
  // reaches past the last source pixel and takes it whole; the first blends
  // with a negative weight, and each row blend is clamped and truncated
  // before the two rows are blended.
  EXPECT_EQ(red(0, 0), 0);    // rows: max(0, -25) = 0 and 187 (187.5); then 0 - 46.75 -> 0
  EXPECT_EQ(red(0, 3), 187);  // the lower row's clamped-and-truncated blend
  EXPECT_EQ(red(3, 0), 62);   // 100 x 1.25 - 250 x 0.25 = 62.5
  EXPECT_EQ(red(3, 3), 250);
  EXPECT_EQ(red(1, 1), 71);   // rows 25 and 212 (212.5); 25 x 0.75 + 212 x 0.25 = 71.75
  EXPECT_EQ(out[3], 255);    // alpha stays
}

TEST(PixelHelpersTest, ResampleSinglePixelFills) {
  const std::vector<uint8_t> single{9, 8, 7, 6};
  std::vector<uint8_t> out(3 * 2 * 4);
  ResampleImage(1, 1, 3, 2, single.data(), out.data());
  for (size_t i = 0; i < out.size(); i += 4)
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + i, out.begin() + i + 4), single) << i;
}

}  // namespace
