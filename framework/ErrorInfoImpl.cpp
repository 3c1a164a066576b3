/*
 * Implements a tear-off with its own reference count whose interface queries go to the owner; it
 * holds one internal reference on the owner from construction until its last Release deletes it.
 */
#include "framework/ErrorInfoImpl.h"

#include "framework/Unknown.h"

namespace velmar {

ErrorInfoImpl::ErrorInfoImpl(Unknown* owner) : owner_(owner) { owner_->InternalAddRef(); }

ErrorInfoImpl::~ErrorInfoImpl() { owner_->InternalRelease(); }

HRESULT ErrorInfoImpl::QueryInterface(REFIID riid, void** ppv) { return owner_->InternalQueryInterface(riid, ppv); }

ULONG ErrorInfoImpl::AddRef() { return count_.fetch_add(1) + 1; }

ULONG ErrorInfoImpl::Release() {
  ULONG count = count_.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT ErrorInfoImpl::InterfaceSupportsErrorInfo(REFIID) { return S_OK; }

}  // namespace velmar
