/*
 * Builds the text and picture elements that overlays place on a map, plus the symbol that styles
 * and measures text and a formatter that resolves dynamic tags. A text element owns a symbol, and
 * the symbol owns an OLE font whose name is the family. The two factory functions fill in new
 * objects directly and hand them out as IUnknown, while the formatter and the symbol can also be
 * created by class id once registration has run. Element and symbol hold separate copies of the
 * text, so later changes to one do not reach the other.
 */
#include "platform/objectmodel/OverlayElements.h"

#include <cmath>
#include <mutex>
#include <new>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/com/OleFont.h"
#include "platform/gdi/TextLayout.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ScreenTransformation.h"

namespace nimbrel::om {

namespace {

// Takes the length from the string, so embedded null characters survive. The caller owns the
// result and frees it with SysFreeString.
BSTR Copy(const std::u16string& s) { return SysAllocStringLen(s.data(), UINT(s.size())); }

// Resolves the dynamic tags of a text: each <dyn .../> becomes the value its
// properties name; with nothing to show (no data frame time here) that is
// its emptyStr. Anything else, control characters included, stays as it is.
class DynamicTextFormatter final : public IDynamicTextFormatter {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IDynamicTextFormatter)) return static_cast<IDynamicTextFormatter*>(this);
    return nullptr;
  }
  // Scans left to right, copying plain text and replacing each tag. For example, A<dyn type="x"
  // emptyStr="none"/>B gives AnoneB, and the same tag without an emptyStr gives AB.
  HRESULT FormatText(BSTR text, BSTR* formatted) override {
    if (formatted == nullptr) return E_POINTER;
    const std::u16string in(text ? text : u"", text ? SysStringLen(text) : 0);
    std::u16string out;
    size_t at = 0;
    while (at < in.size()) {
      // The trailing space is part of the match, so a longer word such as <dynamic is left as
      // plain text.
      const size_t tag = in.find(u"<dyn ", at);
      const size_t end = tag == std::u16string::npos ? tag : in.find(u"/>", tag);
      // With no further tag, or one that is never closed, the rest is copied unchanged and the
      // scan ends.
      if (tag == std::u16string::npos || end == std::u16string::npos) {
        out.append(in, at, std::u16string::npos);
        break;
      }
      out.append(in, at, tag - at);
      const std::u16string body = in.substr(tag, end - tag);
      const size_t empty = body.find(u"emptyStr=\"");
      if (empty != std::u16string::npos) {
        // Skips the 10 characters of emptyStr=" to reach the first character of the value, which
        // runs to the next quote.
        const size_t from = empty + 10;
        const size_t to = body.find(u'"', from);
        if (to != std::u16string::npos) out.append(body, from, to - from);
      }
      // Steps over the two characters of the closing />, so each round moves forward and the loop
      // ends.
      at = end + 2;
    }
    *formatted = Copy(out);
    // A null result counts as out of memory only when there was text to copy, since a null BSTR
    // also stands for an empty string.
    return *formatted != nullptr || out.empty() ? S_OK : E_OUTOFMEMORY;
  }
};

// The element part of the overlay elements: an anchor and a geometry.
class ElementPart : public IElement {
 public:
  HRESULT get_Geometry(IUnknown** geometry) override {
    if (geometry == nullptr) return E_POINTER;
    *geometry = geometry_;
    if (geometry_) geometry_->AddRef();
    return S_OK;
  }
  // Takes the new reference before dropping the old one. In the other order, setting the geometry
  // already held could destroy it before it is stored again. Null clears the geometry.
  HRESULT putref_Geometry(IUnknown* geometry) override {
    if (geometry) geometry->AddRef();
    if (geometry_) geometry_->Release();
    geometry_ = geometry;
    return S_OK;
  }
  HRESULT get_Anchor(LONG* anchor) override {
    if (anchor == nullptr) return E_POINTER;
    *anchor = anchor_;
    return S_OK;
  }
  HRESULT put_Anchor(LONG anchor) override {
    anchor_ = anchor;
    return S_OK;
  }
  virtual ~ElementPart() {
    if (geometry_) geometry_->Release();
  }
  LONG anchor_ = 8;
  IUnknown* geometry_ = nullptr;
};

