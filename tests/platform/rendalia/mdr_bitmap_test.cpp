/*
 * Checks that MDr_BITMAP gives direct access to the pixels of a DIB section and becomes an empty
 * object for the other handles and flags tried here. Section makes the 32-bit bitmaps; each test
 * wraps a handle in an MDr_BITMAP and looks at its validity, size and pixel pointer. The test
 * keeps ownership of the bitmap and deletes it only after the last read through the wrapper.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/rendalia/MDrBitmap.h"
#include "platform/windows/Bitmaps.h"

namespace {

using nimbrel::rendalia::MDr_BITMAP;

HBITMAP Section(LONG width, LONG height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

TEST(MDrBitmap, GivesTheSectionsOwnPixelsAndSize) {
  for (const LONG height : {LONG(-2), LONG(2)}) {  // top-down and bottom-up
    void* bits = nullptr;
    HBITMAP bitmap = Section(3, height, &bits);
    ASSERT_NE(bitmap, nullptr);
    // Index 5 is the last pixel of a 3 x 2 bitmap. Rows of 32-bit pixels need no padding, so the
    // index is the same for both heights.
    static_cast<uint32_t*>(bits)[5] = 0xFF102030u;
    const MDr_BITMAP pixels(bitmap, MDr_BITMAP::kDirectAccess);
    ASSERT_TRUE(pixels.IsValid()) << height;
    EXPECT_EQ(pixels.Width(), 3);
    EXPECT_EQ(pixels.Height(), 2);
    EXPECT_EQ(pixels.TopDown(), height < 0);
    EXPECT_EQ(static_cast<const void*>(pixels.Pixels()), bits) << "nothing is copied";
    EXPECT_EQ(pixels.Pixels()[5], 0xFF102030u);
    DeleteObject(bitmap);
  }
}

TEST(MDrBitmap, AnythingButASectionWithTheAccessFlagIsEmpty) {
  void* bits = nullptr;
  HBITMAP bitmap = Section(4, 4, &bits);
  HBITMAP deleted = Section(4, 4, &bits);
  DeleteObject(deleted);
  struct Case {
    const char* what;
    HBITMAP handle;
    int flags;
  } cases[] = {{"another flag", bitmap, 0}, {"a null handle", nullptr, 1}, {"a deleted handle", deleted, 1},
               {"a made-up handle", reinterpret_cast<HBITMAP>(uintptr_t(0x7FFF1234)), 1}};
  for (const Case& c : cases) {
    const MDr_BITMAP pixels(c.handle, c.flags);
    EXPECT_FALSE(pixels.IsValid()) << c.what;
    EXPECT_EQ(pixels.Pixels(), nullptr) << c.what;
    EXPECT_EQ(pixels.Width(), 0) << c.what;
    EXPECT_EQ(pixels.Height(), 0) << c.what;
  }
  DeleteObject(bitmap);
}

}  // namespace
