/*
 * Runs CompressDxt1Mipmaps on a live OpenGL context and judges the DXT1 level table it fills, by
 * its layout, its exact block bytes and its PSNR. The fixture first makes the context current and
 * then checks the extensions and the encoder, so a test body starts with both in place. Quality is
 * measured by decoding a level on the CPU and comparing it with the RGB source, with libsquish as
 * a second yardstick. The boolean result tells the two routes apart: the table is filled when it
 * is false too.
 */
#include <squish.h>

#include "platform/opengl/TextureLimits.h"
#include "tests/textures/TextureTestSupport.h"
#include "textures/Dxt1Mipmaps.h"
#include "textures/TextureLevelTable.h"
#include "tilecache/PixelHelpers.h"

namespace {

using namespace texture_test;

class GpuDxt1 : public TextureFiles {
 protected:
  void SetUp() override {
    TextureFiles::SetUp();
    // glGetString needs the context that the base SetUp made current; without one it returns null,
    // which strstr must not be given.
    const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    ASSERT_NE(all, nullptr);
    for (const char* name : {"GL_ARB_shading_language_100", "GL_ARB_texture_float", "GL_EXT_framebuffer_object",
                             "GL_ARB_shader_objects", "GL_ARB_color_buffer_float", "GL_ARB_texture_non_power_of_two",
                             "GL_EXT_texture_compression_s3tc"}) {
      const bool present = std::strstr(all, name) != nullptr;
      std::printf("%s: %s\n", name, present ? "yes" : "no");
      ASSERT_TRUE(present) << name;
    }
    ASSERT_TRUE(CheckGpuDxtEncoder().ready);
  }
  void TearDown() override {
    // The cap is set through a free function and outlives the fixture, so it goes back to 0 here
    // to keep the 512 of the resizing test out of later tests.
    SetMaxTextureSizeCapForTests(0);
    TextureFiles::TearDown();
  }
};

// The RGB image must have the level's own size. DecodeDxt1 handles whole 4 x 4 blocks only, so
// this suits levels whose sides are multiples of 4; a 2 x 2 level would decode to zeros.
double LevelPsnr(const TextureLevelTable& t, int level, const std::vector<uint8_t>& rgb) {
  const std::vector<uint8_t> decoded = DecodeDxt1(t.data + t.levelOffset[level], t.levelWidth[level], t.levelHeight[level]);
  return Psnr(decoded.data(), 4, rgb.data(), 3, t.levelWidth[level] * t.levelHeight[level]);
}

// libsquish's DXT1 of the same RGB image, decoded the same way.
double SquishPsnr(const std::vector<uint8_t>& rgb, int width, int height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4, 255);
  ExpandToRGBA(rgb.data(), width, height, 3, rgba.data());
  std::vector<uint8_t> blocks(size_t(squish::GetStorageRequirements(width, height, squish::kDxt1)));
  squish::CompressImage(rgba.data(), width, height, blocks.data(), squish::kDxt1 | squish::kColourRangeFit);
  const std::vector<uint8_t> decoded = DecodeDxt1(blocks.data(), width, height);
  return Psnr(decoded.data(), 4, rgb.data(), 3, width * height);
}

TEST_F(GpuDxt1, ALargeRgbImageIsRenderedLevelByLevel) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  // Crop does no bounds check, so the source must be at least 2048 x 1024 pixels.
  const Image crop = Crop(earth, 1024, 0, 1024, 1024);
  Dxt1TextureState state;
  TextureLevelTable table;
  ASSERT_TRUE(CompressDxt1Mipmaps(&state, crop.pixels.data(), GL_RGB, 1024, 1024, &table));
  EXPECT_EQ(state.texture, 0u);  // nothing stays on the GPU
  ASSERT_EQ(table.lastLevel, 10);
  EXPECT_EQ(table.internalFormat, uint32_t(GL_COMPRESSED_RGBA_S3TC_DXT1_EXT));
  EXPECT_EQ(table.channels, 4);
  EXPECT_TRUE(table.LevelsFit());
  EXPECT_EQ(table.levelOffset[0], 0);
  // 1024 / 4 gives 256 blocks a side at 8 bytes each, 524288 bytes.
  EXPECT_EQ(table.levelSize[0], 256 * 256 * 8);
  // 2 x 2 and 1 x 1 repeat the 4 x 4 level's block.
  EXPECT_EQ(table.levelSize[9], 8);
  EXPECT_EQ(std::memcmp(table.data + table.levelOffset[9], table.data + table.levelOffset[8], 8), 0);
  EXPECT_EQ(std::memcmp(table.data + table.levelOffset[10], table.data + table.levelOffset[8], 8), 0);
  // Level 0 and a halved level against the source, beside libsquish.
  const double ours = LevelPsnr(table, 0, crop.pixels);
  const double squishOwn = SquishPsnr(crop.pixels, 1024, 1024);
  std::printf("level 0 PSNR: GPU %.2f dB, libsquish %.2f dB\n", ours, squishOwn);
  // 30 dB allows a mean squared error of about 65, roughly 8 steps a channel; the 3 dB margin
  // below allows about twice libsquish's error.
  EXPECT_GE(ours, 30.0);
  EXPECT_GE(ours, squishOwn - 3.0);
}

