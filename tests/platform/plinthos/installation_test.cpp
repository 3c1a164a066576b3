/*
 * Checks how the installation, temp and per-user data folders are found, and tests the helpers for
 * private files, localized modules and registry integers. Most tests steer the code through
 * environment variables set with ScopedEnv, so the results do not depend on the caller's own
 * settings. The environment belongs to the whole process, so these tests must not run on parallel
 * threads of one process. Tests that write to disk use folders of their own and remove them at the
 * end.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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
  // The old value is copied before setenv runs, because the pointer from getenv may not survive a
  // change. A variable that was not set stays nullopt, which is different from one set to an empty
  // string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Locals are destroyed in reverse order, so nested scopes on the same variable unwind to the
  // outermost value.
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

// Resolves symbolic links so that both sides of a comparison are spelled alike. If realpath fails,
// the path comes back as given and the comparison shows it in its message.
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
  // Clearing the variable makes the lookup fall back to the place of the loaded module.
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
    // "/var/tmp/" has 9 characters and needs a terminator, so a buffer of 4 gets the answer 10.
    // With enough room the answer is 9, the length without the terminator.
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
  // With XDG_DATA_HOME unset, the folder is derived from HOME, as the XDG rules have it.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(VelmarOSDir::GetAppDataLocalDir(), u"/home/u/.local/share/nimbrel/");
}

TEST(OSDir, PrivateFoldersAndExclusiveFiles) {
  // mkdtemp writes the real name over the X's, so this has to be a writable array, and it holds
  // the folder's path from then on.
  char pattern[] = "/tmp/nimbrel-osdir-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  ScopedEnv tmp("TMPDIR", pattern);
  const std::string folder = VelmarOSDir::MakePrivateFolder("own-");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(std::filesystem::path(folder).parent_path(), base);
  EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind("own-", 0), 0u);
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The same prefix asked for twice must give a second folder, not the existing one.
  EXPECT_NE(VelmarOSDir::MakePrivateFolder("own-"), folder);

  const std::string first = VelmarOSDir::CreateExclusiveFile(folder, "symbol", ".png");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
  // Names that exist already (made by someone else first) are passed over
  // and left as they are: the next names after the first are taken here.
  const std::string stem = first.substr(0, first.rfind('-') + 1);
  // The name ends in a counter, and stoi stops at the '.' of the extension. If n is 7, the loop
  // plants files 8 to 12, and the next file created must have a number above 12.
  const int n = std::stoi(first.substr(stem.size()));
  for (int i = 1; i <= 5; ++i) std::ofstream(stem + std::to_string(n + i) + ".png") << "theirs";
  const std::string next = VelmarOSDir::CreateExclusiveFile(folder, "symbol", ".png");
  ASSERT_FALSE(next.empty());
  EXPECT_GT(std::stoi(next.substr(stem.size())), n + 5);
  for (int i = 1; i <= 5; ++i) {
    std::ifstream in(stem + std::to_string(n + i) + ".png");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "theirs");
  }
  // Failure is reported as an empty name, both for an empty folder and for one that does not
  // exist.
  EXPECT_EQ(VelmarOSDir::CreateExclusiveFile("", "symbol", ".png"), "");
  EXPECT_EQ(VelmarOSDir::CreateExclusiveFile((base / "missing").string(), "symbol", ".png"), "");
  // The process's own folder goes with its holder once emptied; one still
  // holding a file stays.
  std::string emptied, kept;
  {
    ProcessPrivateFolder a("process-"), b("process-");
    emptied = a.path;
    kept = b.path;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the two holders are destroyed.
    std::ofstream(kept + "/left") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(emptied));
  EXPECT_TRUE(std::filesystem::exists(kept + "/left"));
  std::filesystem::remove_all(base);
}

TEST(Locale, NoLocalizedModule) {
  // The address of a local gives a handle that is not null but belongs to no loaded module.
  int self = 0;
  EXPECT_EQ(VELMARLocale::LoadLocalizedRes(reinterpret_cast<HMODULE>(&self)), nullptr);
  ScopedEnv rtl("NIMBREL_UI_RTL", nullptr);
  EXPECT_FALSE(VELMARLocale::IsRightToLeft());
}

TEST(GetRegInt, ReadsDwordsAndFallsBack) {
  const auto folder = std::filesystem::temp_directory_path() / ("plinthos-reg-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    // Keeps the keys written below in the scratch folder, away from the user's own settings.
    ScopedEnv reg("NIMBREL_REGISTRY_DIR", folder.c_str());
    const char16_t* path = u"Software\\VELMAR\\Pellidor\\Settings\\Monitor";
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Width"), 0);  // no key: the default
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD width = 520;
    ASSERT_EQ(RegSetValueExW(key, u"Width", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&width), 4), ERROR_SUCCESS);
    const char16_t text[] = u"300";
    // sizeof counts the terminator, as REG_SZ data should: 4 characters of 2 bytes make 8.
    ASSERT_EQ(RegSetValueExW(key, u"Height", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Width"), 520);
    EXPECT_EQ(GetRegInt(key, u"Width", 0), 520);
    // The text "300" is not parsed as a number; a value of another type counts as absent and gives
    // the default.
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Height", -1), -1);  // not a DWORD
    EXPECT_EQ(GetRegInt(HKEY_CURRENT_USER, path, u"Missing", 7), 7);
    RegCloseKey(key);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
