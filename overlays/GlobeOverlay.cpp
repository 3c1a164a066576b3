/*
 * Places a text or picture overlay in the map's device frame and draws it, either through a
 * dynamic display's glyphs or directly with OpenGL. DrawDynamic rebuilds the glyphs when
 * glyphsDirty is set, which also picks the element in use, then finds the frame, measures the
 * element, computes screenRect and draws at its centre. DrawPicture and DrawTextRaster don't use
 * the glyphs and need a current OpenGL context. The placement needs a map from SetMap and gives an
 * empty rectangle without one. The overlay owns its bitmaps, glyphs, display lists and textures,
 * and holds references to its elements and map.
 */
#include "overlays/GlobeOverlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "overlays/OverlayPlacement.h"
#include "overlays/OverlayText.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/Viewer.h"
#include "platform/opengl/GL.h"
#include "platform/rendalia/MDrBitmap.h"
#include "platform/tabulan/Tabulan.h"
#include "platform/windows/Bitmaps.h"

namespace {

// Gives a counted pointer that the caller must release. A null object is allowed and gives null,
// so calls can be chained on results that may be missing.
template <class I>
I* QueryAs(IUnknown* object) {
  void* p = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(__uuidof(I), &p))) return nullptr;
  return static_cast<I*>(p);
}

