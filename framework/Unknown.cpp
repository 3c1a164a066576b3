/*
 * Implements the identity and lifetime shared by the COM classes. For an object that is not
 * aggregated, calls on its interfaces go through nonDelegating_ back to the Internal methods here;
 * the count starts at 1, owned by the creator.
 */
#include "framework/Unknown.h"

#include <new>

#include "framework/ClassIDImpl.h"
#include "framework/ErrorInfoImpl.h"

namespace velmar {

std::atomic<LONG> GlobalObjectCount{0};

// Only the address of nonDelegating_ is taken, as that member is constructed later.
Unknown::Unknown(IUnknown* outer) : controllingUnknown(outer ? outer : &nonDelegating_) {
  GlobalObjectCount.fetch_add(1);
}

Unknown::~Unknown() { GlobalObjectCount.fetch_sub(1); }

HRESULT Unknown::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown) {
    *ppv = &nonDelegating_;
    // Counts on this object even when aggregated, because nonDelegating_ releases here too.
    InternalAddRef();
    return S_OK;
  }
  if (riid == __uuidof(ISupportErrorInfo)) {
    if (!SupportsErrorInfo(riid)) return E_NOINTERFACE;
    auto* tearOff = new (std::nothrow) ErrorInfoImpl(this);
    if (!tearOff) return E_OUTOFMEMORY;
    *ppv = static_cast<ISupportErrorInfo*>(tearOff);
    return S_OK;
  }
  if (riid == __uuidof(IClassID)) {
    auto* tearOff = new (std::nothrow) ClassIDImpl(this);
    if (!tearOff) return E_OUTOFMEMORY;
    *ppv = static_cast<IClassID*>(tearOff);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG Unknown::InternalAddRef() { return referenceCount.fetch_add(1) + 1; }

ULONG Unknown::InternalRelease() {
  ULONG count = referenceCount.fetch_sub(1) - 1;
  if (count == 0) {
    // Runs before the destructor, while overrides in derived classes can still be reached.
    FinalRelease();
    delete this;
  }
  return count;
}

}  // namespace velmar