// The text symbol: its font is an OLE font object, whose name is the family
// the text is drawn and measured in.
class OverlayTextSymbol final : public IOverlayTextSymbol,
                                public ITextSymbolValuePair,
                                public ITextSymbolValue,
                                public IOverlayTextStyle,
                                public IGlyphSymbol {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is reached through several bases, so one is fixed here: COM identity needs the same
    // pointer for each IUnknown query. The element classes do the same through IElement.
    if (riid == IID_IUnknown || riid == __uuidof(IOverlayTextSymbol)) return static_cast<IOverlayTextSymbol*>(this);
    if (riid == __uuidof(ITextSymbolValuePair)) return static_cast<ITextSymbolValuePair*>(this);
    if (riid == __uuidof(ITextSymbolValue)) return static_cast<ITextSymbolValue*>(this);
    if (riid == __uuidof(IOverlayTextStyle)) return static_cast<IOverlayTextStyle*>(this);
    if (riid == __uuidof(IGlyphSymbol)) return static_cast<IGlyphSymbol*>(this);
    return nullptr;
  }
  OverlayTextSymbol() {
    FONTDESC desc{};
    desc.cbSizeofstruct = sizeof(FONTDESC);
    OLECHAR none[1] = {0};
    desc.lpstrName = none;
    // OLE currency values are scaled by 10000, so 10 points becomes 100000. Measuring uses size_,
    // not this size.
    desc.cySize.int64 = LONGLONG(kTextElementDefaultSize * 10000);
    desc.sWeight = FW_NORMAL;
    desc.sCharset = DEFAULT_CHARSET;
    OleCreateFontIndirect(&desc, IID_IFontDisp, font_.put_void());
  }

  HRESULT get_Font(IUnknown** font) override {
    if (font == nullptr) return E_POINTER;
    // Hands out the symbol's own font object, not a copy, so renaming it changes the family this
    // symbol measures with.
    font_.CopyTo(font);
    return S_OK;
  }
  // The object must answer IFont, because the family is read through that interface; on refusal
  // the previous font stays.
  HRESULT putref_Font(IUnknown* font) override {
    Ref<IFont> asFont = QueryAs<IFont>(font);
    if (!asFont) return E_INVALIDARG;
    font_ = Ref<IUnknown>(font);
    return S_OK;
  }
  // This one override serves both IOverlayTextSymbol and IOverlayTextStyle, which declare the same
  // signature. The colour needs two methods because the interfaces spell it differently.
  HRESULT get_Size(double* points) override { return Give(points, size_); }
  HRESULT put_Size(double points) override {
    // Written as a negated comparison so that NaN fails too. A refused size leaves the previous
    // one in place.
    if (!std::isfinite(points) || !(points > 0)) return E_INVALIDARG;
    size_ = points;
    return S_OK;
  }
  HRESULT get_Color(ULONG* rgb) override { return Give(rgb, colour_); }
  HRESULT put_Color(ULONG rgb) override {
    // Keeps the three colour bytes and drops the top one: 0xFF112233 is stored as 0x00112233.
    colour_ = rgb & 0x00FFFFFF;
    return S_OK;
  }
  HRESULT get_Text(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = Copy(text_);
    return *text != nullptr || text_.empty() ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_Text(BSTR text) override {
    text_.assign(text ? text : u"", text ? SysStringLen(text) : 0);
    return S_OK;
  }
  HRESULT GetTextSize(LONG, IUnknown* transformation, BSTR text, double* width, double* height) override {
    if (width == nullptr || height == nullptr) return E_POINTER;
    *width = *height = 0;
    double dpi = 0;
    if (Ref<IDeviceFrameSource> source = QueryAs<IDeviceFrameSource>(transformation)) {
      if (FAILED(source->get_Resolution(&dpi))) dpi = 0;
    }
    // Covers a transformation without a resolution, a failed read, and zero, negative, NaN or
    // infinite values, any of which would spoil the divisions below.
    if (!(dpi > 0) || !std::isfinite(dpi)) dpi = 96.0;
    const std::u16string_view shown(text ? text : u"", text ? SysStringLen(text) : 0);
    // Empty text succeeds with both sizes zero, without asking for a layout.
    if (shown.empty()) return S_OK;
    nimbrel::gdi::TextLines lines;
    if (!nimbrel::gdi::LayOutText(shown, Family(), size_ * dpi / 72.0, 2147483647, &lines)) return E_FAIL;
    *width = lines.Widest() * 72.0 / dpi;
    *height = double(lines.lineHeight) * 72.0 / dpi;
    return S_OK;
  }
  HRESULT put_Values(LONG first, double second) override {
    pairFirst_ = first;
    pairSecond_ = second;
    return S_OK;
  }
  HRESULT get_Values(LONG* first, double* second) override {
    if (first == nullptr || second == nullptr) return E_POINTER;
    *first = pairFirst_;
    *second = pairSecond_;
    return S_OK;
  }
  HRESULT put_Value(LONG value) override {
    value_ = value;
    return S_OK;
  }
  HRESULT get_Value(LONG* value) override { return Give(value, value_); }
  HRESULT get_FontFamily(BSTR* family) override {
    if (family == nullptr) return E_POINTER;
    *family = nullptr;
    // The name is a new string the caller frees, as Family does. Without an IFont to ask, the
    // family stays null and the call still succeeds.
    if (Ref<IFont> font = QueryAs<IFont>(font_.get())) return font->get_Name(family);
    return S_OK;
  }
  HRESULT get_Colour(ULONG* rgb) override { return Give(rgb, colour_); }

  // The family of the font's name (ASCII; fontconfig's default for none).
  std::string Family() {
    std::string family;
    BSTR name = nullptr;
    if (SUCCEEDED(get_FontFamily(&name)) && name != nullptr)
      family = nimbrel::gdi::FamilyName(std::u16string_view(name, SysStringLen(name)));
    SysFreeString(name);
    return family;
  }

 private:
  template <class T>
  static HRESULT Give(T* out, const T& value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  Ref<IUnknown> font_;
  double size_ = kTextElementDefaultSize;
  ULONG colour_ = 0;
  std::u16string text_;
  LONG pairFirst_ = 0, value_ = 0;
  double pairSecond_ = 0;
};

class OverlayTextElement final : public ElementPart, public ITextElement, public ITextElementSettings {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IElement)) return static_cast<IElement*>(this);
    if (riid == __uuidof(ITextElement)) return static_cast<ITextElement*>(this);
    if (riid == __uuidof(ITextElementSettings)) return static_cast<ITextElementSettings*>(this);
    return nullptr;
  }
  HRESULT get_Symbol(IUnknown** symbol) override {
    if (symbol == nullptr) return E_POINTER;
    symbol_.CopyTo(symbol);
    return S_OK;
  }
  HRESULT putref_Symbol(IUnknown* symbol) override {
    // Null is refused, so a symbol once set can be replaced but not removed.
    if (symbol == nullptr) return E_INVALIDARG;
    symbol_ = Ref<IUnknown>(symbol);
    return S_OK;
  }
  HRESULT get_Text(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = Copy(text_);
    return S_OK;
  }
  HRESULT put_Text(BSTR text) override {
    text_.assign(text ? text : u"", text ? SysStringLen(text) : 0);
    return S_OK;
  }
  HRESULT put_FirstSetting(LONG value) override {
    first_ = value;
    return S_OK;
  }
  HRESULT get_FirstSetting(LONG* value) override { return value ? (*value = first_, S_OK) : E_POINTER; }
  HRESULT put_ReadingOrder(LONG order) override {
    // A refused order leaves the stored one unchanged.
    if (order < 0 || order > 2) return E_INVALIDARG;
    order_ = order;
    return S_OK;
  }
  HRESULT get_ReadingOrder(LONG* order) override { return order ? (*order = order_, S_OK) : E_POINTER; }
  HRESULT put_LastSetting(LONG value) override {
    last_ = value;
    return S_OK;
  }
  HRESULT get_LastSetting(LONG* value) override { return value ? (*value = last_, S_OK) : E_POINTER; }

  std::u16string text_;
  Ref<IUnknown> symbol_;
  LONG first_ = 0, order_ = 0, last_ = 0;
};

