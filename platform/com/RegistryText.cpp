/*
 * Reads and writes registry text values, turning the stored byte counts into string lengths and
 * back.
 */
#include "platform/com/RegistryText.h"

#include "platform/windows/WinError.h"

namespace nimbrel::com::detail {

bool ReadRegistryText(HKEY root, const std::u16string& path, LPCWSTR name, std::u16string& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  // The first query gets only type and size, so other types are refused before any data is read.
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  std::u16string buffer;
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One spare character is allocated, then the buffer is cut to the bytes returned. For "abc"
    // stored with its NUL, size is 8: the buffer goes from 5 characters to 4, and to 3 below.
    buffer.resize(size / sizeof(char16_t) + 1);
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    buffer.resize(size / sizeof(char16_t));
  } else if (rc == ERROR_SUCCESS) {
    rc = ERROR_DATATYPE_MISMATCH;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  // The stored text may or may not carry its NUL; stop at the first one.
  size_t end = buffer.find(u'\0');
  if (end != std::u16string::npos) buffer.resize(end);
  text = std::move(buffer);
  return true;
}

LONG WriteRegistryText(HKEY key, LPCWSTR name, const std::u16string& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD((text.size() + 1) * sizeof(char16_t)));
}

}  // namespace nimbrel::com::detail
