#pragma once
// The object model's private maps (ours), for sources that let a layer draw
// itself as a map: a map holding layers in a spatial reference, with an
// option switch and a keyed collection (IKeyedObjectSet) of the objects its
// layers may ask for; its view, whose screen display is a drawing display
// (DrawingDisplay.h) with its own transformation, and whose output draws the
// map's layers in order into a bitmap's device context; the level-aware
// renderer wrapper; the layer kinds and the globe-properties value that the
// map drawing reads.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

struct ISpatialReference;

inline constexpr CLSID CLSID_Map = MakeGuid("6B2E4F70-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr CLSID CLSID_LevelAwareRenderer = MakeGuid("6B2E4F71-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr CLSID CLSID_MapDrawOptions = MakeGuid("6B2E4F72-5C1D-4A8E-9B37-2D8C0F1E7A01");

struct IPrivateMap : IUnknown {
  NIMBREL_IID("6B2E4F73-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 3: given to its layers when they draw
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;    // 4
  virtual HRESULT AddLayer(ILayer* layer) = 0;                         // 5: E_POINTER for null
  virtual HRESULT get_LayerCount(LONG* count) = 0;                     // 6
  virtual HRESULT get_Layer(LONG index, ILayer** layer) = 0;           // 7: E_INVALIDARG outside 0..count-1
  virtual HRESULT get_View(IUnknown** view) = 0;                       // 8: the map view (IMapView)
  virtual HRESULT ClearLayers() = 0;                                   // 9
};

// The map's option interface: one Boolean switch (false at first).
struct IMapOption : IUnknown {
  NIMBREL_IID("6B2E4F74-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT get_Switch(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_Switch(VARIANT_BOOL on) = 0;   // 4
};

struct IMapView : IUnknown {
  NIMBREL_IID("6B2E4F75-5C1D-4A8E-9B37-2D8C0F1E7A01")
  // 3: the view's screen display (a drawing display, IDrawingDisplay).
  virtual HRESULT get_ScreenDisplay(IUnknown** display) = 0;
  // 4: draws the map's visible layers, first to last, into the bitmap behind
  // dc: the screen display's transformation takes the device frame, the
  // visible bounds and, when dpi > 0, the resolution. kind must be 2 (the
  // whole map; layer names the map's own layer and is not drawn alone).
  // The first failing layer's result, else S_OK; E_INVALIDARG for another
  // kind, no frame or a handle that is not a bitmap's.
  virtual HRESULT Output(LONG kind, ILayer* layer, LONG dc, LONG dpi, const RECT* frame, IEnvelope* visibleBounds,
                         IUnknown* cancelTracker) = 0;
};

// The view's alternative output: the same drawing without the kind and the layer.
struct IMapViewAltOutput : IUnknown {
  NIMBREL_IID("6B2E4F76-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT OutputAlt(LONG dc, LONG dpi, const RECT* frame, IEnvelope* visibleBounds,
                            IUnknown* cancelTracker) = 0;  // 3
};

// The time object of a screen display (a display's time copied there).
struct IMapTimeDisplay : IUnknown {
  NIMBREL_IID("6B2E4F77-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT get_TimeObject(IUnknown** time) = 0;     // 3: null and S_FALSE when none
  virtual HRESULT putref_TimeObject(IUnknown* time) = 0;   // 4
};

// A renderer wrapper for drawing at a level: it hands out its inner
// renderer's symbols (IFeatureRenderer) and keeps the factor by which the
// level scales symbol sizes; detach puts the inner renderer back on the
// layer it was installed on.
struct ILevelAwareRenderer : IUnknown {
  NIMBREL_IID("6B2E4F78-5C1D-4A8E-9B37-2D8C0F1E7A01")
  // 3: wraps inner for layer (a layer with IFeatureLayerDrawing) and installs itself there.
  virtual HRESULT Attach(IUnknown* inner, IUnknown* featureLayer) = 0;
  virtual HRESULT put_Factor(double factor) = 0;  // 4 (1 at first)
  virtual HRESULT get_Factor(double* factor) = 0; // 5
  // 6: puts the inner renderer back on the layer (when it still holds the
  // wrapper) and lets both go; the argument is unused.
  virtual HRESULT Detach(IUnknown* unused) = 0;
  virtual HRESULT get_Inner(IUnknown** inner) = 0;  // 7
};

// The drawing options object: one Boolean switch (false at first).
struct IMapDrawOptions : IUnknown {
  NIMBREL_IID("6B2E4F79-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT get_Switch(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_Switch(VARIANT_BOOL on) = 0;   // 4
};

// Tested by presence: a layer drawn where it is (never copied), a layer whose
// selection the drawing leaves alone, a feature class whose layers are never
// copied, a group of the collection kind and a member it may draw directly.
inline constexpr IID IID_InPlaceLayer = MakeGuid("6B2E4F7A-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr IID IID_SelectionExemptLayer = MakeGuid("6B2E4F7B-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr IID IID_NeverCopiedFeatureClass = MakeGuid("6B2E4F7C-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr IID IID_CollectionGroupLayer = MakeGuid("6B2E4F7D-5C1D-4A8E-9B37-2D8C0F1E7A01");
inline constexpr IID IID_DirectlyDrawableLayer = MakeGuid("6B2E4F7E-5C1D-4A8E-9B37-2D8C0F1E7A01");

// On a layer's globe properties: the drawing carries its own alpha (a
// 16-bit Boolean, 0 at first; not persisted).
struct ILayerDrawnAlpha : IUnknown {
  NIMBREL_IID("6B2E4F7F-5C1D-4A8E-9B37-2D8C0F1E7A01")
  virtual HRESULT get_DrawnAlpha(SHORT* on) = 0;  // 3
  virtual HRESULT put_DrawnAlpha(SHORT on) = 0;   // 4
};

namespace nimbrel::om {
void RegisterMapDrawingClasses();
}  // namespace nimbrel::om
