// The server's entry points: what a host finds by name in libskyvane.so.
// Loading the library starts nothing (no threads, timers or engine objects);
// the library constructor only records the module, as DllMain does on
// process attach.
#include <dlfcn.h>

#include "framework/ClassMap.h"
#include "framework/ClassFactory.h"
#include "framework/Registration.h"
#include "framework/ServerModule.h"
#include "framework/Unknown.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Registration.h"
#include "platform/plinthos/Installation.h"

#define NIMBREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace velmar {
namespace {

// The module's dlopen handle, found from an address inside it; the reference
// RTLD_NOLOAD takes is given back at once, so the handle only names the module.
HMODULE FindOwnModule() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&FindOwnModule), &info) || !info.dli_fname) return nullptr;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return static_cast<HMODULE>(handle);
}

__attribute__((constructor)) void OnProcessAttach() {
  AttachServerModule(FindOwnModule());
  // The object model's classes that the server creates by class id.
  nimbrel::om::RegisterObjectModelClasses();
  // Creation by class id in this process finds the server's own classes too
  // (the display creates its options object so), as a registered server's are.
  for (ClassMapEntry* entry = GetClassMap(); entry->clsid; ++entry)
    if (!entry->isCategory && entry->factory) nimbrel::com::RegisterClassFactory(*entry->clsid, entry->factory);
}

__attribute__((destructor)) void OnProcessDetach() {
  for (ClassMapEntry* entry = GetClassMap(); entry->clsid; ++entry)
    if (!entry->isCategory && entry->factory) nimbrel::com::UnregisterClassFactory(*entry->clsid);
  DetachServerModule();
}

}  // namespace

}  // namespace velmar

NIMBREL_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  velmar::ClassMapEntry* entry = velmar::GetClassMapIndex().Find(rclsid);
  if (!entry || !entry->factory) return CLASS_E_CLASSNOTAVAILABLE;
  return entry->factory->QueryInterface(riid, ppv);
}

NIMBREL_EXPORT HRESULT DllCanUnloadNow() {
  for (velmar::ClassMapEntry* entry : velmar::GetClassMapIndex().Singletons()) {
    ISingleton* singleton = nullptr;
    if (entry->factory && SUCCEEDED(entry->factory->QueryInterface(__uuidof(ISingleton),
                                                                   reinterpret_cast<void**>(&singleton))) &&
        singleton) {
      singleton->ReleaseInstance();
      singleton->Release();
    }
  }
  return velmar::GlobalObjectCount.load() > 0 ? S_FALSE : S_OK;
}

// Registration is done by velmarDllRegisterServer; these two only satisfy
// hosts that call the standard names.
NIMBREL_EXPORT HRESULT DllRegisterServer() { return S_OK; }
NIMBREL_EXPORT HRESULT DllUnregisterServer() { return S_OK; }

NIMBREL_EXPORT HRESULT velmarDllRegisterServer() { return velmar::RegisterClassMap(velmar::GetClassMap()); }
NIMBREL_EXPORT HRESULT velmarDllUnregisterServer() { return velmar::UnregisterClassMap(velmar::GetClassMap()); }
