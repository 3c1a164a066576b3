/*
 * Checks the way from a JPEG to a block-compressed DDS: row padding in Image_2d, decoding with
 * decompress_jpeg, and compression with a chain of mip levels. Decoded pixels are compared with
 * those from world_image::Load, and the compressed top level is unpacked by squish and measured
 * with Psnr. Rows may be padded, so offsets go through the pitch and not through width times
 * channels. The WorldJpeg tests need the picture on disk and are skipped without it.
 */
#include <gtest/gtest.h>
#include <squish.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/tessaron/utl_image.h"
#include "tests/cooker/WorldImage.h"

namespace {

using namespace i3slib;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copying the bytes avoids an unaligned read; DDS fields are little-endian, so this expects a
// little-endian host.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using world_image::Psnr;

class WorldJpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    jpeg_ = ReadFile(world_image::kPath);
    if (jpeg_.empty() || !world_image::Load(&rgb_, &width_, &height_)) {
      // A skip in SetUp keeps the test body from running, so the tests can use jpeg_ and rgb_
      // without checking that they are filled.
      GTEST_SKIP() << world_image::kPath << " is not installed";
    }
  }
  std::vector<uint8_t> jpeg_, rgb_;
  int width_ = 0, height_ = 0;
};

}  // namespace

TEST(Image2d, RowsAlignToTheAskedMultiple) {
  const uint8_t pixels[64] = {};
  // Five pixels of 4 channels take 20 bytes, rounded up to 32 for an alignment of 16. Five of 3
  // channels take 15, which stays 15 for an alignment of 1 and becomes 16 for 4.
  struct Case {
    int width, channels, alignment;
    int64_t pitch;
  } cases[] = {{5, 4, 16, 32}, {4, 4, 16, 16}, {5, 3, 1, 15}, {5, 3, 4, 16}, {1, 1, 16, 16}};
  for (const Case& c : cases) {
    const utl::Image_2d image = utl::Image_2d::wrap_aligned(pixels, c.width, 2, c.channels, c.alignment);
    EXPECT_EQ(image.row_pitch(), c.pitch) << c.width << " x " << c.channels << " / " << c.alignment;
    EXPECT_FALSE(image.empty());
  }
  EXPECT_TRUE(utl::Image_2d::wrap_aligned(pixels, 4, 2, 4, 3).empty());  // not a power of two
  EXPECT_TRUE(utl::Image_2d::wrap_aligned(pixels, 0, 2, 4, 16).empty());
  EXPECT_TRUE(utl::Image_2d::wrap_aligned(pixels, 4, 2, 5, 16).empty());
  EXPECT_TRUE(utl::Image_2d::wrap_aligned(nullptr, 4, 2, 4, 16).empty());
}

TEST_F(WorldJpeg, DecodesToPaddedRgbaRowsAsLibjpegDoes) {
  std::vector<uint8_t> pixels;
  int w = 0, h = 0;
  // Starts as true, so the check below shows that the decoder clears it.
  bool alpha = true;
  ASSERT_TRUE(utl::decompress_jpeg(jpeg_.data(), jpeg_.size(), &pixels, &w, &h, &alpha, 4, 16, -1));
  EXPECT_EQ(w, width_);
  EXPECT_EQ(h, height_);
  EXPECT_FALSE(alpha);
  const size_t pitch = static_cast<size_t>(utl::Image_2d::aligned_pitch(w, 4, 16));
  ASSERT_EQ(pixels.size(), pitch * h);
  for (int y : {0, h / 2, h - 1})
    for (int x : {0, 1, w / 3, w - 1}) {
      const uint8_t* p = &pixels[y * pitch + x * 4];
      // The reference has 3 bytes per pixel and no padding, so it needs an offset of its own; the
      // fourth decoded byte must be 255.
      const uint8_t* q = &rgb_[(static_cast<size_t>(y) * w + x) * 3];
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{q[0], q[1], q[2], 255})) << x << "," << y;
    }
  // Grey and packed RGB from the same file.
  ASSERT_TRUE(utl::decompress_jpeg(jpeg_.data(), jpeg_.size(), &pixels, &w, &h, &alpha, 3, 1, -1));
  EXPECT_EQ(pixels.size(), static_cast<size_t>(w) * h * 3);
  EXPECT_EQ(std::memcmp(pixels.data(), rgb_.data(), pixels.size()), 0);
  ASSERT_TRUE(utl::decompress_jpeg(jpeg_.data(), jpeg_.size(), &pixels, &w, &h, &alpha, 1, 1, -1));
  EXPECT_EQ(pixels.size(), static_cast<size_t>(w) * h);
}

