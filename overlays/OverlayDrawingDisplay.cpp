/*
 * Draws one text element of an overlay into the GL view by way of a small screen display object,
 * and converts rectangles between device and map coordinates. A caller sets the transformation,
 * activates an element, may attach a text formatter, and then calls DrawElement for that same
 * element. DrawElement places the element's envelope in device pixels, derives the text size from
 * the resolution and reference scale, rasterizes the text and hands the pixels to GlobeOverlay.
 * The two conversion functions at the end use the same transformation call in opposite directions.
 */
#include "overlays/OverlayDrawingDisplay.h"

#include <cmath>
#include <string>

#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayPlacement.h"
#include "overlays/OverlayText.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/DisplayDefaults.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "platform/objectmodel/TextStyle.h"

namespace nimbrel::overlays {

namespace {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// The map extent the transformation's device frame shows: its visible
// bounds, or its bounds when none were put.
bool FrameAndExtent(IUnknown* transform, RECT* frame, double extent[4]) {
  Ref<IScreenTransformation> t = QueryAs<IScreenTransformation>(transform);
  if (!t || FAILED(t->get_DeviceFrame(frame)) || frame->right <= frame->left || frame->bottom <= frame->top)
    return false;
  Ref<IEnvelope> bounds;
  // Anything but S_OK counts as no visible bounds, including success codes such as S_FALSE.
  if (t->get_VisibleBounds(bounds.put()) != S_OK || !bounds) {
    // Drops whatever the first call may have left before the pointer is filled again.
    bounds = nullptr;
    if (t->get_Bounds(bounds.put()) != S_OK || !bounds) return false;
  }
  if (FAILED(bounds->QueryCoords(&extent[0], &extent[1], &extent[2], &extent[3]))) return false;
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(extent[i])) return false;
  // An empty or inverted extent is refused, so SymbolScale can rely on a positive width.
  return extent[2] > extent[0] && extent[3] > extent[1];
}

// The scale a symbol's size is drawn at: 1 without a reference scale, else
// the reference scale over the current one (the visible width in metres
// over the device width in metres at the resolution).
double SymbolScale(IScreenTransformation* t, const RECT& frame, const double extent[4], double dpi) {
  double reference = 0;
  // Written as a negated comparison so that NaN also gives scale 1.
  if (FAILED(t->get_ReferenceScale(&reference)) || !(reference > 0) || !std::isfinite(reference)) return 1.0;
  LONG units = 0;
  t->get_Units(&units);
  // The factor is the length in metres of one degree along the equator. Other unit values are
  // taken as metres already, as is the 0 left by a failed get_Units.
  const double metresPerUnit = units == 11 ? 111319.49079327357 : 1.0;
  // 960 pixels at 96 dpi are 10 inches or 0.254 m. If they show 2540 m the current scale is 10000,
  // and a reference scale of 5000 draws the symbol at half size.
  const double deviceMetres = double(frame.right - frame.left) / dpi * 0.0254;
  const double current = (extent[2] - extent[0]) * metresPerUnit / deviceMetres;
  return current > 0 && std::isfinite(current) ? reference / current : 1.0;
}

// Holds the transformation, the active element and the formatter between calls. DrawElement
// refuses any element but the active one, so activation has to come first.
class OverlayDrawingDisplay final : public nimbrel::om::DisplayDefaults<IScreenDisplay>, public IOverlayDrawingDisplay {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // COM requires every query for IUnknown to give the same pointer, so it is served from the
    // IScreenDisplay base and never from the other one.
    if (riid == IID_IUnknown || riid == IDisplay::kIID || riid == IScreenDisplay::kIID)
      return static_cast<IScreenDisplay*>(this);
    if (riid == __uuidof(IOverlayDrawingDisplay)) return static_cast<IOverlayDrawingDisplay*>(this);
    return nullptr;
  }

  HRESULT get_Transform(IUnknown** transform) override {
    if (transform == nullptr) return E_POINTER;
    transform_.CopyTo(transform);
    return S_OK;
  }
  HRESULT putref_Transform(IUnknown* transform) override {
    // Null is refused here, unlike for the element and the formatter, where null clears the
    // setting.
    if (transform == nullptr) return E_INVALIDARG;
    transform_ = transform;
    return S_OK;
  }
  HRESULT GetZeroValue(LONG* value) override { return value ? (*value = 0, S_OK) : E_POINTER; }

  HRESULT ActivateElement(IUnknown* element) override {
    active_ = element;
    return S_OK;
  }
  HRESULT DeactivateElement() override {
    active_ = nullptr;
    return S_OK;
  }
  HRESULT putref_TextFormatter(IUnknown* formatter) override {
    formatter_ = formatter;
    return S_OK;
  }

