#pragma once
// Feature renderers of the object model (ours): the symbol a renderer gives
// each feature, the simple renderer (one symbol for every feature), the
// unique value renderer (a symbol per value of one field, a default symbol
// for the other values), and the renderer wrapper a data source installs
// on a layer in place of its renderer: it hands every feature to the
// wrapped renderer and counts what was drawn. The simple and unique value
// renderers answer the legend (ILegendInfo: one group, a class per symbol)
// and persist (u16 version 1, then their values, symbols as objects).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_SimpleRenderer = MakeGuid("6A1C0E41-93D2-4F5B-8E7A-1B2C3D4E5F01");
inline constexpr CLSID CLSID_UniqueValueRenderer = MakeGuid("6A1C0E42-93D2-4F5B-8E7A-1B2C3D4E5F01");
inline constexpr CLSID CLSID_RendererWrapper = MakeGuid("6A1C0E43-93D2-4F5B-8E7A-1B2C3D4E5F01");

struct IFeatureRenderer : IUnknown {
  NIMBREL_IID("6A1C0E50-93D2-4F5B-8E7A-1B2C3D4E5F01")
  // 3: the symbol of a feature; S_FALSE and null when it is not drawn.
  virtual HRESULT SymbolByFeature(IFeature* feature, IUnknown** symbol) = 0;
};

struct ISimpleRenderer : IUnknown {
  NIMBREL_IID("6A1C0E51-93D2-4F5B-8E7A-1B2C3D4E5F01")
  virtual HRESULT get_Symbol(IUnknown** symbol) = 0;   // 3
  virtual HRESULT putref_Symbol(IUnknown* symbol) = 0;  // 4
};

struct IUniqueValueRenderer : IUnknown {
  NIMBREL_IID("6A1C0E52-93D2-4F5B-8E7A-1B2C3D4E5F01")
  virtual HRESULT get_Field(BSTR* name) = 0;                  // 3
  virtual HRESULT put_Field(BSTR name) = 0;                   // 4
  // 5: a value (its text form) and its symbol; a value added again replaces its symbol.
  virtual HRESULT AddValue(BSTR value, IUnknown* symbol) = 0;
  virtual HRESULT get_ValueCount(LONG* count) = 0;            // 6
  virtual HRESULT get_Value(LONG index, BSTR* value) = 0;     // 7
  virtual HRESULT get_Symbol(BSTR value, IUnknown** symbol) = 0;  // 8: null when the value has none
  virtual HRESULT get_DefaultSymbol(IUnknown** symbol) = 0;   // 9
  virtual HRESULT putref_DefaultSymbol(IUnknown* symbol) = 0;  // 10: null: other values are not drawn
};

struct IRendererWrapper : IUnknown {
  NIMBREL_IID("6A1C0E53-93D2-4F5B-8E7A-1B2C3D4E5F01")
  virtual HRESULT putref_Renderer(IUnknown* renderer) = 0;    // 3: null lets go of the wrapped one
  virtual HRESULT get_Renderer(IUnknown** renderer) = 0;      // 4
  virtual HRESULT putref_Layer(IUnknown* layer) = 0;          // 5: kept without a reference
  virtual HRESULT put_LayerRange(double west, double east) = 0;  // 6
  // 7: since the wrapper was given its renderer: features given a symbol,
  // and features the wrapped renderer left undrawn.
  virtual HRESULT GetCounts(LONG* drawn, LONG* undrawn) = 0;
};

// The feature-drawing interface of a feature layer: its renderer, its labels
// switch and its label classes (an IUnknown collection, see Labels.h).
struct IFeatureLayerDrawing : IUnknown {
  NIMBREL_IID("6A1C0E54-93D2-4F5B-8E7A-1B2C3D4E5F01")
  virtual HRESULT get_Renderer(IUnknown** renderer) = 0;           // 3: a simple renderer by default
  virtual HRESULT putref_Renderer(IUnknown* renderer) = 0;         // 4: E_INVALIDARG without IFeatureRenderer
  virtual HRESULT get_DisplayLabels(VARIANT_BOOL* on) = 0;         // 5
  virtual HRESULT put_DisplayLabels(VARIANT_BOOL on) = 0;          // 6
  virtual HRESULT get_LabelClasses(IUnknown** collection) = 0;     // 7
  virtual HRESULT putref_LabelClasses(IUnknown* collection) = 0;   // 8
};

// A layer's drawing switch: off, Draw draws nothing and answers S_OK.
struct ILayerDrawingSwitch : IUnknown {
  NIMBREL_IID("6A1C0E55-93D2-4F5B-8E7A-1B2C3D4E5F01")
  virtual HRESULT get_DrawingOn(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_DrawingOn(VARIANT_BOOL on) = 0;   // 4
};

struct IDisplay;

namespace nimbrel::om {

// The renderer a feature layer of this shape type starts with: a simple
// renderer with a marker, line or fill symbol.
HRESULT CreateDefaultFeatureRenderer(LONG shapeType, IUnknown** renderer);

// Draws a feature layer (ILayer::Draw of feature layers): phase 1 every
// feature that passes the definition query and meets the display's drawing
// extent, phase 4 the selected ones; any other phase draws nothing. Per
// feature: first the layer's drawing delegate when it has one
// (LayerDrawDelegate.h), then, unless the delegate drew it, the renderer's
// symbol (SetSymbol), the object id (the draw parameter) and the display's
// point, multipoint, polyline or polygon drawing (a multipatch through
// IDraw::Draw when the display answers it). The cancel tracker is asked between features (S_FALSE when it
// stopped the drawing); a failing display call ends the drawing with its
// HRESULT.
HRESULT DrawFeatureLayer(IFeatureLayer* layer, IUnknown* renderer, LONG phase, IUnknown* display, IUnknown* cancel);

// The extent worth drawing on a display: its own drawing extent, else the
// visible bounds of its transformation; null when neither says.
Ref<IEnvelope> DisplayDrawingExtent(IUnknown* display);
// Draws one shape by its geometry type (point, multipoint, polyline,
// polygon) on the display; S_FALSE for kinds a flat display does not draw.
HRESULT DrawShapeOn(IDisplay* display, IGeometry* shape);

void RegisterRendererClasses();

}  // namespace nimbrel::om