// The pointer is cleared after the release, so a second call on the same member does nothing.
template <class T>
void ReleaseAndClear(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Moves a counted pointer without touching its count. What the target held is overwritten, not
// released, so it must be empty, as the members of an object under construction are.
template <class T>
void Take(T*& to, T*& from) {
  to = from;
  from = nullptr;
}

// The width and height of a 32-bit section through the 104-byte object data
// of GetObjectW; (0, 0) for anything else.
SIZE BitmapSize(HBITMAP bitmap) {
  if (bitmap == nullptr) return SIZE{0, 0};
  DIBSECTION section{};
  static_assert(sizeof(DIBSECTION) == 104, "the object data of a section on 64-bit Windows");
  if (GetObjectW(bitmap, int(sizeof(section)), &section) == 0) return SIZE{0, 0};
  // A negative height counts by its magnitude: -64 gives 64.
  return SIZE{std::max<LONG>(section.dsBm.bmWidth, 0), std::max<LONG>(section.dsBm.bmHeight < 0 ? -section.dsBm.bmHeight : section.dsBm.bmHeight, 0)};
}

// The display transformation of a display, counted; null without one.
IUnknown* TransformOf(IUnknown* display) {
  IUnknown* transform = nullptr;
  if (IDisplay* asDisplay = QueryAs<IDisplay>(display)) {
    if (FAILED(asDisplay->get_Transform(&transform))) transform = nullptr;
    asDisplay->Release();
  }
  return transform;
}

// The resolution of a transformation; 96 dots per inch when it gives none.
double ResolutionOf(IUnknown* transform) {
  double dpi = 0;
  if (IDeviceFrameSource* source = QueryAs<IDeviceFrameSource>(transform)) {
    if (FAILED(source->get_Resolution(&dpi))) dpi = 0;
    source->Release();
  }
  // The comparison also turns a negative or NaN resolution into 96, so callers may divide by the
  // result.
  return dpi > 0 ? dpi : 96.0;
}

// The display interface of a map's view object (the globe's display).
constexpr IID kViewObjectIid = MakeGuid("A08BD3FA-8D60-42A3-BD2A-50B013E3F6DA");

// The view kind: slot 12 of the view's {29D89512} interface (one LONG out).
// A display declares that interface with slots of its own, so the slot is
// called by number rather than through our declaration.
LONG ViewKindOf(IUnknown* view) {
  void* p = nullptr;
  if (view == nullptr || FAILED(view->QueryInterface(__uuidof(IMapViewFrames), &p)) || p == nullptr) return 0;
  auto* frames = static_cast<IUnknown*>(p);
  using Slot = HRESULT (*)(IUnknown*, LONG*);
  LONG kind = 0;
  // The object's first word points to its table of methods, and slots count from 0 with the three
  // of IUnknown included. A failed call reads as kind 0, which GetMapDeviceFrame treats like other
  // kinds than 2.
  if (FAILED((*reinterpret_cast<Slot**>(frames))[12](frames, &kind))) kind = 0;
  frames->Release();
  return kind;
}

// The device box of map points through a transformation (option 9): the
// smallest rectangle holding them all; (0, 0, 0, 0) when there are none or
// the conversion fails.
RECT DeviceBox(IScreenTransformation* t, std::vector<WKSPoint>& points) {
  std::vector<POINT> device(points.size());
  if (points.empty() ||
      FAILED(t->TransformCoords(points.data(), device.data(), LONG(points.size()),
                                kTransformPosition | kTransformToDevice)))
    return RECT{0, 0, 0, 0};
  // The box starts inside out, so the first point sets all four sides. Points (10, 40) and (30,
  // 20) give left 10, top 20, right 30, bottom 40. The right and bottom sides are the largest
  // coordinates themselves, with no pixel added.
  RECT box{2147483647, 2147483647, -2147483647, -2147483647};
  for (const POINT& p : device) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

// The frame of a display whose bounds are rotated: the visible bounds turned
// back by the rotation about their centre, on the device.
RECT RotatedBoundsFrame(IUnknown* transform) {
  RECT frame{0, 0, 0, 0};
  IScreenTransformation* t = QueryAs<IScreenTransformation>(transform);
  if (t == nullptr) return frame;
  IEnvelope* visible = nullptr;
  if (t->get_VisibleBounds(&visible) != S_OK) visible = nullptr;
  IUnknown* shape = nullptr;
  if (visible != nullptr &&
      SUCCEEDED(PlinCreateInstance(CLSID_Polygon, nullptr, CLSCTX_ALL, __uuidof(IPolygon),
                                   reinterpret_cast<void**>(&shape))) &&
      shape != nullptr) {
    // The visible bounds become a polygon because an envelope's sides stay parallel to the axes
    // and could not hold the turned shape.
    if (ISegmentCollection* segments = QueryAs<ISegmentCollection>(shape)) {
      segments->SetRectangle(visible);
      segments->Release();
    }
    double degrees = 0;
    if (FAILED(t->get_Rotation(&degrees))) degrees = 0;
    if (degrees != 0) {
      IPoint* centre = nullptr;
      if (IArea* area = QueryAs<IArea>(visible)) {
        if (FAILED(area->get_Centroid(&centre))) centre = nullptr;
        area->Release();
      }
      if (ITransform2D* turn = QueryAs<ITransform2D>(shape)) {
        // Rotate takes radians, and the minus sign turns the bounds back: a rotation of 30 degrees
        // gives about -0.5236.
        if (centre != nullptr) turn->Rotate(centre, -degrees * 0.017453292519943295);
        turn->Release();
      }
      if (centre != nullptr) centre->Release();
    }
    if (FAILED(t->get_Rotation(&degrees))) degrees = 0;
    IEnvelope* asEnvelope = QueryAs<IEnvelope>(shape);
    IPointCollection* vertices = QueryAs<IPointCollection>(shape);
    // Without a rotation, one rectangle conversion is enough. With one, a rectangle's image is
    // tilted, so its corners are converted one by one and boxed.
    if (degrees == 0) {
      IEnvelope* envelope = asEnvelope;
      if (envelope != nullptr) {
        // The extra reference matches the one get_Envelope returns, so the single release below
        // fits both ways of obtaining the envelope.
        envelope->AddRef();
      } else if (IGeometry* geometry = QueryAs<IGeometry>(shape)) {
        if (FAILED(geometry->get_Envelope(&envelope))) envelope = nullptr;
        geometry->Release();
      }
      if (envelope == nullptr || FAILED(t->TransformRect(envelope, &frame, kTransformPosition | kTransformToDevice)))
        frame = RECT{0, 0, 0, 0};
      if (envelope != nullptr) envelope->Release();
    } else if (asEnvelope != nullptr) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      if (SUCCEEDED(asEnvelope->QueryCoords(&x0, &y0, &x1, &y1))) {
        // All four corners are needed, since under a rotation each of them may be the outermost on
        // some side.
        std::vector<WKSPoint> corners = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
        frame = DeviceBox(t, corners);
      }
    } else if (vertices != nullptr) {
      // A ring round an envelope always has its four corners (and the
      // closing one), so it never needs densifying to trace the bounds.
      LONG count = 0;
      if (SUCCEEDED(vertices->get_PointCount(&count)) && count > 0) {
        // The buffer is sized from the reported count before the query, which fills that many
        // points.
        std::vector<WKSPoint> points(static_cast<size_t>(count));
        if (SUCCEEDED(vertices->QueryWKSPoints(0, count, points.data()))) frame = DeviceBox(t, points);
      }
    }
    if (vertices != nullptr) vertices->Release();
    if (asEnvelope != nullptr) asEnvelope->Release();
    shape->Release();
  }
  if (visible != nullptr) visible->Release();
  t->Release();
  return frame;
}

// The window the map is shown in: the main viewer of the view object (the
// map's display, slot 10 of its display interface) and that viewer's window.
// False when the map reports no view (no screen display: asking for the
// view would make a display), with *window null.
bool MapWindow(IMap* map, HWND* window) {
  *window = nullptr;
  IGlobe* globe = QueryAs<IGlobe>(map);
  if (globe == nullptr) return false;
  IUnknown* screen = nullptr;
  IUnknown* view = nullptr;
  // The order of the tests matters: get_Display is reached only once a screen display is known to
  // exist.
  if (globe->get_ScreenDisplay(&screen) != S_OK || screen == nullptr || FAILED(globe->get_Display(&view)))
    view = nullptr;
  bool reported = false;
  void* asView = nullptr;
  if (view != nullptr && SUCCEEDED(view->QueryInterface(kViewObjectIid, &asView)) && asView != nullptr) {
    // The view counts as reported even when it has no viewer or window. DrawPicture then draws
    // nothing, whereas false lets it use its fallback window.
    reported = true;
    auto* views = static_cast<IUnknown*>(asView);
    using Slot = HRESULT (*)(IUnknown*, ISceneViewer**);
    ISceneViewer* viewer = nullptr;
    if (FAILED((*reinterpret_cast<Slot**>(views))[10](views, &viewer))) viewer = nullptr;
    if (viewer != nullptr) {
      if (FAILED(viewer->get_hWnd(window))) *window = nullptr;
      viewer->Release();
    }
    views->Release();
  }
  if (view != nullptr) view->Release();
  if (screen != nullptr) screen->Release();
  globe->Release();
  return reported;
}

}  // namespace

