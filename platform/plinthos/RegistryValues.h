#pragma once
// Typed registry reads of the base library.
#include "platform/windows/WinTypes.h"

// The REG_DWORD value valueName of the key subKey under root (opened for
// reading), as a signed int; defaultValue when the key or the value is
// missing or the value is not a 4-byte REG_DWORD. A null or empty subKey
// reads from root itself.
int GetRegInt(HKEY root, const char16_t* subKey, const char16_t* valueName, int defaultValue = 0);
// The same from an already opened key.
int GetRegInt(HKEY key, const char16_t* valueName, int defaultValue);
