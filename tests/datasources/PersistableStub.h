#pragma once
// A counted COM object for tests and benchmarks that persists as nothing:
// it answers IUnknown, IPersist and IPersistStream and the interfaces it is
// declared with (Derived::Answers may refuse one), and registers for
// creation by class id.
#include <atomic>
#include <functional>

#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"

template <class Derived, class... Interfaces>
class PersistableStub : public IPersistStream, public Interfaces... {
 public:
  explicit PersistableStub(REFCLSID clsid) : clsid_(clsid) {}
  virtual ~PersistableStub() = default;

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPersistStream || iid == IID_IPersist) {
      *ppv = static_cast<IPersistStream*>(this);
    } else {
      ((iid == Interfaces::kIID && static_cast<Derived*>(this)->Answers(iid)
            ? (*ppv = static_cast<Interfaces*>(this), true)
            : false) ||
       ...);
    }
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  bool Answers(REFIID) const { return true; }
  IUnknown* AsUnknown() { return static_cast<IPersistStream*>(this); }

  HRESULT GetClassID(CLSID* id) override { return *id = clsid_, S_OK; }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT Load(IStream*) override { return S_OK; }
  HRESULT Save(IStream*, BOOL) override { return S_OK; }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override { return size->QuadPart = 0, S_OK; }

  // Creation by class id makes the object make() gives.
  static void Register(REFCLSID clsid, std::function<Derived*()> make) {
    nimbrel::com::RegisterClassCreator(clsid, [make](IUnknown*, REFIID iid, void** ppv) {
      Derived* object = make();
      const HRESULT hr = object->QueryInterface(iid, ppv);
      object->Release();
      return hr;
    });
  }

 private:
  CLSID clsid_;
  std::atomic<ULONG> refs_{1};
};