// Takes the frame from one of three places: the map's own frame for view kind 2, the turned
// visible bounds when the display reports rotated bounds, or else the transformation's device
// frame. A missing interface or failed call gives (0, 0, 0, 0), which PlacementFrame replaces with
// its fallback.
RECT GetMapDeviceFrame(IMap* map) {
  RECT frame{0, 0, 0, 0};
  IGlobe* globe = QueryAs<IGlobe>(map);
  if (globe == nullptr) return frame;
  IUnknown* screen = nullptr;
  if (globe->get_ScreenDisplay(&screen) != S_OK) screen = nullptr;
  IUnknown* transform = TransformOf(screen);
  LONG rotatedBounds = 0;
  // A non-zero value here selects the rotated branch below. A failed call counts as zero and so as
  // not rotated.
  if (IDisplay* asDisplay = QueryAs<IDisplay>(screen)) {
    if (FAILED(asDisplay->GetZeroValue(&rotatedBounds))) rotatedBounds = 0;
    asDisplay->Release();
  }
  // The view is asked for only beside a screen display: asking a map
  // without one would make a display.
  IUnknown* view = nullptr;
  if (screen != nullptr && FAILED(globe->get_Display(&view))) view = nullptr;
  if (view != nullptr) {
    if (ViewKindOf(view) == 2) {
      if (IMapViewFrames* own = QueryAs<IMapViewFrames>(map)) {
        if (FAILED(own->get_MapFrame(&frame))) frame = RECT{0, 0, 0, 0};
        own->Release();
      }
    } else if (rotatedBounds != 0) {
      frame = RotatedBoundsFrame(transform);
    } else if (IDeviceFrameSource* source = QueryAs<IDeviceFrameSource>(transform)) {
      if (FAILED(source->get_DeviceFrame(&frame))) frame = RECT{0, 0, 0, 0};
      source->Release();
    }
    view->Release();
  }
  if (transform != nullptr) transform->Release();
  if (screen != nullptr) screen->Release();
  globe->Release();
  return frame;
}

// Reads the gaps and border width in points and returns them in pixels. An element without
// decorations gets the default offsets.
nimbrel::overlays::DecorationOffsets ReadDecorationOffsets(IUnknown* element, double dpi) {
  nimbrel::overlays::DecorationOffsets d;
  IFrameDecorations* decorations = QueryAs<IFrameDecorations>(element);
  if (decorations == nullptr) return d;
  double gx = 0, gy = 0, line = 0;
  // The gap on each axis is the largest among background, border and shadow, not their sum.
  // Starting from 0 makes negative gaps count as none. The line width comes from the border alone.
  for (int slot : {5, 3, 7}) {
    IUnknown* decoration = nullptr;
    const HRESULT hr = slot == 5   ? decorations->get_Background(&decoration)
                       : slot == 3 ? decorations->get_Border(&decoration)
                                   : decorations->get_Shadow(&decoration);
    if (FAILED(hr)) decoration = nullptr;
    if (decoration == nullptr) continue;
    if (IFrameDecorationGaps* gaps = QueryAs<IFrameDecorationGaps>(decoration)) {
      double h = 0, v = 0;
      // An infinite gap would win the maximum and spoil the placement, so only finite values are
      // taken.
      if (SUCCEEDED(gaps->get_HorizontalGap(&h)) && std::isfinite(h)) gx = std::max(gx, h);
      if (SUCCEEDED(gaps->get_VerticalGap(&v)) && std::isfinite(v)) gy = std::max(gy, v);
      gaps->Release();
    }
    if (slot == 3) {
      if (IFrameDecorationLine* border = QueryAs<IFrameDecorationLine>(decoration)) {
        IUnknown* symbol = nullptr;
        if (FAILED(border->get_Line(&symbol))) symbol = nullptr;
        if (ILineSymbol* lineSymbol = QueryAs<ILineSymbol>(symbol)) {
          double width = 0;
          if (SUCCEEDED(lineSymbol->get_Width(&width)) && std::isfinite(width)) line = width;
          lineSymbol->Release();
        }
        if (symbol != nullptr) symbol->Release();
        border->Release();
      }
    }
    decoration->Release();
  }
  decorations->Release();
  // There are 72 points to an inch, so a gap of 9 points at 96 dots per inch becomes 12 pixels.
  d.gapX = gx / 72.0 * dpi;
  d.gapY = gy / 72.0 * dpi;
  d.line = line / 72.0 * dpi;
  return d;
}

// A formatter that can't be created is not reported. RebuildGlyphs then finds none and leaves the
// text empty.
GlobeOverlay::GlobeOverlay() {
  IUnknown* formatter = nullptr;
  if (SUCCEEDED(PlinCreateInstance(CLSID_DynamicTextFormatter, nullptr, 23, IID_IUnknown,
                                   reinterpret_cast<void**>(&formatter))) &&
      formatter != nullptr) {
    textFormatter = QueryAs<IDynamicTextFormatter>(formatter);
    formatter->Release();
  }
}

