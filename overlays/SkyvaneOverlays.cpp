// The display's screen overlay list: the host's overlay interface and what
// the composing screen display asks of it.
#include <new>

#include "display/Skyvane.h"
#include "overlays/GlobeOverlay.h"
#include "overlays/OverlayPlacement.h"
#include "overlays/OverlayText.h"
#include "platform/com/Bstr.h"
#include "platform/gdi/FontFiles.h"
#include "platform/objectmodel/Camera.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/OverlayElements.h"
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

// A text element: its text through the entry's formatter (an empty result
// or no formatter draws nothing), laid out in its symbol's face and size
// within the frame's text box, placed at its anchor and drawn.
void DrawOverlayText(GlobeOverlay* entry, IUnknown* item, ITextElement* element, const RECT& frame) {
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
  SysFreeString(formatted);
  if (shown.empty()) return;
  std::string family = nimbrel::gdi::DefaultSansFamily();
  double points = nimbrel::om::kTextElementDefaultSize;
  ULONG colour = 0;
  IUnknown* symbol = nullptr;
  element->get_Symbol(&symbol);
  if (IOverlayTextStyle* style = QueryOverlayAs<IOverlayTextStyle>(symbol)) {
    BSTR name = nullptr;
    if (SUCCEEDED(style->get_FontFamily(&name)) && name != nullptr && SysStringLen(name) > 0) {
      family.clear();
      for (UINT i = 0; i < SysStringLen(name); ++i) family.push_back(name[i] < 0x80 ? char(name[i]) : '?');
    }
    SysFreeString(name);
    style->get_Size(&points);
    style->get_Colour(&colour);
    style->Release();
  }
  if (symbol) symbol->Release();
  constexpr double dpi = 96.0;
  LONG maxW = 0, maxH = 0;
  nimbrel::overlays::TextBoxLimits(frame, dpi, &maxW, &maxH);
  nimbrel::overlays::TextRaster raster;
  if (!nimbrel::overlays::RasterizeText(shown, family, points * dpi / 72.0, colour, maxW, maxH, &raster)) return;
  const RECT placed = entry->ComputeScreenRect(item, frame, dpi, nullptr, SIZE{raster.width, raster.height});
  entry->screenRect = placed;
  if (placed.right <= placed.left || placed.bottom <= placed.top) return;
  GlobeOverlay::DrawTextRaster(raster.bgra.data(), raster.width, raster.height, placed,
                               frame.right - frame.left, frame.bottom - frame.top);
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

void Skyvane::DrawOverlayEntry(GlobeOverlay* entry) {
  const bool alternate = entry->ChooseElement();
  IUnknown* item = entry->Element(alternate ? 1 : 0);
  if (item == nullptr) return;
  const RECT frame = OverlayDeviceFrame();
  const LONG viewportW = frame.right - frame.left, viewportH = frame.bottom - frame.top;
  if (viewportW <= 0 || viewportH <= 0) return;
  if (ITextElement* text = QueryOverlayAs<ITextElement>(item)) {
    DrawOverlayText(entry, item, text, frame);
    text->Release();
    return;
  }
  const RECT placed = entry->ComputeScreenRect(item, frame, 96.0, nullptr);
  // Without overlay settings on the map the rectangle is kept for hit tests.
  entry->screenRect = placed;
  if (placed.right <= placed.left || placed.bottom <= placed.top) return;
  entry->DrawPicture(placed.right - placed.left, placed.bottom - placed.top, viewportW, viewportH);
}

HRESULT Skyvane::DrawOverlay(LONG index, LONG) {
  static thread_local bool drawing = false;
  if (drawing) return S_OK;
  drawing = true;
  if (index >= 0) {
    GlobeOverlay* entry = OverlayEntry(index);
    if (entry != nullptr && entry->visible != VARIANT_FALSE && entry->Map() != nullptr) DrawOverlayEntry(entry);
  } else {
    for (size_t i = 0; i < overlays.size(); ++i) {
      GlobeOverlay* entry = overlays[i];
      if (entry->visible != VARIANT_FALSE && entry->Map() != nullptr) DrawOverlayEntry(entry);
    }
  }
  drawing = false;
  return S_OK;
}
