#pragma once
// The installation folder the host finds the component library in.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace nimbrel::host {

// NIMBREL_INSTALL_DIR, else the folder above the program's own.
inline std::filesystem::path InstallDir() {
  if (const char* env = std::getenv("NIMBREL_INSTALL_DIR"); env && *env) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  return std::filesystem::path(self).parent_path().parent_path();
}

}  // namespace nimbrel::host
