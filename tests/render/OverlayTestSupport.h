/*
 * Reference-counted implementations of object-model interfaces, whose answers come from public
 * fields that a test sets and whose recorded calls it reads back. A shared template supplies
 * interface lookup and lifetime, and the concrete classes add only the interface methods. Maps
 * lead to layers, by index or through an enumerator, and layers lead to their service objects.
 * Objects start with one reference belonging to their creator, and interface pointers returned
 * through out parameters carry a reference that the caller must release.
 */
#pragma once
// Small object-model doubles for screen overlay tests: picture and text
// elements, a map with the two overlay flags, and a dynamic display that
// records what it was asked.
#include <string>
#include <tuple>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/windows/Bitmaps.h"

namespace overlay_test {

// Implements IUnknown once for a whole list of interfaces. The first in the list also serves as
// the object's IUnknown, so the list must not be empty.
template <class... Is>
class Double : public Is... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // Several bases each contain an IUnknown, so the cast goes through First to pick one. Every
    // query for IUnknown then returns the same address, as COM identity requires.
    if (riid == IID_IUnknown) *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    ((riid == __uuidof(Is) ? (*ppv = static_cast<Is*>(this), true) : false) || ...);
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG left = --refs;
    // The count was copied to left because refs no longer exists after the delete.
    if (left == 0) delete this;
    return left;
  }
  // Virtual so that deleting through this base also runs a derived destructor, such as the one
  // that releases a map's layers.
  virtual ~Double() = default;
  // Adds no reference, so the result must not be released by the caller.
  IUnknown* Unk() { return static_cast<First*>(this); }
  // The creator's reference also keeps an object on the stack from deleting itself, as long as
  // other AddRef and Release calls balance.
  ULONG refs = 1;

 private:
  using First = std::tuple_element_t<0, std::tuple<Is...>>;
};

// An element at an anchor, answering the interfaces given besides IElement.
template <class... Is>
class ElementDouble : public Double<IElement, Is...> {
 public:
  HRESULT get_Geometry(IUnknown** g) override {
    *g = nullptr;
    return S_OK;
  }
  HRESULT putref_Geometry(IUnknown*) override { return S_OK; }
  HRESULT get_Anchor(LONG* a) override {
    *a = anchor;
    return S_OK;
  }
  HRESULT put_Anchor(LONG a) override {
    anchor = a;
    return S_OK;
  }
  LONG anchor = 8;
};

// A picture element; its own picture (slot 13) may be set.
class PictureElement : public ElementDouble<IPictureElement, IPictureElementKind> {
 public:
  explicit PictureElement(LONG anchorCode = 8) { anchor = anchorCode; }
  // Returns the stored handle itself, not a copy, and this class never deletes it.
  HRESULT get_PictureBitmap(HBITMAP* b) override {
    *b = picture;
    return S_OK;
  }
  HBITMAP picture = nullptr;
};

class TextElement : public ElementDouble<ITextElement> {
 public:
  HRESULT get_Symbol(IUnknown** s) override {
    *s = symbol;
    if (symbol) symbol->AddRef();
    return S_OK;
  }
  HRESULT putref_Symbol(IUnknown*) override { return S_OK; }
  // Allocates by length, so embedded nulls survive; the caller frees the string.
  HRESULT get_Text(BSTR* t) override {
    *t = SysAllocStringLen(text.data(), UINT(text.size()));
    return S_OK;
  }
  HRESULT put_Text(BSTR t) override {
    // A null BSTR is a valid empty string, so it clears the text instead of being dereferenced.
    text.assign(t ? t : u"", t ? SysStringLen(t) : 0);
    ++textsSet;
    return S_OK;
  }
  // Borrowed: the element never releases it, so the test must keep it alive.
  IUnknown* symbol = nullptr;
  std::u16string text;
  // Counts every put_Text call, even one that sets the same text again.
  int textsSet = 0;
};

