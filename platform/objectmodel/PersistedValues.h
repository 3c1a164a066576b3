#pragma once
// IPersistStream for the object model's value classes: u16 version 1, then
// what Derived::SaveValues writes and Derived::LoadValues reads (a load that
// fails leaves the object as it was: LoadValues assigns only at its end).
#include "platform/com/Persist.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {

template <class Derived, const CLSID& Clsid>
class PersistedValues : public IPersistStream {
 public:
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = Clsid, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Save(IStream* s, BOOL) override {
    if (!s) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, kVersion);
    return SUCCEEDED(hr) ? static_cast<Derived*>(this)->SaveValues(s) : hr;
  }
  HRESULT Load(IStream* s) override {
    if (!s) return E_POINTER;
    uint16_t version = 0;
    HRESULT hr = PlinStreamRead(s, &version);
    if (FAILED(hr)) return hr;
    return version == kVersion ? static_cast<Derived*>(this)->LoadValues(s) : E_FAIL;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override { return size ? (size->QuadPart = 1 << 20, S_OK) : E_POINTER; }

 private:
  static constexpr uint16_t kVersion = 1;
};

}  // namespace nimbrel::om
