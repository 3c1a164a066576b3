// The object model's texture codec: DXT5 blocks back into pixels.
#include <gtest/gtest.h>

#include <vector>

#include "platform/com/ClassRegistry.h"
#include "platform/iconara/DXTC.h"
#include "platform/objectmodel/Registration.h"
#include "platform/objectmodel/TextureCodec.h"

namespace {

// The codec is held as a raw pointer that starts as null, because TearDown runs even when the
// creation in SetUp fails and must then have nothing to release.
class TextureCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::om::RegisterObjectModelClasses();
    ASSERT_EQ(PlinCreateInstance(CLSID_TextureCodec, nullptr, CLSCTX_INPROC_SERVER, ITextureCodec::kIID,
                                 reinterpret_cast<void**>(&codec)),
              S_OK);
  }
  void TearDown() override {
    if (codec) codec->Release();
  }
  ITextureCodec* codec = nullptr;
};

TEST_F(TextureCodecTest, DecodesWhatTheEncoderWrote) {
  constexpr int n = 8;
  std::vector<uint8_t> pixels(n * n * 4);
  // Rows 0 to 3 are red and rows 4 to 7 blue, so each 4 x 4 block has a single colour. Alpha
  // alternates between 0 and 255 by column, which leaves just two levels in a block.
  for (int k = 0; k < n * n; ++k) {
    pixels[4 * k] = static_cast<uint8_t>(k < 32 ? 255 : 0);  // top half red
    pixels[4 * k + 1] = 0;
    pixels[4 * k + 2] = static_cast<uint8_t>(k < 32 ? 0 : 255);
    pixels[4 * k + 3] = static_cast<uint8_t>(k % 2 ? 255 : 0);
  }
  // DXT5 packs 4 x 4 pixels into 16 bytes, one byte per pixel, so 8 x 8 pixels need exactly 64
  // bytes.
  std::vector<uint8_t> blocks(n * n);
  DXTC::CompressImageDXT5SSE2(pixels.data(), blocks.data(), n, n, 0);
  // Filled with 7, a value found nowhere in pixels, so any byte that the decoder leaves unwritten
  // breaks the comparison.
  std::vector<uint8_t> out(n * n * 4, 7);
  ASSERT_EQ(codec->DecodeTexture(kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4, n, n,
                                 static_cast<LONG>(blocks.size()), blocks.data(), out.data()),
            S_OK);
  // Pure primaries and two alpha levels survive DXT5 exactly.
  EXPECT_EQ(out, pixels);
}

TEST_F(TextureCodecTest, RefusesWhatItDoesNotKnow) {
  std::vector<uint8_t> blocks(64), out(256);
  // The rows are variations on a call that would be accepted, 8 x 8 with four components and 64
  // bytes, so each refusal has one cause. The last row shrinks the image to 4 x 4, which needs 16
  // bytes, while still passing 64.
  struct Case {
    const char* what;
    ULONG format, target, type;
    LONG components, width, height, bytes;
  } cases[] = {
      {"DXT1", 0x83F1, kTextureTarget2D, kTextureUnsignedByte, 4, 8, 8, 64},
      {"a cube map", kTextureFormatDxt5, 0x8513, kTextureUnsignedByte, 4, 8, 8, 64},
      {"floats", kTextureFormatDxt5, kTextureTarget2D, 0x1406, 4, 8, 8, 64},
      {"three components", kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 3, 8, 8, 64},
      {"no width", kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4, 0, 8, 64},
      {"too few bytes", kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4, 8, 8, 63},
      {"too many bytes", kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4, 4, 4, 64},
  };
  for (const Case& c : cases)
    EXPECT_EQ(codec->DecodeTexture(c.format, c.target, c.type, c.components, c.width, c.height, c.bytes,
                                   blocks.data(), out.data()),
              E_INVALIDARG)
        << c.what;
  // All other arguments are valid here, so the null source alone decides the result, and it has an
  // error code of its own.
  EXPECT_EQ(codec->DecodeTexture(kTextureFormatDxt5, kTextureTarget2D, kTextureUnsignedByte, 4, 8, 8, 64, nullptr,
                                 out.data()),
            E_POINTER);
}

}  // namespace
