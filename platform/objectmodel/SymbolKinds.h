#pragma once
// The symbol kinds the display records beyond markers, lines and fills
// (ours): the formatting of a text symbol (its font and size are
// ITextSymbol's), a picture marker's bitmap and background colour (its size
// is IMarkerSymbol's), and a symbol drawn as a list of coloured elements.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/windows/WinTypes.h"

struct ITextSymbolFormat : IUnknown {
  NIMBREL_IID("5C41D7A0-2E6B-4B83-9F1A-7D3E0C9B2A61")
  virtual HRESULT get_Color(IColor** color) = 0;                // 3
  virtual HRESULT get_Bold(VARIANT_BOOL* on) = 0;               // 4
  virtual HRESULT get_Italic(VARIANT_BOOL* on) = 0;             // 5
  virtual HRESULT get_Underline(VARIANT_BOOL* on) = 0;          // 6
  virtual HRESULT get_Strikethrough(VARIANT_BOOL* on) = 0;      // 7
  // 8: 0 left, 1 centre, 2 right, 3 full.
  virtual HRESULT get_HorizontalAlignment(LONG* alignment) = 0;
  // 9: 0 top, 1 centre, 2 baseline, 3 bottom.
  virtual HRESULT get_VerticalAlignment(LONG* alignment) = 0;
  // 10: the colour of the text's background; S_FALSE and null without a
  // background or when it has no colour.
  virtual HRESULT get_BackgroundColor(IColor** color) = 0;
};

struct IPictureMarkerSymbol : IUnknown {
  NIMBREL_IID("5C41D7A1-2E6B-4B83-9F1A-7D3E0C9B2A61")
  // 3: the picture as a GDI bitmap (the symbol keeps it); null without one.
  virtual HRESULT get_Bitmap(HBITMAP* bitmap) = 0;
  // 4: pixels of this colour are the picture's background; S_FALSE and null
  // when it has none (an empty background).
  virtual HRESULT get_BackgroundColor(IColor** color) = 0;
};

struct ISymbolElementList : IUnknown {
  NIMBREL_IID("5C41D7A2-2E6B-4B83-9F1A-7D3E0C9B2A61")
  virtual HRESULT get_ElementCount(LONG* count) = 0;  // 3
  // 4: S_FALSE and null for an element that carries no colour.
  virtual HRESULT get_ElementColor(LONG index, IColor** color) = 0;
};

// A layer's option for the 3D markers of its symbols (on the layer's globe
// properties, or on the layer itself).
struct ILayerMarker3DOption : IUnknown {
  NIMBREL_IID("5C41D7A3-2E6B-4B83-9F1A-7D3E0C9B2A61")
  virtual HRESULT get_Marker3DOption(SHORT* option) = 0;  // 3
};

// The model of a 3D marker (its size is IMarkerSymbol's, its placement
// angles IMarker3DPlacement's).
struct IMarker3DShape : IUnknown {
  NIMBREL_IID("5C41D7A4-2E6B-4B83-9F1A-7D3E0C9B2A61")
  virtual HRESULT get_Width(double* width) = 0;  // 3
  virtual HRESULT put_Width(double width) = 0;   // 4
  virtual HRESULT get_Depth(double* depth) = 0;  // 5
  virtual HRESULT put_Depth(double depth) = 0;   // 6
  // 7: which extent the size names: 0 or 3 the size (height), 1 the width,
  // 2 the depth.
  virtual HRESULT get_SizeDimension(LONG* dimension) = 0;
  virtual HRESULT get_KeepProportions(VARIANT_BOOL* on) = 0;  // 8
  virtual HRESULT get_LightingOff(VARIANT_BOOL* on) = 0;      // 9
  // 10: true for a marker that follows the surface it stands on.
  virtual HRESULT get_Draped(VARIANT_BOOL* on) = 0;
  // 11: the geometry the marker draws placed at the point.
  virtual HRESULT GetGeometryAt(IPoint* at, IGeometry** shape) = 0;
};

// Answered (by presence) by a 3D marker whose proportions are kept on its
// size and depth.
inline constexpr IID IID_Marker3DProportionalSize = MakeGuid("5C41D7A5-2E6B-4B83-9F1A-7D3E0C9B2A61");
