/*
 * Answers an object's class id by asking its owner, and its ProgID by passing that id to the COM
 * lookup.
 */
#include "framework/ClassIDImpl.h"

#include "framework/Unknown.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ProgId.h"

namespace velmar {

ClassIDImpl::ClassIDImpl(Unknown* owner) : owner_(owner) { owner_->InternalAddRef(); }

ClassIDImpl::~ClassIDImpl() { owner_->InternalRelease(); }

HRESULT ClassIDImpl::QueryInterface(REFIID riid, void** ppv) { return owner_->InternalQueryInterface(riid, ppv); }

ULONG ClassIDImpl::AddRef() { return count_.fetch_add(1) + 1; }

// The last release runs the destructor, which gives back the reference on the owner.
ULONG ClassIDImpl::Release() {
  ULONG count = count_.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT ClassIDImpl::GetCLSID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  // A class that does not name its id answers the null id.
  *clsid = GUID_NULL;
  return owner_->GetClassID(clsid);
}

HRESULT ClassIDImpl::GetProgID(BSTR* progId) {
  if (!progId) return E_POINTER;
  *progId = nullptr;
  CLSID clsid;
  // Any failure to get the id becomes E_FAIL, while a failed lookup below keeps its own code.
  if (FAILED(GetCLSID(&clsid))) return E_FAIL;
  LPOLESTR text = nullptr;
  HRESULT hr = ProgIDFromCLSID(clsid, &text);
  if (FAILED(hr)) return hr;
  *progId = SysAllocString(text);
  // The lookup allocates its text as task memory, which this method must free.
  CoTaskMemFree(text);
  return S_OK;
}

}  // namespace velmar
