// SaveObject and LoadObject: class id, then the object's own bytes, or the
// object stream's own records when the stream is one.
#include "platform/plinthos/ObjectStream.h"

#include "platform/com/ClassRegistry.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/plinthos/LoadDepth.h"
#include "platform/objectmodel/ObjectStream.h"  // IObjectStream (interface only)
#include "platform/windows/WinError.h"

namespace {

// The reference QueryInterface adds passes to the caller, who must release it; null means a plain
// stream.
IObjectStream* AsObjectStream(IStream* stream) {
  IObjectStream* os = nullptr;
  if (FAILED(stream->QueryInterface(IObjectStream::kIID, reinterpret_cast<void**>(&os)))) return nullptr;
  return os;
}

}  // namespace

HRESULT SaveObject(IStream* stream, IUnknown* obj, BOOL clearDirty) {
  if (stream == nullptr) return E_POINTER;
  if (IObjectStream* os = AsObjectStream(stream)) {
    const HRESULT hr = os->SaveObject(obj);
    os->Release();
    return hr;
  }
  CLSID clsid{};
  if (obj == nullptr) return PlinStreamWrite(stream, clsid);
  IPersistStream* persist = nullptr;
  // Asked before the first write, so an object that cannot persist itself leaves the stream
  // untouched.
  if (FAILED(obj->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))) || persist == nullptr)
    return E_NOINTERFACE;
  HRESULT hr = persist->GetClassID(&clsid);
  // The class id goes first because LoadObject needs it to create the object.
  if (SUCCEEDED(hr)) hr = PlinStreamWrite(stream, clsid);
  if (SUCCEEDED(hr)) hr = persist->Save(stream, clearDirty);
  persist->Release();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT LoadObject(IStream* stream, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (stream == nullptr) return E_POINTER;
  if (IObjectStream* os = AsObjectStream(stream)) {
    const HRESULT hr = os->LoadObject(iid, nullptr, ppv);
    os->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }
  // The guard stays in scope across the object's Load, which may call back here for nested
  // objects.
  LoadDepthGuard depth;
  if (depth.TooDeep()) return STG_E_DOCFILECORRUPT;
  CLSID clsid{};
  HRESULT hr = PlinStreamRead(stream, &clsid);
  if (FAILED(hr)) return hr;
  // Sixteen zero bytes are what SaveObject writes for a null object; *ppv is already null.
  if (clsid == CLSID{}) return S_FALSE;
  IPersistStream* persist = nullptr;
  hr = PlinCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IPersistStream, reinterpret_cast<void**>(&persist));
  if (FAILED(hr)) return hr;
  if (persist == nullptr) return E_NOINTERFACE;
  hr = persist->Load(stream);
  // The caller's reference comes from this query, so the release below drops only the one from
  // creation.
  if (SUCCEEDED(hr)) hr = persist->QueryInterface(iid, ppv);
  persist->Release();
  if (FAILED(hr)) *ppv = nullptr;
  // On a plain stream other success codes become S_OK, which leaves S_FALSE to mean a null object.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CreateMemoryStream(IStream** stream) {
  if (stream == nullptr) return E_POINTER;
  *stream = nimbrel::com::CreateMemoryStream();
  return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT PlinStreamWrite(IStream* stream, const void* bytes, ULONG n) {
  if (stream == nullptr || (bytes == nullptr && n > 0)) return E_POINTER;
  const auto* p = static_cast<const BYTE*>(bytes);
  // A stream may take fewer bytes than offered: 16 bytes accepted as 10 and then 6 take two
  // passes.
  while (n > 0) {
    ULONG done = 0;
    const HRESULT hr = stream->Write(p, n, &done);
    if (FAILED(hr)) return hr;
    // Zero progress would loop forever, and a count above n would wrap the unsigned remainder.
    if (done == 0 || done > n) return STG_E_WRITEFAULT;
    p += done;
    n -= done;
  }
  return S_OK;
}

HRESULT PlinStreamRead(IStream* stream, void* bytes, ULONG n) {
  if (stream == nullptr || (bytes == nullptr && n > 0)) return E_POINTER;
  auto* p = static_cast<BYTE*>(bytes);
  while (n > 0) {
    ULONG done = 0;
    const HRESULT hr = stream->Read(p, n, &done);
    if (FAILED(hr)) return hr;
    // Reaching the end may be reported as success with zero bytes, which becomes an error here.
    if (done == 0 || done > n) return STG_E_READFAULT;
    p += done;
    n -= done;
  }
  return S_OK;
}