// Takes over the handles and references and leaves the source without them, so that its destructor
// does not free what this object now owns.
GlobeOverlay::GlobeOverlay(GlobeOverlay&& s) noexcept
    : visible(s.visible),
      bitmapChoice(s.bitmapChoice),
      screenRect(s.screenRect),
      position(s.position),
      redraw(s.redraw),
      layoutFlag(s.layoutFlag),
      glyphsDirty(s.glyphsDirty),
      useAlternate(s.useAlternate),
      text(std::move(s.text)) {
  Take(textFormatter, s.textFormatter);
  for (int i = 0; i < 2; ++i) Take(elements[i], s.elements[i]);
  for (int i = 0; i < 3; ++i) {
    // Bitmap handles have no reference count, so the source must be cleared or both destructors
    // would delete the same bitmap.
    bitmaps[i] = s.bitmaps[i];
    s.bitmaps[i] = nullptr;
    Take(bitmapGlyphs[i], s.bitmapGlyphs[i]);
  }
  Take(map, s.map);
  Take(textGlyph, s.textGlyph);
  Take(dynamicDisplay, s.dynamicDisplay);
  // The swaps pass on the OpenGL names and give the source this object's initial values in return.
  std::swap(leftList, s.leftList);
  std::swap(leftTexture, s.leftTexture);
  std::swap(rightList, s.rightList);
  std::swap(rightTexture, s.rightTexture);
}

GlobeOverlay::~GlobeOverlay() {
  for (HBITMAP& bitmap : bitmaps)
    if (bitmap != nullptr) DeleteObject(bitmap);
  // Glyphs are deleted through the dynamic display's factory, so this comes before dynamicDisplay
  // is released at the end. The releases that follow matter only when there was no display, since
  // DeleteGlyph clears what it handles.
  if (dynamicDisplay != nullptr) {
    for (IUnknown*& glyph : bitmapGlyphs) DeleteGlyph(glyph);
    DeleteGlyph(textGlyph);
  }
  for (IUnknown*& glyph : bitmapGlyphs) ReleaseAndClear(glyph);
  ReleaseAndClear(textGlyph);
  // Names of 0 are skipped, so an overlay that built no list or texture makes no OpenGL call here.
  // One that did must be destroyed with the context current.
  if (leftList != 0) glDeleteLists(leftList, 1);
  if (rightList != 0) glDeleteLists(rightList, 1);
  if (leftTexture != 0) glDeleteTextures(1, &leftTexture);
  if (rightTexture != 0) glDeleteTextures(1, &rightTexture);
  for (IUnknown*& element : elements) ReleaseAndClear(element);
  ReleaseAndClear(map);
  ReleaseAndClear(textFormatter);
  ReleaseAndClear(dynamicDisplay);
}

HRESULT GlobeOverlay::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IDynamicDrawing)) return GiveInterface(static_cast<IDynamicDrawing*>(this), ppv);
  return Unknown::InternalQueryInterface(riid, ppv);
}

HRESULT GlobeOverlay::get_DynamicFlag(VARIANT_BOOL* dirty) {
  if (dirty == nullptr) return E_POINTER;
  *dirty = glyphsDirty;
  return S_OK;
}

HRESULT GlobeOverlay::put_DynamicFlag(VARIANT_BOOL dirty) {
  // Stored as given. DrawDynamic rebuilds only on exactly VARIANT_TRUE, which is -1, so a plain 1
  // would not start a rebuild.
  glyphsDirty = dirty;
  return S_OK;
}

// Only slot 0 has a substitute: when it is empty, the bitmap comes from the picture element. A
// stored bitmap remains the overlay's, and the caller must not delete it.
HBITMAP GlobeOverlay::GetBitmap(int slot) const {
  if (slot < 0 || slot > 2) return nullptr;
  if (bitmaps[slot] != nullptr || slot != 0) return bitmaps[slot];
  HBITMAP fromElement = nullptr;
  if (IPictureElement* picture = QueryAs<IPictureElement>(elements[0])) {
    if (FAILED(picture->get_PictureBitmap(&fromElement))) fromElement = nullptr;
    picture->Release();
  }
  return fromElement;
}

// Takes ownership of the bitmap, even for a slot out of range, where it is deleted at once. Null
// empties the slot. The caller must not use a handle after it has been replaced.
void GlobeOverlay::SetBitmap(HBITMAP bitmap, int slot) {
  if (slot < 0 || slot > 2) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    glyphsDirty = VARIANT_TRUE;
    return;
  }
  // Setting the same handle again must stop here, or the next step would delete the bitmap about
  // to be stored. The glyphs stay valid, so the flag is not raised.
  if (bitmap == bitmaps[slot]) return;
  if (bitmaps[slot] != nullptr) DeleteObject(bitmaps[slot]);
  bitmaps[slot] = bitmap;
  glyphsDirty = VARIANT_TRUE;
}

void GlobeOverlay::SetElement(int index, IUnknown* element) {
  if (index != 0 && index != 1) return;
  // The new reference is taken before the old one is released, so passing the element already held
  // can't destroy it. An index other than 0 or 1 is ignored, and glyphsDirty is left as it is.
  if (element != nullptr) element->AddRef();
  ReleaseAndClear(elements[index]);
  elements[index] = element;
}

