// Colours and the simple, layered and 3D marker symbols.
#include "platform/objectmodel/Symbols.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "platform/objectmodel/MarkerSymbols.h"
#include "platform/objectmodel/PersistedValues.h"
#include "platform/objectmodel/SymbolValues.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// Shared by AddLayer and LoadValues, so a marker holding the full 1000 layers can be saved and
// loaded again, while a stored count of 1001 is refused.
constexpr uint32_t kMaxLayers = 1000;

// The class hands itself to its persistence base, which is how the base reaches SaveValues and
// LoadValues although neither is virtual. Their names and signatures have to stay the same in each
// class below.
template <class Derived, const CLSID& Clsid>
using Persisted = PersistedValues<Derived, Clsid>;

// A colour that keeps its RGB in the low 24 bits and its transparency in a byte of its own. The
// setter, the loader and CreateRgbColor all mask the RGB, so the top byte of m_rgb stays zero.
class RgbColor final : public IColor, public Persisted<RgbColor, CLSID_RgbColor> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Find picks the base for an interface id and takes no reference itself. IUnknown has to lead
    // to the same base each time, because COM compares objects by that pointer.
    if (riid == IID_IUnknown || riid == IColor::kIID) return static_cast<IColor*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  // The short getters use the comma operator: the value is stored first, and S_OK is the result of
  // the whole expression.
  HRESULT get_RGB(LONG* v) override { return v ? (*v = m_rgb, S_OK) : E_POINTER; }
  // Bits above the low 24 are dropped rather than refused: 0x7F123456 is kept as 0x123456.
  HRESULT put_RGB(LONG v) override { return m_rgb = v & 0xFFFFFF, S_OK; }
  HRESULT get_Transparency(BYTE* v) override { return v ? (*v = m_alpha, S_OK) : E_POINTER; }
  HRESULT put_Transparency(BYTE v) override { return m_alpha = v, S_OK; }
  HRESULT SaveValues(IStream* s) {
    // The cast fixes the RGB at the unsigned 32-bit type that LoadValues reads; the transparency
    // follows as one byte.
    HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(m_rgb));
    return SUCCEEDED(hr) ? PlinStreamWrite(s, m_alpha) : hr;
  }
  HRESULT LoadValues(IStream* s) {
    uint32_t rgb = 0;
    BYTE alpha = 0;
    HRESULT hr = PlinStreamRead(s, &rgb);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &alpha);
    if (FAILED(hr)) return hr;
    // Both members change only after both reads succeeded, so a short stream leaves the colour as
    // it was.
    m_rgb = static_cast<LONG>(rgb & 0xFFFFFF), m_alpha = alpha;
    return S_OK;
  }
  LONG m_rgb = 0;
  BYTE m_alpha = 255;
};

// A marker with a size, an angle, its own colour and a style from 0 to 4. It replaces the Save and
// Load of its base because the style lies outside SaveValues and LoadValues, which remain the
// common part of both stored versions.
class SimpleMarkerSymbol final : public IMarkerSymbol,
                                 public ISimpleMarkerStyle,
                                 public IColorLayer,
                                 public ISymbol,
                                 public Persisted<SimpleMarkerSymbol, CLSID_SimpleMarkerSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == ISimpleMarkerStyle::kIID) return static_cast<ISimpleMarkerStyle*>(this);
    if (riid == IColorLayer::kIID) return static_cast<IColorLayer*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_Style(LONG* v) override { return v ? (*v = m_style, S_OK) : E_POINTER; }
  // Load checks the same range, 0 to 4. The two have to change together, or a style accepted here
  // would be saved and then fail to load.
  HRESULT put_Style(LONG v) override { return v >= 0 && v <= 4 ? (m_style = v, S_OK) : E_INVALIDARG; }
  // A styled marker saves as version 2 (the style after the values); an
  // unstyled one keeps the form older readers know.
  HRESULT Save(IStream* s, BOOL clear) override {
    if (m_style == 0) return PersistedValues<SimpleMarkerSymbol, CLSID_SimpleMarkerSymbol>::Save(s, clear);
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, uint16_t(2));
    if (SUCCEEDED(hr)) hr = SaveValues(s);
    return SUCCEEDED(hr) ? PlinStreamWrite(s, static_cast<int32_t>(m_style)) : hr;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    if (FAILED(hr)) return hr;
    if (version != 1 && version != 2) return E_FAIL;
    // A scratch object takes the values because the style is read after them: if they went
    // straight into this object, a bad style at the end of the stream would leave it half changed.
    SimpleMarkerSymbol read;
    hr = read.LoadValues(s);
    int32_t style = 0;
    // For version 1 the style stays 0, so loading such a stream into a marker of style 3 sets it
    // back to 0.
    if (SUCCEEDED(hr) && version == 2) hr = PlinStreamRead(s, &style);
    if (FAILED(hr) || style < 0 || style > 4) return FAILED(hr) ? hr : E_FAIL;
    m_size = read.m_size, m_angle = read.m_angle, m_color = read.m_color, m_style = style;
    return S_OK;
  }
  HRESULT get_Size(double* v) override { return v ? (*v = m_size, S_OK) : E_POINTER; }
  // NaN, infinity and negative sizes are refused and the old size stays; zero is allowed.
  HRESULT put_Size(double v) override { return std::isfinite(v) && v >= 0 ? (m_size = v, S_OK) : E_INVALIDARG; }
  HRESULT get_Color(IColor** c) override { return m_color.Get(c); }
  HRESULT put_Color(IColor* c) override { return m_color.Put(c); }
  HRESULT get_Angle(double* v) override { return v ? (*v = m_angle, S_OK) : E_POINTER; }
  HRESULT put_Angle(double v) override { return std::isfinite(v) ? (m_angle = v, S_OK) : E_INVALIDARG; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = PlinStreamWrite(s, m_size);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_angle);
    return SUCCEEDED(hr) ? m_color.Save(s) : hr;
  }
  HRESULT LoadValues(IStream* s) {
    double size = 0, angle = 0;
    ColorValue color;
    HRESULT hr = ReadFinite(s, &size);
    if (SUCCEEDED(hr)) hr = ReadFinite(s, &angle);
    if (SUCCEEDED(hr)) hr = color.Load(s);
    // A failed read keeps its own code and a negative size becomes E_FAIL, so a stream cannot
    // bring in a negative size that put_Size would refuse.
    if (FAILED(hr) || size < 0) return FAILED(hr) ? hr : E_FAIL;
    m_size = size, m_angle = angle, m_color = color;
    return S_OK;
  }
  double m_size = 8.0, m_angle = 0.0;
  ColorValue m_color;
  LONG m_style = 0;
};

