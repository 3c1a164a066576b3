/*
 * Checks the built-in strings and images, which are looked up by number. Strings are compared with
 * their expected text. Images are decoded with libpng, compared with the raw pixels kept under the
 * same id, and then probed at a few points for their look. An unknown id, or a known one asked for
 * under the wrong type, has to give an empty result or null.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "platform/plinthos/Resources.h"
#include "platform/plinthos/String.h"

namespace {

using nimbrel::plinthos::LoadImageResourcePixels;
using nimbrel::plinthos::LoadPngResource;
using nimbrel::plinthos::LoadStringResource;

TEST(Resources, StringTable) {
  struct Case {
    UINT id;
    const char16_t* text;
  };
  const Case cases[] = {
      {1404, u"Visibility:"},          {1405, u"Time: "},
      {1409, u"Processing %1 of %2\n"}, {1415, u"Saving tile %1 of %2\n"},
      {1417, u"Validating feature %1 of %2"},
      {1430, u"Equator"},              {1431, u"Arctic Circle"},
      {1432, u"Antarctic Circle"},     {1433, u"Tropic of Cancer"},
      {1434, u"Tropic of Capricorn"},  {1435, u"Prime Meridian"},
      {1436, u"\u00B0"},               {1437, u"'"},
      {1438, u"\""},                   {1439, u"N"},
      {1440, u"S"},                    {1441, u"E"},
      {1442, u"W"},
  };
  for (const auto& c : cases) {
    const auto text = LoadStringResource(c.id);
    ASSERT_TRUE(text.has_value()) << c.id;
    EXPECT_EQ(*text, std::u16string_view(c.text)) << c.id;
  }
  EXPECT_FALSE(LoadStringResource(1412).has_value());  // an image, not a string
  String overflow;
  ASSERT_TRUE(overflow.LoadStringW(nullptr, 1403));
  String message;
  // The loaded text is itself the format, so this also shows that its placeholders fit a layer
  // name and an integer.
  message.Format(overflow, u"Roads", 12);
  EXPECT_TRUE(message.StartsWith(u"Vector overflow error was generated while caching the layer Roads using the LOD value of 12 ."));
}

struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes to RGBA with 8 bits per channel; ok stays false if either libpng step fails.
Decoded DecodePng(std::span<const uint8_t> bytes) {
  Decoded d;
  png_image image;
  // The simplified libpng interface wants the structure zeroed and its version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
  // Has to come after the header is read and before the size is computed, because PNG_IMAGE_SIZE
  // depends on the format. A 128 by 128 image needs 65536 bytes.
  image.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return d;
  d.ok = true;
  d.width = int(image.width);
  d.height = int(image.height);
  return d;
}

TEST(Resources, PngImagesDecodeAt128) {
  for (UINT id : {nimbrel::plinthos::kResPendingImage, nimbrel::plinthos::kResFailedImage}) {
    const auto png = LoadPngResource(id);
    ASSERT_FALSE(png.empty()) << id;
    const Decoded d = DecodePng(png);
    ASSERT_TRUE(d.ok) << id;
    EXPECT_EQ(d.width, 128);
    EXPECT_EQ(d.height, 128);
    const auto* pixels = LoadImageResourcePixels(id);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(d.rgba, pixels->rgba);  // the PNG holds exactly the drawn pixels
    // BGRA is RGBA with red and blue swapped.
    ASSERT_EQ(pixels->bgra.size(), pixels->rgba.size());
    // Moves on by one pixel of 4 bytes. Blue comes first in BGRA and third in RGBA, while alpha
    // stays last in both.
    for (size_t i = 0; i < pixels->rgba.size(); i += 4) {
      ASSERT_EQ(pixels->bgra[i], pixels->rgba[i + 2]);
      ASSERT_EQ(pixels->bgra[i + 3], pixels->rgba[i + 3]);
    }
  }
  EXPECT_TRUE(LoadPngResource(9999).empty());
  EXPECT_EQ(LoadImageResourcePixels(9999), nullptr);
}

TEST(Resources, PicturesLookTheirPart) {
  auto at = [](const nimbrel::plinthos::ImageResource& img, int x, int y) {
    // Rows are 128 pixels of 4 bytes: the point (2, 64) starts at (64 * 128 + 2) * 4 = 32776. The
    // result points at red, with alpha at index 3.
    return &img.rgba[(size_t(y) * 128 + size_t(x)) * 4];
  };
  const auto& cross = *LoadImageResourcePixels(nimbrel::plinthos::kResFailedImage);
  EXPECT_EQ(at(cross, 2, 64)[3], 0);  // transparent ground
  const uint8_t* centre = at(cross, 64, 64);
  EXPECT_EQ(centre[3], 255);
  EXPECT_GT(centre[0], 180);  // red
  EXPECT_LT(centre[1], 60);
  const auto& clock = *LoadImageResourcePixels(nimbrel::plinthos::kResPendingImage);
  EXPECT_EQ(at(clock, 0, 0)[3], 0);   // outside the face
  EXPECT_EQ(at(clock, 64, 90)[3], 255);  // on the face
  EXPECT_GT(at(clock, 64, 90)[0], 200);  // a light face
}

TEST(Resources, FindResourceBytesByType) {
  // The type name is matched without regard to case.
  EXPECT_EQ(nimbrel::plinthos::FindResourceBytes(1412, u"png").size(), LoadPngResource(1412).size());
  // "Equator" has 7 characters, so the size does not include a terminator.
  EXPECT_EQ(nimbrel::plinthos::FindResourceBytes(1430, u"STRING").size(), 7 * sizeof(char16_t));
  // The id exists, but only as a string; number and type must both match.
  EXPECT_TRUE(nimbrel::plinthos::FindResourceBytes(1430, u"PNG").empty());
}

}  // namespace