void GlobeOverlay::SetMap(IMap* newMap) {
  // The same order as in SetElement keeps a map alive when it is set again. Null detaches the map,
  // after which the computed rectangles are empty.
  if (newMap != nullptr) newMap->AddRef();
  ReleaseAndClear(map);
  map = newMap;
}

// True selects elements[1], false elements[0]. The call also has a side effect: at position 0 it
// writes the current service layer credits into elements[1], though it still selects elements[0].
bool GlobeOverlay::ChooseElement() {
  if (map == nullptr) return false;
  if (position == 0) {
    BString credits = GetServiceLayerCredits(map, u"", false, u": ");
    if (ITextElement* textElement = QueryAs<ITextElement>(elements[1])) {
      textElement->put_Text(credits.Get());
      textElement->Release();
    }
    return false;
  }
  if (position == 1) {
    // Both flags start as true and return to it on failure, so a map without the interface keeps
    // elements[0]. One flag read as false is enough to select the other element.
    VARIANT_BOOL first = VARIANT_TRUE, second = VARIANT_TRUE;
    if (IMapOverlayFlags* flags = QueryAs<IMapOverlayFlags>(map)) {
      if (FAILED(flags->get_FirstFlag(&first))) first = VARIANT_TRUE;
      if (FAILED(flags->get_SecondFlag(&second))) second = VARIANT_TRUE;
      flags->Release();
    }
    return first == VARIANT_FALSE || second == VARIANT_FALSE;
  }
  return false;
}

// The factory deletes the glyph first, while the reference still keeps the object alive. Without a
// factory only the reference is dropped. Either way the caller's member ends up null.
void GlobeOverlay::DeleteGlyph(IUnknown*& glyph) {
  if (glyph == nullptr) return;
  if (IDynamicGlyphFactory* factory = QueryAs<IDynamicGlyphFactory>(dynamicDisplay)) {
    factory->DeleteGlyph(glyph);
    factory->Release();
  }
  ReleaseAndClear(glyph);
}

// Takes the dynamic display to draw with and makes the glyphs for the element in use. A text
// element gets one glyph and its formatted text, and the bitmap glyphs are then left alone.
// Otherwise each slot with a bitmap gets a glyph.
void GlobeOverlay::RebuildGlyphs(IUnknown* display) {
  if (display != nullptr) display->AddRef();
  ReleaseAndClear(dynamicDisplay);
  dynamicDisplay = display;
  // The choice is stored because DrawDynamic must draw the same element until the next rebuild.
  useAlternate = ChooseElement();
  IUnknown* chosen = elements[useAlternate ? 1 : 0];
  if (ITextElement* textElement = QueryAs<ITextElement>(chosen)) {
    IUnknown* symbol = nullptr;
    textElement->get_Symbol(&symbol);
    DeleteGlyph(textGlyph);
    IGlyphSymbol* glyphSymbol = QueryAs<IGlyphSymbol>(symbol);
    if (IDynamicGlyphFactory* factory = QueryAs<IDynamicGlyphFactory>(dynamicDisplay)) {
      if (glyphSymbol != nullptr && FAILED(factory->CreateGlyph(glyphSymbol, &textGlyph))) textGlyph = nullptr;
      factory->Release();
    }
    if (glyphSymbol != nullptr) glyphSymbol->Release();
    if (symbol != nullptr) symbol->Release();
    BSTR raw = nullptr;
    textElement->get_Text(&raw);
    BString elementText;
    // Attach hands the raw BSTR to the wrapper, which frees it.
    elementText.Attach(raw);
    BString formatted;
    if (IDynamicTextFormatter* formatter = QueryAs<IDynamicTextFormatter>(textFormatter)) {
      BSTR out = nullptr;
      if (SUCCEEDED(formatter->FormatText(elementText.Get(), &out))) formatted.Attach(out);
      else SysFreeString(out);
      formatter->Release();
    }
    // Without a formatter, or when it fails, this stores an empty text rather than the unformatted
    // one.
    text = std::move(formatted);
    textElement->Release();
    return;
  }
  for (int slot = 0; slot < 3; ++slot) {
    // The slots are read directly, not through GetBitmap, so a bitmap known only to the picture
    // element gets no glyph here.
    if (bitmaps[slot] == nullptr) continue;
    DeleteGlyph(bitmapGlyphs[slot]);
    if (IDynamicBitmapGlyphs* maker = QueryAs<IDynamicBitmapGlyphs>(dynamicDisplay)) {
      if (FAILED(maker->CreateBitmapGlyph(0, bitmaps[slot], VARIANT_TRUE, nullptr, &bitmapGlyphs[slot])))
        bitmapGlyphs[slot] = nullptr;
      maker->Release();
    }
  }
}

