#pragma once
// OLE pictures over GDI bitmaps: OleCreatePictureIndirect wraps a bitmap in
// an IPicture, and IPicture::SaveAsFile writes it as a BMP file image (the
// 14-byte file header, the 40-byte info header, 32-bit rows bottom-up), as
// Windows' picture object writes a bitmap picture. Only bitmap pictures are
// made here.
#include "platform/com/ComTypes.h"
#include "platform/windows/Bitmaps.h"

#define PICTYPE_UNINITIALIZED (-1)
#define PICTYPE_NONE 0
#define PICTYPE_BITMAP 1

struct HPALETTE__ {
  int unused;
};
using HPALETTE = HPALETTE__*;

struct PICTDESC {
  UINT cbSizeofstruct;
  UINT picType;
  union {
    struct {
      HBITMAP hbitmap;
      HPALETTE hpal;
    } bmp;
  };
};
static_assert(sizeof(PICTDESC) == 24, "a picture description of a 64-bit process");
using LPPICTDESC = PICTDESC*;

#define NIMBREL_PICTURE_RESERVED(n) \
  virtual HRESULT PictureReserved##n() { return E_NOTIMPL; }

struct IPicture : IUnknown {
  NIMBREL_IID("7BF80980-BF32-101A-8BBB-00AA00300CAB")
  NIMBREL_PICTURE_RESERVED(3)
  NIMBREL_PICTURE_RESERVED(4)
  virtual HRESULT get_Type(SHORT* type) = 0;  // 5
  NIMBREL_PICTURE_RESERVED(6)
  NIMBREL_PICTURE_RESERVED(7)
  NIMBREL_PICTURE_RESERVED(8)
  NIMBREL_PICTURE_RESERVED(9)
  NIMBREL_PICTURE_RESERVED(10)
  NIMBREL_PICTURE_RESERVED(11)
  NIMBREL_PICTURE_RESERVED(12)
  NIMBREL_PICTURE_RESERVED(13)
  NIMBREL_PICTURE_RESERVED(14)
  // 15: the picture's file image into stream; *size (may be null) receives
  // its byte count. saveMemCopy is accepted either way (a bitmap has no
  // other form to keep).
  virtual HRESULT SaveAsFile(IStream* stream, BOOL saveMemCopy, LONG* size) = 0;
};
inline constexpr IID IID_IPicture = IPicture::kIID;

// A picture of desc's bitmap (PICTYPE_BITMAP, cbSizeofstruct 24; else
// E_INVALIDARG). own: the picture deletes the bitmap when it is released.
HRESULT OleCreatePictureIndirect(LPPICTDESC desc, REFIID iid, BOOL own, void** ppv);
