// The display's screen overlay list: the host's overlay interface and what
// the composing screen display asks of it.
#include <new>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayDrawingDisplay.h"
#include "overlays/OverlayPlacement.h"
#include "overlays/OverlayText.h"
#include "platform/com/Bstr.h"
#include "platform/com/OleFont.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Set.h"
#include "platform/plinthos/Installation.h"
#include "platform/plinthos/Resources.h"
#include "platform/tabulan/Tabulan.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
#include "platform/objectmodel/OverlaySettings.h"
#include "platform/objectmodel/ScreenTransformation.h"
#include "platform/objectmodel/TextStyle.h"
#include "platform/opengl/GL.h"

namespace {

// The longest overlay list a host can ask for: far more overlays than fit on
// any screen, small enough that a bad index cannot take the memory away.
constexpr long long kMaxOverlays = 4096;

template <class I>
I* QueryOverlayAs(IUnknown* object) {
  void* p = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(__uuidof(I), &p))) return nullptr;
  return static_cast<I*>(p);
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  IUnknown* ia = nullptr;
  IUnknown* ib = nullptr;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ia));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ib));
  const bool same = ia != nullptr && ia == ib;
  if (ia) ia->Release();
  if (ib) ib->Release();
  return same;
}

// Whether the map lets an overlay's draw give its placement: a layout value
// of 1 in its overlay settings, or no settings at all (the placement is then
// what hit tests know of the overlay).
bool PlacementFollowsDraw(IMap* map) {
  IMapOverlaySettings* owner = QueryOverlayAs<IMapOverlaySettings>(map);
  if (owner == nullptr) return true;
  IUnknown* settings = nullptr;
  if (FAILED(owner->get_OverlaySettings(&settings))) settings = nullptr;
  owner->Release();
  LONG value = 0;
  if (IOverlayLayoutSettings* layout = QueryOverlayAs<IOverlayLayoutSettings>(settings)) {
    if (FAILED(layout->get_LayoutValue(&value))) value = 0;
    layout->Release();
  }
  if (settings) settings->Release();
  return value == 1;
}

// A text element: its text through the entry's formatter (an empty result
// or no formatter draws nothing), laid out in its symbol's face and size
// within the frame's text box and placed at its anchor on the drawing
// display; the element then takes the placement as its envelope and the
// drawing display draws it there, at its symbol's own size (the
// transformation's reference scale set aside for the draw) and with the
// entry's formatter attached.
void DrawOverlayText(GlobeOverlay* entry, IUnknown* item, ITextElement* element, IUnknown* display,
                     const RECT& viewport) {
  BSTR raw = nullptr;
  element->get_Text(&raw);
  BSTR formatted = nullptr;
  if (IDynamicTextFormatter* formatter = QueryOverlayAs<IDynamicTextFormatter>(entry->textFormatter)) {
    if (FAILED(formatter->FormatText(raw, &formatted))) {
      SysFreeString(formatted);
      formatted = nullptr;
    }
    formatter->Release();
  }
  SysFreeString(raw);
  const std::u16string shown(formatted ? formatted : u"", formatted ? SysStringLen(formatted) : 0);
  if (shown.empty()) {
    SysFreeString(formatted);
    return;
  }
  IOverlayDrawingDisplay* drawing = QueryOverlayAs<IOverlayDrawingDisplay>(display);
  if (drawing == nullptr) {
    SysFreeString(formatted);
    return;
  }
  drawing->putref_TextFormatter(entry->textFormatter);
  // The symbol measures what is shown: the placement sizes the box by it.
  IUnknown* symbol = nullptr;
  element->get_Symbol(&symbol);
  if (IOverlayTextSymbol* textSymbol = QueryOverlayAs<IOverlayTextSymbol>(symbol)) {
    textSymbol->put_Text(formatted);
    textSymbol->Release();
  }
  if (symbol) symbol->Release();
  SysFreeString(formatted);
  const RECT placed = entry->ComputeScreenRect(item, display, viewport);
  if (PlacementFollowsDraw(entry->Map())) entry->screenRect = placed;
  if (placed.right > placed.left && placed.bottom > placed.top) {
    IUnknown* transform = nullptr;
    if (IDisplay* asDisplay = QueryOverlayAs<IDisplay>(display)) {
      if (FAILED(asDisplay->get_Transform(&transform))) transform = nullptr;
      asDisplay->Release();
    }
    IScreenTransformation* t = QueryOverlayAs<IScreenTransformation>(transform);
    double referenceScale = 0;
    if (t != nullptr) {
      if (FAILED(t->get_ReferenceScale(&referenceScale))) referenceScale = 0;
      t->put_ReferenceScale(0.0);
    }
    IEnvelope* envelope = nullptr;
    IElement* asElement = QueryOverlayAs<IElement>(item);
    if (asElement != nullptr && SUCCEEDED(nimbrel::overlays::DeviceRectToEnvelope(transform, placed, &envelope))) {
      asElement->putref_Geometry(envelope);
      drawing->DrawElement(item);
    }
    if (envelope) envelope->Release();
    if (asElement) asElement->Release();
    if (t != nullptr) {
      t->put_ReferenceScale(referenceScale);
      t->Release();
    }
    if (transform) transform->Release();
  }
  drawing->putref_TextFormatter(nullptr);
  drawing->Release();
}

}  // namespace

