#pragma once
// What the rasterizing sources ask of the object model around a drawing
// (ours): the process-wide drawing switch and selection-persistence switch,
// the layer kinds tested by presence, the drawing-option flag, layer effects
// (a transparency percentage), the renderer's transparency attribute, the
// selection colour a layer draws its selection in, and a raster catalog's
// own rasterization switch.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

struct IColor;

// Both switch classes hand out objects that share one value per class for
// the whole process (true at first). The drawing switch tells layers that
// they draw one of the deepest levels; while the selection-persistence
// switch is off, a saved layer leaves its selection out.
inline constexpr CLSID CLSID_DrawingSwitch = MakeGuid("3E7D5A10-4B2C-4F61-9A83-6C1E2D4F7B01");
inline constexpr CLSID CLSID_SelectionPersistenceSwitch = MakeGuid("3E7D5A11-4B2C-4F61-9A83-6C1E2D4F7B01");

struct IProcessSwitch : IUnknown {
  NIMBREL_IID("3E7D5A12-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_On(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_On(VARIANT_BOOL on) = 0;   // 4
};

// Tested by presence: a layer that covers the whole globe (drawn without a
// copy), and a layer exempt from the cut of the coarse levels.
inline constexpr IID IID_WholeGlobeLayer = MakeGuid("3E7D5A13-4B2C-4F61-9A83-6C1E2D4F7B01");
inline constexpr IID IID_CoarseLevelExemptLayer = MakeGuid("3E7D5A14-4B2C-4F61-9A83-6C1E2D4F7B01");

// A layer's drawing option: a flag the sources turn off before drawing.
struct IDrawingOption : IUnknown {
  NIMBREL_IID("3E7D5A15-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_Flag(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_Flag(VARIANT_BOOL on) = 0;   // 4
};

// A layer's effects: the percentage (0 opaque .. 100 invisible) by which
// what it draws lets the pixels under it show through.
struct ILayerEffects : IUnknown {
  NIMBREL_IID("3E7D5A16-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_Transparency(SHORT* percent) = 0;  // 3
  virtual HRESULT put_Transparency(SHORT percent) = 0;   // 4
};

// A renderer whose transparency comes from a field of the features ("" when none).
struct IRendererTransparency : IUnknown {
  NIMBREL_IID("3E7D5A17-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_TransparencyField(BSTR* name) = 0;  // 3
};

// The colour a layer draws its selection (phase 4) in; null: its own symbols.
struct ILayerSelectionColor : IUnknown {
  NIMBREL_IID("3E7D5A18-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT putref_SelectionColor(IColor* colour) = 0;  // 3
  virtual HRESULT get_SelectionColor(IColor** colour) = 0;    // 4: null and S_FALSE when none
};

// A raster catalog layer's own rasterization (true by default); off, the
// catalog draws as a plain layer.
struct IRasterCatalogRasterization : IUnknown {
  NIMBREL_IID("3E7D5A19-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_OwnRasterization(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_OwnRasterization(VARIANT_BOOL on) = 0;   // 4
};

// A selection set's count as a 64-bit value (the sets of very large
// selections answer it).
struct ISelectionSetCount64 : IUnknown {
  NIMBREL_IID("3E7D5A1A-4B2C-4F61-9A83-6C1E2D4F7B01")
  virtual HRESULT get_Count64(LONGLONG* count) = 0;  // 3
};

namespace nimbrel::om {

// The value of a process-wide switch class (true when it cannot be made).
bool ProcessSwitchOn(REFCLSID clsid);

void RegisterDrawingSwitchClasses();

}  // namespace nimbrel::om