// A line of a width and a colour. Zero is a valid width, and a negative one is refused by the
// setter and by the loader alike.
class SimpleLineSymbol final : public ILineSymbol, public Persisted<SimpleLineSymbol, CLSID_SimpleLineSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILineSymbol::kIID) return static_cast<ILineSymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_Color(IColor** c) override { return m_color.Get(c); }
  HRESULT put_Color(IColor* c) override { return m_color.Put(c); }
  HRESULT get_Width(double* v) override { return v ? (*v = m_width, S_OK) : E_POINTER; }
  HRESULT put_Width(double v) override { return std::isfinite(v) && v >= 0 ? (m_width = v, S_OK) : E_INVALIDARG; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = PlinStreamWrite(s, m_width);
    return SUCCEEDED(hr) ? m_color.Save(s) : hr;
  }
  HRESULT LoadValues(IStream* s) {
    double width = 0;
    ColorValue color;
    HRESULT hr = ReadFinite(s, &width);
    if (SUCCEEDED(hr)) hr = color.Load(s);
    if (FAILED(hr) || width < 0) return FAILED(hr) ? hr : E_FAIL;
    m_width = width, m_color = color;
    return S_OK;
  }
  double m_width = 1.0;
  ColorValue m_color;
};

// A fill with its own copy of a colour but a shared outline: put_Outline keeps the caller's
// object, so a later change to that line symbol shows in this fill too.
class SimpleFillSymbol final : public IFillSymbol, public Persisted<SimpleFillSymbol, CLSID_SimpleFillSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFillSymbol::kIID) return static_cast<IFillSymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_Color(IColor** c) override { return m_color.Get(c); }
  HRESULT put_Color(IColor* c) override { return m_color.Put(c); }
  HRESULT get_Outline(ILineSymbol** o) override { return o ? (m_outline.CopyTo(o), S_OK) : E_POINTER; }
  HRESULT put_Outline(ILineSymbol* o) override { return m_outline = Ref<ILineSymbol>(o), S_OK; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = m_color.Save(s);
    // The byte tells LoadValues whether an outline object follows; without an outline, the colour
    // and a zero byte are all that is written.
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint8_t>(m_outline ? 1 : 0));
    if (SUCCEEDED(hr) && m_outline) hr = SaveObject(s, m_outline.get());
    return hr;
  }
  HRESULT LoadValues(IStream* s) {
    ColorValue color;
    uint8_t hasOutline = 0;
    Ref<ILineSymbol> outline;
    HRESULT hr = color.Load(s);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &hasOutline);
    // Any non-zero flag counts as an outline. With a zero flag the local stays null, and the
    // assignment below then removes an outline the fill had before.
    if (SUCCEEDED(hr) && hasOutline) hr = LoadObject(s, ILineSymbol::kIID, outline.put_void());
    if (FAILED(hr)) return hr;
    m_color = color, m_outline = outline;
    return S_OK;
  }
  // An opaque grey until it is set: 0xC8 is 200 in each of the three channels.
  ColorValue m_color{0xC8C8C8, 255};
  Ref<ILineSymbol> m_outline;
};

