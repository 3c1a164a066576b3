#pragma once
// Class factories of the class map. ClassFactory<T> creates a new T for every
// CreateInstance; SingletonClassFactory<T> keeps one instance per calling
// thread (the globe document) and lets DllCanUnloadNow release the calling
// thread's instance when nobody else holds it.
//
// T is a velmar::Unknown class constructed as T(IUnknown* outer). No exception
// leaves a factory: allocation failure answers E_OUTOFMEMORY, anything else
// E_FAIL, and the partly built object is destroyed by the unwinding.
#include <atomic>
#include <new>

#include "framework/Hash.h"
#include "framework/Unknown.h"
#include "platform/com/ComTypes.h"
#include "platform/windows/Sync.h"
#include "platform/windows/Threads.h"

struct ISingleton : IUnknown {
  NIMBREL_IID("932AB930-A190-11D1-8467-0000F875B9C6")
  virtual HRESULT ReleaseInstance() = 0;
};

namespace velmar {

template <class T>
class ClassFactory : public IClassFactory {
 public:
  ClassFactory() = default;
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  ULONG AddRef() override { return count_.fetch_add(1) + 1; }

  ULONG Release() override {
    ULONG count = count_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    T* object = nullptr;
    HRESULT hr = Construct(outer, &object);
    if (FAILED(hr)) return hr;
    if (outer) {
      // The outer object gets the inner unknown with the construction reference.
      *ppv = object->GetNonDelegatingUnknown();
      return S_OK;
    }
    hr = QueryNew(object, riid, ppv);
    if (FAILED(hr)) {
      delete object;
      return hr;
    }
    object->InternalRelease();  // the caller now holds the only reference
    return S_OK;
  }

  HRESULT LockServer(BOOL lock) override {
    if (lock) GlobalObjectCount.fetch_add(1);
    else GlobalObjectCount.fetch_sub(1);
    return S_OK;
  }

  virtual ~ClassFactory() = default;

 protected:
  static HRESULT Construct(IUnknown* outer, T** object) {
    try {
      *object = new T(outer);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    return *object ? S_OK : E_OUTOFMEMORY;
  }

  static HRESULT QueryNew(T* object, REFIID riid, void** ppv) {
    try {
      return object->InternalQueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
      *ppv = nullptr;
      return E_OUTOFMEMORY;
    } catch (...) {
      *ppv = nullptr;
      return E_FAIL;
    }
  }

 private:
  std::atomic<ULONG> count_{1};
};

template <class T>
class SingletonClassFactory : public ClassFactory<T> {
 public:
  SingletonClassFactory() : table_(17) { InitializeCriticalSectionAndSpinCount(&lock_, 3500); }

  ~SingletonClassFactory() override {
    ReleaseInstance();
    // Documents of other threads are left to their threads.
    table_.ForEach([](const uint32_t&, Holder* const& holder) { delete holder; });
    table_.RemoveAll();
    DeleteCriticalSection(&lock_);
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(ISingleton)) {
      *ppv = static_cast<ISingleton*>(&singleton_);
      this->AddRef();
      return S_OK;
    }
    return ClassFactory<T>::QueryInterface(riid, ppv);
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Lock lock(&lock_);
    uint32_t thread = GetCurrentThreadId();
    if (Holder** found = table_.Lookup(thread)) {
      return this->QueryNew((*found)->instance, riid, ppv);
    }
    auto* holder = new (std::nothrow) Holder{};
    if (!holder) return E_OUTOFMEMORY;
    T* object = nullptr;
    HRESULT hr = this->Construct(nullptr, &object);
    if (FAILED(hr)) {
      delete holder;
      return hr;
    }
    holder->instance = object;
    holder->createdCount = object->GetReferenceCount();
    hr = this->QueryNew(object, riid, ppv);
    if (FAILED(hr)) {
      object->InternalRelease();
      delete holder;
      return hr;
    }
    try {
      table_.SetAt(thread, holder);
    } catch (...) {
      static_cast<IUnknown*>(*ppv)->Release();
      *ppv = nullptr;
      object->InternalRelease();
      delete holder;
      return E_OUTOFMEMORY;
    }
    return S_OK;  // the factory keeps the construction reference
  }

  // Releases the calling thread's instance when only the factory holds it.
  HRESULT ReleaseInstance() {
    Lock lock(&lock_);
    uint32_t thread = GetCurrentThreadId();
    Holder** found = table_.Lookup(thread);
    if (found && (*found)->instance->GetReferenceCount() == (*found)->createdCount) {
      Holder* holder = *found;
      table_.RemoveKey(thread);
      holder->instance->InternalRelease();
      delete holder;
    }
    return S_OK;
  }

 private:
  struct Holder {
    T* instance;
    ULONG createdCount;  // the instance's count when the factory made it
  };

  class Lock {
   public:
    explicit Lock(CRITICAL_SECTION* section) : section_(section) { EnterCriticalSection(section_); }
    ~Lock() { LeaveCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    CRITICAL_SECTION* section_;
  };

  class SingletonPart final : public ISingleton {
   public:
    explicit SingletonPart(SingletonClassFactory* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT ReleaseInstance() override { return owner_->ReleaseInstance(); }

   private:
    SingletonClassFactory* owner_;
  };

  Hash<uint32_t, Holder*, HashProcShift4> table_;
  CRITICAL_SECTION lock_;
  SingletonPart singleton_{this};
};

}  // namespace velmar
