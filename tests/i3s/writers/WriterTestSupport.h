#pragma once
// Shared set-up of the writer tests: a scratch folder per test, a package
// writer that records its entries, file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "i3s/SpkWriter.h"
#include "platform/objectmodel/Registration.h"
#include "platform/windows/Utf.h"

namespace writertest {

// A package writer that keeps its entries in memory (names as given).
class RecordingPackage : public i3slib::utl::Slpk_writer {
 public:
  RecordingPackage() : Slpk_writer("") {}
  bool append(const std::string& name, const char* bytes, int size, int, int) override {
    std::lock_guard lock(mutex);
    if (fail) return false;
    entries[name].assign(bytes, bytes + size);
    ++appends;
    return true;
  }
  std::mutex mutex;
  std::map<std::string, std::vector<uint8_t>> entries;
  int appends = 0;
  bool fail = false;
};

inline std::filesystem::path ScratchFolder(const std::string& name) {
  nimbrel::om::RegisterObjectModelClasses();
  auto p = std::filesystem::path(NIMBREL_BINARY_DIR) / "tests" / "scratch" / "i3s_writers" / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

inline std::u16string W(const std::string& s) { return nimbrel::win::Utf8ToUtf16(s); }
inline std::u16string W(const std::filesystem::path& p) { return nimbrel::win::Utf8ToUtf16(p.string()); }

// Every file below folder, relative, with '/'.
inline std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace writertest
