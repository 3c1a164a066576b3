/*
 * Implements the zip archive object over one libzip handle, archive_, which is null while nothing
 * is open. Open and Create both go through OpenWith, which discards an archive still open before
 * taking the next. Added files are only queued; Close writes them, while Discard and the
 * destructor drop them. ExtractAll makes one pass over the entry names with ZipEntryStaysInside
 * and a second pass that writes the files.
 */
#include "platform/objectmodel/ZipArchive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/objectmodel/ObjectBase.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

std::string PathOf(BSTR text) { return text ? nimbrel::win::Utf16ToUtf8(text) : std::string(); }

bool IsLinkEntry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 shifted gives
  // 0xA1FF, whose type bits 0xA000 are S_IFLNK.
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

class ZipArchive final : public IZipArchive {
 public:
  NIMBREL_OM_UNKNOWN
  ~ZipArchive() { Discard(); }

  HRESULT Open(BSTR path) override { return OpenWith(PathOf(path), ZIP_RDONLY); }
  HRESULT Create(BSTR path) override { return OpenWith(PathOf(path), ZIP_CREATE | ZIP_TRUNCATE); }
  HRESULT Close() override {
    if (!archive_) return S_FALSE;
    zip_t* archive = archive_;
    archive_ = nullptr;
    // A failed zip_close leaves the handle allocated, so it still has to be discarded. archive_ is
    // already null by then, which keeps the destructor from freeing it again.
    if (zip_close(archive) != 0) {
      zip_discard(archive);
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT AddFile(BSTR path) override {
    if (!archive_) return E_UNEXPECTED;
    const std::string file = PathOf(path);
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return E_INVALIDARG;
    const std::string name = std::filesystem::path(file).filename().string();
    // The source only refers to the file, whose data is read when zip_close writes the archive, so
    // the file must stay in place until Close. Start 0 and length -1 take all of it.
    zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
    if (!source) return E_FAIL;
    // The archive owns the source once this succeeds; after a failure it is still ours to free.
    // Overwriting means that adding a/x.txt and then b/x.txt leaves one entry, x.txt, from b.
    if (zip_file_add(archive_, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return E_FAIL;
    }
    return S_OK;
  }
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  HRESULT ExtractAll(BSTR folder) override {
    if (!archive_) return E_UNEXPECTED;
    const std::filesystem::path root = PathOf(folder);
    std::error_code ec;
    if (root.empty() || !std::filesystem::is_directory(root, ec)) return E_INVALIDARG;
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) return E_FAIL;
    // Every entry is checked before anything is written; two entries of
    // one name would leave the folder with whichever came last.
    std::set<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      if (!name || !ZipEntryStaysInside(name, IsLinkEntry(archive_, static_cast<zip_uint64_t>(i)))) return E_FAIL;
      if (!names.insert(name).second) return E_FAIL;
    }
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
      const std::string name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      const std::filesystem::path target = root / name;
      // The first pass refused null and empty names, so back() has a character to read. A trailing
      // slash marks a folder entry.
      if (name.back() == '/') {
        std::filesystem::create_directories(target, ec);
        if (ec) return E_FAIL;
        continue;
      }
      // An archive may hold a/b.txt without an entry for a/, so the parent folders are made here.
      std::filesystem::create_directories(target.parent_path(), ec);
      if (ec) return E_FAIL;
      zip_file_t* entry = zip_fopen_index(archive_, static_cast<zip_uint64_t>(i), 0);
      if (!entry) return E_FAIL;
      FILE* out = std::fopen(target.c_str(), "wb");
      bool ok = out != nullptr;
      while (ok) {
        const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
        if (got < 0) ok = false;
        // Zero is the normal end of the entry and leaves ok true; a negative count has just
        // cleared it.
        if (got <= 0) break;
        ok = std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
      }
      zip_fclose(entry);
      // Buffered data may reach the disk only in fclose, so a full disk can first show up here.
      if (out && std::fclose(out) != 0) ok = false;
      if (!ok) return E_FAIL;
    }
    return S_OK;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IZipArchive)) return static_cast<IZipArchive*>(this);
    return nullptr;
  }
  HRESULT OpenWith(const std::string& path, int flags) {
    if (path.empty()) return E_INVALIDARG;
    Discard();
    int error = 0;
    archive_ = zip_open(path.c_str(), flags, &error);
    return archive_ ? S_OK : E_FAIL;
  }
  void Discard() {
    if (archive_) zip_discard(archive_);
    archive_ = nullptr;
  }

  zip_t* archive_ = nullptr;
};

}  // namespace

bool ZipEntryStaysInside(const char* name, bool isLink) {
  if (isLink || !name || !*name) return false;
  const std::string text(name);
  if (text[0] == '/' || text[0] == '\\') return false;
  if (text.size() >= 2 && text[1] == ':') return false;  // a drive
  size_t start = 0;
  // Checks one component at a time, so "a/../b" fails at its second while "a..b/c" passes. After
  // the last component start becomes size + 1 and ends the loop; a trailing slash leaves start
  // equal to size, which compares one empty component and is still a valid position.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void RegisterZipArchiveClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ZipArchive>(CLSID_ZipArchive); });
}

}  // namespace nimbrel::om