// A stack of layers that also acts as a marker. It stores no size, colour or angle of its own:
// those calls go to the layer that First finds at that moment, so adding a layer can change what
// they reach.
class MultiLayerMarkerSymbol final : public ILayeredSymbol,
                                     public ILayeredSymbolLayers,
                                     public IMarkerSymbol,
                                     public ISymbol,
                                     public Persisted<MultiLayerMarkerSymbol, CLSID_MultiLayerMarkerSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayeredSymbol::kIID) return static_cast<ILayeredSymbol*>(this);
    if (riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == ILayeredSymbolLayers::kIID) return static_cast<ILayeredSymbolLayers*>(this);
    if (riid == ISymbol::kIID) return static_cast<ISymbol*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT get_LayerCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_layers.size()), S_OK) : E_POINTER; }
  HRESULT get_Layer(LONG i, IUnknown** l) override {
    if (!l) return E_POINTER;
    *l = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_layers.size()) return E_INVALIDARG;
    m_layers[i].CopyTo(l);
    return S_OK;
  }
  HRESULT AddLayer(IUnknown* l) override {
    // Null is refused because get_Layer, First and SaveValues use the entries without a test.
    // Other objects are taken whether they are markers or not.
    if (!l) return E_INVALIDARG;
    if (m_layers.size() >= kMaxLayers) return E_FAIL;
    m_layers.emplace_back(l);
    return S_OK;
  }
  // The marker values are those of the first marker layer.
  Ref<IMarkerSymbol> First() const {
    // Stops at the first layer that answers IMarkerSymbol. A layered marker answers it as well, so
    // a nested one counts and passes the call on to its own first marker.
    for (const auto& l : m_layers)
      if (Ref<IMarkerSymbol> m = QueryAs<IMarkerSymbol>(l.get())) return m;
    return {};
  }
  HRESULT get_Size(double* v) override {
    if (!v) return E_POINTER;
    Ref<IMarkerSymbol> m = First();
    // Without a marker layer the size reads as 0 with S_OK, and the setters drop their value and
    // answer S_OK too.
    return m ? m->get_Size(v) : (*v = 0, S_OK);
  }
  HRESULT put_Size(double v) override {
    Ref<IMarkerSymbol> m = First();
    return m ? m->put_Size(v) : S_OK;
  }
  HRESULT get_Color(IColor** c) override {
    if (!c) return E_POINTER;
    *c = nullptr;
    Ref<IMarkerSymbol> m = First();
    // S_OK can come with a null colour here, so a caller has to test the pointer and not just the
    // result.
    return m ? m->get_Color(c) : S_OK;
  }
  HRESULT put_Color(IColor* c) override {
    Ref<IMarkerSymbol> m = First();
    return m ? m->put_Color(c) : S_OK;
  }
  HRESULT get_Angle(double* v) override {
    if (!v) return E_POINTER;
    Ref<IMarkerSymbol> m = First();
    return m ? m->get_Angle(v) : (*v = 0, S_OK);
  }
  HRESULT put_Angle(double v) override {
    Ref<IMarkerSymbol> m = First();
    return m ? m->put_Angle(v) : S_OK;
  }
  HRESULT SaveValues(IStream* s) {
    // The count goes first, then the layers in their order, which decides both the drawing order
    // and the layer First finds after loading.
    HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(m_layers.size()));
    for (size_t i = 0; SUCCEEDED(hr) && i < m_layers.size(); ++i) hr = SaveObject(s, m_layers[i].get());
    return hr;
  }
  HRESULT LoadValues(IStream* s) {
    uint32_t n = 0;
    HRESULT hr = PlinStreamRead(s, &n);
    if (FAILED(hr)) return hr;
    // Tested before the loop, so a damaged count cannot start a long run of object loads.
    if (n > kMaxLayers) return E_FAIL;
    // The layers are gathered aside and moved in at the end: if the third of five fails to load,
    // the marker keeps the layers it had.
    std::vector<Ref<IUnknown>> layers;
    for (uint32_t i = 0; i < n; ++i) {
      Ref<IUnknown> l;
      hr = LoadObject(s, IID_IUnknown, l.put_void());
      if (FAILED(hr)) return hr;
      layers.push_back(l);
    }
    m_layers = std::move(layers);
    return S_OK;
  }
  std::vector<Ref<IUnknown>> m_layers;
};

