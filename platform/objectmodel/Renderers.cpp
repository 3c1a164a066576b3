// The simple and unique value renderers, their legends, and the renderer wrapper.
#include "platform/objectmodel/Renderers.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/PersistedValues.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// Upper bounds for counts found in a stream, checked before anything is read by them: 1,048,576
// values in a unique value renderer and 65,536 UTF-16 units in one text. AddValue keeps to the
// same bound on values, so LoadValues does not refuse a saved renderer for its count.
constexpr uint32_t kMaxValues = 1u << 20;
constexpr uint32_t kMaxText = 1u << 16;

// A null BSTR counts as an empty string. The length comes from SysStringLen, so null characters
// inside the text are kept.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }
BSTR Alloc(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// The length prefix counts UTF-16 units, not bytes: "road" is written as the number 4 followed by
// 8 bytes. An empty text is the prefix alone.
HRESULT WriteText(IStream* s, const std::u16string& t) {
  HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(t.size()));
  if (SUCCEEDED(hr) && !t.empty()) hr = PlinStreamWrite(s, t.data(), static_cast<ULONG>(t.size() * 2));
  return hr;
}
HRESULT ReadText(IStream* s, std::u16string* t) {
  uint32_t n = 0;
  HRESULT hr = PlinStreamRead(s, &n);
  if (FAILED(hr)) return hr;
  // The length comes from the stream, so it is checked before the string is sized by it.
  if (n > kMaxText) return E_FAIL;
  t->assign(n, u'\0');
  return n ? PlinStreamRead(s, t->data(), n * 2) : S_OK;
}
// A symbol slot of a stream: a presence byte, then the object.
HRESULT WriteSymbol(IStream* s, IUnknown* symbol) {
  HRESULT hr = PlinStreamWrite(s, static_cast<uint8_t>(symbol ? 1 : 0));
  // Without a symbol the slot is the single byte 0, and the result of writing that byte is
  // returned.
  return SUCCEEDED(hr) && symbol ? SaveObject(s, symbol) : hr;
}
HRESULT ReadSymbol(IStream* s, Ref<IUnknown>* symbol) {
  uint8_t has = 0;
  HRESULT hr = PlinStreamRead(s, &has);
  if (FAILED(hr)) return hr;
  // WriteSymbol writes only 0 or 1, so another value means the stream is damaged or is being read
  // at the wrong position.
  if (has > 1) return E_FAIL;
  *symbol = Ref<IUnknown>();
  return has ? LoadObject(s, IID_IUnknown, symbol->put_void()) : S_OK;
}

// A legend class of one symbol, and the one group of a renderer's legend.
class LegendClass final : public ILegendClass {
 public:
  explicit LegendClass(IUnknown* symbol) : m_symbol(symbol) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILegendClass::kIID ? static_cast<ILegendClass*>(this) : nullptr;
  }
  HRESULT get_Symbol(IUnknown** s) override { return s ? (m_symbol.CopyTo(s), S_OK) : E_POINTER; }
  Ref<IUnknown> m_symbol;
};

class LegendGroup final : public ILegendGroup {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILegendGroup::kIID ? static_cast<ILegendGroup*>(this) : nullptr;
  }
  HRESULT get_ClassCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_symbols.size()), S_OK) : E_POINTER; }
  HRESULT get_Class(LONG i, ILegendClass** c) override {
    if (!c) return E_POINTER;
    *c = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_symbols.size()) return E_INVALIDARG;
    *c = new (std::nothrow) LegendClass(m_symbols[i].get());
    return *c ? S_OK : E_OUTOFMEMORY;
  }
  std::vector<Ref<IUnknown>> m_symbols;
};

// Builds the single legend group that both renderers report, so only index 0 is valid. The group
// gets its own copy of the list: symbols added to or replaced in the renderer later do not show in
// a group already handed out, though the symbol objects themselves are shared.
HRESULT OneGroup(LONG index, const std::vector<Ref<IUnknown>>& symbols, ILegendGroup** g) {
  if (!g) return E_POINTER;
  *g = nullptr;
  if (index != 0) return E_INVALIDARG;
  auto* group = new (std::nothrow) LegendGroup();
  if (!group) return E_OUTOFMEMORY;
  group->m_symbols = symbols;
  *g = group;
  return S_OK;
}

// Supplies the IPersistStream side of a renderer. The derived class adds SaveValues and
// LoadValues, which must write and read the same fields in the same order.
template <class Derived, const CLSID& Clsid>
using PersistedRenderer = PersistedValues<Derived, Clsid>;

