/*
 * Keeps one table from class id to factory and creates objects through it. The table holds one
 * reference to each factory; a lookup adds another for the length of the call, so a factory can be
 * replaced or removed while it is in use. The lock covers only the table itself, and factories are
 * called and released by the public functions after it is dropped. Creator functions are wrapped
 * in a factory of their own and take the same path.
 */
#include "platform/com/ClassRegistry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "platform/com/ComponentCategories.h"

namespace {

struct FactoryTable {
  std::mutex lock;
  std::map<CLSID, IClassFactory*> factories;
};

// Starts with one reference, which belongs to whoever called new. The private destructor leaves
// Release as the way to destroy it.
class CreatorFactory final : public IClassFactory {
 public:
  explicit CreatorFactory(nimbrel::com::ClassCreator creator) : creator_(std::move(creator)) {}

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
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return creator_(outer, riid, ppv);
  }
  // Accepts lock and unlock alike and keeps no count.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~CreatorFactory() = default;
  std::atomic<ULONG> refs_{1};
  nimbrel::com::ClassCreator creator_;
};

// Writes to the table directly, because it runs while Table() is still initialising its static,
// and RegisterClassFactory would enter Table() again. The table takes over the factory's first
// reference.
void RegisterBuiltInClasses(FactoryTable& table) {
  table.factories[CLSID_StdComponentCategoriesMgr] =
      new CreatorFactory(nimbrel::com::CreateStdComponentCategoriesMgr);
}

FactoryTable& Table() {
  // Kept to the end of the process: objects may be created during static destruction.
  static FactoryTable* table = [] {
    auto* t = new FactoryTable;
    RegisterBuiltInClasses(*t);
    return t;
  }();
  return *table;
}

// The factory of clsid with a reference for the caller, or null.
IClassFactory* FindFactory(REFCLSID clsid) {
  FactoryTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.factories.find(clsid);
  if (it == t.factories.end()) return nullptr;
  // The reference is added under the lock, otherwise another thread could unregister the factory
  // and destroy it before the caller uses it.
  it->second->AddRef();
  return it->second;
}

}  // namespace

HRESULT PlinCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An outer object needs the new object's own IUnknown to control it, so any other interface is
  // refused before the lookup.
  if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = FindFactory(clsid);
  if (!factory) return REGDB_E_CLASSNOTREG;
  // Runs without the table lock, which is not recursive, so a creator may itself create objects or
  // register classes.
  HRESULT hr = factory->CreateInstance(outer, iid, ppv);
  factory->Release();
  if (FAILED(hr)) {
    *ppv = nullptr;
  } else if (!*ppv) {
    hr = E_UNEXPECTED;  // a factory that claims success must give an object
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID iid, LPVOID* ppv) {
  return PlinCreateInstance(clsid, outer, clsctx, iid, ppv);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, LPVOID, REFIID iid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = FindFactory(clsid);
  if (!factory) return REGDB_E_CLASSNOTREG;
  HRESULT hr = factory->QueryInterface(iid, ppv);
  // Drops only the lookup's reference; a successful QueryInterface has added one for the caller.
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

namespace nimbrel::com {

HRESULT RegisterClassFactory(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_INVALIDARG;
  // Added before the old factory is released, so registering the same factory again cannot bring
  // its count to zero.
  factory->AddRef();
  IClassFactory* old = nullptr;
  {
    FactoryTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    // A class not yet in the table gets a null slot here, which leaves old null.
    IClassFactory*& slot = t.factories[clsid];
    old = slot;
    slot = factory;
  }
  if (old) old->Release();  // outside the lock: a factory's destructor may create objects
  return S_OK;
}

HRESULT UnregisterClassFactory(REFCLSID clsid) {
  IClassFactory* old = nullptr;
  {
    FactoryTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.factories.find(clsid);
    if (it == t.factories.end()) return S_FALSE;
    old = it->second;
    t.factories.erase(it);
  }
  // Released after the guard is gone, for the same reason as in RegisterClassFactory. Calls still
  // using the factory hold their own references.
  old->Release();
  return S_OK;
}

HRESULT RegisterClassCreator(REFCLSID clsid, ClassCreator creator) {
  if (!creator) return E_INVALIDARG;
  auto* factory = new (std::nothrow) CreatorFactory(std::move(creator));
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = RegisterClassFactory(clsid, factory);
  // Gives up the reference from new. The table's own keeps the factory alive, and if registration
  // failed this destroys it.
  factory->Release();
  return hr;
}

}  // namespace nimbrel::com
