#pragma once
// GDI bitmap objects: 32-bit device-independent bitmap sections whose pixels
// live in memory the caller can write, GetObject to describe them and
// DeleteObject to free them. Handles are small numbers from a table of their
// own (a stale handle is refused, never dereferenced). Only 32 bits per pixel
// without compression (BI_RGB) is made here: the thumbnails and the symbol
// pictures of the library use nothing else.
#include "platform/windows/WinTypes.h"

#define BI_RGB 0L
#define DIB_RGB_COLORS 0
#define OBJ_BITMAP 7

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows top-down
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "the file layout of a DIB header");

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
  WORD bfType;  // "BM"
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14, "the file layout of a BMP header");

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};

// A 32-bit BI_RGB section of the header's size (width and height not 0, at
// most 32768 each); *bits receives its zeroed pixels. dc, section and offset
// are not used (no file mapping here). Null with ERROR_INVALID_PARAMETER for
// another format, ERROR_NOT_ENOUGH_MEMORY when the pixels cannot be had.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Frees a bitmap made here. FALSE for anything else.
BOOL DeleteObject(HGDIOBJ object);
// Fills a BITMAP (size >= sizeof(BITMAP)) or a DIBSECTION (size >=
// sizeof(DIBSECTION)) and answers the bytes written; a null buffer answers
// the size of a BITMAP. 0 for an unknown object or a smaller buffer.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
inline constexpr auto& GetObject = GetObjectW;
