// Class ids in storages and streams, and objects saved with their class id.
#include <cstring>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Storage.h"

namespace {

// Shifts instead of copying the struct, so the bytes come out the same on any host: Data1
// 0x0000000B gives 0B 00 00 00. Data4 is a byte array and keeps its order.
void PutGuid(uint8_t* p, const GUID& g) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
  p[4] = static_cast<uint8_t>(g.Data2);
  p[5] = static_cast<uint8_t>(g.Data2 >> 8);
  p[6] = static_cast<uint8_t>(g.Data3);
  p[7] = static_cast<uint8_t>(g.Data3 >> 8);
  std::memcpy(p + 8, g.Data4, 8);
}

// The inverse of PutGuid. Each byte of Data1 is widened to uint32_t before the shift, since
// shifting a promoted int by 24 could reach its sign bit.
GUID GetGuid(const uint8_t* p) {
  GUID g{};
  for (int i = 0; i < 4; ++i) g.Data1 |= static_cast<uint32_t>(p[i]) << (8 * i);
  g.Data2 = static_cast<uint16_t>(p[4] | (p[5] << 8));
  g.Data3 = static_cast<uint16_t>(p[6] | (p[7] << 8));
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

}  // namespace

HRESULT ReadClassStg(IStorage* pStg, CLSID* pclsid) {
  if (!pStg || !pclsid) return E_INVALIDARG;
  STATSTG stat{};
  // STATFLAG_NONAME leaves the name out, so there is no string to free.
  if (HRESULT hr = pStg->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) return hr;
  *pclsid = stat.clsid;
  return S_OK;
}

HRESULT WriteClassStg(IStorage* pStg, REFCLSID rclsid) {
  if (!pStg) return E_INVALIDARG;
  return pStg->SetClass(rclsid);
}

HRESULT ReadClassStm(IStream* pStm, CLSID* pclsid) {
  if (!pStm || !pclsid) return E_INVALIDARG;
  uint8_t bytes[16];
  ULONG got = 0;
  if (HRESULT hr = pStm->Read(bytes, sizeof(bytes), &got); FAILED(hr)) return hr;
  // Reaching the end of a stream can count as success with fewer bytes; the check keeps a
  // half-filled buffer from becoming a class id, and *pclsid stays unchanged.
  if (got != sizeof(bytes)) return STG_E_READFAULT;
  *pclsid = GetGuid(bytes);
  return S_OK;
}

HRESULT WriteClassStm(IStream* pStm, REFCLSID rclsid) {
  if (!pStm) return E_INVALIDARG;
  uint8_t bytes[16];
  PutGuid(bytes, rclsid);
  ULONG written = 0;
  if (HRESULT hr = pStm->Write(bytes, sizeof(bytes), &written); FAILED(hr)) return hr;
  return written == sizeof(bytes) ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT OleSaveToStream(IPersistStream* pPStm, IStream* pStm) {
  if (!pStm) return E_INVALIDARG;
  // No object: a null class id marks the empty slot.
  if (!pPStm) {
    const HRESULT hr = WriteClassStm(pStm, CLSID_NULL);
    return FAILED(hr) ? hr : S_FALSE;
  }
  CLSID clsid{};
  // Asked before anything is written, so an object that fails to give its class id leaves the
  // stream untouched.
  if (HRESULT hr = pPStm->GetClassID(&clsid); FAILED(hr)) return hr;
  if (HRESULT hr = WriteClassStm(pStm, clsid); FAILED(hr)) return hr;
  return pPStm->Save(pStm, TRUE);
}

HRESULT OleLoadFromStream(IStream* pStm, REFIID iidInterface, void** ppvObj) {
  if (!ppvObj) return E_INVALIDARG;
  *ppvObj = nullptr;
  if (!pStm) return E_INVALIDARG;
  CLSID clsid{};
  if (HRESULT hr = ReadClassStm(pStm, &clsid); FAILED(hr)) return hr;
  IUnknown* object = nullptr;
  if (HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IUnknown,
                                    reinterpret_cast<void**>(&object));
      FAILED(hr))
    return hr;
  IPersistStream* persist = nullptr;
  HRESULT hr = object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist));
  if (SUCCEEDED(hr)) {
    hr = persist->Load(pStm);
    persist->Release();
  }
  // The asked interface is fetched after Load, so a failed load hands out nothing and *ppvObj
  // stays null.
  if (SUCCEEDED(hr)) hr = object->QueryInterface(iidInterface, ppvObj);
  // Drops the creation reference. On success the reference in *ppvObj keeps the object alive; on
  // failure this was the last one taken here.
  object->Release();
  return hr;
}
