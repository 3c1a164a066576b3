#pragma once
// A layer of the fuzz targets' own: a name only. The object model's raster
// and feature layers open the data path they read from the input, which a
// fuzz run must not do; this class stands in for them.
#include <string>

#include "../StubLayer.h"
#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/TileSource.h"
#include "platform/plinthos/ObjectStream.h"

namespace fuzz {

inline constexpr CLSID CLSID_FuzzLayer = MakeGuid("5D0E8B71-63E4-4C1E-9A52-0B7C1D2E3F41");

class FuzzLayer final : public layers_test::StubLayer, public ILayerIdentity, public IPersistStream {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayer::kIID) return static_cast<ILayer*>(this);
    if (riid == ILayerIdentity::kIID) return static_cast<ILayerIdentity*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    return nullptr;
  }
  std::u16string name;
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocStringLen(name.data(), UINT(name.size())), S_OK; }
  HRESULT put_Name(BSTR n) override { return name = n ? n : u"", S_OK; }
  HRESULT GetClassID(CLSID* id) override { return *id = CLSID_FuzzLayer, S_OK; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    HRESULT hr = PlinStreamWrite(s, uint32_t(name.size()));
    if (SUCCEEDED(hr) && !name.empty()) hr = PlinStreamWrite(s, name.data(), ULONG(name.size() * 2));
    return hr;
  }
  HRESULT Load(IStream* s) override {
    uint32_t n = 0;
    HRESULT hr = PlinStreamRead(s, &n);
    if (FAILED(hr)) return hr;
    if (n > 256) return E_FAIL;
    std::u16string text(n, u' ');
    if (n && FAILED(hr = PlinStreamRead(s, text.data(), n * 2))) return hr;
    name = std::move(text);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

}  // namespace fuzz