TEST_F(WorldJpeg, BadBytesAndLimitsAreRefused) {
  std::vector<uint8_t> pixels;
  // Nonzero at first, so the check in the loop shows that a failure resets the width.
  int w = 7, h = 7;
  bool alpha = false;
  const std::vector<uint8_t> truncated(jpeg_.begin(), jpeg_.begin() + jpeg_.size() / 3);
  std::vector<uint8_t> noise(jpeg_.begin(), jpeg_.begin() + 600);
  // The first 20 bytes are kept, so the data still begins like a JPEG and fails later on.
  for (size_t i = 20; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    int channels;
    int64_t limit;
  } cases[] = {
      {"truncated", &truncated, 4, -1},
      {"noise after the markers", &noise, 4, -1},
      {"not a JPEG", &png, 4, -1},
      {"two channels", &jpeg_, 2, -1},
      {"over the limit", &jpeg_, 4, int64_t{2048} * 1024 * 4 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(utl::decompress_jpeg(c.bytes->data(), c.bytes->size(), &pixels, &w, &h, &alpha, c.channels, 16,
                                      c.limit));
    EXPECT_EQ(w, 0);
  }
  // The limit is inclusive: 2048 x 1024 x 4 = 8,388,608 bytes pass, while one byte less was
  // refused above.
  EXPECT_TRUE(utl::decompress_jpeg(jpeg_.data(), jpeg_.size(), &pixels, &w, &h, &alpha, 4, 16,
                                   int64_t{2048} * 1024 * 4));
}

TEST_F(WorldJpeg, DdsWithMipsHasTheWholeChainAndDecodesCloseToTheSource) {
  std::vector<uint8_t> pixels;
  int w = 0, h = 0;
  bool alpha = false;
  ASSERT_TRUE(utl::decompress_jpeg(jpeg_.data(), jpeg_.size(), &pixels, &w, &h, &alpha, 4, 16, -1));
  // A 100 x 60 crop (sides that are not multiples of 4) with its rows
  // padded to 16 bytes.
  const int cw = 100, ch = 60;
  const int64_t pitch = utl::Image_2d::aligned_pitch(cw, 4, 16);
  std::vector<uint8_t> crop(static_cast<size_t>(pitch * ch), 0);
  const size_t sourcePitch = static_cast<size_t>(utl::Image_2d::aligned_pitch(w, 4, 16));
  // Row by row, because the two pitches differ; the crop starts at column 1000 of row 300.
  for (int y = 0; y < ch; ++y) std::memcpy(&crop[y * pitch], &pixels[(300 + y) * sourcePitch + 1000 * 4], cw * 4);
  const utl::Image_2d image = utl::Image_2d::wrap_aligned(crop.data(), cw, ch, 4, 16);
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> dds;
    ASSERT_TRUE(utl::compress_to_dds_with_mips(*utl::create_tex_encoder_backend_rgbcx(level), image, false, &dds, 1));
    EXPECT_EQ(std::memcmp(dds.data(), "DDS ", 4), 0);
    EXPECT_EQ(U32(dds.data() + 8), 0xA1007u);
    // Offsets count from the start of the data, magic included: height at 12 comes before width at
    // 16.
    EXPECT_EQ(U32(dds.data() + 12), 60u);
    EXPECT_EQ(U32(dds.data() + 16), 100u);
    EXPECT_EQ(U32(dds.data() + 28), 7u);  // 100, 50, 25, 12, 6, 3, 1
    EXPECT_EQ(std::memcmp(dds.data() + 84, "DXT1", 4), 0);
    size_t levels = 0;
    for (int lw = cw, lh = ch, l = 0; l < 7; ++l, lw = std::max(1, lw / 2), lh = std::max(1, lh / 2)) {
      // A level is stored as 4 x 4 blocks of 8 bytes with both sides rounded up. 100 x 60 gives 25
      // x 15 x 8 = 3000 bytes, and the 1 x 1 level still takes one whole block.
      levels += static_cast<size_t>((lw + 3) / 4) * ((lh + 3) / 4) * 8;
    }
    EXPECT_EQ(dds.size(), 128 + levels);
    std::vector<uint8_t> packed(static_cast<size_t>(cw) * ch * 4), decoded(packed.size());
    for (int y = 0; y < ch; ++y) std::memcpy(&packed[static_cast<size_t>(y) * cw * 4], &crop[y * pitch], cw * 4);
    // Only the top level is decoded; it follows the 128 bytes of magic and header.
    squish::DecompressImage(decoded.data(), cw, ch, dds.data() + 128, squish::kDxt1);
    EXPECT_GT(Psnr(packed.data(), decoded.data(), static_cast<size_t>(cw) * ch), level == 0 ? 26.0 : 28.0);
  }
  std::vector<uint8_t> one;
  // With alpha the blocks are DXT5 of 16 bytes, and the final 0 leaves out the smaller levels, so
  // 25 x 15 x 16 = 6000 bytes follow the header.
  ASSERT_TRUE(utl::compress_to_dds_with_mips(*utl::create_tex_encoder_backend_rgbcx(1), image, true, &one, 0));
  EXPECT_EQ(U32(one.data() + 28), 1u);
  EXPECT_EQ(std::memcmp(one.data() + 84, "DXT5", 4), 0);
  EXPECT_EQ(one.size(), 128u + 25 * 15 * 16);
  const utl::Image_2d rgb = utl::Image_2d::wrap_aligned(crop.data(), cw, ch, 3, 16);
  // Three channels are refused, and the result of the previous call must be gone from the output.
  EXPECT_FALSE(utl::compress_to_dds_with_mips(*utl::create_tex_encoder_backend_rgbcx(1), rgb, false, &one, 1));
  EXPECT_TRUE(one.empty());
}

TEST(Basis, NoEncoderIsAvailable) {
  const std::vector<uint8_t> pixels(16 * 16 * 4, 200);
  // Three bytes to begin with, so the last check shows that the refused call empties the output.
  std::vector<uint8_t> out(3);
  EXPECT_FALSE(utl::compress_to_basis_with_mips(pixels.data(), 16, 16, 4, &out, i3s::Texture_semantic::Base_color));
  EXPECT_TRUE(out.empty());
}
