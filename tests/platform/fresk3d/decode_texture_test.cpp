/*
 * Checks the memory stream and DecodeTexture on PNGs built in memory. Png encodes raw samples, and
 * Decode wraps the bytes in a stream, runs the decoder and releases the stream. The tests then
 * compare the BGRA bytes, size and alpha flag, and cover colour substitution, the size limit and
 * unreadable input.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "platform/fresk3d/Fresk3D.h"

namespace {

// `pixels` must hold w * h * channels bytes without row padding, as libpng reads that many. The
// first write call only measures, the second fills `out`.
std::vector<uint8_t> Png(int w, int h, png_uint_32 format, const std::vector<uint8_t>& pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

bool Decode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* bgra, int* w, int* h, bool* alpha,
            const Fresk3D::ColorSubstitution* subs = nullptr, int count = 0, uint64_t limit = UINT64_MAX) {
  Fresk::FreskStream* stream = Fresk::CreateFreskMemoryStreamOnMemory(bytes.data(), bytes.size());
  if (stream == nullptr) return false;
  const bool ok = Fresk3D::DecodeTexture(stream, u"", subs, count, bgra, w, h, alpha, limit);
  // Decode created the stream and still owns it after the call, so it is released on success and
  // failure alike. The default limit, UINT64_MAX, sets no practical bound.
  stream->Release();
  return ok;
}

}  // namespace

TEST(FreskStream, ReadsItsBytesInOrder) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  Fresk::FreskStream* s = Fresk::CreateFreskMemoryStreamOnMemory(bytes, 5);
  ASSERT_NE(s, nullptr);
  uint8_t got[4] = {};
  EXPECT_EQ(s->Read(got, 3), 3u);
  EXPECT_EQ(got[2], 3);
  // Two bytes remain, so a request for four returns 2 and writes 4 and 5 at the start of `got`. At
  // the end, reads give 0.
  EXPECT_EQ(s->Read(got, 4), 2u);
  EXPECT_EQ(got[1], 5);
  EXPECT_EQ(s->Read(got, 4), 0u);
  // Size is the total length, not what is left to read.
  EXPECT_EQ(s->Size(), 5u);
  s->Release();
  EXPECT_EQ(Fresk::CreateFreskMemoryStreamOnMemory(nullptr, 5), nullptr);
}

TEST(DecodeTexture, PngsBecomeBgraWithTheirAlphaFlag) {
  // 3 x 2 RGB and RGBA images of distinct pixels.
  std::vector<uint8_t> rgb, rgba;
  // Channel ranges do not overlap between red, green and blue, so swapped channels or pixels show
  // up. The largest alpha is 40 * 5 = 200, which fits a byte.
  for (int i = 0; i < 6; ++i) {
    rgb.insert(rgb.end(), {uint8_t(10 * i), uint8_t(100 + i), uint8_t(200 + i)});
    rgba.insert(rgba.end(), {uint8_t(10 * i), uint8_t(100 + i), uint8_t(200 + i), uint8_t(40 * i)});
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    bool alpha;
  } cases[] = {{"rgb", Png(3, 2, PNG_FORMAT_RGB, rgb), false}, {"rgba", Png(3, 2, PNG_FORMAT_RGBA, rgba), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    // Starts with the wrong answer, so a decoder that never sets the flag fails.
    bool alpha = !c.alpha;
    ASSERT_TRUE(Decode(c.png, &bgra, &w, &h, &alpha));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(alpha, c.alpha);
    // 3 * 2 * 4 = 24, so rows follow each other without padding. Pixel 5 of the RGBA image must
    // read 205, 105, 50, 200.
    ASSERT_EQ(bgra.size(), 24u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(bgra[i * 4 + 0], 200 + i);
      EXPECT_EQ(bgra[i * 4 + 1], 100 + i);
      EXPECT_EQ(bgra[i * 4 + 2], 10 * i);
      EXPECT_EQ(bgra[i * 4 + 3], c.alpha ? 40 * i : 255);
    }
  }
}

TEST(DecodeTexture, SubstitutionsLimitsAndBadBytes) {
  const std::vector<uint8_t> rgb = {1, 2, 3, 9, 9, 9};
  const std::vector<uint8_t> png = Png(2, 1, PNG_FORMAT_RGB, rgb);
  std::vector<uint8_t> bgra;
  int w = 0, h = 0;
  bool alpha = false;
  // Both colours are 0xAARRGGBB. The opaque pixel (1, 2, 3) matches the first and becomes
  // 0x80040506, stored as 6, 5, 4, 0x80; the pixel of nines does not match and stays.
  const Fresk3D::ColorSubstitution sub{0xFF010203u, 0x80040506u};
  ASSERT_TRUE(Decode(png, &bgra, &w, &h, &alpha, &sub, 1));
  EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + 4), (std::vector<uint8_t>{6, 5, 4, 0x80}));
  EXPECT_EQ(bgra[4], 9);
  EXPECT_FALSE(Decode(png, &bgra, &w, &h, &alpha, nullptr, 0, 7));  // 8 bytes needed
  // The earlier success left a width of 2, so zero here shows that a refused decode resets it.
  EXPECT_EQ(w, 0);
  std::vector<uint8_t> cut(png.begin(), png.begin() + png.size() / 2);
  EXPECT_FALSE(Decode(cut, &bgra, &w, &h, &alpha));
  std::vector<uint8_t> noise(64, 0x5A);
  EXPECT_FALSE(Decode(noise, &bgra, &w, &h, &alpha));
}
