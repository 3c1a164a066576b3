/*
 * Looks up, sets and expands environment variables, converting between the callers' UTF-16 and the
 * UTF-8 of the C library. GetEnvironmentText is the one lookup: GetEnvironmentVariableW and the
 * %NAME% expansion both go through it. The functions work on the process environment itself and
 * keep no copy, so a change through SetEnvironmentVariableW shows in the next lookup.
 */
#include "platform/windows/Environment.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/windows/Handles.h"
#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

extern char** environ;

namespace nimbrel::win {

std::optional<std::u16string> GetEnvironmentText(const std::u16string& name) {
  if (name.empty()) return std::nullopt;
  const std::string narrow = Utf16ToUtf8(name);
  if (const char* value = std::getenv(narrow.c_str())) return Utf8ToUtf16(value);
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    // The length test comes first so that a name is not matched by a longer one with the same
    // beginning: PATH has 4 characters and leaves PATHEXT alone.
    if (eq && static_cast<size_t>(eq - *entry) == narrow.size() &&
        strncasecmp(*entry, narrow.c_str(), narrow.size()) == 0) {
      return Utf8ToUtf16(eq + 1);
    }
  }
  return std::nullopt;
}

std::u16string ExpandEnvironmentText(const std::u16string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != u'%') {
      out.push_back(text[i++]);
      continue;
    }
    const size_t close = text.find(u'%', i + 1);
    if (close == std::u16string::npos) {
      out.append(text, i, std::u16string::npos);
      break;
    }
    // Two signs in a row give an empty name, which GetEnvironmentText refuses, so "%%" comes out
    // as "%%".
    const std::u16string name = text.substr(i + 1, close - i - 1);
    if (auto value = GetEnvironmentText(name)) {
      out += *value;
      i = close + 1;
    } else {
      // Not a variable: keep the first '%' and look for a name again from
      // the second one, as Windows does ("100% of %HOME%").
      out.append(text, i, close - i);
      i = close;
    }
  }
  return out;
}

}  // namespace nimbrel::win

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto value = nimbrel::win::GetEnvironmentText(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(value->size());
  // A buffer of exactly length units has no room for the NUL: for "abc", size 3 answers 4 and
  // copies nothing, size 4 copies and answers 3.
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, value->data(), length * sizeof(char16_t));
  buffer[length] = 0;
  return length;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string narrow = nimbrel::win::Utf16ToUtf8(name);
  const int rc = value ? setenv(narrow.c_str(), nimbrel::win::Utf16ToUtf8(value).c_str(), 1)
                       : unsetenv(narrow.c_str());
  if (rc != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string expanded = nimbrel::win::ExpandEnvironmentText(source);
  // Counts the NUL, which the copy below takes along.
  const DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination && size >= needed) {
    std::memcpy(destination, expanded.c_str(), needed * sizeof(char16_t));
  }
  return needed;
}
