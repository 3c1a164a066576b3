#pragma once
// Text values of the registry, for the COM functions that keep their data
// there (ProgIDs, component categories). Private to platform/com.
#include <string>

#include "platform/windows/Registry.h"

namespace nimbrel::com::detail {

// The REG_SZ (or REG_EXPAND_SZ) value name (null: the default value) of the
// key path under root, without its terminating NUL; false when the key or
// value is missing or holds another type.
bool ReadRegistryText(HKEY root, const std::u16string& path, LPCWSTR name, std::u16string& text);
// Sets a REG_SZ value, NUL included. Returns the Win32 result.
LONG WriteRegistryText(HKEY key, LPCWSTR name, const std::u16string& text);

}  // namespace nimbrel::com::detail