HRESULT GlobeOverlay::DrawDynamic(IUnknown* display, IUnknown* dynamic) {
  // This comes before the visibility test, so a hidden overlay is rebuilt too, and clearing the
  // flag at the end is right in both cases.
  if (glyphsDirty == VARIANT_TRUE) RebuildGlyphs(dynamic);
  if (visible != VARIANT_FALSE) {
    IUnknown* element = elements[useAlternate ? 1 : 0];
    // Without a frame of the map's own, the display's transformation gives it.
    RECT frame{0, 0, 0, 0};
    IUnknown* transform = TransformOf(display);
    if (IDeviceFrameSource* source = QueryAs<IDeviceFrameSource>(transform)) {
      if (FAILED(source->get_DeviceFrame(&frame))) frame = RECT{0, 0, 0, 0};
      source->Release();
    }
    if (transform != nullptr) transform->Release();
    // With no dpi pointer the display isn't consulted, so null may be passed for it. The map's
    // frame is preferred, and the one just read serves when that is empty.
    frame = PlacementFrame(nullptr, frame, nullptr);
    screenRect = ComputeScreenRect(element, display, frame);
    // The edges are added in 64 bits so that large coordinates can't overflow before the halving.
    const LONG x = LONG((static_cast<long long>(screenRect.left) + screenRect.right) / 2);
    // The point's y is counted upwards from the frame's bottom. With a bottom of 600 and a
    // rectangle from 20 to 60, the centre row 40 becomes y 560.
    const LONG y = LONG(frame.bottom - (static_cast<long long>(screenRect.top) + screenRect.bottom) / 2);
    IPoint* point = nullptr;
    PlinCreateInstance(CLSID_Point, nullptr, CLSCTX_ALL, __uuidof(IPoint), reinterpret_cast<void**>(&point));
    if (point != nullptr) point->PutCoords(double(x), double(y));
    IDynamicSymbolState* state = QueryAs<IDynamicSymbolState>(dynamicDisplay);
    IDynamicScreenDrawing* drawing = QueryAs<IDynamicScreenDrawing>(dynamicDisplay);
    ITextElement* textElement = QueryAs<ITextElement>(element);
    if (state != nullptr && drawing != nullptr) {
      if (textElement != nullptr) {
        state->SetGlyph(2, textGlyph);
        drawing->DrawScreenText(point, text.Get());
      } else {
        // A choice outside 0 to 2 sets no glyph, but the marker is still drawn. The test keeps the
        // array index in range.
        if (bitmapChoice >= 0 && bitmapChoice <= 2) state->SetGlyph(0, bitmapGlyphs[bitmapChoice]);
        drawing->DrawScreenMarker(point);
      }
    }
    if (textElement != nullptr) textElement->Release();
    if (drawing != nullptr) drawing->Release();
    if (state != nullptr) state->Release();
    if (point != nullptr) point->Release();
  }
  glyphsDirty = VARIANT_FALSE;
  return S_OK;
}

// Finds the element's size in pixels and its anchor, then leaves the placement to PlaceOverlay. A
// picture is sized by its chosen bitmap, and textSize counts only for a text element. An element
// of neither kind is placed with size 0.
RECT GlobeOverlay::ComputeScreenRect(IUnknown* element, const RECT& frame, double dpi, const RECT* clip,
                                     SIZE textSize) const {
  if (map == nullptr || element == nullptr) return RECT{0, 0, 0, 0};
  SIZE size{0, 0};
  if (IPictureElementKind* picture = QueryAs<IPictureElementKind>(element)) {
    size = BitmapSize(GetBitmap(bitmapChoice));
    picture->Release();
  } else if (ITextElement* textElement = QueryAs<ITextElement>(element)) {
    LONG maxW = 0, maxH = 0;
    nimbrel::overlays::TextBoxLimits(frame, dpi, &maxW, &maxH);
    // The inner maximum keeps the upper limit from going below 0, since std::clamp is undefined
    // when its limits are reversed. A measured width of 500 with a limit of 400 becomes 400.
    size.cx = std::clamp<LONG>(textSize.cx, 0, std::max<LONG>(maxW, 0));
    size.cy = std::clamp<LONG>(textSize.cy, 0, std::max<LONG>(maxH, 0));
    textElement->Release();
  }
  LONG anchor = -1;
  if (IElement* asElement = QueryAs<IElement>(element)) {
    if (FAILED(asElement->get_Anchor(&anchor))) anchor = -1;
    asElement->Release();
  }
  return nimbrel::overlays::PlaceOverlay(anchor, size.cx, size.cy, frame, dpi, ReadDecorationOffsets(element, dpi),
                                         clip);
}

RECT GlobeOverlay::PlacementFrame(IUnknown* display, const RECT& fallbackFrame, double* dpi) const {
  if (dpi != nullptr) {
    IUnknown* transform = TransformOf(display);
    *dpi = ResolutionOf(transform);
    if (transform != nullptr) transform->Release();
  }
  const RECT frame = map != nullptr ? GetMapDeviceFrame(map) : RECT{0, 0, 0, 0};
  // The map's frame must have both width and height. The (0, 0, 0, 0) of a failed read does not,
  // so the fallback is used.
  return frame.right > frame.left && frame.bottom > frame.top ? frame : fallbackFrame;
}

