#pragma once
// The fuzz target's own scratch folder under the temporary folder, made on
// first use (one per process; a fuzz program holds one target).
#include <unistd.h>

#include <filesystem>
#include <string>

inline const std::filesystem::path& FuzzScratchFolder(const char* prefix) {
  static const std::filesystem::path folder = [prefix] {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    return std::filesystem::path(mkdtemp(pattern.data()));
  }();
  return folder;
}