GlobeOverlay* Skyvane::OverlayEntry(LONG index) const {
  if (index < 0 || size_t(index) >= overlays.size()) return nullptr;
  return overlays[size_t(index)];
}

bool Skyvane::GrowOverlays(size_t count) {
  if (overlays.size() >= count) return true;
  const size_t before = overlays.size();
  try {
    overlays.reserve(count);
    while (overlays.size() < count) overlays.push_back(new GlobeOverlay());
  } catch (const std::bad_alloc&) {
    while (overlays.size() > before) {
      overlays.back()->GetNonDelegatingUnknown()->Release();
      overlays.pop_back();
    }
    return false;
  }
  return true;
}

void Skyvane::DestroyOverlays() {
  // Entries may still be referenced by hosts through IDynamicDrawing: each
  // lives until its last reference goes.
  for (GlobeOverlay* overlay : overlays) overlay->GetNonDelegatingUnknown()->Release();
  overlays.clear();
  if (overlayDrawingDisplay) overlayDrawingDisplay->Release();
  overlayDrawingDisplay = nullptr;
  if (referenceDisplay) referenceDisplay->Release();
  referenceDisplay = nullptr;
}

HRESULT Skyvane::get_Overlay(LONG index, IUnknown** overlay) {
  if (overlay == nullptr) return E_POINTER;
  *overlay = nullptr;
  GlobeOverlay* entry = OverlayEntry(index);
  if (entry == nullptr) return E_INVALIDARG;
  *overlay = entry->Element(0);
  if (*overlay != nullptr) (*overlay)->AddRef();
  return S_OK;
}

HRESULT Skyvane::putref_Overlay(LONG index, IUnknown* overlay) {
  if (index < 0) return E_INVALIDARG;
  if ((long long)index + 1 > kMaxOverlays) return E_INVALIDARG;
  if (!GrowOverlays(size_t(index) + 1)) return E_OUTOFMEMORY;
  GlobeOverlay* entry = overlays[size_t(index)];
  if (SameObject(entry->Element(0), overlay)) return S_OK;
  entry->SetElement(0, overlay);
  entry->redraw = VARIANT_TRUE;
  entry->glyphsDirty = VARIANT_TRUE;
  IMap* map = QueryOverlayAs<IMap>(globe);
  entry->SetMap(map);
  if (map) map->Release();
  entry->position = index;
  return S_OK;
}

HRESULT Skyvane::get_OverlayVisible(LONG index, VARIANT_BOOL* visible) {
  if (visible == nullptr) return E_POINTER;
  *visible = VARIANT_FALSE;
  GlobeOverlay* entry = OverlayEntry(index);
  if (entry == nullptr) return E_INVALIDARG;
  *visible = entry->visible;
  return S_OK;
}

HRESULT Skyvane::put_OverlayVisible(LONG index, VARIANT_BOOL visible) {
  GlobeOverlay* entry = OverlayEntry(index);
  if (entry == nullptr) return E_INVALIDARG;
  entry->visible = visible;
  return S_OK;
}

HRESULT Skyvane::HitTestOverlay(LONG index, LONG x, LONG y, VARIANT_BOOL* hit) {
  if (hit == nullptr) return E_POINTER;
  *hit = VARIANT_FALSE;
  GlobeOverlay* entry = OverlayEntry(index);
  if (entry == nullptr) return E_INVALIDARG;
  const RECT& r = entry->screenRect;
  if (entry->visible != VARIANT_FALSE && r.left <= x && x <= r.right && r.top <= y && y <= r.bottom)
    *hit = VARIANT_TRUE;
  return S_OK;
}

