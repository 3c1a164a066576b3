#pragma once
// Enumerators over a private copy of an item array: Enumerator<IEnumX, T>
// for the standard four-method enumerators (IEnumConnectionPoints) and
// SimpleEnumerator<IEnumX, T> for the object model's Next/Reset enumerators
// (IEnumLayer). Each keeps its owner alive. With ownsReferences the
// enumerator holds a reference on every item (taken when it is made, given
// back when it goes); without, the owner keeps the items alive.
#include <new>

#include "framework/BaseArray.h"
#include "framework/Unknown.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/objectmodel/Layer.h"

namespace velmar {

template <class T>
class EnumeratorItems {
 public:
  EnumeratorItems(IUnknown* owner, const BaseArray<T>& items, bool ownsReferences, ULONG position)
      : owner_(owner), position_(position), ownsReferences_(ownsReferences) {
    items_.CopyFrom(items);  // std::bad_alloc when the copy cannot be had
    if (owner_) owner_->AddRef();
    if (ownsReferences_) {
      for (int i = 0; i < items_.GetCount(); ++i) {
        if (items_[i]) items_[i]->AddRef();
      }
    }
  }
  ~EnumeratorItems() {
    if (ownsReferences_) {
      for (int i = 0; i < items_.GetCount(); ++i) {
        if (items_[i]) items_[i]->Release();
      }
    }
    items_.FreeMemory();
    if (owner_) owner_->Release();
  }
  EnumeratorItems(const EnumeratorItems&) = delete;
  EnumeratorItems& operator=(const EnumeratorItems&) = delete;

 protected:
  IUnknown* owner_;
  ULONG position_;
  BaseArray<T> items_;
  bool ownsReferences_;
};

template <class EnumInterface, class T>
class Enumerator : public Unknown, public EnumInterface, protected EnumeratorItems<T> {
  using Items = EnumeratorItems<T>;

 public:
  Enumerator(IUnknown* owner, const BaseArray<T>& items, bool ownsReferences = false, ULONG position = 0)
      : Items(owner, items, ownsReferences, position) {}

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(EnumInterface)) return GiveInterface(static_cast<EnumInterface*>(this), ppv);
    return Unknown::InternalQueryInterface(riid, ppv);
  }
  const WCHAR* GetClassName() override { return u"ENUM_TYPE"; }

  // Copies up to celt items (each AddRef'd); S_OK also when fewer were left,
  // S_FALSE when the position was already at the end.
  HRESULT Next(ULONG celt, T* out, ULONG* fetched) override {
    if (!out || !fetched) return E_POINTER;
    for (ULONG i = 0; i < celt; ++i) out[i] = nullptr;
    *fetched = 0;
    ULONG count = ULONG(this->items_.GetCount());
    if (this->position_ >= count) return S_FALSE;
    while (*fetched < celt && this->position_ < count) {
      T item = this->items_[int(this->position_++)];
      if (item) item->AddRef();
      out[(*fetched)++] = item;
    }
    return S_OK;
  }

  HRESULT Skip(ULONG n) override {
    this->position_ += n;
    return this->position_ >= ULONG(this->items_.GetCount()) ? S_FALSE : S_OK;
  }

  HRESULT Reset() override {
    this->position_ = 0;
    return S_OK;
  }

  HRESULT Clone(EnumInterface** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Enumerator* copy = nullptr;
    try {
      copy = new Enumerator(this->owner_, this->items_, this->ownsReferences_, this->position_);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    *out = static_cast<EnumInterface*>(copy);  // the construction reference
    return S_OK;
  }
};

template <class EnumInterface, class T>
class SimpleEnumerator : public Unknown, public EnumInterface, protected EnumeratorItems<T> {
  using Items = EnumeratorItems<T>;

 public:
  SimpleEnumerator(IUnknown* owner, const BaseArray<T>& items, bool ownsReferences = true, ULONG position = 0)
      : Items(owner, items, ownsReferences, position) {}

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(EnumInterface)) return GiveInterface(static_cast<EnumInterface*>(this), ppv);
    return Unknown::InternalQueryInterface(riid, ppv);
  }
  const WCHAR* GetClassName() override { return u"ENUM_TYPE"; }

  HRESULT Next(T* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (this->position_ >= ULONG(this->items_.GetCount())) return S_FALSE;
    T item = this->items_[int(this->position_++)];
    if (item) item->AddRef();
    *out = item;
    return S_OK;
  }

  HRESULT Reset() override {
    this->position_ = 0;
    return S_OK;
  }
};

using ConnectionPointEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;
using LayerEnumerator = SimpleEnumerator<IEnumLayer, ILayer*>;

}  // namespace velmar
