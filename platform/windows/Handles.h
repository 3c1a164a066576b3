#pragma once
// The kernel handle table. Every HANDLE is a small number standing for a
// kernel object (thread, event, semaphore, file, pipe, process, ...), so that
// handles fit in 32 bits and a stale or foreign handle is detected instead of
// dereferenced.
#include <memory>

#include "platform/windows/WinTypes.h"

namespace nimbrel::win {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Registers an object and returns its new handle (never null nor INVALID_HANDLE_VALUE).
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null for an unknown or closed handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Removes a handle; false when it was not open. The object lives on while
// other holders keep it (a running thread keeps its own object).
bool UnregisterHandle(HANDLE handle);

}  // namespace nimbrel::win

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                     DWORD access, BOOL inherit, DWORD options);
DWORD GetLastError();
void SetLastError(DWORD error);
