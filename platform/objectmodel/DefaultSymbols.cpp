/*
 * Provides simple persistable symbol objects and a small object that reports a default value. One
 * template serves all five symbols: its index selects the class id and interface from
 * kDefaultSymbolClasses, and registration uses the same index, so table order and instantiations
 * must stay in step. Save and Load share one fixed layout and have to change together.
 */
#include "platform/objectmodel/DefaultSymbols.h"

#include <cmath>
#include <mutex>

#include "platform/com/Persist.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

class SymbolDefaults final : public ISymbolDefaults {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ISymbolDefaults::kIID ? static_cast<ISymbolDefaults*>(this) : nullptr;
  }
  HRESULT get_DefaultsValue(LONG* value) override { return value ? (*value = 1, S_OK) : E_POINTER; }
};

// One default symbol: its class id, the interface it answers, its defaults.
template <size_t Index>
class DefaultSymbol final : public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // The symbol's own interface adds no methods to IUnknown, so the IPersistStream pointer can
    // stand for it: the first three slots are the same.
    if (riid == IID_IUnknown || riid == IID_IPersistStream || riid == IID_IPersist ||
        riid == kDefaultSymbolClasses[Index].iid)
      return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = kDefaultSymbolClasses[Index].clsid, S_OK) : E_POINTER; }
  // S_OK means changed in IPersistStream, so a container that asks will save the symbol.
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_colour);
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, m_size);
    return hr;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    uint32_t colour = 0;
    double size = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    // Another version is refused before its colour and size are read, since their layout would be
    // unknown.
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &colour);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &size);
    if (FAILED(hr)) return hr;
    // NaN, infinite and negative sizes are refused; zero passes. The members are assigned only
    // after this test, so a failed load leaves the symbol as it was.
    if (!std::isfinite(size) || size < 0) return E_FAIL;
    m_colour = colour, m_size = size;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    // The exact length of what Save writes: 14 bytes for version, colour and size.
    size->QuadPart = 2 + 4 + 8;
    return S_OK;
  }

 private:
  uint32_t m_colour = 0x00000000;  // black
  // Index 3 is the text entry of the class table, so reordering the table would give this default
  // to another symbol.
  double m_size = Index == 3 ? 10.0 : 1.0;  // text in points, the others in pixels
};

}  // namespace

void RegisterDefaultSymbolClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<SymbolDefaults>(CLSID_SymbolDefaults);
    RegisterCreatable<DefaultSymbol<0>>(kDefaultSymbolClasses[0].clsid);
    RegisterCreatable<DefaultSymbol<1>>(kDefaultSymbolClasses[1].clsid);
    RegisterCreatable<DefaultSymbol<2>>(kDefaultSymbolClasses[2].clsid);
    RegisterCreatable<DefaultSymbol<3>>(kDefaultSymbolClasses[3].clsid);
    RegisterCreatable<DefaultSymbol<4>>(kDefaultSymbolClasses[4].clsid);
  });
}

}  // namespace nimbrel::om
