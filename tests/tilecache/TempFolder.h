/*
 * Gives a test a private folder on disk, with helpers that convert a path to UTF-16 and write or
 * read a whole file as raw bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with
// everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/Utf.h"

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-tilecache-XXXXXX").string();
    // mkdtemp replaces the X's in pattern with a unique ending; when it fails, path_ stays empty,
    // which callers can test for and the destructor takes as nothing to remove.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

inline std::u16string U16(const std::filesystem::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
