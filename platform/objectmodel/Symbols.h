#pragma once
// Symbols of the object model: colours, simple marker, line and fill
// symbols, layered (multi-layer) markers and 3D markers with three rotation
// angles. Every class persists through IPersistStream (u16 version 1, then
// its values; colours as u32 0x00BBGGRR plus a transparency byte; layers and
// outlines as objects).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// Ours: the classes.
inline constexpr CLSID CLSID_RgbColor = MakeGuid("4C5A8C30-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_SimpleMarkerSymbol = MakeGuid("4C5A8C31-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_SimpleLineSymbol = MakeGuid("4C5A8C32-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_SimpleFillSymbol = MakeGuid("4C5A8C33-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_MultiLayerMarkerSymbol = MakeGuid("4C5A8C34-6A4E-4B7D-9D11-2F8E0A6B5C01");
inline constexpr CLSID CLSID_Marker3DSymbol = MakeGuid("4C5A8C35-6A4E-4B7D-9D11-2F8E0A6B5C01");

struct IColor : IUnknown {
  NIMBREL_IID("20CD40B0-8F3D-11D0-8590-0800091A2A72")
  NIMBREL_OM_RESERVED(3)
  virtual HRESULT get_RGB(LONG* rgb) = 0;  // 4: red in the low byte
  virtual HRESULT put_RGB(LONG rgb) = 0;   // 5
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  virtual HRESULT get_Transparency(BYTE* value) = 0;  // 12: 255 opaque
  virtual HRESULT put_Transparency(BYTE value) = 0;   // 13
};

struct IMarkerSymbol : IUnknown {
  NIMBREL_IID("E6BDAA7C-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_Size(double* size) = 0;       // 3
  virtual HRESULT put_Size(double size) = 0;        // 4
  virtual HRESULT get_Color(IColor** color) = 0;    // 5
  virtual HRESULT put_Color(IColor* color) = 0;     // 6 (copied)
  virtual HRESULT get_Angle(double* angle) = 0;     // 7
  virtual HRESULT put_Angle(double angle) = 0;      // 8
};

struct ILineSymbol : IUnknown {
  NIMBREL_IID("E6BDAA7D-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_Color(IColor** color) = 0;  // 3
  virtual HRESULT put_Color(IColor* color) = 0;   // 4 (copied)
  virtual HRESULT get_Width(double* width) = 0;   // 5
  virtual HRESULT put_Width(double width) = 0;    // 6
};

struct IFillSymbol : IUnknown {
  NIMBREL_IID("E6BDAA7E-4D35-11D0-98BE-00805F7CED21")
  virtual HRESULT get_Color(IColor** color) = 0;          // 3
  virtual HRESULT put_Color(IColor* color) = 0;           // 4 (copied)
  virtual HRESULT get_Outline(ILineSymbol** outline) = 0;  // 5 (null when none)
  virtual HRESULT put_Outline(ILineSymbol* outline) = 0;   // 6 (kept)
};

// A symbol made of layers, drawn first to last.
struct ILayeredSymbol : IUnknown {
  NIMBREL_IID("7914E5E4-C892-11D0-8BB6-080009EE4E41")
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
  virtual HRESULT get_LayerCount(LONG* count) = 0;                // 13
  virtual HRESULT get_Layer(LONG index, IUnknown** layer) = 0;    // 14: E_INVALIDARG out of range
  virtual HRESULT AddLayer(IUnknown* layer) = 0;                  // 15 (ours)
};

// The placement of a 3D marker: three rotation angles (degrees).
struct IMarker3DPlacement : IUnknown {
  NIMBREL_IID("773F7276-AEFB-11D5-8112-00C04FA0ADF8")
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
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  NIMBREL_OM_RESERVED(19)
  NIMBREL_OM_RESERVED(20)
  virtual HRESULT QueryRotationAngles(double* x, double* y, double* z) = 0;  // 21
  virtual HRESULT SetRotationAngles(double x, double y, double z) = 0;       // 22
};

namespace nimbrel::om {

// A new colour (red in the low byte, transparency 255).
HRESULT CreateRgbColor(LONG rgb, IColor** color);
// The colour's RGB, or fallback when the object is null or has none.
LONG ColorRgb(IUnknown* color, LONG fallback);

// Gives a fill, line or marker symbol the colour (a fill keeps its outline).
void ColourSymbol(IUnknown* symbol, IColor* color);

void RegisterSymbolClasses();

}  // namespace nimbrel::om