// Measures a text element's box in pixels, limited to what TextBoxLimits allows in the frame.
// Other elements, and those whose symbol or transformation is missing, measure (0, 0). The dpi
// must be positive, as ResolutionOf ensures.
SIZE GlobeOverlay::MeasureText(IUnknown* element, IUnknown* display, const RECT& frame, double dpi) {
  SIZE size{0, 0};
  ITextElement* textElement = QueryAs<ITextElement>(element);
  if (textElement == nullptr) return size;
  IUnknown* symbol = nullptr;
  if (FAILED(textElement->get_Symbol(&symbol))) symbol = nullptr;
  textElement->Release();
  IOverlayTextSymbol* textSymbol = QueryAs<IOverlayTextSymbol>(symbol);
  IUnknown* transform = TransformOf(display);
  IScreenTransformation* t = QueryAs<IScreenTransformation>(transform);
  if (textSymbol != nullptr && t != nullptr) {
    LONG maxW = 0, maxH = 0;
    nimbrel::overlays::TextBoxLimits(frame, dpi, &maxW, &maxH);
    // The paragraph may be as wide as the box: its height wrapped at that
    // width, its width that of the text on one line (a point of slack).
    double wrap = 0;
    // The box limit goes from pixels to points, then to the transformation's units: 480 pixels at
    // 96 dots per inch are 360 points.
    if (FAILED(t->FromPoints(maxW / dpi * 72.0, &wrap))) wrap = 0;
    const double height = nimbrel::overlays::CalcParagraphEnvelope(symbol, wrap, display, false, false).Height();
    LONG dc = 0;
    if (IDisplay* asDisplay = QueryAs<IDisplay>(display)) {
      if (FAILED(asDisplay->get_DeviceValue(&dc))) dc = 0;
      asDisplay->Release();
    }
    BSTR text = nullptr;
    if (FAILED(textSymbol->get_Text(&text))) text = nullptr;
    double tw = 0, th = 0;
    // Only the width is used from this call, as the height was already found with wrapping. A
    // failure makes the width 0, leaving just the point of slack.
    if (FAILED(textSymbol->GetTextSize(dc, transform, text, &tw, &th))) tw = 0;
    SysFreeString(text);
    double width = 0;
    if (FAILED(t->FromPoints(tw + 1.0, &width))) width = 0;
    WKSPoint extent{width, height};
    POINT pixels{0, 0};
    // Converted as a size, not a position, so the map's origin does not enter into the result.
    if (SUCCEEDED(t->TransformCoords(&extent, &pixels, 1, kTransformSize | kTransformToDevice))) {
      size.cx = std::clamp<LONG>(pixels.x, 0, std::max<LONG>(maxW, 0));
      size.cy = std::clamp<LONG>(pixels.y, 0, std::max<LONG>(maxH, 0));
    }
  }
  if (t != nullptr) t->Release();
  if (transform != nullptr) transform->Release();
  if (textSymbol != nullptr) textSymbol->Release();
  if (symbol != nullptr) symbol->Release();
  return size;
}

// Gathers what the other overload needs from the display: the frame, resolution, text size and
// clip.
RECT GlobeOverlay::ComputeScreenRect(IUnknown* element, IUnknown* display, const RECT& fallbackFrame) const {
  if (map == nullptr) return RECT{0, 0, 0, 0};
  double dpi = 96.0;
  const RECT frame = PlacementFrame(display, fallbackFrame, &dpi);
  // The text is measured against the same frame and resolution that place it, so that its limits
  // match in both steps.
  const SIZE textSize = MeasureText(element, display, frame, dpi);
  IUnknown* transform = TransformOf(display);
  VARIANT_BOOL clipping = VARIANT_FALSE;
  if (ITransformationBounds* bounds = QueryAs<ITransformationBounds>(transform)) {
    if (FAILED(bounds->get_ClipFrameInForce(&clipping))) clipping = VARIANT_FALSE;
    bounds->Release();
  }
  RECT clip{0, 0, 0, 0};
  if (clipping != VARIANT_FALSE) {
    if (IMapViewFrames* frames = QueryAs<IMapViewFrames>(map)) {
      if (FAILED(frames->get_ClipFrame(&clip))) clip = RECT{0, 0, 0, 0};
      frames->Release();
    }
  }
  if (transform != nullptr) transform->Release();
  // The clip frame is passed only while the transformation says it is in force. Null tells
  // PlaceOverlay that there is none.
  return ComputeScreenRect(element, frame, dpi, clipping != VARIANT_FALSE ? &clip : nullptr, textSize);
}

