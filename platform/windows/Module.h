#pragma once
// Modules are the loaded shared objects. An HMODULE here is the load address
// of a shared object (its ELF header), which is what ModuleHandleFromAddress
// gives; GetModuleFileNameW also takes any address inside an object, and a
// handle returned by dlopen. A null module is the executable.
#include <string>

#include "platform/windows/WinTypes.h"

#ifndef ERROR_MOD_NOT_FOUND
#define ERROR_MOD_NOT_FOUND 126L
#endif

// The module's path in at most size-1 characters plus NUL. Returns the
// characters written without the NUL; when the path does not fit, returns
// `size` with the truncated path and ERROR_INSUFFICIENT_BUFFER, as Windows.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
#define GetModuleFileName GetModuleFileNameW

namespace nimbrel::win {

// The module that holds the code or data at `address`, so that a library can
// name itself: ModuleHandleFromAddress(reinterpret_cast<const void*>(&SomeFunction)).
HMODULE ModuleHandleFromAddress(const void* address);
// The full path of a module (empty when unknown).
std::u16string ModulePath(HMODULE module);

}  // namespace nimbrel::win
