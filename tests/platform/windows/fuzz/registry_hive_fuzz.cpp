// libFuzzer target over the registry's hive file: any bytes as the user hive
// are read, every key and value walked, one value written (the hive is then
// written back and read again), and the walk must find everything it found
// before, and the new value.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"
#include "tests/FuzzScratchFolder.h"

namespace {

// The hive folder, given to the registry before its first use.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path& made = FuzzScratchFolder("registry-hive-fuzz");
    setenv("NIMBREL_REGISTRY_DIR", made.c_str(), 1);
    return made;
  }();
  return folder;
}

using Walk = std::set<std::u16string>;

std::u16string Hex(const std::vector<BYTE>& data) {
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string out;
  for (BYTE b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Every key below key (spelled by its path) and every value, with type and
// bytes, as one line each.
void WalkKey(HKEY key, const std::u16string& path, Walk& walk, int depth) {
  walk.insert(u"K " + path);
  std::vector<char16_t> name(32768);
  std::vector<BYTE> data;
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size()), type = 0, size = 0;
    if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    data.assign(size, 0);
    nameLength = static_cast<DWORD>(name.size());
    if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
      std::abort();  // listed a moment ago
    data.resize(size);
    walk.insert(u"V " + path + u"|" + std::u16string(name.data(), nameLength) + u"|" +
                std::u16string(1, char16_t(u'0' + type % 10)) + u"|" + Hex(data));
  }
  if (depth > 64) return;
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    if (RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::u16string child(name.data(), nameLength);
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) {
      walk.insert(u"X " + path + u"\\" + child);  // listed but not opened
      continue;
    }
    WalkKey(sub, path + u"\\" + child, walk, depth + 1);
    RegCloseKey(sub);
  }
}

Walk WalkHive() {
  Walk walk;
  WalkKey(HKEY_CURRENT_USER, u"", walk, 0);
  return walk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Folder() / "HKCU.reg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  nimbrel::win::ResetRegistryForTests();
  Walk expected = WalkHive();
  HKEY probe = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"NimbrelFuzzWrite", 0, KEY_READ, &probe) == ERROR_SUCCESS) {
    RegCloseKey(probe);
    return 0;  // the input holds the key written below
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"NimbrelFuzzWrite", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    std::abort();
  const BYTE value[4] = {1, 2, 3, 4};
  if (RegSetValueExW(key, u"written", 0, REG_DWORD, value, sizeof value) != ERROR_SUCCESS) std::abort();
  RegCloseKey(key);
  expected.insert(u"K \\NimbrelFuzzWrite");
  expected.insert(u"V \\NimbrelFuzzWrite|written|4|01020304");
  nimbrel::win::ResetRegistryForTests();  // read back from the file written
  if (WalkHive() != expected) std::abort();
  return 0;
}
