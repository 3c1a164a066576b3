#pragma once
// Small questions the display's layer operations ask of host objects: an
// interface by its declared IID, presence of an interface, the same COM
// object. Every pointer handed out is counted; the caller releases it.
#include "display/HostSlots.h"

namespace layer_queries {

template <class I>
inline I* Query(IUnknown* object) {
  return static_cast<I*>(QueryHostInterface(object, I::kIID));
}

inline bool Answers(IUnknown* object, REFIID iid) {
  IUnknown* itf = QueryHostInterface(object, iid);
  if (itf == nullptr) return false;
  itf->Release();
  return true;
}

// The same pointer, or the same IUnknown identity.
inline bool SameComIdentity(IUnknown* a, IUnknown* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  IUnknown* ua = QueryHostInterface(a, IID_IUnknown);
  IUnknown* ub = QueryHostInterface(b, IID_IUnknown);
  const bool same = ua == ub;
  if (ua) ua->Release();
  if (ub) ub->Release();
  return same;
}

}  // namespace layer_queries