HRESULT Skyvane::get_OverlayCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  IUnknown* globeOverlays[2] = {nullptr, nullptr};
  IGlobeOverlaySource* source = QueryOverlayAs<IGlobeOverlaySource>(globe);
  if (source != nullptr) {
    source->get_GlobeOverlay(0, &globeOverlays[0]);
    source->get_GlobeOverlay(2, &globeOverlays[1]);
  }
  if (GrowOverlays(3) && source != nullptr &&
      !(SameObject(overlays[0]->Element(0), globeOverlays[0]) && SameObject(overlays[2]->Element(0), globeOverlays[1]))) {
    // The globe's own overlays take positions 0 and 2. A globe that offers no
    // overlays leaves the entries as the display and the host set them.
    IMap* map = QueryOverlayAs<IMap>(globe);
    for (int i = 0; i < 2; ++i) {
      GlobeOverlay* entry = overlays[size_t(i * 2)];
      entry->SetElement(0, globeOverlays[i]);
      entry->redraw = VARIANT_TRUE;
      entry->glyphsDirty = VARIANT_TRUE;
      entry->SetMap(map);
      entry->position = i * 2;
    }
    if (map) map->Release();
  }
  for (IUnknown* o : globeOverlays)
    if (o) o->Release();
  if (source) source->Release();
  *count = LONG(overlays.size());
  return S_OK;
}

HRESULT Skyvane::get_OverlayRect(LONG index, RECT* rect) {
  if (rect == nullptr) return E_POINTER;
  *rect = RECT{0, 0, 0, 0};
  GlobeOverlay* entry = OverlayEntry(index);
  if (entry == nullptr) return E_INVALIDARG;
  if (entry->visible != VARIANT_FALSE) *rect = entry->screenRect;
  return S_OK;
}

HRESULT Skyvane::get_OverlayBitmap(LONG index, HBITMAP* bitmap) {
  if (bitmap == nullptr) return E_POINTER;
  *bitmap = nullptr;
  if (GlobeOverlay* entry = OverlayEntry(index)) *bitmap = entry->GetBitmap(0);
  return S_OK;
}

RECT Skyvane::OverlayDeviceFrame() const {
  RECT frame{0, 0, 0, 0};
  if (mainViewer == nullptr) return frame;
  ICamera* camera = nullptr;
  mainViewer->get_Camera(&camera);
  LONG x = 0, y = 0, w = 0, h = 0;
  if (camera != nullptr && SUCCEEDED(camera->get_Viewport(&x, &y, &w, &h)) && w > 0 && h > 0)
    frame = RECT{x, y, LONG((long long)x + w), LONG((long long)y + h)};
  if (camera) camera->Release();
  return frame;
}

void Skyvane::CreateReferenceDisplay() {
  PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IID_IUnknown,
                     reinterpret_cast<void**>(&referenceDisplay));
}

IUnknown* Skyvane::PrepareOverlayDrawingDisplay() {
  if (overlayDrawingDisplay == nullptr && FAILED(nimbrel::overlays::CreateOverlayDrawingDisplay(&overlayDrawingDisplay)))
    overlayDrawingDisplay = nullptr;
  IUnknown* transform = nullptr;
  get_Transform(&transform);
  if (IDisplay* display = QueryOverlayAs<IDisplay>(overlayDrawingDisplay)) {
    if (transform != nullptr) display->putref_Transform(transform);
    display->Release();
  }
  if (transform) transform->Release();
  return overlayDrawingDisplay;
}

void Skyvane::DrawOverlayEntry(GlobeOverlay* entry, IUnknown* drawingDisplay) {
  const bool alternate = entry->ChooseElement();
  IUnknown* item = entry->Element(alternate ? 1 : 0);
  if (item == nullptr) return;
  // The main viewer's viewport: what the pictures are drawn in, and the
  // frame of a map that reports none of its own.
  const RECT viewport = OverlayDeviceFrame();
  const LONG viewportW = viewport.right - viewport.left, viewportH = viewport.bottom - viewport.top;
  if (viewportW <= 0 || viewportH <= 0) return;
  IOverlayDrawingDisplay* drawing = QueryOverlayAs<IOverlayDrawingDisplay>(drawingDisplay);
  if (drawing) drawing->ActivateElement(item);
  if (ITextElement* text = QueryOverlayAs<ITextElement>(item)) {
    DrawOverlayText(entry, item, text, drawingDisplay, viewport);
    text->Release();
  } else {
    const RECT placed = entry->ComputeScreenRect(item, drawingDisplay, viewport);
    if (PlacementFollowsDraw(entry->Map())) entry->screenRect = placed;
    if (placed.right > placed.left && placed.bottom > placed.top) {
      // A map that reports no view of its own is shown in the main viewer.
      HWND window = nullptr;
      if (mainViewer == nullptr || FAILED(mainViewer->get_hWnd(&window))) window = nullptr;
      entry->DrawPicture(placed.right - placed.left, placed.bottom - placed.top, viewportW, viewportH, window);
    }
  }
  if (drawing) {
    drawing->DeactivateElement();
    drawing->Release();
  }
}

