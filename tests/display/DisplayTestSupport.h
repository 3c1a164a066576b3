#pragma once
// Shared helpers of the display class tests: a scratch registry, slot calls
// through a vtable, and interface lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "display/Skyvane.h"
#include "framework/ClassFactory.h"
#include "framework/GlobeAdvancedOptions.h"
#include "platform/com/ClassRegistry.h"
#include "platform/windows/Registry.h"

namespace display_test {

// Points the registry at a fresh folder for one test.
struct ScratchRegistry {
  ScratchRegistry() {
    char pattern[] = "/tmp/nimbrel-display-test-XXXXXX";
    folder = mkdtemp(pattern);
    setenv("NIMBREL_REGISTRY_DIR", folder.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  ~ScratchRegistry() {
    nimbrel::win::ResetRegistryForTests();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
};

// Makes the options class creatable by class id while it lives, as the
// component library does when it is loaded (a test program links the
// display without the library's class map).
struct RegisteredOptionsClass {
  RegisteredOptionsClass() {
    auto* factory = new velmar::ClassFactory<GlobeAdvancedOptions>();
    nimbrel::com::RegisterClassFactory(CLSID_GlobeAdvancedOptions, factory);
    factory->Release();
  }
  ~RegisteredOptionsClass() { nimbrel::com::UnregisterClassFactory(CLSID_GlobeAdvancedOptions); }
};

// Calls vtable slot n of an interface pointer with no arguments.
inline HRESULT CallSlot(void* itf, int slot) {
  using Fn = HRESULT (*)(void*);
  return (*reinterpret_cast<Fn**>(itf))[slot](itf);
}
template <class A>
inline HRESULT CallSlot(void* itf, int slot, A a) {
  using Fn = HRESULT (*)(void*, A);
  return (*reinterpret_cast<Fn**>(itf))[slot](itf, a);
}
template <class A, class B, class C>
inline HRESULT CallSlot(void* itf, int slot, A a, B b, C c) {
  using Fn = HRESULT (*)(void*, A, B, C);
  return (*reinterpret_cast<Fn**>(itf))[slot](itf, a, b, c);
}

// Queries iid on a COM object; null when it is not answered.
inline IUnknown* Query(IUnknown* object, REFIID iid) {
  void* p = nullptr;
  if (FAILED(object->QueryInterface(iid, &p))) return nullptr;
  return static_cast<IUnknown*>(p);
}

// The controlling unknown of a new display (count 1).
inline IUnknown* NewSkyvane() { return (new Skyvane())->GetNonDelegatingUnknown(); }
inline IUnknown* NewSimpleSkyvane() { return (new SimpleSkyvane())->GetNonDelegatingUnknown(); }

}  // namespace display_test
