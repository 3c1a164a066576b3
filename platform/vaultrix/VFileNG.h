#pragma once
// VFileNG: a file of variable-length byte records, each written and read
// whole under an integer id. The stand-in keeps one simple, documented format:
//
//   header (32 bytes): "VFILENG1" (8 bytes), u32 header size (32),
//                      u32 format version (1), 16 reserved zero bytes
//   entries, appended: u64 record id, u32 payload length, u32 CRC-32 of the
//                      payload (the zlib/PNG polynomial), payload bytes
//
// All integers little-endian. A later entry with an id replaces an earlier
// one. Opening scans the entries into an index; an entry counts only when its
// payload matches its CRC (one that does not is passed over, and the id keeps
// its earlier record if any). A truncated last entry (a crash while writing)
// ends the scan, so the records before it stay readable; the first append
// cuts the file at the end of the last entry that counts, so the bytes of a
// crash's remains never come back as records. A record whose payload no
// longer matches its CRC when it is read reads as absent.
//
// Modes: 0 read only, 1 read and write. The flags of Open, Create and Close
// are accepted and do not change anything (the original library's sharing
// and caching options). One object is used by one thread at a time; several
// objects may read the same file at once (reads are positioned, pread).
// Ids are 64-bit, so that callers never need to cut object ids.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/com/ComTypes.h"

class VFileNG {
 public:
  explicit VFileNG(const char16_t* path);
  ~VFileNG();
  VFileNG(const VFileNG&) = delete;
  VFileNG& operator=(const VFileNG&) = delete;

  // Opens the existing file; false when it is missing or not a record file.
  bool Open(int mode, bool quiet);
  // Makes a new, empty file (replacing any file at the path), open in mode.
  bool Create(int mode, bool failIfExists, int growthHint, bool temporary);
  // Closes the file (the object can open it again).
  void Close(bool discard);
  // Deletes the file from disk, closing it first.
  bool DeleteFileW();
  bool IsOpen() const { return m_fd >= 0; }

  // Appends the record (replacing an earlier one of that id). Needs mode 1.
  bool InsertRecordWithId(int64_t id, const void* bytes, uint32_t length);
  // Copies the record into buffer. *length receives the record's size; when
  // capacity is too small nothing is copied and the result is false with
  // *length telling the size needed. false with *length 0 for a missing or
  // damaged record.
  bool ReadRecord(int64_t id, void* buffer, uint32_t capacity, uint32_t* length);
  // The size of a record, 0 when absent.
  uint32_t GetRecordLength(int64_t id) const;
  bool Flush();
  int64_t GetRecordCount() const { return static_cast<int64_t>(m_index.size()); }

 private:
  struct Entry {
    uint64_t offset;  // of the payload
    uint32_t length;
    uint32_t crc;
  };
  bool Scan();

  std::string m_path;  // UTF-8, '/' separators
  int m_fd = -1;
  int m_mode = 0;
  uint64_t m_end = 0;       // where the next entry goes
  uint64_t m_fileSize = 0;  // the file's length as far as known (cut to m_end before an append)
  std::unordered_map<int64_t, Entry> m_index;
};
