#pragma once
// Small helpers of the display's layer work: interfaces asked of a layer
// and released at scope end.
#include <initializer_list>

#include "platform/com/ComTypes.h"

namespace layer_query {

// The interface iid of object, one reference added, or null.
template <class I>
I* QueryAs(IUnknown* object, REFIID iid) {
  I* out = nullptr;
  if (object != nullptr) object->QueryInterface(iid, reinterpret_cast<void**>(&out));
  return out;
}

// A reference released at scope end.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  Held(IUnknown* from, REFIID iid) : p(QueryAs<I>(from, iid)) {}
  ~Held() {
    if (p) p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  // The out pointer of a getter (the held reference goes first).
  I** put() {
    if (p) p->Release();
    p = nullptr;
    return &p;
  }
};

// Whether object answers iid (presence only).
inline bool Answers(IUnknown* object, REFIID iid) {
  IUnknown* found = QueryAs<IUnknown>(object, iid);
  if (found) found->Release();
  return found != nullptr;
}
inline bool AnswersAny(IUnknown* object, std::initializer_list<IID> iids) {
  for (const IID& iid : iids)
    if (Answers(object, iid)) return true;
  return false;
}

}  // namespace layer_query
