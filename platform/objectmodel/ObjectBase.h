#pragma once
// Plumbing shared by the object model's classes: reference counting, interface
// lookup, creation by class id, and the reserved-slot placeholder.
#include <atomic>
#include <new>

#include "platform/com/ClassRegistry.h"
#include "platform/com/ComTypes.h"
#include "platform/windows/WinError.h"

// A slot that no caller uses; it keeps the numbering of the slots after it.
#define NIMBREL_OM_RESERVED(n) \
  virtual HRESULT Reserved##n() { return E_NOTIMPL; }

// IUnknown for a class that answers its interfaces through
// `void* Find(REFIID)` (a pointer already cast to the asked interface).
#define NIMBREL_OM_UNKNOWN                                            \
  HRESULT QueryInterface(REFIID riid, void** ppv) override {          \
    if (ppv == nullptr) return E_POINTER;                             \
    *ppv = Find(riid);                                                \
    if (*ppv == nullptr) return E_NOINTERFACE;                        \
    AddRef();                                                         \
    return S_OK;                                                      \
  }                                                                   \
  ULONG AddRef() override { return ++m_refs; }                        \
  ULONG Release() override {                                          \
    const ULONG n = --m_refs;                                         \
    if (n == 0) delete this;                                          \
    return n;                                                         \
  }                                                                   \
                                                                      \
 private:                                                             \
  std::atomic<ULONG> m_refs{1};                                       \
                                                                      \
 public:

namespace nimbrel::om {

// Hands a new object (reference count 1) out as iid and drops the creating reference.
template <class T>
HRESULT HandOut(T* object, REFIID iid, void** ppv) {
  if (ppv == nullptr) {
    if (object != nullptr) object->Release();
    return E_POINTER;
  }
  *ppv = nullptr;
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(iid, ppv);
  object->Release();
  return hr;
}

// Registers T (default-constructible) for creation by class id.
template <class T>
void RegisterCreatable(REFCLSID clsid) {
  nimbrel::com::RegisterClassCreator(clsid, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return HandOut(new (std::nothrow) T(), iid, ppv);
  });
}

// A counted reference holder, small on purpose (the framework has its own).
template <class I>
class Ref {
 public:
  Ref() = default;
  Ref(I* p, bool addRef = true) : m_p(p) {  // NOLINT: implicit on purpose
    if (m_p != nullptr && addRef) m_p->AddRef();
  }
  Ref(const Ref& o) : Ref(o.m_p) {}
  Ref(Ref&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  Ref& operator=(const Ref& o) {
    Ref(o).Swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).Swap(*this);
    return *this;
  }
  ~Ref() {
    if (m_p != nullptr) m_p->Release();
  }
  void Swap(Ref& o) noexcept {
    I* t = m_p;
    m_p = o.m_p;
    o.m_p = t;
  }
  I* get() const { return m_p; }
  I* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  I** put() {
    Ref().Swap(*this);
    return &m_p;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  I* detach() {
    I* p = m_p;
    m_p = nullptr;
    return p;
  }
  // Hands out a new reference through *out.
  void CopyTo(I** out) const {
    *out = m_p;
    if (m_p != nullptr) m_p->AddRef();
  }
  template <class J>
  Ref<J> As() const {
    Ref<J> r;
    if (m_p != nullptr) m_p->QueryInterface(J::kIID, r.put_void());
    return r;
  }

 private:
  I* m_p = nullptr;
};

template <class J>
Ref<J> QueryAs(IUnknown* p) {
  Ref<J> r;
  if (p != nullptr) p->QueryInterface(J::kIID, r.put_void());
  return r;
}

}  // namespace nimbrel::om
