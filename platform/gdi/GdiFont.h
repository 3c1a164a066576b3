#pragma once
// GDI fonts over FreeType: a logical font made from a LOGFONTW, selected into
// a device context, measured with GetTextMetricsW. Font handles are kernel
// handle table entries (32-bit values; a stale one is refused).
//
// Metrics: the face is the one fontconfig gives for the font's face name (the
// same look-up the engine's bitmap fonts use). The cell height tmHeight is the
// em size in pixels (-lfHeight; a positive lfHeight is taken as the same), so
// that tmAscent / tmHeight and tmAveCharWidth / tmHeight are the ascender and
// the width of "x" in the units the engine's bitmap fonts lay texts out in.
#include "platform/windows/WinTypes.h"

#define LF_FACESIZE 32
#define FW_NORMAL 400
#define DEFAULT_CHARSET 1

struct LOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
};
static_assert(sizeof(LOGFONTW) == 92, "the layout of a logical font");

struct TEXTMETRICW {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
  LONG tmOverhang;
  LONG tmDigitizedAspectX;
  LONG tmDigitizedAspectY;
  WCHAR tmFirstChar;
  WCHAR tmLastChar;
  WCHAR tmDefaultChar;
  WCHAR tmBreakChar;
  BYTE tmItalic;
  BYTE tmUnderlined;
  BYTE tmStruckOut;
  BYTE tmPitchAndFamily;
  BYTE tmCharSet;
};

// A font of that description (a 0 height gives 16 pixels); null for a null
// description or when no handle can be had.
HFONT CreateFontIndirectW(const LOGFONTW* font);
// Selects a font into dc and answers the font selected before (null when
// none was); null, and nothing changes, for a null dc or an object that is
// not a font made here.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// The metrics of the font selected into dc; FALSE when none is or the face
// cannot be loaded.
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
// Fills font with the default user-interface font: fontconfig's default sans
// face, 16 pixels, normal weight, the default character set.
void GetI18DefaultFont(LOGFONTW* font);

namespace nimbrel::gdi {
// Frees a font made here (its selections end with it); false for anything else.
bool DestroyFont(HFONT font);
// The description a font was made with; false for anything else.
bool GetFontDescription(HFONT font, LOGFONTW* out);
}  // namespace nimbrel::gdi
