#pragma once
// GlobeOverlay: one screen overlay of the globe view, a picture or a text
// paragraph drawn in window coordinates over the globe and anchored in the
// map's frame. The display keeps one per overlay position and drives it;
// the overlay owns the GDI bitmaps of its three slots, the glyphs it made on
// a dynamic display and the OpenGL names of its pictures.
//
// An overlay is a COM object whose interfaces answer through its own
// address: it is never copied. Moving one hands the owned handles to the
// new object and leaves the source owning nothing.
#include "framework/Unknown.h"
#include "overlays/OverlayPlacement.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/plinthos/BString.h"

struct IMap;

// The map's frame in device pixels: the map's own frame when its view asks
// for it (view kind 2), else the device frame of its screen display's
// transformation; (0, 0, 0, 0) without a screen display or view.
RECT GetMapDeviceFrame(IMap* map);

// The offsets of an element's frame decorations at a resolution (zero for an
// element without decorations).
nimbrel::overlays::DecorationOffsets ReadDecorationOffsets(IUnknown* element, double dpi);

class GlobeOverlay : public velmar::Unknown, public IDynamicDrawing {
 public:
  GlobeOverlay();
  GlobeOverlay(GlobeOverlay&& source) noexcept;
  GlobeOverlay(const GlobeOverlay&) = delete;
  GlobeOverlay& operator=(const GlobeOverlay&) = delete;
  GlobeOverlay& operator=(GlobeOverlay&&) = delete;
  ~GlobeOverlay() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override { return u"GlobeOverlay"; }

  // IDynamicDrawing
  HRESULT DrawDynamic(IUnknown* display, IUnknown* dynamicDisplay) override;  // 3
  HRESULT get_DynamicFlag(VARIANT_BOOL* dirty) override;                      // 4
  HRESULT put_DynamicFlag(VARIANT_BOOL dirty) override;                       // 5

  // The bitmap of a slot (0 to 2); slot 0 without a stored bitmap asks the
  // primary element for its picture's bitmap (not stored). 0 otherwise.
  HBITMAP GetBitmap(int slot) const;
  // Takes the bitmap over into the slot: the former one is deleted and the
  // overlay is marked dirty; the same handle again changes nothing. A slot
  // outside 0 to 2 stores nothing: the handle is deleted (the overlay owns
  // every handle it receives) and the overlay is marked dirty.
  void SetBitmap(HBITMAP bitmap, int slot);
  // Refreshes the credits text where the position asks for it; true when the
  // alternate element is to be drawn.
  bool ChooseElement();
  // Stores an element (0 primary, 1 alternate), a reference taken.
  void SetElement(int index, IUnknown* element);
  IUnknown* Element(int index) const { return index == 0 || index == 1 ? elements[index] : nullptr; }
  void SetMap(IMap* newMap);
  IMap* Map() const { return map; }

  // The placement of the element in the frame (device pixels) at the
  // resolution: a picture element by the bitmap of `bitmapChoice`, a text
  // element by the size given (capped at the frame's text box); (0, 0, 0, 0)
  // without a map or for another element. The element's frame decorations
  // move it inwards. clip: the map's clip frame when clipping is in force,
  // else null.
  RECT ComputeScreenRect(IUnknown* element, const RECT& frame, double dpi, const RECT* clip,
                         SIZE textSize = SIZE{0, 0}) const;
  // The same on a display: the frame is the map's device frame (or
  // `fallbackFrame` when the map reports none), the resolution that of the
  // display's transformation (96 without one), the clip frame the map's when
  // the transformation has clipping in force; a text element is measured
  // (MeasureText).
  RECT ComputeScreenRect(IUnknown* element, IUnknown* display, const RECT& fallbackFrame) const;
  // The size in pixels of a text element's symbol text in a frame at a
  // resolution, through the display's transformation: as wide as the text
  // on one line and as high as its paragraph wrapped at the frame's text box
  // width, both capped by that box. (0, 0) for another element, a symbol
  // that is no overlay text symbol or a transformation that cannot convert.
  static SIZE MeasureText(IUnknown* element, IUnknown* display, const RECT& frame, double dpi);
  // The frame those placements use: the map's device frame, or
  // `fallbackFrame` when the map reports none; dpi (when not null) receives
  // the resolution of the display's transformation (96 without one).
  RECT PlacementFrame(IUnknown* display, const RECT& fallbackFrame, double* dpi) const;
  // Draws the bitmap of `bitmapChoice` as a textured quad in a viewport of
  // W x H pixels: position 0 at the lower right (its texture remade at every
  // call), position 2 at the lower left (made once); w x h is the placement's
  // size before enlargement. Nothing for other positions, an empty size, no
  // bitmap, a map shown in no window (the window of its view's main viewer;
  // `fallbackWindow` for a map that reports no view), or a picture beyond
  // the context's largest texture.
  void DrawPicture(LONG w, LONG h, LONG viewportWidth, LONG viewportHeight, HWND fallbackWindow);
  // Draws a laid-out text (premultiplied pixels, rows top-down) into the
  // window rectangle of a W x H viewport; every state it changes is put back.
  static void DrawTextRaster(const uint8_t* bgra, int width, int height, const RECT& rect, LONG viewportWidth,
                             LONG viewportHeight);

  VARIANT_BOOL visible = VARIANT_FALSE;
  int bitmapChoice = 0;
  RECT screenRect{0, 0, 0, 0};
  int position = 0;
  VARIANT_BOOL redraw = VARIANT_FALSE;  // the display's redraw flag
  bool layoutFlag = true;
  VARIANT_BOOL glyphsDirty = VARIANT_TRUE;
  bool useAlternate = false;
  BString text;
  IUnknown* textFormatter = nullptr;  // IDynamicTextFormatter, may be null

  // Read-only views for the display and tests.
  uint32_t LeftTexture() const { return leftTexture; }
  uint32_t RightTexture() const { return rightTexture; }
  uint32_t LeftList() const { return leftList; }
  uint32_t RightList() const { return rightList; }
  IUnknown* BitmapGlyph(int slot) const { return slot >= 0 && slot < 3 ? bitmapGlyphs[slot] : nullptr; }
  IUnknown* TextGlyph() const { return textGlyph; }

 private:
  void DeleteGlyph(IUnknown*& glyph);
  void RebuildGlyphs(IUnknown* dynamicDisplay);

  IUnknown* elements[2] = {nullptr, nullptr};
  HBITMAP bitmaps[3] = {nullptr, nullptr, nullptr};
  IMap* map = nullptr;
  IUnknown* bitmapGlyphs[3] = {nullptr, nullptr, nullptr};
  IUnknown* textGlyph = nullptr;
  IUnknown* dynamicDisplay = nullptr;
  uint32_t leftList = 0, leftTexture = 0;
  uint32_t rightList = 0, rightTexture = 0;
};
