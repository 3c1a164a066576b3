/*
 * Pins the numbers and texts that tiles are built from: encoded heights, pre-filled buffers, pixel
 * byte order, spatial reference codes and WKT strings. The helpers are called directly and no
 * state is shared, so the tests can run in any order. Buffers are sized by hand and compared with
 * TileByteCount, which ties the byte counts given to the fill functions to the sample counts given
 * to the HasData checks.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datasources/AuthorityCode.h"
#include "datasources/CubeWkt.h"
#include "datasources/TileValues.h"
#include "platform/com/Bstr.h"

namespace {

// Heights are limited to 16383 either way before scaling, so 20000 gives 16383 * 65536 =
// 1073676288. Rounding applies to the scaled value: -1.5 * 65536 = -98304 needs none.
TEST(ElevationEncodingTest, ClampsThenRounds) {
  using R = ElevationRounding;
  struct Case32 {
    double z;
    R rounding;
    int32_t expected;
  } cases32[] = {
      {20000, R::kHalfAwayFromZero, 1073676288},
      {-20000, R::kHalfAwayFromZero, -1073676288},
      {16383, R::kTowardZero, 1073676288},
      {1.0, R::kTowardZero, 65536},
      {-1.5, R::kHalfAwayFromZero, -98304},
      {1.0 / 131072, R::kHalfAwayFromZero, 1},  // half a step rounds away from zero
      {-1.0 / 131072, R::kHalfAwayFromZero, -1},
      {1.0 / 131072, R::kTowardZero, 0},
      {-1.0 / 131072, R::kTowardZero, 0},
  };
  for (const Case32& c : cases32) EXPECT_EQ(EncodeElevation32(c.z, c.rounding), c.expected) << c.z;

  // One step is a whole unit here, so 2.5 tells the modes apart: 3 away from zero, 2 toward zero.
  // -16384.7 gives -16383, since the limit applies first.
  struct Case16 {
    double z;
    R rounding;
    int16_t expected;
  } cases16[] = {
      {-16384.7, R::kHalfAwayFromZero, -16383}, {16384.7, R::kTowardZero, 16383}, {2.5, R::kHalfAwayFromZero, 3},
      {-2.5, R::kHalfAwayFromZero, -3},         {2.5, R::kTowardZero, 2},         {-2.9, R::kTowardZero, -2},
      {0.49, R::kHalfAwayFromZero, 0},
  };
  for (const Case16& c : cases16) EXPECT_EQ(EncodeElevation16(c.z, c.rounding), c.expected) << c.z;
}

TEST(ElevationEncodingTest, NoDataLiesOutsideEveryHeightAndNaNStaysAHole) {
  // Read as signed numbers, the hole marks lie below the lowest clamped height, so no encoded
  // height can be mistaken for a hole.
  EXPECT_LT(static_cast<int32_t>(kElevationNoData32), -kElevation32Limit);
  EXPECT_LT(static_cast<int16_t>(kElevationNoData16), -kElevation16Limit);
  EXPECT_EQ(static_cast<uint32_t>(EncodeElevation32(std::nan(""), ElevationRounding::kTowardZero)),
            kElevationNoData32);
  EXPECT_EQ(static_cast<uint16_t>(EncodeElevation16(std::nan(""), ElevationRounding::kTowardZero)),
            kElevationNoData16);
}

TEST(TileValuesTest, PrefillAndHasData) {
  // Elevation, tile size 4: 5 x 5 samples.
  std::vector<uint32_t> elevation(25);
  ASSERT_EQ(TileByteCount(4, 1, 0), elevation.size() * 4);
  FillElevationNoData(elevation.data(), elevation.size() * 4);
  EXPECT_EQ(elevation[24], kElevationNoData32);
  EXPECT_FALSE(ElevationHasData(elevation.data(), elevation.size(), 0));
  elevation[12] = 0;  // sea level is data
  EXPECT_TRUE(ElevationHasData(elevation.data(), elevation.size(), 0));

  std::vector<uint16_t> elevation16(25);
  ASSERT_EQ(TileByteCount(4, 1, kElevation16BitFormat), elevation16.size() * 2);
  FillElevationNoData(elevation16.data(), elevation16.size() * 2);
  EXPECT_EQ(elevation16[0], kElevationNoData16);
  EXPECT_FALSE(ElevationHasData(elevation16.data(), elevation16.size(), kElevation16BitFormat));
  elevation16[24] = 7;
  EXPECT_TRUE(ElevationHasData(elevation16.data(), elevation16.size(), kElevation16BitFormat));

  // Texture, tile size 4: 16 pixels.
  std::vector<uint32_t> texture(16, 0x00FFFFFFu);  // white but transparent
  ASSERT_EQ(TileByteCount(4, 0, 6), texture.size() * 4);
  // The alpha in the top byte decides: 0x00FFFFFF is empty, while 0x01000000 below counts as data
  // although its colour is black.
  EXPECT_FALSE(TextureHasData(texture.data(), texture.size()));
  EXPECT_TRUE(TextureIsUniform(texture.data(), texture.size()));
  texture[15] = 0x01000000u;
  EXPECT_TRUE(TextureHasData(texture.data(), texture.size()));
  EXPECT_FALSE(TextureIsUniform(texture.data(), texture.size()));
  ClearTexture(texture.data(), texture.size() * 4);
  EXPECT_EQ(texture[15], 0u);
  // A tile size of 0 gives 0 bytes, not the one sample that (0 + 1) squared would.
  EXPECT_EQ(TileByteCount(0, 1, 0), 0u);
}

TEST(TileValuesTest, SwapRedBlueKeepsGreenAndAlpha) {
  // The lowest and the third byte change places: 0x44 and 0x22 in the first pixel, with 0x11 and
  // 0x33 staying put.
  uint32_t pixels[] = {0x11223344u, 0xFF0000FFu};
  SwapRedBlue(pixels, 2);
  EXPECT_EQ(pixels[0], 0x11443322u);
  EXPECT_EQ(pixels[1], 0xFFFF0000u);
}

TEST(AuthorityCodeTest, TableOfCases) {
  // Digits are read up to the first character that does not fit, so -12x gives -12; text without a
  // number gives 0. The CRS numbers are translated instead: 84 becomes 4326 and 27 becomes 4267,
  // while 99 gives 0.
  struct Case {
    const char16_t* text;
    int32_t code;
  } cases[] = {
      {u"EPSG:4326", 4326}, {u"EPSG:NONE", 0}, {u"epsg:none", 0},   {u"CRS:84", 4326}, {u"crs:27", 4267},
      {u"CRS:83", 4269},    {u"CRS:99", 0},    {u"", 0},            {u"EPSG", 0},      {u"EPSG:", 0},
      {u"EPSG 3857", 3857}, {u"EPSG::-12x", -12}, {u"EPSG:abc", 0}, {u"EPSG:102100:extra", 102100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAuthorityCode(SysAllocString(c.text)), c.code)
        << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
  }
  EXPECT_EQ(ParseAuthorityCode(nullptr), 0);
}

TEST(CubeWktTest, TextsDifferOnlyInNameAndOption) {
  const std::string world = kWorldCubeWkt;
  EXPECT_EQ(world,
            "PROJCS[\"World_Cube\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
            "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Cube\"],"
            "PARAMETER[\"False_Easting\",0.0],PARAMETER[\"False_Northing\",0.0],PARAMETER[\"Central_Meridian\",0.0],"
            "PARAMETER[\"Option\",1.0],UNIT[\"Meter\",1.0]]");
  std::string north = world;
  // The counts 10 and 12 here and below are the lengths of the replaced texts, quotes included,
  // and must change together with them.
  north.replace(north.find("World_Cube"), 10, "cube901");
  north.replace(north.find("\"Option\",1.0"), 12, "\"Option\",901.0");
  EXPECT_EQ(north, kCube901Wkt);
  std::string south = north;
  south.replace(south.find("cube901"), 7, "cube902");
  south.replace(south.find("901.0"), 5, "902.0");
  EXPECT_EQ(south, kCube902Wkt);
  EXPECT_STREQ(kGcsWgs84Wkt,
               "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
               "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]");
  // The wide forms are the same text.
  const std::u16string wide = kWorldCubeWktW;
  EXPECT_EQ(std::string(wide.begin(), wide.end()), world);
}

}  // namespace
