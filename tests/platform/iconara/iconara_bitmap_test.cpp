// Bitmaps, pictures of bitmaps, resource images and the "Static" window class.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/com/Picture.h"
#include "platform/iconara/Iconara.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/plinthos/Resources.h"
#include "platform/windows/Window.h"

namespace {

// Only the header fields set here matter; the rest, biSizeImage among them, stays zero, which
// BI_RGB permits. The sign of h carries the row order: positive for bottom-up, negative for
// top-down.
BITMAPINFO Info(LONG w, LONG h, WORD bits = 32, DWORD compression = BI_RGB) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = compression;
  return info;
}

TEST(Bitmaps, SectionsOfTheAskedSizeAndRefusedFormats) {
  const struct {
    const char* what;
    BITMAPINFO info;
    bool made;
  } cases[] = {
      {"bottom-up 4 x 3", Info(4, 3), true},
      {"top-down 4 x 3", Info(4, -3), true},
      {"24 bits", Info(4, 3, 24), false},
      {"compressed", Info(4, 3, 32, 3), false},
      {"zero width", Info(0, 3), false},
      {"zero height", Info(4, 0), false},
      {"too wide", Info(40000, 1), false},
      {"negative height beyond the limit", Info(1, -40000), false},
  };
  for (const auto& c : cases) {
    // Starts as a non-null junk pointer, so a refused case can show that the call itself resets it
    // to null.
    void* bits = reinterpret_cast<void*>(1);
    HBITMAP bitmap = CreateDIBSection(nullptr, &c.info, DIB_RGB_COLORS, &bits, nullptr, 0);
    EXPECT_EQ(bitmap != nullptr, c.made) << c.what;
    if (!bitmap) {
      EXPECT_EQ(bits, nullptr) << c.what;
      continue;
    }
    BITMAP bm{};
    EXPECT_EQ(GetObject(bitmap, sizeof bm, &bm), static_cast<int>(sizeof bm));
    // One set of numbers serves both accepted cases: a height of -3 is reported as 3, and 4 pixels
    // of 4 bytes make a row of 16 bytes.
    EXPECT_EQ(bm.bmWidth, 4);
    EXPECT_EQ(bm.bmHeight, 3);
    EXPECT_EQ(bm.bmBitsPixel, 32);
    EXPECT_EQ(bm.bmWidthBytes, 16);
    EXPECT_EQ(bm.bmBits, bits);
    // A null buffer asks for the size needed. A buffer shorter than BITMAP, here 4 bytes, gets 0.
    EXPECT_EQ(GetObject(bitmap, 0, nullptr), static_cast<int>(sizeof(BITMAP)));
    EXPECT_EQ(GetObject(bitmap, 4, &bm), 0);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_FALSE(DeleteObject(bitmap));  // a stale handle is refused
    EXPECT_EQ(GetObject(bitmap, sizeof bm, &bm), 0);
  }
  // With no description there is no bitmap, and the null bits pointer must not be written through.
  EXPECT_EQ(CreateDIBSection(nullptr, nullptr, DIB_RGB_COLORS, nullptr, nullptr, 0), nullptr);
}

// Returns the BMP as the picture writes it. The size reported by SaveAsFile sets the length of the
// vector, and the stream is rewound first because writing left its position at the end.
std::vector<uint8_t> SavedBytes(IPicture* picture) {
  IStream* stream = nullptr;
  CreateMemoryStream(&stream);
  LONG size = 0;
  EXPECT_EQ(picture->SaveAsFile(stream, TRUE, &size), S_OK);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  stream->Release();
  return bytes;
}

TEST(Pictures, SaveAsFileWritesABmpWithRowsBottomUp) {
  for (LONG height : {2, -2}) {
    BITMAPINFO info = Info(1, height);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    // The same eight bytes go in under both heights, one 4 byte pixel per row, so only the meaning
    // of the row order differs between the passes.
    const uint8_t rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // memory row 0, then row 1
    std::memcpy(bits, rows, 8);
    PICTDESC desc{};
    desc.cbSizeofstruct = sizeof desc;
    desc.picType = PICTYPE_BITMAP;
    desc.bmp.hbitmap = bitmap;
    IPicture* picture = nullptr;
    ASSERT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, FALSE, reinterpret_cast<void**>(&picture)), S_OK);
    SHORT type = 0;
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_BITMAP);
    const auto bytes = SavedBytes(picture);
    // A 14 byte file header, a 40 byte info header and two rows of one 4 byte pixel make 62 bytes,
    // with the pixels starting at 54.
    ASSERT_EQ(bytes.size(), 14u + 40u + 8u);
    uint32_t fileSize, offset;
    int32_t h;
    // The fields are copied out because offsets 2, 10 and 22 are not aligned for a 4 byte read.
    std::memcpy(&fileSize, &bytes[2], 4), std::memcpy(&offset, &bytes[10], 4), std::memcpy(&h, &bytes[22], 4);
    EXPECT_EQ(fileSize, 62u);
    EXPECT_EQ(offset, 54u);
    // A height of -2 is saved as 2 as well, since the file holds its rows bottom-up either way.
    EXPECT_EQ(h, 2);
    // The file's first row is the picture's bottom row.
    const uint8_t bottomFirst = height > 0 ? 1 : 5;
    // For height 2 memory row 0 is already the bottom row, so byte 1 leads. For -2 it is the top
    // row, so the writer has to begin with memory row 1 and byte 5 leads.
    EXPECT_EQ(bytes[54], bottomFirst) << height;
    picture->Release();
    // The picture did not own the bitmap.
    EXPECT_TRUE(DeleteObject(bitmap));
  }
}

