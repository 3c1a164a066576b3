#pragma once
// The small COM helpers the host's commands share.
#include "platform/com/ComTypes.h"

namespace nimbrel::host {

// The object's interface I with a reference of its own, or null.
template <class I>
I* Query(IUnknown* object) {
  I* out = nullptr;
  if (object != nullptr) object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&out));
  return out;
}

// Releases and forgets a held interface.
template <class I>
void ReleaseIf(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace nimbrel::host
