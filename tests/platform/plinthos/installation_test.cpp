#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/plinthos/Installation.h"
#include "platform/plinthos/RegistryValues.h"
#include "platform/windows/Registry.h"
#include "platform/windows/WinError.h"

namespace {

// Sets (or clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string Real(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

TEST(Installation, FolderFromEnvironment) {
  ScopedEnv dir("NIMBREL_INSTALL_DIR", "/opt/nimbrel");
  EXPECT_EQ(VELMARSxS::GetCurrentInstallDir(), u"/opt/nimbrel/");
  EXPECT_EQ(VELMARSxS::GetBinDir(), u"/opt/nimbrel/bin/");
  EXPECT_EQ(VELMARSxS::GetHelperExecutablePath(), u"/opt/nimbrel/bin/Kilnhouse");
  VELMARSxS::Installation record;
  ASSERT_TRUE(VELMARSxS::GetCurrentInstallation(record));
  EXPECT_EQ(record.installDir, u"/opt/nimbrel/");
}

TEST(Installation, FolderAboveTheModule) {
  ScopedEnv dir("NIMBREL_INSTALL_DIR", nullptr);
  // The base library lives in <build>/lib, so the installation is <build>/.
  const std::string want = Real(NIMBREL_BINARY_DIR) + "/";
  EXPECT_EQ(VELMARSxS::GetCurrentInstallDir().ToUtf8(), want);
  EXPECT_EQ(VELMARSxS::GetModulePath().ToUtf8(), Real(NIMBREL_BINARY_DIR "/lib/libplatform_plinthos.so"));
}

TEST(Installation, RegistryRootOfTheRecord) {
  {
    ScopedEnv root("NIMBREL_INSTALL_REGISTRY_ROOT", nullptr);
    ScopedEnv version("NIMBREL_INSTALL_VERSION", nullptr);
    ScopedEnv versioned("NIMBREL_INSTALL_VERSIONED_KEYS", nullptr);
    VELMARSxS::Installation record;
    ASSERT_TRUE(VELMARSxS::GetCurrentInstallation(record));
    EXPECT_TRUE(record.registryRoot.IsEmpty());  // registry paths stay as written
    EXPECT_TRUE(VELMARSxS::InstallUsesVersionedRegKeys());
  }
  ScopedEnv root("NIMBREL_INSTALL_REGISTRY_ROOT", "Desktop");
  ScopedEnv version("NIMBREL_INSTALL_VERSION", "10.8");
  ScopedEnv versioned("NIMBREL_INSTALL_VERSIONED_KEYS", "0");
  VELMARSxS::Installation record;
  ASSERT_TRUE(VELMARSxS::GetCurrentInstallation(record));
  EXPECT_EQ(record.registryRoot, u"Desktop");
  EXPECT_EQ(record.registryVersion, u"10.8");
  EXPECT_FALSE(VELMARSxS::InstallUsesVersionedRegKeys());
}

TEST(OSDir, TempAndLocalAppData) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(VelmarOSDir::GetTempPathW(), u"/var/tmp/");
    char16_t buffer[4];
    EXPECT_EQ(VelmarOSDir::GetTempPathW(4, buffer), 10u);  // too small: the size needed
    char16_t big[64];
    EXPECT_EQ(VelmarOSDir::GetTempPathW(64, big), 9u);
    EXPECT_EQ(String(big), u"/var/tmp/");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/home/u/data");
    EXPECT_EQ(VelmarOSDir::GetAppDataLocalDir(), u"/home/u/data/nimbrel/");
    EXPECT_EQ(VelmarOSDir::GetAppDataLocalDir(u"VELMAR\\Local Caches\\SymbolCache"),
              u"/home/u/data/nimbrel/VELMAR/Local Caches/SymbolCache/");
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(VelmarOSDir::GetAppDataLocalDir(), u"/home/u/.local/share/nimbrel/");
}

TEST(Locale, NoLocalizedModule) {
  int self = 0;
  EXPECT_EQ(VELMARLocale::LoadLocalizedRes(reinterpret_cast<HMODULE>(&self)), nullptr);
  ScopedEnv rtl("NIMBREL_UI_RTL", nullptr);
  EXPECT_FALSE(VELMARLocale::IsRightToLeft());
}

TEST(GetRegInt, ReadsDwordsAndFallsBack) {
  const auto folder = std::filesystem::temp_directory_path() / ("plinthos-reg-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    ScopedEnv reg("NIMBREL_REGISTRY_DIR", folder.c_str());
    const char16_t* path = u"Software\\VELMAR\\Pellidor\\Settings\\Monitor";
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Width"), 0);  // no key: the default
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD width = 520;
    ASSERT_EQ(RegSetValueExW(key, u"Width", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&width), 4), ERROR_SUCCESS);
    const char16_t text[] = u"300";
    ASSERT_EQ(RegSetValueExW(key, u"Height", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Width"), 520);
    EXPECT_EQ(GetRegInt(key, u"Width", 0), 520);
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Height", -1), -1);  // not a DWORD
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Missing", 7), 7);
    RegCloseKey(key);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