// Gives every feature the same symbol without looking at the feature, so a null feature is
// accepted too. With no symbol set it answers S_FALSE, which means the feature is not drawn.
class SimpleRenderer final : public IFeatureRenderer,
                             public ISimpleRenderer,
                             public ILegendInfo,
                             public PersistedRenderer<SimpleRenderer, CLSID_SimpleRenderer> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // IUnknown is reachable through several bases. It must always be answered through the same
    // one, because COM compares IUnknown pointers to tell whether two interfaces belong to one
    // object.
    if (riid == IID_IUnknown || riid == IFeatureRenderer::kIID) return static_cast<IFeatureRenderer*>(this);
    if (riid == ISimpleRenderer::kIID) return static_cast<ISimpleRenderer*>(this);
    if (riid == ILegendInfo::kIID) return static_cast<ILegendInfo*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT SymbolByFeature(IFeature*, IUnknown** s) override {
    if (!s) return E_POINTER;
    m_symbol.CopyTo(s);
    return m_symbol ? S_OK : S_FALSE;
  }
  HRESULT get_Symbol(IUnknown** s) override { return s ? (m_symbol.CopyTo(s), S_OK) : E_POINTER; }
  HRESULT putref_Symbol(IUnknown* s) override { return m_symbol = Ref<IUnknown>(s), S_OK; }
  HRESULT get_LegendGroupCount(LONG* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  HRESULT get_LegendGroup(LONG i, ILegendGroup** g) override {
    std::vector<Ref<IUnknown>> symbols;
    // A renderer without a symbol still has its one group, but with no classes in it.
    if (m_symbol) symbols.push_back(m_symbol);
    return OneGroup(i, symbols, g);
  }
  HRESULT SaveValues(IStream* s) { return WriteSymbol(s, m_symbol.get()); }
  HRESULT LoadValues(IStream* s) {
    // Read into a local first, so a failed load leaves the current symbol in place.
    Ref<IUnknown> symbol;
    HRESULT hr = ReadSymbol(s, &symbol);
    if (SUCCEEDED(hr)) m_symbol = symbol;
    return hr;
  }
  Ref<IUnknown> m_symbol;
};