TEST_F(GpuDxt1, SmallSquaresAndAlphaGoThroughTheDriver) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  const Image rgb = Crop(earth, 0, 0, 512, 512);
  Dxt1TextureState state;
  TextureLevelTable table;
  // False here marks the other route, not an empty result: the table still has levels 0 to 9,
  // since 512 is 2 to the 9th.
  EXPECT_FALSE(CompressDxt1Mipmaps(&state, rgb.pixels.data(), GL_RGB, 512, 512, &table));
  EXPECT_EQ(table.lastLevel, 9);
  EXPECT_GE(LevelPsnr(table, 0, rgb.pixels), 30.0);
  const std::vector<uint8_t> rgba = Pattern(300, 200);
  TextureLevelTable alpha;
  EXPECT_FALSE(CompressDxt1Mipmaps(&state, rgba.data(), GL_RGBA, 300, 200, &alpha));
  EXPECT_TRUE(alpha.LevelsFit());
}

TEST_F(GpuDxt1, OneColourBlocksEncodeExactly) {
  std::vector<uint8_t> red(16 * 8 * 3);
  for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
  Dxt1TextureState state;
  TextureLevelTable table;
  ASSERT_TRUE(CompressDxt1Mipmaps(&state, red.data(), GL_RGB, 16, 8, &table));
  for (int b = 0; b < 8; ++b) {
    const uint8_t* block = table.data + b * 8;
    // Pure red in 5:6:5 is 31 << 11, or 0xF800, and expands back to 31 * 8 + 31 / 4 = 255. With
    // equal endpoints index 3 would decode to black, so the index bytes must be 0.
    EXPECT_EQ(block[0] | block[1] << 8, 0xF800) << b;
    EXPECT_EQ(block[2] | block[3] << 8, 0xF800) << b;
    for (int i = 4; i < 8; ++i) EXPECT_EQ(block[i], 0) << b;
  }
}

TEST_F(GpuDxt1, ImagesTheMaximumRefusesAreResizedInTiles) {
  const Image earth = DecodeJpeg(kEarth);
  if (earth.pixels.empty()) GTEST_SKIP() << "xplanet-images is not installed";
  const Image crop = Crop(earth, 200, 100, 1024, 768);
  SetMaxTextureSizeCapForTests(512);
  Dxt1TextureState state;
  TextureLevelTable table;
  ASSERT_TRUE(CompressDxt1Mipmaps(&state, crop.pixels.data(), GL_RGB, 1024, 768, &table));
  // Each side is fitted to the cap separately, 1024 to 512 and 768 to 512, so the aspect ratio is
  // not kept.
  EXPECT_EQ(table.width, 512);
  EXPECT_EQ(table.height, 512);
  // Against the image resampled on the CPU.
  std::vector<uint8_t> rgba(1024 * 768 * 4), small(512 * 512 * 4), rgb(512 * 512 * 3);
  ExpandToRGBA(crop.pixels.data(), 1024, 768, 3, rgba.data());
  ResampleImage(1024, 768, 512, 512, rgba.data(), small.data());
  // Drops the fourth byte of each pixel, because LevelPsnr expects a tightly packed RGB reference.
  for (int i = 0; i < 512 * 512; ++i) std::memcpy(&rgb[size_t(i) * 3], &small[size_t(i) * 4], 3);
  EXPECT_GE(LevelPsnr(table, 0, rgb), 25.0);
}

}  // namespace