class OverlayPictureElement final : public ElementPart, public IPictureElement, public IPictureElementKind {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IElement)) return static_cast<IElement*>(this);
    if (riid == __uuidof(IPictureElement)) return static_cast<IPictureElement*>(this);
    if (riid == __uuidof(IPictureElementKind)) return static_cast<IPictureElementKind*>(this);
    return nullptr;
  }
  // Succeeds with a null handle, so callers must test the bitmap as well as the result.
  HRESULT get_PictureBitmap(HBITMAP* bitmap) override {
    if (bitmap == nullptr) return E_POINTER;
    *bitmap = nullptr;
    return S_OK;
  }
};

}  // namespace

HRESULT CreateOverlayPictureElement(LONG anchor, IUnknown** element) {
  if (element == nullptr) return E_POINTER;
  *element = nullptr;
  auto* e = new (std::nothrow) OverlayPictureElement();
  if (e == nullptr) return E_OUTOFMEMORY;
  e->anchor_ = anchor;
  return HandOut(static_cast<IElement*>(e), IID_IUnknown, reinterpret_cast<void**>(element));
}

void RegisterOverlayElementClasses() {
  static std::once_flag once;
  // Concurrent first callers wait here until both classes are registered; later calls skip the
  // block.
  std::call_once(once, [] {
    RegisterCreatable<DynamicTextFormatter>(CLSID_DynamicTextFormatter);
    RegisterCreatable<OverlayTextSymbol>(CLSID_OverlayTextSymbol);
  });
  // Stands outside the once block, so it runs on each call.
  RegisterScreenTransformationClass();
}