// The text form of a field value, as the unique value renderer compares it.
std::u16string ValueText(const VARIANT& v) {
  // Numbers are turned into text with enough digits to tell any two different values apart, 9 for
  // a float and 17 for a double. A double 2.0 becomes "2", but 0.1 becomes "0.10000000000000001",
  // and a value passed to AddValue must have that same form to match. Types not listed, empty and
  // null values among them, give an empty text.
  char buffer[64];
  switch (v.vt) {
    case VT_BSTR: return Text(v.bstrVal);
    case VT_I2: snprintf(buffer, sizeof buffer, "%d", v.iVal); break;
    case VT_I4: snprintf(buffer, sizeof buffer, "%d", static_cast<int>(v.lVal)); break;
    case VT_I8: snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.llVal)); break;
    case VT_R4: snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v.fltVal)); break;
    case VT_R8: snprintf(buffer, sizeof buffer, "%.17g", v.dblVal); break;
    default: return u"";
  }
  std::u16string out;
  for (const char* p = buffer; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// Picks a symbol by comparing the text of one field with a list of values. m_values and m_symbols
// are parallel: entry i of one belongs to entry i of the other, so they must grow and be replaced
// together.
class UniqueValueRenderer final : public IFeatureRenderer,
                                  public IUniqueValueRenderer,
                                  public ILegendInfo,
                                  public PersistedRenderer<UniqueValueRenderer, CLSID_UniqueValueRenderer> {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFeatureRenderer::kIID) return static_cast<IFeatureRenderer*>(this);
    if (riid == IUniqueValueRenderer::kIID) return static_cast<IUniqueValueRenderer*>(this);
    if (riid == ILegendInfo::kIID) return static_cast<ILegendInfo*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT SymbolByFeature(IFeature* f, IUnknown** s) override {
    if (!s) return E_POINTER;
    *s = nullptr;
    if (!f) return E_INVALIDARG;
    // The default stands unless a value matches, so it also serves features that lack the field or
    // whose value cannot be read.
    Ref<IUnknown> symbol = m_default;
    Ref<IFields> fields;
    LONG index = -1;
    if (SUCCEEDED(f->get_Fields(fields.put())) && fields) {
      // The field is looked up by name for each feature, so no index is kept that could go stale
      // when features come from another table. The index starts at -1, which skips the value
      // lookup if no field is found.
      BSTR name = Alloc(m_field);
      fields->FindField(name, &index);
      SysFreeString(name);
    }
    if (index >= 0) {
      VARIANT v{};
      if (SUCCEEDED(f->get_Value(index, &v))) {
        const std::u16string text = ValueText(v);
        VariantClear(&v);
        // The scan runs to the end, so if a loaded list repeats a value, the last entry wins. A
        // matching entry with a null symbol replaces the default as well, and the feature is left
        // undrawn.
        for (size_t i = 0; i < m_values.size(); ++i)
          if (m_values[i] == text) symbol = m_symbols[i];
      }
    }
    symbol.CopyTo(s);
    return symbol ? S_OK : S_FALSE;
  }
  HRESULT get_Field(BSTR* n) override { return n ? (*n = Alloc(m_field), S_OK) : E_POINTER; }
  HRESULT put_Field(BSTR n) override { return m_field = Text(n), S_OK; }
  HRESULT AddValue(BSTR value, IUnknown* symbol) override {
    const std::u16string text = Text(value);
    // A value added again keeps its place in the list, and so in the legend. The limit below
    // therefore applies only to new values.
    for (size_t i = 0; i < m_values.size(); ++i)
      if (m_values[i] == text) return m_symbols[i] = Ref<IUnknown>(symbol), S_OK;
    if (m_values.size() >= kMaxValues) return E_FAIL;
    m_values.push_back(text);
    m_symbols.emplace_back(symbol);
    return S_OK;
  }
  HRESULT get_ValueCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_values.size()), S_OK) : E_POINTER; }
  HRESULT get_Value(LONG i, BSTR* v) override {
    if (!v) return E_POINTER;
    *v = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_values.size()) return E_INVALIDARG;
    *v = Alloc(m_values[i]);
    return S_OK;
  }
  // Looks only at the listed values: an unknown one gives null with S_OK, not the default symbol
  // that SymbolByFeature would use.
  HRESULT get_Symbol(BSTR value, IUnknown** s) override {
    if (!s) return E_POINTER;
    *s = nullptr;
    const std::u16string text = Text(value);
    for (size_t i = 0; i < m_values.size(); ++i)
      if (m_values[i] == text) m_symbols[i].CopyTo(s);
    return S_OK;
  }
  HRESULT get_DefaultSymbol(IUnknown** s) override { return s ? (m_default.CopyTo(s), S_OK) : E_POINTER; }
  HRESULT putref_DefaultSymbol(IUnknown* s) override { return m_default = Ref<IUnknown>(s), S_OK; }
  HRESULT get_LegendGroupCount(LONG* n) override { return n ? (*n = 1, S_OK) : E_POINTER; }
  HRESULT get_LegendGroup(LONG i, ILegendGroup** g) override {
    std::vector<Ref<IUnknown>> symbols;
    // Entries without a symbol are skipped and the default comes last, so class indexes can differ
    // from value indexes. With three values, the second without a symbol, and a default, the
    // classes are value 0, value 2 and the default.
    for (const auto& s : m_symbols)
      if (s) symbols.push_back(s);
    if (m_default) symbols.push_back(m_default);
    return OneGroup(i, symbols, g);
  }
  // Stream order: field name, default symbol, value count, then text and symbol of each value.
  // LoadValues depends on exactly this order.
  HRESULT SaveValues(IStream* s) {
    HRESULT hr = WriteText(s, m_field);
    if (SUCCEEDED(hr)) hr = WriteSymbol(s, m_default.get());
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(m_values.size()));
    for (size_t i = 0; SUCCEEDED(hr) && i < m_values.size(); ++i) {
      hr = WriteText(s, m_values[i]);
      if (SUCCEEDED(hr)) hr = WriteSymbol(s, m_symbols[i].get());
    }
    return hr;
  }
  HRESULT LoadValues(IStream* s) {
    std::u16string field;
    Ref<IUnknown> def;
    uint32_t n = 0;
    HRESULT hr = ReadText(s, &field);
    if (SUCCEEDED(hr)) hr = ReadSymbol(s, &def);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &n);
    if (FAILED(hr)) return hr;
    if (n > kMaxValues) return E_FAIL;
    std::vector<std::u16string> values;
    std::vector<Ref<IUnknown>> symbols;
    // The lists grow as entries are read rather than being sized from the count, so a short stream
    // fails before much memory is taken.
    for (uint32_t i = 0; i < n; ++i) {
      std::u16string v;
      Ref<IUnknown> sym;
      hr = ReadText(s, &v);
      if (SUCCEEDED(hr)) hr = ReadSymbol(s, &sym);
      if (FAILED(hr)) return hr;
      values.push_back(std::move(v));
      symbols.push_back(sym);
    }
    // Reached only when everything has been read. Until here the members are untouched, so a
    // failed load keeps the old field, values and symbols.
    m_field = std::move(field), m_default = def, m_values = std::move(values), m_symbols = std::move(symbols);
    return S_OK;
  }
  std::u16string m_field;
  Ref<IUnknown> m_default;
  std::vector<std::u16string> m_values;
  std::vector<Ref<IUnknown>> m_symbols;
};

