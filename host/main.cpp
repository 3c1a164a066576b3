// nimbrel: the least host that drives the component library. It loads
// libskyvane.so from the installation's lib folder, as a desktop host would,
// and runs one command.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path InstallDir() {
  if (const char* env = std::getenv("NIMBREL_INSTALL_DIR"); env && *env) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  return std::filesystem::path(self).parent_path().parent_path();
}

int Usage() {
  std::fprintf(stderr,
               "usage: nimbrel [classes]\n"
               "  classes   load the component library and list its classes\n");
  return 2;
}

int ListClasses() {
  std::filesystem::path lib = InstallDir() / "lib" / "libskyvane.so";
  void* module = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "nimbrel: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 1;
  }
  std::printf("loaded %s\n", lib.c_str());
  dlclose(module);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "classes";
  if (command == "classes") return ListClasses();
  return Usage();
}