HRESULT Skyvane::DrawOverlay(LONG index, LONG) {
  if (overlayDrawingGuard != 0) return S_OK;
  overlayDrawingGuard = 1;
  IUnknown* drawingDisplay = PrepareOverlayDrawingDisplay();
  // A drawing display of the reference display's own kind that is not the
  // reference display itself draws nothing.
  bool draws = true;
  if (IDrawingDisplay* foreign = QueryOverlayAs<IDrawingDisplay>(drawingDisplay)) {
    draws = SameObject(drawingDisplay, referenceDisplay);
    foreign->Release();
  }
  if (draws && index >= 0) {
    GlobeOverlay* entry = OverlayEntry(index);
    if (entry != nullptr && entry->visible != VARIANT_FALSE && entry->Map() != nullptr)
      DrawOverlayEntry(entry, drawingDisplay);
  } else if (draws) {
    for (size_t i = 0; i < overlays.size(); ++i) {
      GlobeOverlay* entry = overlays[i];
      if (entry->visible != VARIANT_FALSE && entry->Map() != nullptr) DrawOverlayEntry(entry, drawingDisplay);
    }
  }
  overlayDrawingGuard = 0;
  return S_OK;
}

// ---- the credits, time and logo entries ----

namespace {

// The map's extent in geographic degrees; the map keeps none, so the world.
constexpr double kWorld[4] = {-180.0, -90.0, 180.0, 90.0};

// The service layers of the map that count for the credits: a credited map
// service with an area of interest that is not empty and meets the extent.
// Calls visit(layer) for each in map order until it answers false.
template <class Visit>
void ForEachServiceLayerInView(IMap* map, Visit visit) {
  IArray* layers = nullptr;
  if (map == nullptr || FAILED(FindMatchingLayers(map, kServiceLayerIid, &layers)) || layers == nullptr)
    return;
  LONG count = 0;
  layers->get_Count(&count);
  bool more = true;
  for (LONG i = 0; i < count && more; ++i) {
    IUnknown* item = nullptr;
    layers->get_Element(i, &item);
    IServiceLayerCredits* service = QueryOverlayAs<IServiceLayerCredits>(item);
    ILayer* layer = QueryOverlayAs<ILayer>(item);
    bool passes = false;
    if (service != nullptr && layer != nullptr) {
      IUnknown* object = nullptr;
      service->get_ServiceObject(&object);
      CLSID id{};
      if (IPersistStream* persist = QueryOverlayAs<IPersistStream>(object)) {
        passes = SUCCEEDED(persist->GetClassID(&id)) && id == nimbrel::om::CLSID_CreditedMapService;
        persist->Release();
      }
      if (object) object->Release();
      IEnvelope* area = nullptr;
      if (passes && SUCCEEDED(layer->get_AreaOfInterest(&area)) && area != nullptr) {
        VARIANT_BOOL empty = VARIANT_TRUE;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        passes = SUCCEEDED(area->get_IsEmpty(&empty)) && empty == VARIANT_FALSE &&
                 SUCCEEDED(area->QueryCoords(&x0, &y0, &x1, &y1)) && x0 <= kWorld[2] && x1 >= kWorld[0] &&
                 y0 <= kWorld[3] && y1 >= kWorld[1];
      } else {
        passes = false;
      }
      if (area) area->Release();
    }
    if (passes) more = visit(service);
    if (layer) layer->Release();
    if (service) service->Release();
    if (item) item->Release();
  }
  layers->Release();
}

// The time entry's text: the dynamic tag of the data frame's time after
// "Time: ", or before it when the interface reads right to left.
std::u16string TimeText() {
  static constexpr char16_t kTag[] = u"<dyn type=\"dataFrame\" property=\"time\" emptyStr=\"\"/>";
  const auto label = nimbrel::plinthos::LoadStringResource(nimbrel::plinthos::kResTime);
  const std::u16string time(label ? *label : std::u16string_view(u"Time: "));
  return VELMARLocale::IsRightToLeft() ? std::u16string(kTag) + time : time + kTag;
}

// A text element of the standard entries: its symbol's font named through
// the OLE font (when a name is given), its size and colour, the symbol's
// further values (1 and `amount`, then 0), the text, and the element's
// settings around its anchor. Null when the element does not take the text.
IUnknown* StandardTextElement(const std::u16string& text, const char16_t* fontName, double points, ULONG colour,
                              double amount, LONG anchor, LONG readingOrder) {
  IUnknown* element = nullptr;
  if (FAILED(nimbrel::om::CreateOverlayTextElement(u"", anchor, u"", points, colour, &element)) || element == nullptr)
    return nullptr;
  IUnknown* symbol = nullptr;
  if (ITextElement* asText = QueryOverlayAs<ITextElement>(element)) {
    asText->get_Symbol(&symbol);
    asText->Release();
  }
  if (IOverlayTextSymbol* textSymbol = QueryOverlayAs<IOverlayTextSymbol>(symbol)) {
    IUnknown* font = nullptr;
    if (fontName != nullptr && SUCCEEDED(textSymbol->get_Font(&font))) {
      if (IFont* asFont = QueryOverlayAs<IFont>(font)) {
        BString name(fontName);
        asFont->put_Name(name.Get());
        asFont->Release();
      }
    }
    if (font) font->Release();
    textSymbol->put_Size(points);
    textSymbol->put_Color(colour);
    textSymbol->Release();
  }
  if (ITextSymbolValuePair* pair = QueryOverlayAs<ITextSymbolValuePair>(symbol)) {
    pair->put_Values(1, amount);
    pair->Release();
  }
  if (ITextSymbolValue* value = QueryOverlayAs<ITextSymbolValue>(symbol)) {
    value->put_Value(0);
    value->Release();
  }
  if (symbol) symbol->Release();
  bool accepted = false;
  if (ITextElement* asText = QueryOverlayAs<ITextElement>(element)) {
    BString shown(text.data(), UINT(text.size()));
    accepted = SUCCEEDED(asText->put_Text(shown.Get()));
    asText->Release();
  }
  if (ITextElementSettings* settings = QueryOverlayAs<ITextElementSettings>(element)) {
    settings->put_FirstSetting(0);
    settings->put_ReadingOrder(readingOrder);
    settings->put_LastSetting(0);
    settings->Release();
  }
  if (IElement* asElement = QueryOverlayAs<IElement>(element)) {
    asElement->put_Anchor(anchor);
    asElement->Release();
  }
  if (!accepted) {
    element->Release();
    return nullptr;
  }
  return element;
}

}  // namespace

