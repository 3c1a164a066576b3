#pragma once
// ComPtr<I>: the typed smart pointer with which every subsystem holds, creates
// and queries COM objects. The interface id comes from I (__uuidof(I)).
// Creation and conversion never throw: a failed creation or query leaves the
// pointer empty (constructor forms) or returns the HRESULT (member forms).
#include <memory>
#include <cstddef>
#include <type_traits>

#include "platform/com/ClassRegistry.h"
#include "platform/com/ComTypes.h"

namespace velmar {

template <class I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}

  // Takes a new reference on p.
  ComPtr(I* p) : p_(p) {
    if (p_) p_->AddRef();
  }

  // Creates the object by class id (context 23 = CLSCTX_ALL by default).
  explicit ComPtr(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    CreateInstance(clsid, outer, context);
  }

  // Queries a raw pointer of another interface (no reference taken around the call).
  template <class I2, std::enable_if_t<!std::is_same_v<I2, I> && std::is_base_of_v<IUnknown, I2>, int> = 0>
  ComPtr(I2* source) {
    if (source) source->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p_));
  }

  // Queries another smart pointer (kept alive around the call).
  template <class J, std::enable_if_t<!std::is_same_v<J, I>, int> = 0>
  ComPtr(const ComPtr<J>& source) {
    ComPtr<J> hold(source);
    if (hold) hold->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p_));
  }

  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }

  ~ComPtr() { Release(); }

  ComPtr& operator=(const ComPtr& other) { return Assign(other.p_); }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != std::addressof(other)) {
      Release();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ComPtr& operator=(I* p) { return Assign(p); }
  ComPtr& operator=(std::nullptr_t) {
    Release();
    return *this;
  }

  // Releases what is held, then creates; when the context asks for a local or
  // remote server (mask 20) the object is made for IUnknown and then queried.
  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD context = CLSCTX_ALL) {
    Release();
    HRESULT hr;
    if (context & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
      IUnknown* unknown = nullptr;
      hr = PlinCreateInstance(clsid, outer, context, IID_IUnknown, reinterpret_cast<void**>(&unknown));
      if (SUCCEEDED(hr) && unknown) {
        hr = unknown->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p_));
        unknown->Release();
      }
    } else {
      hr = PlinCreateInstance(clsid, outer, context, __uuidof(I), reinterpret_cast<void**>(&p_));
    }
    if (FAILED(hr)) p_ = nullptr;
    else if (!p_) hr = E_NOINTERFACE;
    return hr;
  }

  // Queries source, then releases and clears it.
  template <class J>
  HRESULT QueryFromAndClear(ComPtr<J>& source) {
    Release();
    if (!source) return E_NOINTERFACE;
    HRESULT hr = source->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p_));
    if (FAILED(hr)) p_ = nullptr;
    source.Release();
    return hr;
  }

  // Queries a copy of source; source itself keeps its pointer.
  template <class J>
  HRESULT QueryFromCopy(const ComPtr<J>& source) {
    ComPtr<J> copy(source);
    return QueryFromAndClear(copy);
  }

  void Release() {
    if (p_) {
      I* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }

  // Takes over p without a new reference; Detach hands the reference out.
  void Attach(I* p) {
    Release();
    p_ = p;
  }
  I* Detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

  I* GetInterfacePtr() const { return p_; }
  I* operator->() const { return p_; }
  I& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  operator I*() const { return p_; }

  // For out parameters: releases what is held and gives the slot.
  I** operator&() {
    Release();
    return &p_;
  }

  // Same pointer, or the same IUnknown identity. A null side has identity null.
  bool IsEqualObject(IUnknown* other) const {
    IUnknown* mine = p_;
    if (static_cast<void*>(mine) == static_cast<void*>(other)) return true;
    IUnknown* a = Identity(mine);
    IUnknown* b = Identity(other);
    bool same = a == b;
    if (a) a->Release();
    if (b) b->Release();
    return same;
  }

 private:
  static IUnknown* Identity(IUnknown* p) {
    IUnknown* identity = nullptr;
    if (p && FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)))) identity = nullptr;
    return identity;
  }

  ComPtr& Assign(I* p) {
    if (p != p_) {
      if (p) p->AddRef();
      I* old = p_;
      p_ = p;
      if (old) old->Release();
    }
    return *this;
  }

  I* p_ = nullptr;
};

}  // namespace velmar
