#pragma once
// The component library loaded the way a COM host loads an in-process server:
// the module from the installation folder and its class object entry point.
// The module stays loaded for the rest of the process, as the display objects
// made from it may outlive any one command's scope.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "host/InstallDir.h"
#include "platform/com/ComTypes.h"

namespace nimbrel::host {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// The library's DllGetClassObject; null after saying on standard error why
// the library could not be loaded or does not export it.
inline DllGetClassObjectFn LoadComponentLibrary() {
  const std::filesystem::path lib = InstallDir() / "lib" / "libskyvane.so";
  void* module = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "nimbrel: cannot load %s: %s\n", lib.c_str(), dlerror());
    return nullptr;
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
  if (!getClassObject) std::fprintf(stderr, "nimbrel: %s does not export DllGetClassObject\n", lib.c_str());
  return getClassObject;
}

}  // namespace nimbrel::host
