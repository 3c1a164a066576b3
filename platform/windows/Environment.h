#pragma once
// Environment variables with Windows' calling conventions. Names match
// exactly first and then without case, as Windows compares them.
#include <optional>
#include <string>

#include "platform/windows/WinTypes.h"

#ifndef ERROR_ENVVAR_NOT_FOUND
#define ERROR_ENVVAR_NOT_FOUND 203L
#endif

// Characters copied without the NUL; when the buffer is too small, the size
// needed including the NUL; 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %NAME% by the variable's value; unknown names stay as they
// are. Returns the characters needed including the NUL; the destination is
// written only when they fit.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace nimbrel::win {

std::optional<std::u16string> GetEnvironmentText(const std::u16string& name);
std::u16string ExpandEnvironmentText(const std::u16string& text);

}  // namespace nimbrel::win
