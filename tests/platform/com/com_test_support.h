#pragma once
// Small fakes shared by the COM stand-in tests.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/Dispatch.h"
#include "platform/windows/Registry.h"

namespace comtest {

// An object that counts its references and is never deleted by Release, so
// that a test can check the count after the last Release.
class CountedObject final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

// A fresh, empty registry in a temporary folder for the length of a test.
class TemporaryRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NIMBREL_REGISTRY_DIR");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "com-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("NIMBREL_REGISTRY_DIR", dir_.c_str(), 1);
    nimbrel::win::ResetRegistryForTests();
  }
  void TearDown() override {
    nimbrel::win::ResetRegistryForTests();
    if (hadOld_) setenv("NIMBREL_REGISTRY_DIR", old_.c_str(), 1);
    else unsetenv("NIMBREL_REGISTRY_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  static void SetDefault(const std::u16string& path, const std::u16string& text) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace comtest
