#pragma once
// The scene layer package writer: an SLPK, i.e. a ZIP archive whose entries
// are stored (not deflated: the payloads are gzip already). Held by
// shared_ptr; clones of a scene writer on several threads append into one
// package, so appends are serialised under one lock.
//
// Names are accepted as the scene writers give them ("\nodes\4\...",
// "sublayers\2\nodepages\0.json.gz") and mapped once: leading separators are
// dropped, '\' becomes '/', the bytes are UTF-8 (the ZIP language-encoding
// flag is set). A name with an empty, "." or ".." part or a control
// character is refused. Appending a name again replaces the earlier entry
// (its bytes stay in the file, unlisted).
//
// Each entry is written to the file as it arrives (local header, then the
// bytes), so the package may grow far beyond memory. The lock covers only
// the entry's place in the file and its listing: the bytes are written
// there after it is released, so writers on several threads write at once;
// finish and abandon wait for the writes under way. ZIP64 records are used
// for an entry, an offset or an entry count that needs them. finish() adds
// "metadata.json" (folder pattern, compressions, I3S version, node count)
// and, last, the name index "@specialIndexFileHASH128@" (MD5 of each
// lower-cased name and its local header offset, sorted), then the central
// directory. abandon() removes the partial file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace i3slib::utl {

class Slpk_writer {
 public:
  // A writer creating (or replacing) the package at path (UTF-8); null when
  // the file cannot be created.
  static std::shared_ptr<Slpk_writer> create(const std::string& path);

  virtual ~Slpk_writer();
  Slpk_writer(const Slpk_writer&) = delete;
  Slpk_writer& operator=(const Slpk_writer&) = delete;

  // Appends one entry. kind and encoding are the two enumeration values the
  // scene writers pass (1 and 1 for every entry); they do not change the
  // stored form. False for a refused name, a negative size, null bytes with
  // a size, a write failure, or after finish/abandon.
  virtual bool append(const std::string& name, const char* bytes, int size, int kind = 1, int encoding = 1);
  // Completes the archive and closes it; false when a write failed (the
  // partial file is then removed).
  virtual bool finish();
  virtual void abandon();

  // The mapped ZIP name of a writer's name, or empty when it is refused.
  static std::string map_name(const std::string& name);

  const std::string& path() const { return path_; }

 protected:
  explicit Slpk_writer(std::string path);

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool zip64 = false;
  };
  bool open();
  // Lists the entry at the end of the file and reserves its room there;
  // *header gets its local header, *offset where that goes.
  void reserve_locked(const std::string& name, uint64_t size, uint32_t crc, std::vector<uint8_t>* header,
                      uint64_t* offset);
  // Writes head, then n bytes of body, at offset (no lock needed).
  bool write_at(uint64_t offset, const std::vector<uint8_t>& head, const char* body, uint64_t n);
  // Lists and writes an entry while the lock is held and no append writes.
  bool write_entry_locked(const std::string& name, const char* bytes, uint64_t size);
  // Waits (lock held, so no append starts) until no append writes.
  void wait_idle();
  void close_file();

  std::mutex mutex_;
  // Appends writing their bytes outside the lock; they finish without it.
  std::atomic<int> writing_{0};
  std::string path_;
  int fd_ = -1;
  uint64_t position_ = 0;  // the end of the room reserved so far
  std::atomic<bool> failed_{false};
  bool closed_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // name -> entries_ slot
  std::set<std::string> nodes_;                    // node folders at the root
};

}  // namespace i3slib::utl
