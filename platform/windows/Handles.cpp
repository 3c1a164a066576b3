/*
 * Maps small integer handles to shared kernel objects for the whole process, under one mutex.
 * Registering stores a reference under a fresh value, lookup copies that reference out so the
 * object outlives a concurrent close, and closing drops the table's own. The last error is
 * separate and per thread.
 */
#include "platform/windows/Handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x100;  // multiples of 4, as Windows hands them out
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors of other objects
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    // Wrapping keeps values positive in 32 bits; after a wrap, the loop steps over values that are
    // still open.
    if (t.next >= 0x7FFFFFF0u) t.next = 0x100;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool UnregisterHandle(HANDLE handle) {
  // Locals die in reverse order, so being declared before the guard makes this outlive it; a
  // destructor that closes another handle would otherwise deadlock.
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the table lock
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  doomed = std::move(it->second);
  t.objects.erase(it);
  return true;
}

}  // namespace nimbrel::win

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  if (!nimbrel::win::UnregisterHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Both handles then share one object, and the table holds it until each is closed.
BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL, DWORD) {
  auto object = nimbrel::win::LookupHandle(source);
  if (!object || !target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = nimbrel::win::RegisterHandle(std::move(object));
  return TRUE;
}
