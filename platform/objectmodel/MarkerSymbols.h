#pragma once
// Marker symbols beyond the simple one: the character marker (a glyph of a
// font), the picture marker (an image loaded from a PNG file), and the 3D
// simple and 3D character markers a flat marker is turned into for the
// globe. Each persists through IPersistStream like the other symbols (u16
// version, then its values); a simple marker with a style other than 0
// saves as version 2 with the style last, so streams of unstyled markers
// keep their old form.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Symbols.h"

inline constexpr CLSID CLSID_CharacterMarkerSymbol = MakeGuid("4C5A8C36-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_PictureMarkerSymbol = MakeGuid("773F7274-AEFB-11D5-8112-00C04FA0ADF8");
inline constexpr CLSID CLSID_SimpleMarker3DSymbol = MakeGuid("773F7270-AEFB-11D5-8112-00C04FA0ADF8");
inline constexpr CLSID CLSID_CharacterMarker3DSymbol = MakeGuid("6E8EC8F7-E90A-11D5-A129-00508BD60CB9");

// The interface a symbol is handed out through once it is ready to draw.
struct ISymbol : IUnknown {
  NIMBREL_IID("F3435802-5779-11D0-98BF-00805F7CED21")
};

// A layered symbol as its drawing walks it (the same layers as
// ILayeredSymbol's).
struct ILayeredSymbolLayers : IUnknown {
  NIMBREL_IID("7914E5EC-C892-11D0-8BB6-080009EE4E41")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  virtual HRESULT get_LayerCount(LONG* count) = 0;              // 7
  virtual HRESULT get_Layer(LONG index, IUnknown** layer) = 0;  // 8: E_INVALIDARG out of range
};

// A layer of a symbol that carries a colour of its own.
struct IColorLayer : IUnknown {
  NIMBREL_IID("D842B081-330C-11D2-9168-0000F87808EE")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT get_Color(IColor** color) = 0;  // 9
};

// A marker drawn as one character of a font: the font by its face name
// (matched through fontconfig; DejaVu Sans when none matches), the
// character by its code point.
struct ICharacterMarkerSymbol : IUnknown {
  NIMBREL_IID("7914E5E7-C892-11D0-8BB6-080009EE4E41")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  virtual HRESULT get_Font(BSTR* face) = 0;              // 13
  virtual HRESULT put_Font(BSTR face) = 0;               // 14
  virtual HRESULT get_CharacterIndex(LONG* code) = 0;    // 15
  virtual HRESULT put_CharacterIndex(LONG code) = 0;     // 16: 0 .. 0x10FFFF
};

// The style of a simple marker: 0 circle, 1 square, 2 cross, 3 x, 4 diamond.
struct ISimpleMarkerStyle : IUnknown {
  NIMBREL_IID("A9360290-5828-11D0-98BF-00805F7CED21")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  virtual HRESULT get_Style(LONG* style) = 0;  // 13
  virtual HRESULT put_Style(LONG style) = 0;   // 14: 0 .. 4
};

// A picture marker's picture from a file.
struct IPictureMarkerFile : IUnknown {
  NIMBREL_IID("773F7272-AEFB-11D5-8112-00C04FA0ADF8")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  // 8: loads the PNG at path (UTF-16). E_INVALIDARG for a null path; E_FAIL
  // for a file that cannot be read or is no PNG this can decode; the
  // picture held before stays then.
  virtual HRESULT LoadPictureFromFile(BSTR path) = 0;
};

// The shape of a 3D simple marker: 0 tetrahedron, 1 cube, 2 cone, 3
// cylinder, 4 diamond, 5 sphere, 6 sphere frame.
struct ISimpleMarker3DStyle : IUnknown {
  NIMBREL_IID("773F726F-AEFB-11D5-8112-00C04FA0ADF8")
  virtual HRESULT get_Style(LONG* style) = 0;  // 3
  virtual HRESULT put_Style(LONG style) = 0;   // 4: 0 .. 6
};

// A 3D character marker: a glyph raised into a solid (slots 13 to 16 as a
// character marker's).
struct ICharacterMarker3D : ICharacterMarkerSymbol {
  NIMBREL_IID("6E8EC8F8-E90A-11D5-A129-00508BD60CB9")
  // 17, 18: the glyph's depth as a share of its size (0 a flat glyph).
  virtual HRESULT get_Thickness(LONG* percent) = 0;
  virtual HRESULT put_Thickness(LONG percent) = 0;  // 0 .. 100
};

// The placement of a 3D marker with its height above its anchor (metres).
struct IMarker3DPlacementOffset : IMarker3DPlacement {
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  virtual HRESULT get_ZOffset(double* offset) = 0;  // 25
  virtual HRESULT put_ZOffset(double offset) = 0;   // 26: finite
};

// Whether a 3D marker turns to face the viewer.
struct IMarker3DOption : IUnknown {
  NIMBREL_IID("40AAE3C0-9552-4768-965F-B9C219B5876B")
  virtual HRESULT get_FacesViewer(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_FacesViewer(VARIANT_BOOL on) = 0;   // 4
};

namespace nimbrel::om {

void RegisterMarkerSymbolClasses();

}  // namespace nimbrel::om
