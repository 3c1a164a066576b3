/*
 * Each instance creates its own uniquely named directory, hands out paths inside it as UTF-8 or
 * UTF-16, and deletes the whole tree on destruction.
 */
#pragma once
// A fresh folder for one test, removed with everything in it afterwards.
#include <ftw.h>
#include <stdlib.h>

#include <string>

#include "platform/windows/Utf.h"

namespace nimbrel::win::testing {

class TempFolder {
 public:
  TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name; on failure path_
    // stays empty and the destructor removes nothing.
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    // FTW_DEPTH visits contents before their directory, so remove finds each directory already
    // emptied; FTW_PHYS does not follow symbolic links.
    if (!path_.empty())
      nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  std::u16string WidePath(const std::string& relative = {}) const {
    return Utf8ToUtf16(relative.empty() ? path_ : Path(relative));
  }

 private:
  std::string path_;
};

}  // namespace nimbrel::win::testing