// Stands in for another renderer: passes each feature on, returns that renderer's answer unchanged
// and counts the outcome.
class RendererWrapper final : public IFeatureRenderer, public IRendererWrapper {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFeatureRenderer::kIID) return static_cast<IFeatureRenderer*>(this);
    if (riid == IRendererWrapper::kIID) return static_cast<IRendererWrapper*>(this);
    return nullptr;
  }
  HRESULT SymbolByFeature(IFeature* f, IUnknown** s) override {
    if (!s) return E_POINTER;
    *s = nullptr;
    if (!m_renderer) return E_FAIL;
    const HRESULT hr = m_renderer->SymbolByFeature(f, s);
    if (FAILED(hr)) return hr;
    // Counts by the symbol, not by the result code: a null symbol is undrawn even with S_OK.
    // Failed calls have returned above and are in neither count.
    ++(*s ? m_drawn : m_undrawn);
    return hr;
  }
  HRESULT putref_Renderer(IUnknown* r) override {
    Ref<IFeatureRenderer> renderer = QueryAs<IFeatureRenderer>(r);
    // An object that is not a feature renderer is refused before anything changes, so the old
    // renderer and its counts stay. Null is accepted, and SymbolByFeature then answers E_FAIL.
    if (r && !renderer) return E_INVALIDARG;
    m_renderer = renderer;
    m_drawn = m_undrawn = 0;
    return S_OK;
  }
  HRESULT get_Renderer(IUnknown** r) override {
    if (!r) return E_POINTER;
    *r = nullptr;
    if (m_renderer) (*r = m_renderer.get())->AddRef();
    return S_OK;
  }
  HRESULT putref_Layer(IUnknown* l) override { return m_layer = l, S_OK; }
  HRESULT put_LayerRange(double west, double east) override { return m_west = west, m_east = east, S_OK; }
  HRESULT GetCounts(LONG* drawn, LONG* undrawn) override {
    if (!drawn || !undrawn) return E_POINTER;
    *drawn = m_drawn, *undrawn = m_undrawn;
    return S_OK;
  }
  Ref<IFeatureRenderer> m_renderer;
  IUnknown* m_layer = nullptr;
  double m_west = 0, m_east = 0;
  LONG m_drawn = 0, m_undrawn = 0;
};

}  // namespace

// Shape types 1 and 2 get a marker symbol and 3 a line symbol. Any other number, 0 or 4 for
// example, falls through to the fill symbol and is not rejected.
HRESULT CreateDefaultFeatureRenderer(LONG shapeType, IUnknown** renderer) {
  if (!renderer) return E_POINTER;
  *renderer = nullptr;
  const CLSID& symbolClass = shapeType == 1 || shapeType == 2 ? CLSID_SimpleMarkerSymbol
                             : shapeType == 3                  ? CLSID_SimpleLineSymbol
                                                               : CLSID_SimpleFillSymbol;
  // The Ref releases the symbol if the renderer cannot be allocated. On success the renderer holds
  // its own reference, and the caller owns the new renderer.
  Ref<IUnknown> symbol;
  HRESULT hr = PlinCreateInstance(symbolClass, nullptr, CLSCTX_ALL, IID_IUnknown, symbol.put_void());
  if (FAILED(hr)) return hr;
  auto* r = new (std::nothrow) SimpleRenderer();
  if (!r) return E_OUTOFMEMORY;
  r->m_symbol = symbol;
  *renderer = static_cast<IFeatureRenderer*>(r);
  return S_OK;
}

void RegisterRendererClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<SimpleRenderer>(CLSID_SimpleRenderer);
    RegisterCreatable<UniqueValueRenderer>(CLSID_UniqueValueRenderer);
    RegisterCreatable<RendererWrapper>(CLSID_RendererWrapper);
  });
}

}  // namespace nimbrel::om
