// The ETC2 modes the encoder picks, decoded by Mesa: gradients go to the
// planar mode, blocks of two distinct hues to T or H.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/quenchel/Quenchel.h"
#include "tests/platform/opengl/GlTestWindow.h"

namespace {

enum class Mode { kIndividual, kDifferential, kT, kH, kPlanar };

// Reads the 8 bytes as one big-endian number. With bit 33 clear the block is individual. Otherwise
// each colour channel has a 5-bit base and a 3-bit signed delta, and a sum outside 0 to 31 marks
// one of the extra modes: base 30 with delta 3 gives 33 and overflows.
Mode ModeOf(const uint8_t* block) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | block[i];
  if (((v >> 33) & 1) == 0) return Mode::kIndividual;
  auto overflows = [v](int shift) {
    const int base = static_cast<int>((v >> (shift + 3)) & 31);
    int delta = static_cast<int>((v >> shift) & 7);
    // The three bits are two's complement, so 5 stands for -3; with base 2 that gives -1, an
    // overflow below zero.
    if (delta >= 4) delta -= 8;
    return base + delta < 0 || base + delta > 31;
  };
  // The order red, green, blue is part of the format: once red overflows the block is T, whatever
  // the other two channels do.
  if (overflows(56)) return Mode::kT;
  if (overflows(48)) return Mode::kH;
  if (overflows(40)) return Mode::kPlanar;
  return Mode::kDifferential;
}

// The 8 x 8 image's first level, encoded and decoded by Mesa.
struct Encoded {
  std::vector<uint8_t> blocks;
  std::vector<uint8_t> decoded;
};

// Needs a current GL context. Returns false when encoding, writing the file or a GL call fails,
// and fills blocks before decoded.
bool EncodeAndDecode(const std::vector<uint8_t>& rgb, float effort, Encoded* out) {
  std::vector<float> px(8 * 8 * 4);
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 3; ++k) px[i * 4 + k] = rgb[i * 3 + k] / 255.0f;
    px[i * 4 + 3] = 1.0f;
  }
  etc_mip_image* image = nullptr;
  if (!etc_encode_mipmaps(px.data(), 8, 8, kEtcFormatRGB8, 2, effort, 1, 0, &image)) return false;
  std::vector<uint8_t> ktx(etc_get_ktx_size(image));
  const bool written = etc_write_ktx(image, ktx.data(), static_cast<uint32_t>(ktx.size()));
  // The image is freed before the write result is looked at, so the early return does not leak it.
  etc_free_mip_image(image);
  if (!written) return false;
  uint32_t bytes = 0;
  // The KTX header takes 64 bytes and no key data follows, so the byte count of the first level
  // stands at 64 and its blocks start at 68. For 8 x 8 pixels that is 4 blocks of 8 bytes, 32 in
  // all.
  std::memcpy(&bytes, ktx.data() + 64, 4);
  out->blocks.assign(ktx.begin() + 68, ktx.begin() + 68 + bytes);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, 0x9274, 8, 8, 0, static_cast<GLsizei>(bytes), out->blocks.data());
  std::vector<uint8_t> rgba(8 * 8 * 4, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  out->decoded.assign(8 * 8 * 3, 0);
  // The decoded alpha is dropped so that the result lines up byte for byte with the RGB source.
  for (int i = 0; i < 64; ++i) std::memcpy(&out->decoded[i * 3], &rgba[i * 4], 3);
  glDeleteTextures(1, &texture);
  return glGetError() == GL_NO_ERROR;
}

// The mean squared error runs over all channel bytes, so both inputs must have the same length.
// Identical images would divide by zero and get 99 instead. If every byte is off by one, the
// result is about 48.1 dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / a.size()));
}

}  // namespace

TEST(QuenchelModes, GradientsAndTwoHuesDecodeInMesa) {
  nimbrel::gl::test::GlWindow window(16, 16);
  if (!window.Ready() || !window.MakeCurrent()) GTEST_SKIP() << "no GL context";
  struct Case {
    const char* name;
    std::vector<Mode> modes;
    // The lowest PSNR in dB that the decoded image must exceed.
    double bound;
    uint8_t (*pixel)(int x, int y, int k);
  } cases[] = {
      {"gradient", {Mode::kPlanar}, 38.0,
       [](int x, int y, int k) {
         // For x and y up to 7 the channels stay within 10 to 220, 129 to 248 and 30 to 226, so
         // the cast to a byte does not wrap and break the gradient.
         const int values[3] = {10 + 21 * x + 9 * y, 220 - 13 * x + 4 * y, 30 + 3 * x + 25 * y};
         return static_cast<uint8_t>(values[k]);
       }},
      {"checker of red and blue", {Mode::kT, Mode::kH}, 30.0,
       [](int x, int y, int k) {
         static const uint8_t red[3] = {220, 30, 30}, blue[3] = {30, 40, 210};
         return ((x + y) & 1) ? red[k] : blue[k];
       }},
      {"red scattered among two blues", {Mode::kT, Mode::kH}, 30.0,
       [](int x, int y, int k) {
         // Red falls on every third diagonal and the two blues alternate by column, so a block has
         // one colour of one hue and two shades of the other.
         static const uint8_t red[3] = {230, 20, 20}, blue[3] = {40, 60, 190}, light[3] = {80, 100, 230};
         return (x + y) % 3 == 0 ? red[k] : ((x & 1) ? blue[k] : light[k]);
       }},
  };
  for (const Case& c : cases) {
    for (float effort : {5.0f, 50.0f}) {
      SCOPED_TRACE(std::string(c.name) + " at effort " + std::to_string(effort));
      std::vector<uint8_t> rgb(8 * 8 * 3);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          for (int k = 0; k < 3; ++k) rgb[(y * 8 + x) * 3 + k] = c.pixel(x, y, k);
      Encoded e;
      ASSERT_TRUE(EncodeAndDecode(rgb, effort, &e));
      ASSERT_EQ(e.blocks.size(), 4u * 8);
      for (int blockIndex = 0; blockIndex < 4; ++blockIndex) {
        const Mode mode = ModeOf(&e.blocks[blockIndex * 8]);
        bool expected = false;
        // T and H both suit two hues, so any mode in the list is accepted.
        for (Mode m : c.modes) expected = expected || m == mode;
        EXPECT_TRUE(expected) << "block " << blockIndex << " in mode " << static_cast<int>(mode);
      }
      EXPECT_GT(Psnr(rgb, e.decoded), c.bound);
    }
  }
}
