#pragma once
// The display a host command draws with, made through the library's class
// object as a COM host makes it.
#include <cstdio>

#include "display/ISkyvane3.h"
#include "host/ComponentLibrary.h"
#include "platform/com/ComTypes.h"

namespace nimbrel::host {

inline constexpr CLSID kSkyvaneDisplayClass = MakeGuid("F6D524F9-EA59-4F6C-A470-757BA186F85B");

// A new display (a reference for the caller); null after saying on standard
// error, as "nimbrel COMMAND: ...", why it could not be made.
inline ISkyvane3* CreateLibraryDisplay(DllGetClassObjectFn getClassObject, const char* command) {
  IClassFactory* factory = nullptr;
  ISkyvane3* display = nullptr;
  HRESULT hr = getClassObject(kSkyvaneDisplayClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr) && factory) {
    hr = factory->CreateInstance(nullptr, __uuidof(ISkyvane3), reinterpret_cast<void**>(&display));
    factory->Release();
  }
  if (FAILED(hr) || display == nullptr) {
    std::fprintf(stderr, "nimbrel %s: cannot create the display: 0x%08X\n", command, unsigned(hr));
    if (display) display->Release();
    return nullptr;
  }
  return display;
}

}  // namespace nimbrel::host
