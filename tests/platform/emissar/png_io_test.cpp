/*
 * Encodes tiny PNGs in memory with libpng and loads them through PngIO, checking pixel words, the
 * alpha flag and the result code. The `Bytes` class feeds PngIO from a string and refuses reads
 * past its end, which is how cut files are simulated. Its position only moves forward, so a second
 * load needs a new object. The surface has to be set before Load, which returns 0 on success. The
 * second test damages a good file in several ways and expects the old bitmap to be gone.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/emissar/PngIO.h"

using nimbrel::emissar::ImageIODataAccess;
using nimbrel::emissar::PngIO;
using nimbrel::rendalia::PlinBitmap;

namespace {

// Bytes handed out as libpng asks for them; a read past the end fails.
class Bytes final : public ImageIODataAccess {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  bool Read(void* buffer, uint32_t length) override {
    // at_ never exceeds the data's size, so the subtraction cannot wrap. A request larger than the
    // rest fails whole: nothing is copied and at_ stays put.
    if (length > data_.size() - at_) return false;
    std::memcpy(buffer, data_.data() + at_, length);
    at_ += length;
    ++reads_;
    return true;
  }
  bool IsOpen() override { return true; }
  int reads_ = 0;

 private:
  std::string data_;
  size_t at_ = 0;
};

// A PNG written by libpng's simplified API from 8- or 16-bit samples.
std::string Encode(int w, int h, png_uint_32 format, const void* pixels, const png_color* palette = nullptr,
                   int paletteEntries = 0) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng rejects the structure unless the version is set; the remaining fields must start at
  // zero.
  image.version = PNG_IMAGE_VERSION;
  image.width = w, image.height = h;
  image.format = format;
  image.colormap_entries = paletteEntries;
  png_alloc_size_t size = 0;
  // A null buffer makes this a sizing call. The second call writes, and `size` then holds the
  // length used. The zeros ask for no conversion to 8 bits and for tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, palette);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, palette));
  out.resize(size);
  return out;
}

TEST(PngIO, ColourTypesDecodeToBlueGreenRedAlphaWords) {
  const uint8_t rgb[] = {255, 0, 0, 0, 128, 255};
  const uint8_t rgba[] = {255, 0, 0, 0, 0, 128, 255, 200};
  const uint8_t grey[] = {17, 230};
  const uint16_t rgb16[] = {0xFFFF, 0, 0, 0, 0x8000, 0xFFFF};  // linear 16-bit comes out sRGB-coded
  // The format, not the pointer type, tells libpng how palette entries are laid out, so four-byte
  // entries may pass through the png_color cast.
  const uint8_t colours[] = {10, 20, 30, 128, 40, 50, 60, 255};  // RGBA palette entries
  const uint8_t indexed[] = {1, 0};
  struct Case {
    const char* name;
    std::string png;
    bool alpha;
    // Words read 0xAARRGGBB: samples 0, 128, 255 with alpha 200 become 0xC80080FF. The transparent
    // red pixel keeps its red, so colour is not multiplied by alpha.
    uint32_t first, second;  // decoded with alpha preserved
  } cases[] = {
      {"RGB", Encode(2, 1, PNG_FORMAT_RGB, rgb), false, 0xFFFF0000u, 0xFF0080FFu},
      {"RGBA", Encode(2, 1, PNG_FORMAT_RGBA, rgba), true, 0x00FF0000u, 0xC80080FFu},
      {"grey", Encode(2, 1, PNG_FORMAT_GRAY, grey), false, 0xFF111111u, 0xFFE6E6E6u},
      {"palette with transparency", Encode(2, 1, PNG_FORMAT_RGBA_COLORMAP, indexed,
                                           reinterpret_cast<const png_color*>(colours), 2),
       true, 0, 0},
  };
  // The simplified writer may order the palette its own way: the palette
  // image's two pixels are compared as a pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlinBitmap bitmap;
    PngIO png(0, 128);
    png.SetDrawingSurfaceRef(&bitmap);
    png.PreserveAlphaOnLoad(true);
    Bytes bytes(c.png);
    ASSERT_EQ(png.Load(&bytes), 0);
    EXPECT_EQ(png.HadAlpha(), c.alpha);
    ASSERT_EQ(bitmap.Width(), 2);
    ASSERT_EQ(bitmap.Height(), 1);
    const uint32_t a = bitmap.Row(0)[0], b = bitmap.Row(0)[1];
    if (std::string(c.name).rfind("palette", 0) == 0) {
      // Index 1 is (40, 50, 60, 255), or 0xFF28323C; index 0 is (10, 20, 30, 128), or 0x800A141E.
      // The a != b term demands that both occur.
      EXPECT_TRUE((a == 0xFF28323Cu || a == 0x800A141Eu) && (b == 0xFF28323Cu || b == 0x800A141Eu) && a != b)
          << std::hex << a << " " << b;
    } else {
      EXPECT_EQ(a, c.first) << std::hex << a;
      EXPECT_EQ(b, c.second) << std::hex << b;
    }
    // Without preserving alpha every pixel is opaque.
    PngIO flat(0, 128);
    // The bitmap still holds the first load's pixels, so for the RGBA image the alpha checks also
    // prove that they were overwritten.
    flat.SetDrawingSurfaceRef(&bitmap);
    Bytes again(c.png);
    ASSERT_EQ(flat.Load(&again), 0);
    EXPECT_EQ(bitmap.Row(0)[0] >> 24, 0xFFu);
    EXPECT_EQ(bitmap.Row(0)[1] >> 24, 0xFFu);
  }
  // Sixteen bits a sample are cut to eight.
  PlinBitmap bitmap;
  PngIO png(0, 128);
  png.SetDrawingSurfaceRef(&bitmap);
  Bytes wide(Encode(2, 1, PNG_FORMAT_RGB | PNG_FORMAT_FLAG_LINEAR, rgb16));
  ASSERT_EQ(png.Load(&wide), 0);
  // Only the first pixel is compared: samples 0 and 0xFFFF become 0 and 255 under any transfer
  // curve, while 0x8000 would depend on it.
  EXPECT_EQ(bitmap.Row(0)[0], 0xFFFF0000u);
}

TEST(PngIO, BrokenStreamsFailWithoutAbortingAndLeaveNoImage) {
  const uint8_t rgb[4 * 4 * 3] = {};
  const std::string good = Encode(4, 4, PNG_FORMAT_RGB, rgb);
  std::string crc = good;
  // find gives the chunk's type; its data starts 4 bytes later, so + 6 hits the third data byte,
  // just past the two-byte zlib header.
  crc[good.find("IDAT") + 6] ^= 0x55;  // inside the image data
  // A header that announces 100000 x 1 pixels.
  std::string huge = good;
  // The width follows the 8-byte signature, the 4-byte length and the 4-byte type. It is
  // big-endian: 0x000186A0 is 100000.
  huge[16] = 0x00, huge[17] = 0x01, huge[18] = 0x86, huge[19] = 0xA0;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"empty", ""},
               {"signature only", good.substr(0, 8)},
               {"cut in the middle", good.substr(0, good.size() / 2)},
               {"cut before the end chunk", good.substr(0, good.size() - 12)},
               {"damaged data", crc},
               {"too wide", huge},
               {"not a PNG", std::string(64, 'x')}};
  // The final 12 bytes of a PNG are the empty IEND chunk, so that case has complete pixel data and
  // must still fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlinBitmap bitmap;
    // The bitmap starts out valid; otherwise the IsValid check after the failed load would prove
    // nothing.
    bitmap.Create(3, 3, 32);
    PngIO png(0, 128);
    png.SetDrawingSurfaceRef(&bitmap);
    Bytes bytes(c.data);
    EXPECT_NE(png.Load(&bytes), 0);
    EXPECT_FALSE(bitmap.IsValid());
  }
  PngIO unpointed(0, 128);
  Bytes bytes(good);
  // Without a surface the load gives 1. The surface is then set, so in the next call the null
  // source is the only cause left for the same code.
  EXPECT_EQ(unpointed.Load(&bytes), 1);
  PlinBitmap bitmap;
  unpointed.SetDrawingSurfaceRef(&bitmap);
  EXPECT_EQ(unpointed.Load(nullptr), 1);
  // The base data access answers nothing.
  ImageIODataAccess none;
  EXPECT_EQ(unpointed.Load(&none), 2);
}

}  // namespace
