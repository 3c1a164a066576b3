/*
 * Works out installation, temporary and user data folders from environment variables, with
 * fallbacks when they are unset, and creates private folders and files. The installation lookups
 * all pass through InstallDir, so they agree on one folder and come back empty or false together
 * when none is found. Paths are handled as UTF-8 std::string inside and converted to String on the
 * way out.
 */
#include "platform/plinthos/Installation.h"

#include "platform/windows/Files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// An unset variable and an empty one look the same to callers, so both lead to the fallback.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::string Parent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// realpath needs the file to exist; any failure gives an empty string, which ModulePath takes as
// the cue to try its next source.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), resolved)) return std::string();
  return resolved;
}

// Exists for its address alone, which lies inside the module this code is linked into and so lets
// dladdr name that file.
void Anchor() {}

std::string ModulePath() {
  Dl_info info{};
  std::string path;
  if (dladdr(reinterpret_cast<void*>(&Anchor), &info) && info.dli_fname && info.dli_fname[0])
    path = RealPath(info.dli_fname);
  if (path.empty()) path = RealPath("/proc/self/exe");
  return path;
}

std::string InstallDir() {
  std::string dir = Env("NIMBREL_INSTALL_DIR");
  if (!dir.empty()) return WithSlash(dir);
  const std::string module = ModulePath();
  if (module.empty()) return std::string();
  // The first Parent drops the file name, the second its folder: "/opt/x/lib/a.so" becomes
  // "/opt/x/lib", then "/opt/x", and is returned as "/opt/x/".
  return WithSlash(Parent(Parent(module)));
}

}  // namespace

bool VELMARSxS::GetCurrentInstallation(Installation& record) {
  const std::string dir = InstallDir();
  if (dir.empty()) {
    record = Installation{};
    return false;
  }
  record.registryRoot = String::FromUtf8(Env("NIMBREL_INSTALL_REGISTRY_ROOT"));
  record.registryVersion = String::FromUtf8(Env("NIMBREL_INSTALL_VERSION"));
  record.installDir = String::FromUtf8(dir);
  return true;
}

// Just the exact value "0" turns this off; unset, empty or other text leaves it on.
bool VELMARSxS::InstallUsesVersionedRegKeys() { return Env("NIMBREL_INSTALL_VERSIONED_KEYS") != "0"; }

String VELMARSxS::GetCurrentInstallDir() { return String::FromUtf8(InstallDir()); }
String VELMARSxS::GetBinDir() {
  const std::string dir = InstallDir();
  return dir.empty() ? String() : String::FromUtf8(dir + "bin/");
}
String VELMARSxS::GetHelperExecutablePath() {
  const std::string dir = InstallDir();
  return dir.empty() ? String() : String::FromUtf8(dir + "bin/Kilnhouse");
}
String VELMARSxS::GetModulePath() { return String::FromUtf8(ModulePath()); }

String VelmarOSDir::GetTempPathW() {
  std::string dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  return String::FromUtf8(WithSlash(dir));
}

DWORD VelmarOSDir::GetTempPathW(DWORD size, char16_t* buffer) {
  const String dir = GetTempPathW();
  const DWORD length = static_cast<DWORD>(dir.Length());
  // For "/tmp/" the length is 5: a size of 5 returns 6 and copies nothing, while a size of 6
  // copies the text with its NUL and returns 5.
  if (!buffer || size < length + 1) return length + 1;
  std::memcpy(buffer, dir.c_str(), (length + 1) * sizeof(char16_t));
  return length;
}

String VelmarOSDir::GetAppDataLocalDir(const char16_t* relativePath) {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) home = "/tmp";
    base = WithSlash(home) + ".local/share";
  }
  String dir = String::FromUtf8(WithSlash(base) + "nimbrel/");
  if (relativePath && *relativePath) {
    String rel(relativePath);
    rel.Replace(u'\\', u'/');
    // Leading separators go because dir already ends in one; "\Cache\x" is added as "Cache/x" and
    // then closed with a slash.
    rel.TrimLeft(u"/");
    dir += rel;
    if (!dir.EndsWith(u"/")) dir += u'/';
  }
  return dir;
}

HMODULE VELMARLocale::LoadLocalizedRes(HMODULE /*module*/) { return nullptr; }
bool VELMARLocale::IsRightToLeft() { return Env("NIMBREL_UI_RTL") == "1"; }

ProcessPrivateFolder::~ProcessPrivateFolder() {
  // rmdir removes empty folders only, so files still inside are kept.
  if (!path.empty()) ::rmdir(path.c_str());
}

std::string VelmarOSDir::MakePrivateFolder(const char* prefix) {
  std::string pattern = nimbrel::win::ToSystemPath(GetTempPathW().View());
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += prefix ? prefix : "";
  pattern += "XXXXXX";
  // mkdtemp replaces the six X characters in place, so they must end the pattern, and pattern then
  // holds the real folder name.
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::string VelmarOSDir::CreateExclusiveFile(const std::string& folder, const std::string& stem,
                                             const std::string& suffix) {
  // Shared by all threads, so two simultaneous calls in one process try different numbers.
  static std::atomic<unsigned> counter{0};
  if (folder.empty()) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/" + stem + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A taken name is worth another number; other errors, such as a missing folder, would repeat
      // and end the loop at once.
      if (errno == EEXIST) continue;
      return {};
    }
    ::close(fd);
    return name;
  }
  return {};
}
