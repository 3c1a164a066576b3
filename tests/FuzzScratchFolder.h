#pragma once
// The fuzz target's own scratch folder under the temporary folder, made on
// first use (one per process; a fuzz program holds one target) and removed
// with what it holds when the process exits.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

struct Folder {
  std::filesystem::path path;
  bool owned = false;
  explicit Folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    owned = mkdtemp(pattern.data()) != nullptr;
    // Without a folder of its own the target works in the temporary folder
    // itself, which is never removed.
    path = owned ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path();
  }
  ~Folder() {
    std::error_code ignored;
    if (owned) std::filesystem::remove_all(path, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

}  // namespace fuzz_scratch

inline const std::filesystem::path& FuzzScratchFolder(const char* prefix) {
  static const fuzz_scratch::Folder folder(prefix);
  return folder.path;
}