// A 3D marker whose plain marker angle is its z rotation, both held in m_angles[2]. After
// SetRotationAngles(10, 20, 0), put_Angle(30) makes the three angles 10, 20 and 30.
class Marker3DSymbol final : public IMarker3DPlacement,
                             public IMarkerSymbol,
                             public Persisted<Marker3DSymbol, CLSID_Marker3DSymbol> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMarkerSymbol::kIID) return static_cast<IMarkerSymbol*>(this);
    if (riid == IMarker3DPlacement::kIID) return static_cast<IMarker3DPlacement*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT QueryRotationAngles(double* x, double* y, double* z) override {
    if (!x || !y || !z) return E_POINTER;
    *x = m_angles[0], *y = m_angles[1], *z = m_angles[2];
    return S_OK;
  }
  HRESULT SetRotationAngles(double x, double y, double z) override {
    // All three are tested before one is stored, so a refused call leaves the old rotation whole.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return E_INVALIDARG;
    m_angles[0] = x, m_angles[1] = y, m_angles[2] = z;
    return S_OK;
  }
  HRESULT get_Size(double* v) override { return v ? (*v = m_size, S_OK) : E_POINTER; }
  HRESULT put_Size(double v) override { return std::isfinite(v) && v >= 0 ? (m_size = v, S_OK) : E_INVALIDARG; }
  HRESULT get_Color(IColor** c) override { return m_color.Get(c); }
  HRESULT put_Color(IColor* c) override { return m_color.Put(c); }
  HRESULT get_Angle(double* v) override { return v ? (*v = m_angles[2], S_OK) : E_POINTER; }
  HRESULT put_Angle(double v) override { return std::isfinite(v) ? (m_angles[2] = v, S_OK) : E_INVALIDARG; }
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = PlinStreamWrite(s, m_size);
    // The angles lie between the size and the colour, in the order x, y, z. After a failed write
    // the loop runs on without writing.
    for (double a : m_angles)
      if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, a);
    return SUCCEEDED(hr) ? m_color.Save(s) : hr;
  }
  HRESULT LoadValues(IStream* s) {
    double size = 0, angles[3] = {};
    ColorValue color;
    HRESULT hr = ReadFinite(s, &size);
    for (double& a : angles)
      if (SUCCEEDED(hr)) hr = ReadFinite(s, &a);
    if (SUCCEEDED(hr)) hr = color.Load(s);
    if (FAILED(hr) || size < 0) return FAILED(hr) ? hr : E_FAIL;
    m_size = size, m_color = color;
    for (int i = 0; i < 3; ++i) m_angles[i] = angles[i];
    return S_OK;
  }
  double m_size = 8.0;
  double m_angles[3] = {0, 0, 0};
  ColorValue m_color;
};

}  // namespace

HRESULT CreateRgbColor(LONG rgb, IColor** color) {
  if (!color) return E_POINTER;
  *color = nullptr;
  // The new object starts with one reference, which passes to the caller. With nothrow, a lack of
  // memory becomes a result code and not an exception.
  auto* c = new (std::nothrow) RgbColor();
  if (!c) return E_OUTOFMEMORY;
  c->m_rgb = rgb & 0xFFFFFF;
  *color = c;
  return S_OK;
}

LONG ColorRgb(IUnknown* color, LONG fallback) {
  Ref<IColor> c = QueryAs<IColor>(color);
  LONG v = fallback;
  // Set again because a failing get_RGB may already have written to v.
  if (c && FAILED(c->get_RGB(&v))) v = fallback;
  return v;
}

void ColourSymbol(IUnknown* symbol, IColor* color) {
  // The first interface answered decides, fill before line before marker. An object with none of
  // them is left alone, and the result of put_Color is dropped.
  if (Ref<IFillSymbol> fill = QueryAs<IFillSymbol>(symbol)) fill->put_Color(color);
  else if (Ref<ILineSymbol> line = QueryAs<ILineSymbol>(symbol)) line->put_Color(color);
  else if (Ref<IMarkerSymbol> marker = QueryAs<IMarkerSymbol>(symbol)) marker->put_Color(color);
}

void RegisterSymbolClasses() {
  // Several threads may call this at once: one registers, and the others wait until it has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<RgbColor>(CLSID_RgbColor);
    RegisterCreatable<SimpleMarkerSymbol>(CLSID_SimpleMarkerSymbol);
    RegisterCreatable<SimpleLineSymbol>(CLSID_SimpleLineSymbol);
    RegisterCreatable<SimpleFillSymbol>(CLSID_SimpleFillSymbol);
    RegisterCreatable<MultiLayerMarkerSymbol>(CLSID_MultiLayerMarkerSymbol);
    RegisterCreatable<Marker3DSymbol>(CLSID_Marker3DSymbol);
  });
  // Stands outside the once block, so it runs on each call of this function.
  RegisterMarkerSymbolClasses();
}

}  // namespace nimbrel::om
