#pragma once
// A small dynamic display over the current OpenGL frame: it makes glyphs
// from text symbols and from GDI bitmaps, keeps the glyph selected for
// markers (kind 0) and for text (kind 2), and draws the selected glyph
// centred at a screen point (pixels from the viewport's lower left corner).
// It records every call it was asked, in order, so that a frame's dynamic
// drawing can be checked against what it shows.
//
// Glyphs: a bitmap glyph holds a copy of the bitmap's pixels (premultiplied
// blue, green, red, alpha, as the pictures are loaded); a text glyph holds
// the symbol's face, size in points and colour (IOverlayTextStyle; a symbol
// without it draws 10-point black in the default sans face) and draws at 96
// dots per inch. A deleted glyph is no longer selected and draws nothing.
#include <string>
#include <vector>

#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/OverlayElements.h"

namespace nimbrel::om {

class GlDynamicDisplay final : public IDynamicGlyphFactory,
                               public IDynamicBitmapGlyphs,
                               public IDynamicSymbolState,
                               public IDynamicScreenDrawing {
 public:
  GlDynamicDisplay() = default;
  ~GlDynamicDisplay();
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid);

  // IDynamicGlyphFactory: E_POINTER for a null out; E_INVALIDARG for a
  // symbol that is not a glyph symbol, or a glyph not made here.
  HRESULT CreateGlyph(IUnknown* symbol, IUnknown** glyph) override;  // 4
  HRESULT DeleteGlyph(IUnknown* glyph) override;                     // 5
  // IDynamicBitmapGlyphs: E_INVALIDARG for a bitmap that gives no pixels.
  HRESULT CreateBitmapGlyph(LONG kind, HBITMAP bitmap, VARIANT_BOOL masked, IUnknown* colour,
                            IUnknown** glyph) override;  // 12
  // IDynamicSymbolState: kinds 0 and 2 (E_INVALIDARG otherwise); a null
  // glyph clears the kind; a glyph not made here is E_INVALIDARG.
  HRESULT SetGlyph(LONG kind, IUnknown* glyph) override;  // 4
  // IDynamicScreenDrawing: the point (IPoint) gives x and y; E_INVALIDARG
  // without one. With no glyph selected for the kind nothing is drawn (S_OK).
  HRESULT DrawScreenMarker(IUnknown* point) override;             // 4
  HRESULT DrawScreenText(IUnknown* point, BSTR text) override;    // 10

  // What was asked, one line a call ("marker at 12 34", "text NIMBREL at 5 6",
  // "select 0", "bitmap glyph 40 x 20", ...).
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  struct Glyph;
  Glyph* Ours(IUnknown* glyph) const;
  std::vector<Glyph*> glyphs_;   // counted
  Glyph* selected_[3] = {nullptr, nullptr, nullptr};  // kinds 0 and 2; not counted (held by glyphs_)
  std::vector<std::string> calls_;
};

}  // namespace nimbrel::om