// A map with no layers, answering the interfaces given besides IMap.
template <class... Is>
class MapDouble : public Double<IMap, Is...> {
 public:
  HRESULT get_LayerCount(LONG* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT get_Layer(LONG, ILayer**) override { return E_INVALIDARG; }
  // Fails outright instead of returning an empty enumerator, so callers meet the error path with a
  // null pointer.
  HRESULT get_Layers(const IID*, VARIANT_BOOL, IEnumLayer** e) override {
    *e = nullptr;
    return E_FAIL;
  }
};

// A map with no layers and the two overlay display flags.
class FlagMap : public MapDouble<IMapOverlayFlags> {
 public:
  HRESULT get_FirstFlag(VARIANT_BOOL* on) override {
    *on = first;
    return S_OK;
  }
  HRESULT get_SecondFlag(VARIANT_BOOL* on) override {
    *on = second;
    return S_OK;
  }
  VARIANT_BOOL first = VARIANT_TRUE, second = VARIANT_TRUE;
};

// The view of a map: only its view kind.
class View : public Double<IMapViewFrames> {
 public:
  HRESULT get_ViewKind(LONG* k) override {
    *k = kind;
    return S_OK;
  }
  // Clears the rectangle even though the call fails, so a caller ignoring the result reads zeros.
  HRESULT get_MapFrame(RECT* f) override {
    *f = RECT{0, 0, 0, 0};
    return E_NOTIMPL;
  }
  HRESULT get_ClipFrame(RECT* f) override {
    *f = RECT{0, 0, 0, 0};
    return E_NOTIMPL;
  }
  LONG kind = 0;
};

// A glyph: only its identity matters.
class Glyph : public Double<IGlyphSymbol> {};

// Records the glyphs made and deleted, the glyph selected per kind and what
// was drawn.
class RecordingDynamicDisplay
    : public Double<IDynamicGlyphFactory, IDynamicBitmapGlyphs, IDynamicSymbolState, IDynamicScreenDrawing> {
 public:
  HRESULT CreateGlyph(IUnknown*, IUnknown** glyph) override {
    *glyph = new Glyph();
    ++symbolGlyphsMade;
    return S_OK;
  }
  // Only counts the call; the glyph's reference stays with whoever holds it.
  HRESULT DeleteGlyph(IUnknown*) override {
    ++glyphsDeleted;
    return S_OK;
  }
  HRESULT CreateBitmapGlyph(LONG, HBITMAP bitmap, VARIANT_BOOL, IUnknown*, IUnknown** glyph) override {
    *glyph = new Glyph();
    // Bitmap glyphs are counted by this list's size and do not raise symbolGlyphsMade.
    bitmapsMadeFrom.push_back(bitmap);
    return S_OK;
  }
  HRESULT SetGlyph(LONG kind, IUnknown* glyph) override {
    // Kept without a reference, so use the stored pointer for comparing identity, not for calls. A
    // null glyph is recorded too.
    selections.push_back({kind, glyph});
    return S_OK;
  }
  HRESULT DrawScreenMarker(IUnknown*) override {
    ++markersDrawn;
    return S_OK;
  }
  HRESULT DrawScreenText(IUnknown*, BSTR t) override {
    textsDrawn.emplace_back(t ? t : u"");
    return S_OK;
  }
  int symbolGlyphsMade = 0, glyphsDeleted = 0, markersDrawn = 0;
  std::vector<HBITMAP> bitmapsMadeFrom;
  std::vector<std::pair<LONG, IUnknown*>> selections;
  std::vector<std::u16string> textsDrawn;
};

// A top-down 32-bit section of one BGRA colour.
inline HBITMAP SolidBitmap(int width, int height, uint32_t bgra) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height makes the first row in memory the top one.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a row is a whole number of DWORDs and needs no padding, which lets the fill below
  // treat the bits as one flat array. The value 0xFFFF0000 is stored as bytes 00 00 FF FF: blue 0,
  // green 0, red 255, alpha 255.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (b && bits)
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) static_cast<uint32_t*>(bits)[i] = bgra;
  return b;
}

// Asks for the bitmap's description, which yields zero bytes once the handle has been deleted.
inline bool BitmapAlive(HBITMAP b) {
  DIBSECTION d{};
  return b != nullptr && GetObjectW(b, int(sizeof(d)), &d) != 0;
}

}  // namespace overlay_test

#include "platform/com/Persist.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/TiledServiceLayer.h"

