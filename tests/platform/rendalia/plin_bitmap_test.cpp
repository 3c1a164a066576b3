/*
 * Checks a 32-bit bitmap that is written through its rows and reached again through a device
 * context handle. Create gives zeroed pixels, CreateDCW hands out the same handle on a repeated
 * call, and LookupBitmapDC turns it into a surface over the same memory until ReleaseDC. A refused
 * Create leaves an object that is not valid and gives no handle.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/rendalia/PlinBitmap.h"

namespace {

using nimbrel::rendalia::LookupBitmapDC;
using nimbrel::rendalia::PlinBitmap;

TEST(PlinBitmap, TopDownRowsOfWidthTimesFourBytesAndOneDC) {
  PlinBitmap bitmap;
  ASSERT_TRUE(bitmap.Create(3, 2, 32));
  EXPECT_EQ(bitmap.Pitch(), 12);
  for (int i = 0; i < 3 * 2 * 4; ++i) EXPECT_EQ(bitmap.Bits()[i], 0) << i;
  // Row 1 starts at byte 12 and pixel 2 lies 8 bytes further, so byte 20 holds the lowest byte of
  // the value.
  bitmap.Row(1)[2] = 0x11223344u;  // last pixel of the second (bottom) row
  EXPECT_EQ(bitmap.Bits()[1 * 12 + 2 * 4], 0x44);  // blue first

  HDC dc = bitmap.CreateDCW();
  ASSERT_NE(dc, nullptr);
  EXPECT_LE(reinterpret_cast<uintptr_t>(dc), 0xFFFFFFFFu);
  EXPECT_EQ(bitmap.CreateDCW(), dc);
  auto surface = LookupBitmapDC(dc);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->Bits(), bitmap.Bits());
  EXPECT_EQ(surface->Width(), 3);
  EXPECT_EQ(surface->Height(), 2);

  bitmap.ReleaseDC();
  EXPECT_EQ(LookupBitmapDC(dc), nullptr);
  EXPECT_TRUE(bitmap.IsValid());
  // The surface taken from the DC stays usable after the bitmap goes.
  bitmap.Release();
  EXPECT_FALSE(bitmap.IsValid());
  EXPECT_EQ(surface->Row(1)[2], 0x11223344u);
}

TEST(PlinBitmap, RefusedSizesAndDepthsMakeNothing) {
  struct Case {
    int width, height, bits;
  };
  // The large sizes aim at integer overflow: 65536 x 65536 x 4 is 2^34, which wraps to 0 in 32
  // bits, and 23171 x 23171 x 4 is 2,147,580,964, just past the largest int.
  const Case cases[] = {{0, 4, 32}, {4, 0, 32}, {-1, 4, 32}, {4, 4, 24}, {4, 4, 0}, {65536, 65536, 32},
                        {2147483647, 2, 32}, {23171, 23171, 32}};
  for (const Case& c : cases) {
    PlinBitmap bitmap;
    EXPECT_FALSE(bitmap.Create(c.width, c.height, c.bits)) << c.width << "x" << c.height << "x" << c.bits;
    EXPECT_FALSE(bitmap.IsValid());
    EXPECT_EQ(bitmap.CreateDCW(), nullptr);
  }
}

TEST(PlinBitmap, ForeignHandlesResolveToNothing) {
  EXPECT_EQ(LookupBitmapDC(nullptr), nullptr);
  EXPECT_EQ(LookupBitmapDC(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7FFFFFF0u))), nullptr);
  PlinBitmap bitmap;
  ASSERT_TRUE(bitmap.Create(1, 1, 32));
  bitmap.Fill(0xFF000000u);
  EXPECT_EQ(bitmap.Row(0)[0], 0xFF000000u);
}

}  // namespace
