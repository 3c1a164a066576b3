// PNG images read into 32-bit bitmaps: the placeholder textures' resources,
// with and without their alpha, and the premultiplied bitmap of a resource.
#include <gtest/gtest.h>

#include "display/Skyvane.h"
#include "datasources/raster/InMemoryIODataAccess.h"
#include "platform/emissar/PngIO.h"
#include "platform/plinthos/Resources.h"
#include "platform/windows/Bitmaps.h"

namespace {

using nimbrel::emissar::PngIO;
using nimbrel::rendalia::PlinBitmap;

// Returns the reader's own result, 0 for success. The access object takes a non-const pointer,
// hence the cast.
int LoadBytes(PngIO& reader, const uint8_t* data, uint32_t size) {
  InMemoryIODataAccess bytes(const_cast<uint8_t*>(data), size);
  return reader.Load(&bytes);
}

TEST(PngIO, ResourceImagesAsBgra) {
  const auto png = nimbrel::plinthos::LoadPngResource(nimbrel::plinthos::kResFailedImage);
  const nimbrel::plinthos::ImageResource* expected =
      nimbrel::plinthos::LoadImageResourcePixels(nimbrel::plinthos::kResFailedImage);
  ASSERT_FALSE(png.empty());
  ASSERT_NE(expected, nullptr);
  // The same image both ways: with its alpha kept, and with each pixel made opaque.
  for (bool preserve : {true, false}) {
    PlinBitmap bitmap;
    PngIO reader(0, 128);
    reader.SetDrawingSurfaceRef(&bitmap);
    reader.PreserveAlphaOnLoad(preserve);
    ASSERT_EQ(LoadBytes(reader, png.data(), uint32_t(png.size())), 0);
    ASSERT_EQ(bitmap.Width(), expected->width);
    ASSERT_EQ(bitmap.Height(), expected->height);
    // Row 0 is the top row; colours in blue, green, red order.
    for (size_t i = 0; i < expected->bgra.size(); i += 4) {
      ASSERT_EQ(bitmap.Bits()[i + 2], expected->bgra[i + 2]) << i;
      ASSERT_EQ(bitmap.Bits()[i + 3], preserve ? expected->bgra[i + 3] : 255) << i;
    }
  }
}

TEST(PngIO, BadInputLeavesNoBitmap) {
  PlinBitmap bitmap;
  PngIO reader(0, 128);
  EXPECT_NE(LoadBytes(reader, reinterpret_cast<const uint8_t*>("x"), 1), 0);  // no surface
  reader.SetDrawingSurfaceRef(&bitmap);
  // Begins like a PNG signature and then departs from it.
  const uint8_t notPng[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_NE(LoadBytes(reader, notPng, sizeof notPng), 0);
  EXPECT_FALSE(bitmap.IsValid());
  const auto png = nimbrel::plinthos::LoadPngResource(nimbrel::plinthos::kResPendingImage);
  // Half of a real image starts well and breaks off, and even then no partly read bitmap may be
  // left behind.
  EXPECT_NE(LoadBytes(reader, png.data(), uint32_t(png.size() / 2)), 0);
  EXPECT_FALSE(bitmap.IsValid());
}

TEST(PngIO, PremultipliedResourceBitmap) {
  HBITMAP bitmap = LoadPngResourcePremultiplied(nimbrel::plinthos::kResFailedImage);
  ASSERT_NE(bitmap, nullptr);
  DIBSECTION section{};
  // GetObjectW fills a whole DIBSECTION for a DIB section alone, so the returned size also proves
  // the kind of bitmap, and its bits can be read directly below.
  ASSERT_EQ(GetObjectW(bitmap, sizeof section, &section), int(sizeof section));
  EXPECT_EQ(section.dsBm.bmWidth, 128);
  EXPECT_EQ(section.dsBm.bmBitsPixel, 32);
  const nimbrel::plinthos::ImageResource* expected =
      nimbrel::plinthos::LoadImageResourcePixels(nimbrel::plinthos::kResFailedImage);
  const auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
  // Red is expected multiplied by alpha over 255 and rounded down: 200 at alpha 128 gives 25600 /
  // 255, which is 100.
  for (size_t i = 0; i < expected->bgra.size(); i += 4)
    ASSERT_EQ(bits[i + 2], expected->bgra[i + 2] * expected->bgra[i + 3] / 255) << i;
  DeleteObject(bitmap);
  // An unknown resource gives null instead of an empty bitmap.
  EXPECT_EQ(LoadPngResourcePremultiplied(99999), nullptr);
}

}  // namespace
