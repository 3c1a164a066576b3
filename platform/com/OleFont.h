#pragma once
// OLE fonts over the GDI fonts of platform/gdi: OleCreateFontIndirect makes a
// font object from a FONTDESC; it answers IFont and IFontDisp in the standard
// slot order. The font's GDI handle has a height of the font's size (points)
// at the logical resolution the ratio gives (SetRatio: logical pixels per
// cyHimetric HIMETRIC units; 96 pixels per inch until it is set). A new
// name, size or weight makes a new handle at the next get_hFont unless the
// present one is locked (as a new ratio does).
#include "platform/com/Dispatch.h"
#include "platform/com/Variant.h"
#include "platform/gdi/GdiFont.h"

struct FONTDESC {
  UINT cbSizeofstruct;
  LPOLESTR lpstrName;
  CY cySize;  // points times 10,000
  SHORT sWeight;
  SHORT sCharset;
  BOOL fItalic;
  BOOL fUnderline;
  BOOL fStrikethrough;
};
static_assert(sizeof(FONTDESC) == 40, "a font description of a 64-bit process");
using LPFONTDESC = FONTDESC*;

#define NIMBREL_FONT_RESERVED(n) \
  virtual HRESULT FontReserved##n() { return E_NOTIMPL; }

struct IFont : IUnknown {
  NIMBREL_IID("BEF6E002-A874-101A-8BBA-00AA00300CAB")
  virtual HRESULT get_Name(BSTR* name) = 0;  // 3: owned by the caller
  virtual HRESULT put_Name(BSTR name) = 0;   // 4: E_INVALIDARG for none (an empty name is fontconfig's default)
  virtual HRESULT get_Size(CY* size) = 0;    // 5: points times 10,000
  virtual HRESULT put_Size(CY size) = 0;     // 6: E_INVALIDARG at 0 or below
  virtual HRESULT get_Bold(BOOL* bold) = 0;  // 7: a weight of 600 or more
  virtual HRESULT put_Bold(BOOL bold) = 0;   // 8: weight 700, or 400
  NIMBREL_FONT_RESERVED(9)   // get_Italic
  NIMBREL_FONT_RESERVED(10)  // put_Italic
  NIMBREL_FONT_RESERVED(11)  // get_Underline
  NIMBREL_FONT_RESERVED(12)  // put_Underline
  NIMBREL_FONT_RESERVED(13)  // get_Strikethrough
  NIMBREL_FONT_RESERVED(14)  // put_Strikethrough
  NIMBREL_FONT_RESERVED(15)  // get_Weight
  NIMBREL_FONT_RESERVED(16)  // put_Weight
  NIMBREL_FONT_RESERVED(17)  // get_Charset
  NIMBREL_FONT_RESERVED(18)  // put_Charset
  virtual HRESULT get_hFont(HFONT* font) = 0;  // 19: owned by the font object
  NIMBREL_FONT_RESERVED(20)  // Clone
  NIMBREL_FONT_RESERVED(21)  // IsEqual
  virtual HRESULT SetRatio(LONG cyLogical, LONG cyHimetric) = 0;  // 22
  NIMBREL_FONT_RESERVED(23)  // QueryTextMetrics
  // 24, 25: lock and unlock a handle this object gave; E_INVALIDARG for another.
  virtual HRESULT AddRefHfont(HFONT font) = 0;
  virtual HRESULT ReleaseHfont(HFONT font) = 0;
  NIMBREL_FONT_RESERVED(26)  // SetHdc
};
inline constexpr IID IID_IFont = IFont::kIID;

struct IFontDisp : IDispatch {
  NIMBREL_IID("BEF6E003-A874-101A-8BBA-00AA00300CAB")
};
inline constexpr IID IID_IFontDisp = IFontDisp::kIID;

// A font object of desc (cbSizeofstruct 40, a size above 0; else
// E_INVALIDARG), asked for iid.
HRESULT OleCreateFontIndirect(LPFONTDESC desc, REFIID iid, void** ppv);