  // E_UNEXPECTED means the element is not the active one, E_INVALIDARG that it is no text element
  // with an envelope, and E_FAIL that the transformation gave no usable answer. S_FALSE means
  // there was nothing to draw: an empty rectangle, no text or no raster.
  HRESULT DrawElement(IUnknown* element) override {
    if (element == nullptr || active_.get() == nullptr || !SameIdentity(element, active_.get())) return E_UNEXPECTED;
    Ref<ITextElement> text = QueryAs<ITextElement>(element);
    Ref<IElement> asElement = QueryAs<IElement>(element);
    if (!text || !asElement) return E_INVALIDARG;
    Ref<IUnknown> geometry;
    asElement->get_Geometry(geometry.put());
    Ref<IEnvelope> envelope = QueryAs<IEnvelope>(geometry.get());
    if (!envelope) return E_INVALIDARG;
    RECT rect{};
    if (FAILED(EnvelopeToDeviceRect(transform_.get(), envelope.get(), &rect))) return E_FAIL;
    if (rect.right <= rect.left || rect.bottom <= rect.top) return S_FALSE;
    const std::u16string shown = Shown(text.get());
    if (shown.empty()) return S_FALSE;

    Ref<IUnknown> symbol;
    text->get_Symbol(symbol.put());
    const nimbrel::om::TextStyle style = nimbrel::om::ReadTextStyle(symbol.get());
    RECT frame{};
    double extent[4] = {};
    if (!FrameAndExtent(transform_.get(), &frame, extent)) return E_FAIL;
    // Not null here, since FrameAndExtent has just obtained the same interface from the same
    // object.
    Ref<IScreenTransformation> t = QueryAs<IScreenTransformation>(transform_.get());
    double dpi = 0;
    if (FAILED(t->get_Resolution(&dpi)) || !(dpi > 0) || !std::isfinite(dpi)) dpi = 96.0;
    // A point is 1/72 inch: 12 points at 96 dpi are 16 pixels, and a symbol scale of 0.5 makes
    // that 8.
    const double pixels = style.points * dpi / 72.0 * SymbolScale(t.get(), frame, extent, dpi);
    TextRaster raster;
    if (!RasterizeText(shown, style.family, pixels, style.colour, rect.right - rect.left, rect.bottom - rect.top, &raster))
      return S_FALSE;
    // The rectangle is in device pixels, so the size of the device frame goes with it.
    GlobeOverlay::DrawTextRaster(raster.bgra.data(), raster.width, raster.height, rect, frame.right - frame.left,
                                 frame.bottom - frame.top);
    return S_OK;
  }

 private:
  // Two interface pointers of one object may differ, so only their IUnknown pointers can be
  // compared. The null test keeps two failed queries from counting as a match.
  static bool SameIdentity(IUnknown* a, IUnknown* b) {
    Ref<IUnknown> ia, ib;
    a->QueryInterface(IID_IUnknown, ia.put_void());
    b->QueryInterface(IID_IUnknown, ib.put_void());
    return ia && ia.get() == ib.get();
  }
  // The element's text through the attached formatter (as it is without
  // one); a formatter that fails gives no text.
  std::u16string Shown(ITextElement* text) const {
    BSTR raw = nullptr;
    text->get_Text(&raw);
    // A null BSTR is a valid empty string. The length comes from SysStringLen, so the text is not
    // cut at an embedded zero.
    std::u16string out(raw ? raw : u"", raw ? SysStringLen(raw) : 0);
    if (Ref<IDynamicTextFormatter> formatter = QueryAs<IDynamicTextFormatter>(formatter_.get())) {
      BSTR formatted = nullptr;
      if (SUCCEEDED(formatter->FormatText(raw, &formatted)))
        out.assign(formatted ? formatted : u"", formatted ? SysStringLen(formatted) : 0);
      else
        out.clear();
      // Runs after success and failure alike; SysFreeString accepts null.
      SysFreeString(formatted);
    }
    SysFreeString(raw);
    return out;
  }

  Ref<IUnknown> transform_;
  Ref<IUnknown> active_;
  Ref<IUnknown> formatter_;
};

}  // namespace

// The object goes out through its IScreenDisplay base, the same pointer Find gives for IUnknown.
HRESULT CreateOverlayDrawingDisplay(IUnknown** display) {
  if (display == nullptr) return E_POINTER;
  *display = static_cast<IScreenDisplay*>(new OverlayDrawingDisplay());
  return S_OK;
}

// Both ways go through the display transformation itself, so an element's
// envelope lies where the display shows it.
HRESULT DeviceRectToEnvelope(IUnknown* transform, const RECT& rect, IEnvelope** envelope) {
  // The result is cleared before anything can fail, so the caller gets either a complete envelope
  // or null.
  if (envelope == nullptr) return E_POINTER;
  *envelope = nullptr;
  Ref<IScreenTransformation> t = QueryAs<IScreenTransformation>(transform);
  if (!t) return E_FAIL;
  Ref<IEnvelope> out;
  if (FAILED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), out.put_void())) || !out)
    return E_OUTOFMEMORY;
  // TransformRect takes a pointer to a changeable rectangle, so it gets a copy and the caller's
  // stays as it was.
  RECT device = rect;
  const HRESULT hr = t->TransformRect(out.get(), &device, kTransformPosition | kTransformToMap);
  // The new envelope is still held by out and is released on this return; only success detaches it
  // for the caller.
  if (FAILED(hr)) return hr;
  *envelope = out.detach();
  return S_OK;
}

// The rectangle is zeroed on every failure, so a caller that ignores the result sees an empty one.
HRESULT EnvelopeToDeviceRect(IUnknown* transform, IEnvelope* envelope, RECT* rect) {
  if (rect == nullptr) return E_POINTER;
  *rect = RECT{0, 0, 0, 0};
  Ref<IScreenTransformation> t = QueryAs<IScreenTransformation>(transform);
  if (!t || envelope == nullptr) return E_FAIL;
  const HRESULT hr = t->TransformRect(envelope, rect, kTransformPosition | kTransformToDevice);
  // Zeroed a second time because the failed call may already have written to it.
  if (FAILED(hr)) *rect = RECT{0, 0, 0, 0};
  return hr;
}

}  // namespace nimbrel::overlays
