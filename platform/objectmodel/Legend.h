#pragma once
// What the drawn sources ask of a layer's renderer and legend (ours): the
// renderer's text, the legend's groups, classes and symbols, symbol kinds
// (a multi-layer symbol, a symbol wrapping another object, and the marker
// interfaces of symbols the globe cannot draw itself), and the drawing
// flags of a layer. Objects answer the marker interfaces by presence.
#include "platform/com/ComTypes.h"

struct ILayerRendererSource : IUnknown {
  NIMBREL_IID("D2A6F301-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_Renderer(IUnknown** renderer) = 0;  // 3: null and S_FALSE when none
};

struct IRendererText : IUnknown {
  NIMBREL_IID("D2A6F302-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_RendererText(BSTR* text) = 0;  // 3: "" when none
};

struct ILegendClass : IUnknown {
  NIMBREL_IID("D2A6F303-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_Symbol(IUnknown** symbol) = 0;  // 3: null when none
};

struct ILegendGroup : IUnknown {
  NIMBREL_IID("D2A6F304-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_ClassCount(LONG* count) = 0;                // 3
  virtual HRESULT get_Class(LONG index, ILegendClass** item) = 0;  // 4
};

// The legend of a layer.
struct ILegendInfo : IUnknown {
  NIMBREL_IID("D2A6F305-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_LegendGroupCount(LONG* count) = 0;                // 3
  virtual HRESULT get_LegendGroup(LONG index, ILegendGroup** group) = 0;  // 4
};

struct IMultiLayerSymbol : IUnknown {
  NIMBREL_IID("D2A6F306-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_LayerCount(LONG* count) = 0;                 // 3
  virtual HRESULT get_Layer(LONG index, IUnknown** symbol) = 0;    // 4: may be null
};

struct ISymbolWrapper : IUnknown {
  NIMBREL_IID("D2A6F307-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_WrappedObject(IUnknown** object) = 0;  // 3
};

// A symbol the globe cannot draw as it is (the renderer test).
struct IMarkedSymbol : IUnknown {
  NIMBREL_IID("D2A6F308-8C4B-4E1D-9F27-3B5A7C9E1D01")
};

// The two kinds of symbols the symbol test looks for.
struct IPictureSymbol : IUnknown {
  NIMBREL_IID("D2A6F309-8C4B-4E1D-9F27-3B5A7C9E1D01")
};
struct IGradientSymbol : IUnknown {
  NIMBREL_IID("D2A6F30A-8C4B-4E1D-9F27-3B5A7C9E1D01")
};

// A layer's drawing flag; with the second drawing interface present the flag
// counts only when that interface's object answers ILayerDrawingTarget.
struct ILayerDrawingFlag : IUnknown {
  NIMBREL_IID("D2A6F30B-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_DrawingFlag(VARIANT_BOOL* on) = 0;  // 3
};
struct ILayerSecondDrawing : IUnknown {
  NIMBREL_IID("D2A6F30C-8C4B-4E1D-9F27-3B5A7C9E1D01")
  virtual HRESULT get_DrawingObject(IUnknown** object) = 0;  // 3
};
struct ILayerDrawingTarget : IUnknown {
  NIMBREL_IID("D2A6F30D-8C4B-4E1D-9F27-3B5A7C9E1D01")
};
// A layer that always needs the flagged drawing path.
struct ILayerFlaggedDrawing : IUnknown {
  NIMBREL_IID("D2A6F30E-8C4B-4E1D-9F27-3B5A7C9E1D01")
};