bool Skyvane::HasServiceLayerInView(IMap* map) {
  bool found = false;
  ForEachServiceLayerInView(map, [&](IServiceLayerCredits*) {
    found = true;
    return false;
  });
  return found;
}

bool Skyvane::ServiceLayerModeIsZero(IMap* map) {
  bool zero = false;
  ForEachServiceLayerInView(map, [&](IServiceLayerCredits* service) {
    LONG mode = -1;
    zero = SUCCEEDED(service->get_Mode(&mode)) && mode == 0;
    return false;
  });
  return zero;
}

void Skyvane::UpdateCreditsOverlay() {
  IMap* map = QueryOverlayAs<IMap>(globe);
  // The display's own transformation describes the overlays' frame: units of
  // degrees, 96 dots per inch, the world (the map keeps no output extent; the
  // transformation keeps the spatial reference the scene gave it), the main
  // viewer's viewport and a reference scale of 1:24000.
  IUnknown* transform = nullptr;
  get_Transform(&transform);
  if (IScreenTransformation* t = QueryOverlayAs<IScreenTransformation>(transform)) {
    t->put_Units(11);
    t->put_Resolution(96.0);
    IEnvelope* world = nullptr;
    PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope), reinterpret_cast<void**>(&world));
    if (world != nullptr) {
      world->PutCoords(kWorld[0], kWorld[1], kWorld[2], kWorld[3]);
      t->put_Bounds(world);
      world->Release();
    }
    const RECT frame = OverlayDeviceFrame();
    t->put_DeviceFrame(&frame);
    t->put_ReferenceScale(24000.0);
    t->Release();
  }
  if (transform) transform->Release();
  PrepareOverlayDrawingDisplay();
  UpdateCreditsEntries(map);
  if (map) map->Release();
  // The display's own screen display draws the overlays through this list
  // whenever it is invalidated.
  IUnknown* self = nullptr;
  GetControllingUnknown()->QueryInterface(__uuidof(IScreenDisplayOverlaysCallback), reinterpret_cast<void**>(&self));
  putref_OverlayCallback(self);
  if (self) self->Release();
}