TEST(Pictures, BadDescriptionsAndOwnedBitmaps) {
  BITMAPINFO info = Info(2, 2);
  // The pixel pointer is optional: with null in its place a bitmap is still made.
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, nullptr, nullptr, 0);
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  void* p = nullptr;
  // Each copy spoils one field of a description that is otherwise good, so a refusal can be put
  // down to that field.
  PICTDESC wrongSize = desc;
  wrongSize.cbSizeofstruct = 16;
  PICTDESC wrongType = desc;
  wrongType.picType = 3;
  PICTDESC noBitmap = desc;
  noBitmap.bmp.hbitmap = nullptr;
  EXPECT_EQ(OleCreatePictureIndirect(&wrongSize, IID_IPicture, FALSE, &p), E_INVALIDARG);
  EXPECT_EQ(OleCreatePictureIndirect(&wrongType, IID_IPicture, FALSE, &p), E_INVALIDARG);
  EXPECT_EQ(OleCreatePictureIndirect(&noBitmap, IID_IPicture, FALSE, &p), E_INVALIDARG);
  EXPECT_EQ(OleCreatePictureIndirect(nullptr, IID_IPicture, FALSE, &p), E_INVALIDARG);
  EXPECT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, FALSE, nullptr), E_POINTER);
  IPicture* picture = nullptr;
  // TRUE hands the bitmap over to the picture, so from here on its handle lives only as long as
  // the picture does.
  ASSERT_EQ(OleCreatePictureIndirect(&desc, IID_IPicture, TRUE, reinterpret_cast<void**>(&picture)), S_OK);
  EXPECT_EQ(picture->SaveAsFile(nullptr, TRUE, nullptr), E_POINTER);
  picture->Release();
  EXPECT_FALSE(DeleteObject(bitmap));  // the owning picture deleted it
}

// Id 101 goes through three states: missing, installed and removed. The test deletes each bitmap
// it is given.
TEST(ResourceImages, TableImagesInstalledImagesAndMissingOnes) {
  // This library's own table has no thumbnails.
  EXPECT_EQ(LoadImageResource(nullptr, 101), nullptr);
  EXPECT_EQ(LoadImageResource(nullptr, 102), nullptr);
  // A table image comes as a bitmap of its size.
  HBITMAP pending = LoadImageResource(nullptr, nimbrel::plinthos::kResPendingImage);
  ASSERT_NE(pending, nullptr);
  BITMAP bm{};
  GetObject(pending, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 128);
  EXPECT_EQ(bm.bmHeight, 128);
  DeleteObject(pending);
  // Installed images come first; a wrong pixel count is refused.
  EXPECT_FALSE(nimbrel::iconara::InstallImageResource(101, 2, 2, std::vector<uint8_t>(15)));
  // Two pixels of 4 bytes match the 8 bytes given, while the 2 x 2 image above needed 16 and had
  // 15.
  ASSERT_TRUE(nimbrel::iconara::InstallImageResource(101, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  HBITMAP small = LoadImageResource(nullptr, 101);
  ASSERT_NE(small, nullptr);
  GetObject(small, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 2);
  // Byte 4 starts the second pixel, so the value 5 shows that the installed bytes reached the
  // bitmap in order.
  EXPECT_EQ(static_cast<const uint8_t*>(bm.bmBits)[4], 5);
  DeleteObject(small);
  // Puts back the state the test began with, so that id 101 is missing again for whatever runs
  // next.
  nimbrel::iconara::RemoveImageResource(101);
  EXPECT_EQ(LoadImageResource(nullptr, 101), nullptr);
}

TEST(SystemWindowClasses, StaticExistsWithoutRegistration) {
  // Without WS_VISIBLE the window starts hidden, and a popup needs no parent.
  HWND window = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(DestroyWindow(window));
  // Its name compares without case, as every class name does.
  window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(window, nullptr);
  DestroyWindow(window);
}

}  // namespace
