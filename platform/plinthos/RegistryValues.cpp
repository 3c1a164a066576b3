/*
 * Reads signed integers from the registry, giving back the caller's default when a value cannot be
 * opened, queried or matched to the expected type.
 */
#include "platform/plinthos/RegistryValues.h"

#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"

int GetRegInt(HKEY key, const char16_t* valueName, int defaultValue) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
    return defaultValue;
  if (type != REG_DWORD || size != sizeof value) return defaultValue;
  // The bits are kept, so 0xFFFFFFFF reads as -1.
  return static_cast<int>(value);
}

int GetRegInt(HKEY root, const char16_t* subKey, const char16_t* valueName, int defaultValue) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subKey ? subKey : u"", 0, KEY_READ, &key) != ERROR_SUCCESS) return defaultValue;
  const int value = GetRegInt(key, valueName, defaultValue);
  // Closes only the handle opened here; root stays the caller's.
  RegCloseKey(key);
  return value;
}