void Skyvane::UpdateCreditsEntries(IMap* map) {
  const BString credits = GetServiceLayerCredits(map, u"", false, u": ");
  if (overlays.size() < 3 && GrowOverlays(3)) {
    const bool rightToLeft = VELMARLocale::IsRightToLeft();
    // 0: the credits pictures at the bottom right, the credits text beside them.
    IUnknown* picture = nullptr;
    nimbrel::om::CreateOverlayPictureElement(8, &picture);
    putref_Overlay(0, picture);
    if (picture) picture->Release();
    // The credits text reads as the interface does.
    const std::u16string creditsText16(credits.View());
    if (IUnknown* creditsText =
            StandardTextElement(creditsText16, u"Terminal", 8.0, 0x323232, 0.01, 8, rightToLeft ? 2 : 0)) {
      overlays[0]->SetElement(1, creditsText);
      overlays[0]->redraw = VARIANT_TRUE;
      creditsText->Release();
    }
    overlays[0]->visible = VARIANT_TRUE;
    // 1: the time text at the top centre, hidden.
    if (IUnknown* time = StandardTextElement(TimeText(), nullptr, 14.0, 0, 0.1, 1, 0)) {
      putref_Overlay(1, time);
      overlays[1]->layoutFlag = false;
      overlays[1]->visible = VARIANT_FALSE;
      time->Release();
      // 2: the service logo at the bottom left, hidden.
      IUnknown* logo = nullptr;
      nimbrel::om::CreateOverlayPictureElement(6, &logo);
      putref_Overlay(2, logo);
      if (logo) logo->Release();
      overlays[2]->visible = VARIANT_FALSE;
    }
    // Each element lies on the map's extent (the world: the map keeps
    // none), an envelope of its own.
    for (IUnknown* item : {overlays[0]->Element(0), overlays[0]->Element(1), overlays[1]->Element(0),
                           overlays[2]->Element(0)}) {
      IElement* element = QueryOverlayAs<IElement>(item);
      IEnvelope* world = nullptr;
      if (element != nullptr &&
          SUCCEEDED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_ALL, __uuidof(IEnvelope),
                                       reinterpret_cast<void**>(&world))) &&
          world != nullptr) {
        world->PutCoords(kWorld[0], kWorld[1], kWorld[2], kWorld[3]);
        element->putref_Geometry(world);
      }
      if (world) world->Release();
      if (element) element->Release();
    }
    for (int i = 0; i < 3; ++i) {
      overlays[size_t(i)]->SetMap(map);
      overlays[size_t(i)]->position = i;
    }
  }
  if (overlays.size() < 3) return;
  const bool inView = HasServiceLayerInView(map);
  overlays[0]->visible = !credits.IsEmpty() && inView ? VARIANT_TRUE : VARIANT_FALSE;
  overlays[2]->visible = inView ? VARIANT_TRUE : VARIANT_FALSE;
  overlays[1]->visible = timeOverlayFlag != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  if (overlays[2]->visible != VARIANT_FALSE && overlays[2]->GetBitmap(0) == nullptr) {
    const UINT logo = ServiceLayerModeIsZero(map) ? nimbrel::plinthos::kResServiceLogoModeZero
                                                  : nimbrel::plinthos::kResServiceLogo;
    overlays[2]->SetBitmap(LoadPngResourcePremultiplied(logo), 0);
  }
  if (overlays[0]->visible != VARIANT_FALSE && overlays[0]->GetBitmap(0) == nullptr) {
    const UINT pictures[3] = {nimbrel::plinthos::kResCreditsPicture, nimbrel::plinthos::kResCreditsPicture2,
                              nimbrel::plinthos::kResCreditsPicture3};
    for (int slot = 0; slot < 3; ++slot) overlays[0]->SetBitmap(LoadPngResourcePremultiplied(pictures[slot]), slot);
  }
}