namespace overlay_test {

// A service object reporting a class id.
class ServiceObject : public Double<IPersistStream> {
 public:
  explicit ServiceObject(CLSID id) : clsid(id) {}
  HRESULT GetClassID(CLSID* id) override {
    *id = clsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  CLSID clsid;
};

// A service layer with credits, a mode, a service object and an area of
// interest (null: none; an empty envelope when empty is set).
class ServiceLayer : public Double<ILayer, IServiceLayerCredits, ITiledServiceLayer> {
 public:
  HRESULT get_ServiceText(BSTR* text) override {
    *text = SysAllocString(u"service");
    return S_OK;
  }
  HRESULT get_Name(BSTR* n) override {
    *n = SysAllocString(u"service");
    return S_OK;
  }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override {
    *v = VARIANT_TRUE;
    return S_OK;
  }
  // Succeeds in all three cases: null without an area, an envelope whose coordinates were never
  // set when emptyArea is true, otherwise one spanning area, by default -10 to 10 both ways.
  HRESULT get_AreaOfInterest(IEnvelope** e) override {
    *e = nullptr;
    if (!hasArea) return S_OK;
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), reinterpret_cast<void**>(e));
    if (*e && !emptyArea) (*e)->PutCoords(area[0], area[1], area[2], area[3]);
    return S_OK;
  }
  HRESULT get_MinimumScale(double* s) override {
    *s = 0;
    return S_OK;
  }
  HRESULT put_MinimumScale(double) override { return S_OK; }
  HRESULT get_MaximumScale(double* s) override {
    *s = 0;
    return S_OK;
  }
  HRESULT put_MaximumScale(double) override { return S_OK; }
  HRESULT get_Visible(VARIANT_BOOL* v) override {
    *v = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT put_Visible(VARIANT_BOOL) override { return S_OK; }
  HRESULT get_Cached(VARIANT_BOOL* c) override {
    *c = VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Cached(VARIANT_BOOL) override { return S_OK; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return S_OK; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  // Makes a new object per call and passes its first reference to the caller. The class id is read
  // at that moment, so a test can change serviceClass between calls.
  HRESULT get_ServiceObject(IUnknown** s) override {
    *s = new ServiceObject(serviceClass);
    return S_OK;
  }
  HRESULT get_Mode(LONG* m) override {
    *m = mode;
    return S_OK;
  }
  HRESULT get_Credits(BSTR* c) override {
    *c = SysAllocStringLen(credits.data(), UINT(credits.size()));
    return S_OK;
  }
  CLSID serviceClass = MakeGuid("1CE3AC83-26E0-42CD-AF4D-213B72CEB864");
  LONG mode = 1;
  std::u16string credits = u"Imagery (c) Somebody";
  bool hasArea = true, emptyArea = false;
  double area[4] = {-10, -10, 10, 10};
};

// Borrows the layers in its list, so the map holding them must outlive the walk; only pointers
// handed out by Next gain a reference.
class LayerWalk : public Double<IEnumLayer> {
 public:
  explicit LayerWalk(std::vector<ILayer*> l) : layers(std::move(l)) {}
  HRESULT Next(ILayer** layer) override {
    *layer = nullptr;
    // At the end it keeps answering S_FALSE with null until Reset.
    if (at >= layers.size()) return S_FALSE;
    *layer = layers[at++];
    (*layer)->AddRef();
    return S_OK;
  }
  HRESULT Reset() override {
    at = 0;
    return S_OK;
  }
  std::vector<ILayer*> layers;
  size_t at = 0;
};

// A map of service layers (each counted once, released with the map).
class ServiceMap : public Double<IMap> {
 public:
  // Drops one reference per layer. Anything pushed into others therefore gives its reference to
  // the map, while a layer still held elsewhere survives.
  ~ServiceMap() override {
    for (ServiceLayer* l : layers) l->Release();
    for (ILayer* l : others) l->Release();
  }
  // Count and index cover only the service layers, not others. With one other layer and two
  // service layers this gives 2, while get_Layers walks 3.
  HRESULT get_LayerCount(LONG* c) override {
    *c = LONG(layers.size());
    return S_OK;
  }
  HRESULT get_Layer(LONG i, ILayer** l) override {
    // The sign is checked first because a negative index would become a huge size_t.
    if (i < 0 || size_t(i) >= layers.size()) return E_INVALIDARG;
    *l = layers[size_t(i)];
    (*l)->AddRef();
    return S_OK;
  }
  // Ignores the interface filter and the flag. The list is copied here, so layers added later do
  // not appear in a walk already begun.
  HRESULT get_Layers(const IID*, VARIANT_BOOL, IEnumLayer** e) override {
    std::vector<ILayer*> all(others.begin(), others.end());
    all.insert(all.end(), layers.begin(), layers.end());
    *e = new LayerWalk(all);
    return S_OK;
  }
  // The map keeps the new layer's only reference; the returned pointer is for adjusting its fields
  // and must not be released.
  ServiceLayer* Add() {
    layers.push_back(new ServiceLayer());
    return layers.back();
  }
  std::vector<ServiceLayer*> layers;
  std::vector<ILayer*> others;  // any other layers, walked first
};

}  // namespace overlay_test