HRESULT CreateOverlayTextElement(const char16_t* text, LONG anchor, const char16_t* family, double points, ULONG rgb,
                                 IUnknown** element) {
  if (element == nullptr) return E_POINTER;
  *element = nullptr;
  auto* e = new (std::nothrow) OverlayTextElement();
  if (e == nullptr) return E_OUTOFMEMORY;
  // Adopts the reference the new element starts with, so the early return below frees the element
  // if the symbol cannot be allocated.
  Ref<IElement> held(static_cast<IElement*>(e), false);
  e->text_ = text ? text : u"";
  e->anchor_ = anchor;
  auto* symbol = new (std::nothrow) OverlayTextSymbol();
  if (symbol == nullptr) return E_OUTOFMEMORY;
  e->symbol_ = Ref<IUnknown>(static_cast<IOverlayTextSymbol*>(symbol), false);
  Ref<IUnknown> font;
  // This is the symbol's own font object, so putting the name on it is enough and no putref_Font
  // has to follow.
  symbol->get_Font(font.put());
  if (Ref<IFont> asFont = QueryAs<IFont>(font.get())) {
    BSTR name = SysAllocString(family ? family : u"");
    asFont->put_Name(name);
    SysFreeString(name);
  }
  // A size that is not finite or not above zero does not fail the creation; the text gets 10
  // points instead.
  if (FAILED(symbol->put_Size(points))) symbol->put_Size(kTextElementDefaultSize);
  symbol->put_Color(rgb);
  // The symbol gets its own copy of the text, and the temporary string is freed once it has been
  // stored.
  BSTR shown = Copy(e->text_);
  symbol->put_Text(shown);
  SysFreeString(shown);
  // Detaching gives up the reference without releasing it, so it passes on to HandOut.
  return HandOut(held.detach(), IID_IUnknown, reinterpret_cast<void**>(element));
}

}  // namespace nimbrel::om