// Draws the chosen bitmap, scaled to the enlarged w by h, along the viewport's bottom edge: at the
// right for position 0, at the left for position 2. Other positions draw nothing. The texture and
// its display list stay in members between calls.
void GlobeOverlay::DrawPicture(LONG w, LONG h, LONG viewportWidth, LONG viewportHeight, HWND fallbackWindow) {
  if (map == nullptr || w <= 0 || h <= 0) return;
  HBITMAP bitmap = GetBitmap(bitmapChoice);
  if (bitmap == nullptr) return;
  // A map shown in no window draws no picture.
  HWND window = nullptr;
  // The fallback window counts only when the map reports no view. A reported view without a window
  // ends the drawing at the next test.
  if (!MapWindow(map, &window)) window = fallbackWindow;
  if (window == nullptr) return;
  if (position != 0 && position != 2) return;
  const nimbrel::rendalia::MDr_BITMAP pixels(bitmap, nimbrel::rendalia::MDr_BITMAP::kDirectAccess);
  if (!pixels.IsValid()) return;
  const LONG sourceW = pixels.Width();
  const LONG sourceH = pixels.Height();
  // The size is enlarged before the texture limit is checked, so the check covers the size really
  // uploaded.
  nimbrel::overlays::EnlargeSize(nimbrel::overlays::EnlargementDivisor(), &w, &h);
  GLint maxTexture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  // A picture the context cannot hold as one texture is not drawn.
  if (maxTexture <= 0 || w > maxTexture || h > maxTexture || sourceW > maxTexture || sourceH > maxTexture) return;

  // At position 2 the list is built once and then reused. At position 0 it is rebuilt on each
  // call, so a new bitmap or size shows at once.
  const bool build = (position == 2 && leftList == 0) || position == 0;
  if (build) {
    uint32_t& list = position == 0 ? rightList : leftList;
    uint32_t& texture = position == 0 ? rightTexture : leftTexture;
    if (position == 0) {
      if (rightList != 0) glDeleteLists(rightList, 1);
      if (rightTexture != 0) glDeleteTextures(1, &rightTexture);
      // The names are cleared before the buffer is allocated. If that fails and the method
      // returns, no deleted name is left to be drawn or deleted again.
      rightList = 0;
      rightTexture = 0;
    }
    std::vector<uint8_t> scaled;
    try {
      scaled.resize(size_t(w) * size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      return;
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Scaling treats the four bytes of a pixel alike, so naming them RGBA here keeps their order.
    // The upload below then reads them as BGRA.
    gluScaleImage(GL_RGBA, sourceW, sourceH, GL_UNSIGNED_BYTE, pixels.Pixels(), w, h, GL_UNSIGNED_BYTE,
                  scaled.data());
    GLuint name = 0;
    glGenTextures(1, &name);
    texture = name;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, scaled.data());
    list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // The list refers to the texture by name, so the texture must live as long as the list. That
    // is why the two are deleted together.
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_TRIANGLE_FAN);
    glTexCoord2d(0, 0);
    glVertex2d(0, 0);
    glTexCoord2d(1, 0);
    glVertex2d(w, 0);
    // The coordinate runs down to -1 and relies on the default repeating wrap. Just above the
    // bottom edge it wraps to nearly 1, the last row in memory, so the first row appears at the
    // top. Clamping the texture would break this.
    glTexCoord2d(1, -1);
    glVertex2d(w, h);
    glTexCoord2d(0, -1);
    glVertex2d(0, h);
    glEnd();
    glEndList();
  }

  const GLboolean textureWasOn = glIsEnabled(GL_TEXTURE_2D);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  const GLboolean depthWasOn = glIsEnabled(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  // One unit is one pixel, with the origin at the lower left, which is why the list can use w and
  // h as vertex coordinates.
  glOrtho(0, viewportWidth, 0, viewportHeight, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
  // For a viewport 800 wide and a picture 120 wide, position 0 starts at x 680 and so ends at the
  // right edge.
  glTranslated(position == 0 ? double(viewportWidth - w) : 0.0, 0, 0);
  const uint32_t list = position == 0 ? rightList : leftList;
  // glGenLists returns 0 when it can't make a list, and nothing is drawn then.
  if (list != 0) {
    glColor4d(1, 1, 1, 1);
    glCallList(list);
  }
  if (!textureWasOn) glDisable(GL_TEXTURE_2D);
  if (depthWasOn) glEnable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
}

// Draws a ready raster once, with its upper left corner at the rectangle's. The texture lasts only
// for this call, and no member of the overlay is used. The raster must hold width times height
// pixels of four bytes, without padding between rows.
void GlobeOverlay::DrawTextRaster(const uint8_t* bgra, int width, int height, const RECT& rect, LONG viewportWidth,
                                  LONG viewportHeight) {
  if (bgra == nullptr || width <= 0 || height <= 0 || viewportWidth <= 0 || viewportHeight <= 0) return;
  GLint maxTexture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  if (width > maxTexture || height > maxTexture) return;
  // This saves the enables, blending, texture binding and depth state changed below. The matrices
  // have stacks of their own and are pushed separately.
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_DEPTH_BUFFER_BIT | GL_PIXEL_MODE_BIT);
  GLint unpack = 4;
  // Unpack alignment is client state, which glPushAttrib does not save, so it is read here and put
  // back after the upload.
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // the pixels are premultiplied
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, viewportWidth, 0, viewportHeight, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // Window rows grow downwards, OpenGL's upwards.
  const double x0 = rect.left, x1 = double(rect.left) + width;
  // Only the rectangle's left and top are used, and the raster keeps its own size. With a viewport
  // height of 600, a top of 20 and a height of 40, it covers y 540 to 580.
  const double y1 = double(viewportHeight) - rect.top, y0 = y1 - height;
  glColor4d(1, 1, 1, 1);
  glBegin(GL_TRIANGLE_FAN);
  // The bottom edge takes the texture's last row and the top edge its first, so a raster stored
  // from the top down stands upright.
  glTexCoord2d(0, 1);
  glVertex2d(x0, y0);
  glTexCoord2d(1, 1);
  glVertex2d(x1, y0);
  glTexCoord2d(1, 0);
  glVertex2d(x1, y1);
  glTexCoord2d(0, 0);
  glVertex2d(x0, y1);
  glEnd();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  // Deleting the bound texture resets the binding to 0, and the glPopAttrib that follows brings
  // back the caller's.
  glDeleteTextures(1, &texture);
  glPopAttrib();
}
