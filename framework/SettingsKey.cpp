/*
 * Maps registry paths to those of the current installation and reads and writes typed registry
 * values. The String form of MapRegistryKeyPath sizes a buffer for the bounded form and interprets
 * its result. OpenSettingsKey sends the fixed settings path through that mapping, and
 * ReadSettingsDword opens and closes the key on each call. The typed read and write functions work
 * on a key the caller has opened and leave it open.
 */
#include "framework/SettingsKey.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/plinthos/Installation.h"
#include "platform/windows/WinError.h"

namespace {

constexpr std::u16string_view kPrefix = u"SOFTWARE\\VELMAR";

size_t TextLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (PlinToLower(a[i]) != PlinToLower(b[i])) return false;
  }
  return true;
}

// Copies text into out, cut to outChars - 1 units.
void CopyBounded(std::u16string_view text, char16_t* out, int outChars) {
  if (!out || outChars <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(outChars - 1));
  text.copy(out, n);
  out[n] = 0;
}

// The size test comes first, so path[at] is not read at the end of the path. Callers make sure
// that at is not beyond it.
bool EndsKeyName(std::u16string_view path, size_t at) { return at == path.size() || path[at] == u'\\'; }

String InstallationRoot() {
  VELMARSxS::Installation record;
  VELMARSxS::GetCurrentInstallation(record);  // the strings stay empty when it fails
  String root = record.registryRoot;
  // The version follows without a separator: "R" and "1" give the root "R1".
  if (!VELMARSxS::InstallUsesVersionedRegKeys()) root += record.registryVersion;
  return root;
}

}  // namespace

bool MapRegistryKeyPath(const char16_t* keyPath, char16_t* out, int outChars) {
  if (out && outChars > 0) out[0] = 0;
  if (!keyPath) return false;
  const std::u16string_view path(keyPath, TextLength(keyPath));
  // One leading backslash is skipped for the comparison but kept in the result. The prefix has 15
  // units, so prefixLength is 15 or 16.
  const size_t lead = !path.empty() && path[0] == u'\\' ? 1 : 0;
  const size_t prefixLength = lead + kPrefix.size();
  if (path.size() < prefixLength || !EqualNoCase(path.substr(lead, kPrefix.size()), kPrefix) ||
      !EndsKeyName(path, prefixLength)) {
    CopyBounded(path, out, outChars);
    return false;
  }

  const String root = InstallationRoot();
  std::u16string mapped(path.substr(0, prefixLength));  // the prefix as written
  if (!root.IsEmpty()) {
    mapped += u'\\';
    mapped += root.View();
    const size_t rooted = mapped.size();
    // Keeps the root from being inserted twice. With root "R1", "SOFTWARE\VELMAR\A" becomes
    // "SOFTWARE\VELMAR\R1\A", and mapping that again returns it as it is.
    if (path.size() >= rooted && EqualNoCase(path.substr(0, rooted), mapped) && EndsKeyName(path, rooted)) {
      CopyBounded(path, out, outChars);
      return false;
    }
  }
  const std::u16string_view remainder = path.substr(prefixLength);
  if (!out || outChars <= 0) return false;
  // One unit is kept for the NUL. With outChars 20, "SOFTWARE\VELMAR\R1" (18 units) and "\A" (2)
  // exceed 19, so only the first 18 are written.
  if (mapped.size() + remainder.size() > static_cast<size_t>(outChars - 1)) {
    CopyBounded(mapped, out, outChars);
    return false;
  }
  mapped += remainder;
  CopyBounded(mapped, out, outChars);
  return true;
}

String MapRegistryKeyPath(const char16_t* keyPath, bool* rewritten) {
  if (rewritten) *rewritten = false;
  if (!keyPath) return String();
  // The mapping adds a backslash and the root, and the NUL takes one more unit, so a root of up to
  // 253 units fits. With a longer one the input path is returned.
  const int chars = static_cast<int>(TextLength(keyPath)) + kMappedPathReserve;
  std::vector<char16_t> buffer(static_cast<size_t>(chars), 0);
  const bool mapped = MapRegistryKeyPath(keyPath, buffer.data(), chars);
  if (rewritten) *rewritten = mapped;
  return mapped ? String(buffer.data()) : String(keyPath);
}

namespace velmar {

LONG OpenSettingsKey(HKEY* key, bool create) {
  *key = nullptr;
  const String path = MapRegistryKeyPath(kSettingsKeyPath);
  LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, key);
  // Any failure to open leads here, not only a missing key. The handle from creating is closed,
  // and the caller gets one from a second open.
  if (result != ERROR_SUCCESS && create) {
    HKEY created = nullptr;
    DWORD disposition = 0;
    result = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                             &created, &disposition);
    if (result == ERROR_SUCCESS) {
      RegCloseKey(created);
      result = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, key);
    }
  }
  if (result != ERROR_SUCCESS) *key = nullptr;
  return result;
}

bool ReadRegistryDword(HKEY key, const char16_t* name, DWORD* value) {
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  // Data longer than four bytes already fails here with ERROR_MORE_DATA; shorter data passes and
  // is caught by the size test below.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_DWORD || size != sizeof(data)) return false;
  *value = data;
  return true;
}

DWORD ReadSettingsDwordOrZero(const char16_t* name) { return ReadSettingsDword(name, 0); }

DWORD ReadSettingsDword(const char16_t* name, DWORD fallback) {
  HKEY key = nullptr;
  if (OpenSettingsKey(&key, false) != ERROR_SUCCESS) return fallback;
  DWORD value = 0;
  if (!ReadRegistryDword(key, name, &value)) {
    value = fallback;
    // This also replaces a value of another type or size. The fallback is returned even when the
    // write fails.
    WriteRegistryDword(key, name, fallback);
  }
  RegCloseKey(key);
  return value;
}

bool ReadRegistryText(HKEY key, const char16_t* name, String* value, DWORD bufferBytes) {
  // One zeroed unit more than the query may fill: 520 bytes give 261 units.
  std::vector<char16_t> buffer(bufferBytes / sizeof(char16_t) + 1, 0);
  DWORD type = REG_NONE;
  DWORD size = bufferBytes;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  if (size > bufferBytes || size % sizeof(char16_t) != 0) return false;
  const size_t units = size / sizeof(char16_t);
  if (units == 0) {
    value->Clear();
    return true;
  }
  // Relies on the empty case having returned above, since units - 1 would wrap around at zero.
  if (buffer[units - 1] != 0) return false;  // unterminated
  // The text ends at its first NUL, never beyond what was read.
  size_t length = 0;
  while (length < units && buffer[length]) ++length;
  *value = String(buffer.data(), length);
  return true;
}

LONG WriteRegistryDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG WriteRegistryText(HKEY key, const char16_t* name, const char16_t* text) {
  // The stored size includes the NUL, without which ReadRegistryText would refuse the value: "ab"
  // is written as 3 units, 6 bytes.
  const size_t units = TextLength(text) + 1;
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(units * sizeof(char16_t)));
}

}  // namespace velmar
