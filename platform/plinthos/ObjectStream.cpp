// SaveObject and LoadObject: class id, then the object's own bytes.
#include "platform/plinthos/ObjectStream.h"

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/windows/WinError.h"

HRESULT SaveObject(IStream* stream, IUnknown* obj) {
  if (stream == nullptr || obj == nullptr) return E_POINTER;
  IPersistStream* persist = nullptr;
  if (FAILED(obj->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))) || persist == nullptr)
    return E_NOINTERFACE;
  CLSID clsid{};
  HRESULT hr = persist->GetClassID(&clsid);
  if (SUCCEEDED(hr)) {
    ULONG written = 0;
    hr = stream->Write(&clsid, sizeof clsid, &written);
    if (SUCCEEDED(hr) && written != sizeof clsid) hr = STG_E_WRITEFAULT;
  }
  if (SUCCEEDED(hr)) hr = persist->Save(stream, TRUE);
  persist->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT LoadObject(IStream* stream, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (stream == nullptr) return E_POINTER;
  CLSID clsid{};
  ULONG read = 0;
  HRESULT hr = stream->Read(&clsid, sizeof clsid, &read);
  if (FAILED(hr)) return hr;
  if (read != sizeof clsid) return STG_E_READFAULT;
  IPersistStream* persist = nullptr;
  hr = PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IPersistStream, reinterpret_cast<void**>(&persist));
  if (FAILED(hr)) return hr;
  if (persist == nullptr) return E_NOINTERFACE;
  hr = persist->Load(stream);
  if (SUCCEEDED(hr)) hr = persist->QueryInterface(iid, ppv);
  persist->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return FAILED(hr) ? hr : S_OK;
}
