#pragma once
// The default symbols a globe document carries: a marker, a line, a fill, a
// text and a 3D marker symbol, each a new object in its default state, and
// the symbol defaults object whose value (slot 17) leads the stream. They
// persist a small fixed form (ours): u16 version 1, u32 colour (0x00BBGGRR),
// f64 size. The symbol classes of the drawing work replace these when they
// come; until then these hold only their defaults.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_SymbolDefaults = MakeGuid("E3875B71-D9F5-11D1-ADD4-080009EC732A");
inline constexpr CLSID CLSID_DefaultFillSymbol = MakeGuid("7914E603-C892-11D0-8BB6-080009EE4E41");
inline constexpr CLSID CLSID_DefaultLineSymbol = MakeGuid("7914E5F9-C892-11D0-8BB6-080009EE4E41");
inline constexpr CLSID CLSID_DefaultMarkerSymbol = MakeGuid("7914E5FE-C892-11D0-8BB6-080009EE4E41");
inline constexpr CLSID CLSID_DefaultTextSymbol = MakeGuid("B65A3E74-2993-11D1-9A43-0080C7EC5C96");
inline constexpr CLSID CLSID_DefaultMarker3DSymbol = MakeGuid("B9865D0B-EB37-11D4-A116-00508BD60CB9");

struct ISymbolDefaults : IUnknown {
  NIMBREL_IID("E3875B6F-D9F5-11D1-ADD4-080009EC732A")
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
  // 17: 1 for a new object; the picks read it as the selection search
  // tolerance in pixels.
  virtual HRESULT get_DefaultsValue(LONG* value) = 0;
};

// The symbols' interfaces, as the document reader asks for them.
struct IFillSymbolDefault : IUnknown {
  NIMBREL_IID("E6BDAA7E-4D35-11D0-98BE-00805F7CED21")
};
struct ILineSymbolDefault : IUnknown {
  NIMBREL_IID("E6BDAA7D-4D35-11D0-98BE-00805F7CED21")
};
struct IMarkerSymbolDefault : IUnknown {
  NIMBREL_IID("E6BDAA7C-4D35-11D0-98BE-00805F7CED21")
};
struct ITextSymbolDefault : IUnknown {
  NIMBREL_IID("A80B5E91-7F9C-11D0-9410-080009EEBECB")
};
struct IMarker3DSymbolDefault : IUnknown {
  NIMBREL_IID("E9290DCB-F710-11D4-A117-00508BD60CB9")
};

namespace nimbrel::om {

// The five default symbols in the order a document stores them.
struct DefaultSymbolClass {
  CLSID clsid;
  IID iid;
};
inline constexpr DefaultSymbolClass kDefaultSymbolClasses[5] = {
    {CLSID_DefaultFillSymbol, IFillSymbolDefault::kIID},
    {CLSID_DefaultLineSymbol, ILineSymbolDefault::kIID},
    {CLSID_DefaultMarkerSymbol, IMarkerSymbolDefault::kIID},
    {CLSID_DefaultTextSymbol, ITextSymbolDefault::kIID},
    {CLSID_DefaultMarker3DSymbol, IMarker3DSymbolDefault::kIID},
};

void RegisterDefaultSymbolClasses();

}  // namespace nimbrel::om
