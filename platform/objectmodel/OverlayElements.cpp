#include "platform/objectmodel/OverlayElements.h"

#include <mutex>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ScreenTransformation.h"

namespace nimbrel::om {

namespace {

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
  HRESULT FormatText(BSTR text, BSTR* formatted) override {
    if (formatted == nullptr) return E_POINTER;
    const std::u16string in(text ? text : u"", text ? SysStringLen(text) : 0);
    std::u16string out;
    size_t at = 0;
    while (at < in.size()) {
      const size_t tag = in.find(u"<dyn ", at);
      const size_t end = tag == std::u16string::npos ? tag : in.find(u"/>", tag);
      if (tag == std::u16string::npos || end == std::u16string::npos) {
        out.append(in, at, std::u16string::npos);
        break;
      }
      out.append(in, at, tag - at);
      const std::u16string body = in.substr(tag, end - tag);
      const size_t empty = body.find(u"emptyStr=\"");
      if (empty != std::u16string::npos) {
        const size_t from = empty + 10;
        const size_t to = body.find(u'"', from);
        if (to != std::u16string::npos) out.append(body, from, to - from);
      }
      at = end + 2;
    }
    *formatted = Copy(out);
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

class OverlayTextElement final : public ElementPart, public ITextElement, public IOverlayTextStyle, public IGlyphSymbol {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IElement)) return static_cast<IElement*>(this);
    if (riid == __uuidof(ITextElement)) return static_cast<ITextElement*>(this);
    if (riid == __uuidof(IOverlayTextStyle)) return static_cast<IOverlayTextStyle*>(this);
    if (riid == __uuidof(IGlyphSymbol)) return static_cast<IGlyphSymbol*>(this);
    return nullptr;
  }
  HRESULT get_Symbol(IUnknown** symbol) override {
    if (symbol == nullptr) return E_POINTER;
    *symbol = static_cast<IOverlayTextStyle*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT putref_Symbol(IUnknown*) override { return E_NOTIMPL; }
  HRESULT get_Text(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    *text = Copy(text_);
    return S_OK;
  }
  HRESULT put_Text(BSTR text) override {
    text_.assign(text ? text : u"", text ? SysStringLen(text) : 0);
    return S_OK;
  }
  HRESULT get_FontFamily(BSTR* family) override {
    if (family == nullptr) return E_POINTER;
    *family = Copy(family_);
    return S_OK;
  }
  HRESULT get_Size(double* points) override {
    if (points == nullptr) return E_POINTER;
    *points = size_;
    return S_OK;
  }
  HRESULT get_Colour(ULONG* rgb) override {
    if (rgb == nullptr) return E_POINTER;
    *rgb = colour_;
    return S_OK;
  }
  std::u16string text_, family_;
  double size_ = kTextElementDefaultSize;
  ULONG colour_ = 0;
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
  std::call_once(once, [] { RegisterCreatable<DynamicTextFormatter>(CLSID_DynamicTextFormatter); });
  RegisterScreenTransformationClass();
}

HRESULT CreateOverlayTextElement(const char16_t* text, LONG anchor, const char16_t* family, double points, ULONG rgb,
                                 IUnknown** element) {
  if (element == nullptr) return E_POINTER;
  *element = nullptr;
  auto* e = new (std::nothrow) OverlayTextElement();
  if (e == nullptr) return E_OUTOFMEMORY;
  e->text_ = text ? text : u"";
  e->family_ = family ? family : u"";
  e->anchor_ = anchor;
  e->size_ = points;
  e->colour_ = rgb;
  return HandOut(static_cast<IElement*>(e), IID_IUnknown, reinterpret_cast<void**>(element));
}

}  // namespace nimbrel::om
