/*
 * Finds the file behind a module handle and copies its path out in the Windows manner. NameOf
 * resolves a null module through /proc, an address inside a loaded object through dladdr, and
 * anything else as a dlopen handle. ModulePath converts the result to UTF-16, and
 * GetModuleFileNameW fits it to the caller's buffer.
 */
#include "platform/windows/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/windows/Handles.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {
namespace {

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a shortened
    // path; it is then doubled, 4096 to 8192, and read again.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

// The name of a dlopen() handle: glibc's handles are the objects' link maps,
// so the handle is looked up (by comparison only) in the list of loaded objects.
std::string NameOfDlopenHandle(const void* handle) {
  void* self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  if (!self) return {};
  link_map* map = nullptr;
  std::string name;
  if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
    while (map && map->l_prev) map = map->l_prev;
    for (; map; map = map->l_next) {
      if (map == handle) {
        // The executable's own entry has an empty name in the list, hence the /proc lookup.
        name = map->l_name && *map->l_name ? map->l_name : ExecutablePath();
        break;
      }
    }
  }
  dlclose(self);
  return name;
}

std::string NameOf(HMODULE module) {
  if (!module) return ExecutablePath();
  Dl_info info;
  if (dladdr(module, &info) != 0 && info.dli_fname) {
    // The executable itself may be named by how it was started, or not at all.
    void* mainHandle = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    link_map* mainMap = nullptr;
    bool isMain = !*info.dli_fname;
    if (mainHandle && dlinfo(mainHandle, RTLD_DI_LINKMAP, &mainMap) == 0 && mainMap) {
      Dl_info first;
      // The dynamic section lies inside the executable, so an equal load base means that the
      // module is the executable.
      if (dladdr(reinterpret_cast<void*>(mainMap->l_ld), &first) != 0 && first.dli_fbase == info.dli_fbase)
        isMain = true;
    }
    if (mainHandle) dlclose(mainHandle);
    if (isMain) return ExecutablePath();
    // realpath allocates the result, which is freed below; if it fails, the loader's name is used
    // as it is.
    char* resolved = realpath(info.dli_fname, nullptr);
    std::string name = resolved ? resolved : info.dli_fname;
    std::free(resolved);
    return name;
  }
  return NameOfDlopenHandle(module);
}

}  // namespace

HMODULE ModuleHandleFromAddress(const void* address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0) return nullptr;
  return reinterpret_cast<HMODULE>(info.dli_fbase);
}

std::u16string ModulePath(HMODULE module) { return Utf8ToUtf16(NameOf(module)); }

}  // namespace nimbrel::win

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  const std::u16string path = nimbrel::win::ModulePath(module);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The NUL needs room as well: a path of 10 characters with size 10 is cut to 9 and returns 10,
  // while size 11 holds it all and returns 10 with ERROR_SUCCESS.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}
