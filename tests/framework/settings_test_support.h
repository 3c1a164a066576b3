/*
 * Swaps process-wide state for the length of one test and puts it back afterwards. SetUp makes a
 * temporary folder, saves the environment variables, points them into the folder and then resets
 * the registry and the other test hooks; TearDown undoes this and deletes the folder. The seeding
 * helpers all write through SeedRaw, which creates the settings key when needed, while the reading
 * helpers all rest on ReadRaw, which never creates it. Since environment and hooks are shared by
 * the whole process, two of these tests must not run at once in it.
 */
#pragma once
// A private registry store, cache folder and machine for each test: the
// registry lives in a fresh folder (NIMBREL_REGISTRY_DIR), the default cache
// folder below it (NIMBREL_CACHE_DIR), no installation root is set, and the
// machine has 8 GiB unless a test says otherwise. Values of the settings key
// can be seeded raw (any type, any bytes) and inspected afterwards.
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/SettingsKey.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Files.h"
#include "platform/windows/Registry.h"
#include "platform/windows/SystemInfo.h"
#include "platform/windows/Utf.h"

namespace nimbrel::test {

// 8 x 1024 x 1024 x 1024 bytes.
inline constexpr uint64_t kEightGiB = 8589934592ull;

class SettingsTest : public ::testing::Test {
 protected:
  // Set by the fixture (or by a test) and restored afterwards.
  static constexpr const char* kVariables[] = {"NIMBREL_REGISTRY_DIR", "NIMBREL_CACHE_DIR",
                                               "NIMBREL_INSTALL_REGISTRY_ROOT", "NIMBREL_INSTALL_VERSION",
                                               "NIMBREL_INSTALL_VERSIONED_KEYS"};

  void SetUp() override {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-settings-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string. If it fails, SetUp stops
    // here with root_ and saved_ still empty, and TearDown then restores no variable and deletes
    // nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      // nullopt stands for a variable that was not set, as opposed to one set to an empty text.
      // Entries are stored in the order of kVariables, because TearDown pairs them by index.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("NIMBREL_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    setenv("NIMBREL_CACHE_DIR", (root_ + "/cache").c_str(), 1);
    unsetenv("NIMBREL_INSTALL_REGISTRY_ROOT");
    unsetenv("NIMBREL_INSTALL_VERSION");
    unsetenv("NIMBREL_INSTALL_VERSIONED_KEYS");
    nimbrel::win::ResetRegistryForTests();
    nimbrel::win::SetTotalPhysicalMemoryForTests(kEightGiB);
    nimbrel::om::RegisterObjectModelClasses();
    nimbrel::om::SetCreateFolderHookForTests({});
  }
  void TearDown() override {
    nimbrel::om::SetCreateFolderHookForTests({});
    nimbrel::win::SetTotalPhysicalMemoryForTests(0);
    nimbrel::win::ResetRegistryForTests();
    // Bounded by saved_ and not by kVariables, so variables that were never saved are left alone.
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kVariables[i]);
      }
    }
    // FTW_DEPTH visits a folder's contents before the folder, which remove needs because it
    // deletes only empty folders. FTW_PHYS doesn't follow symbolic links, so nothing outside the
    // temporary folder is deleted.
    if (!root_.empty())
      nftw(root_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }

  std::string Root() const { return root_; }
  std::u16string WideRoot(const std::string& relative = {}) const {
    return nimbrel::win::Utf8ToUtf16(relative.empty() ? root_ : root_ + "/" + relative);
  }
  // The default cache folder of the directory helper.
  std::u16string DefaultCacheFolder() const { return WideRoot("cache/GlobeCache"); }

  // Creates the key if it is missing. The caller must close the handle.
  static HKEY SettingsKey() {
    HKEY key = nullptr;
    EXPECT_EQ(velmar::OpenSettingsKey(&key, true), ERROR_SUCCESS);
    return key;
  }
  // Type and size are not checked against each other, so a test can store a REG_DWORD of two
  // bytes. A failed ASSERT leaves only this helper; the calling test goes on.
  static void SeedRaw(const char16_t* name, DWORD type, const void* bytes, DWORD size) {
    HKEY key = SettingsKey();
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(bytes), size), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SeedDword(const char16_t* name, DWORD value) { SeedRaw(name, REG_DWORD, &value, sizeof(value)); }
  static void SeedText(const char16_t* name, const std::u16string& text, DWORD type = REG_SZ) {
    // The terminator is stored too: "abc" takes (3 + 1) x 2 = 8 bytes.
    SeedRaw(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  }
  static bool SettingsKeyExists() {
    HKEY key = nullptr;
    // Opens without creating, so asking doesn't bring the key into being.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // The raw value (type and bytes), or nothing.
  struct Raw {
    DWORD type = 0;
    std::vector<BYTE> bytes;
  };
  // Asks twice: first without a buffer to learn the size, then for the bytes. A value of zero
  // bytes gives a Raw with an empty vector, while a missing value or key gives nullopt.
  static std::optional<Raw> ReadRaw(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    Raw raw;
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &raw.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      raw.bytes.resize(size);
      rc = RegQueryValueExW(key, name, nullptr, &raw.type, raw.bytes.data(), &size);
    }
    // Closed before the result is looked at, so the failure path doesn't leak the handle.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return raw;
  }
  static std::optional<DWORD> ReadDword(const char16_t* name) {
    auto raw = ReadRaw(name);
    if (!raw || raw->type != REG_DWORD || raw->bytes.size() != 4) return std::nullopt;
    DWORD value = 0;
    // Copied, because the byte vector is not a DWORD object and should not be read through a cast
    // pointer.
    std::memcpy(&value, raw->bytes.data(), 4);
    return value;
  }
  static std::optional<std::u16string> ReadText(const char16_t* name) {
    auto raw = ReadRaw(name);
    // Accepts REG_SZ alone; expandable text has to be inspected with ReadRaw.
    if (!raw || raw->type != REG_SZ || raw->bytes.size() < 2) return std::nullopt;
    // The division drops an odd last byte: 7 bytes give 3 characters. Trailing NULs are then
    // removed, so text stored with and without a terminator reads the same, while NULs in the
    // middle stay.
    std::u16string text(raw->bytes.size() / 2, u'\0');
    std::memcpy(text.data(), raw->bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
  }
  static bool ValueExists(const char16_t* name) { return ReadRaw(name).has_value(); }

 private:
  // Empty until the folder exists, which TearDown takes as the sign that there is nothing to
  // delete.
  std::string root_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace nimbrel::test
