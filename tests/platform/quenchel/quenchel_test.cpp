/*
 * Checks the encoder's C interface: which inputs it refuses, and what the KTX file it writes
 * contains. The calls follow a fixed order, in which encoding creates an image, its file size is
 * asked for, a buffer of that size is filled, and the image is freed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/quenchel/Quenchel.h"

namespace {
// Copies the bytes because the pointer need not be aligned for a 32-bit read.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

TEST(Quenchel, RefusesWhatItCannotEncode) {
  std::vector<float> px(4 * 4 * 4, 0.5f);
  // Starts as a non-null value that must not be used, so the check for null proves that a refused
  // call resets the output.
  etc_mip_image* image = reinterpret_cast<etc_mip_image*>(1);
  struct Case {
    const char* name;
    const float* data;
    int w, h, format;
    float effort;
  } cases[] = {{"no pixels", nullptr, 4, 4, kEtcFormatRGB8, 5},     {"zero width", px.data(), 0, 4, kEtcFormatRGB8, 5},
               {"unknown format", px.data(), 4, 4, 10, 5},          {"effort not a number", px.data(), 4, 4, 2, NAN},
               {"side too large", px.data(), 20000, 1, kEtcFormatRGB8, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(etc_encode_mipmaps(c.data, c.w, c.h, c.format, 2, c.effort, 1, 0, &image));
    EXPECT_EQ(image, nullptr);
  }
  EXPECT_EQ(etc_get_ktx_size(nullptr), 0u);
}

TEST(Quenchel, KtxHoldsEveryLevelAndThreadsAgree) {
  const int w = 13, h = 6;
  std::vector<float> px(w * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = float((i * 37) % 256) / 255.0f;
  std::vector<uint8_t> files[2];
  for (int threads : {1, 3}) {
    etc_mip_image* image = nullptr;
    ASSERT_TRUE(etc_encode_mipmaps(px.data(), w, h, kEtcFormatRGBA8, 2, 50.0f, threads, 0, &image));
    const uint32_t size = etc_get_ktx_size(image);
    // Levels 13 x 6, 6 x 3, 3 x 1, 1 x 1: 8, 2, 1, 1 blocks of 16 bytes.
    EXPECT_EQ(size, 64u + 4 * 4 + (8 + 2 + 1 + 1) * 16u);
    std::vector<uint8_t> ktx(size);
    // A buffer one byte too small must be refused, and the image must remain usable for the full
    // write that follows.
    EXPECT_FALSE(etc_write_ktx(image, ktx.data(), size - 1));
    ASSERT_TRUE(etc_write_ktx(image, ktx.data(), size));
    etc_free_mip_image(image);
    EXPECT_EQ(U32(ktx.data() + 28), 0x9278u);
    EXPECT_EQ(U32(ktx.data() + 36), 13u);
    EXPECT_EQ(U32(ktx.data() + 56), 4u);
    // The first level is 4 by 2 blocks, 128 bytes.
    EXPECT_EQ(U32(ktx.data() + 64), 8u * 16);
    files[threads == 1 ? 0 : 1] = ktx;
  }
  // The number of threads may change the speed but not a single byte of the file.
  EXPECT_EQ(files[0], files[1]);
}
