#pragma once
// The graphics layer: a layer of elements, each a geometry with the symbol
// it is drawn with. It answers the graphics test of the display's data
// source factory ({E299ADBC-...}), draws its elements in phase 1 (in the
// order they were added; elements that miss the display's visible bounds
// are skipped), reports the union of their envelopes as its extent, in the
// reference of its first element, and persists them (u16 version 1, name,
// visibility, element count, then per element its geometry and its symbol as
// objects).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_GraphicsLayer = MakeGuid("3E7D5A20-4B2C-4F61-9A83-6C1E2D4F7B01");

struct IGraphicsLayer : IUnknown {
  NIMBREL_IID("E299ADBC-A5C3-11D2-9B10-00C04FA33299")
  // 3: adds an element (the geometry and the symbol are kept); E_INVALIDARG
  // without a geometry or a symbol.
  virtual HRESULT AddElement(IGeometry* geometry, IUnknown* symbol) = 0;
  virtual HRESULT get_ElementCount(LONG* count) = 0;  // 4
  virtual HRESULT DeleteAllElements() = 0;            // 5
};

// The located elements of an element container, one at a time.
struct IEnumElement : IUnknown {
  NIMBREL_IID("B9E9A2C4-5D3E-4B7A-8F61-0C2D4E6A8B13")  // ours
  virtual HRESULT Next(IUnknown** element) = 0;  // 3: S_FALSE and null at the end
  virtual HRESULT Reset() = 0;                   // 4
};

// A layer whose objects are graphic elements (here: the graphics layer,
// whose elements are its geometries, handed out as IGeometry).
struct IElementContainer : IUnknown {
  NIMBREL_IID("EF879196-01DE-11D4-AB69-0008C73FD50C")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  virtual HRESULT get_ElementCount(LONG* count) = 0;                 // 5
  virtual HRESULT get_Element(LONG index, IUnknown** element) = 0;   // 6: E_INVALIDARG out of range
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  // 15: the elements within tolerance of the point (x, y in the elements'
  // units, planar): a point or vertex within it, a segment within it, or an
  // area holding the point; in element order.
  virtual HRESULT LocateElements(IPoint* point, double tolerance, IEnumElement** located) = 0;
};

namespace nimbrel::om {

// The fill colour of the elements a graphics layer opened from a vector file
// is drawn with (red in the low byte): RGB(46, 139, 87), sea green.
inline constexpr LONG kGraphicsFillRgb = 46 | (139 << 8) | (87 << 16);

// A graphics layer holding the shapes of a vector file's features (the
// file's first layer), each an element with the default symbol of its kind:
// polygons a fill of kGraphicsFillRgb without outline, lines a line and
// points a marker of that colour. Named after the file. E_FAIL when the file
// cannot be opened (E_INVALIDARG for an empty path).
HRESULT OpenGraphicsLayerFromFile(const char* path, ILayer** layer);

void RegisterGraphicsLayerClasses();

}  // namespace nimbrel::om
