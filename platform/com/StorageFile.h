#pragma once
// The file under a compound file storage: Windows share modes, whole-file
// reads and atomic replacement. Used by Storage.cpp only.
//
// Share modes. flock() has only "shared" and "exclusive", which cannot say
// "I only read, and nobody may write while I am open" (deny-write readers
// must coexist with each other and with deny-none readers, but not with
// writers). So every open takes shared open-file-description byte-range
// locks (fcntl F_OFD_SETLK, advisory, far past any data) on one byte per
// fact: "has read access", "has write access", "denies read", "denies
// write". An open is refused with STG_E_SHAREVIOLATION when what it asks
// for is denied by an earlier open, or what it denies is held by one. The
// test and the taking happen under a short flock() on the file, so two
// openers never both pass the test. OFD locks belong to the open file, so
// two opens in one process conflict just as two processes do.
//
// Replacement. A file is never rewritten in place: the new bytes go to a
// temporary file in the same folder, which takes the owner's share locks,
// is flushed with fsync and then renamed over the original (and the folder
// flushed). A failure at any step removes the temporary file and leaves
// the original as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"

namespace nimbrel::storage {

struct ShareMode {
  bool read = true;
  bool write = false;
  bool denyRead = false;
  bool denyWrite = false;
};

// The STGM access and share bits as a ShareMode. No share bits count as
// deny-none.
ShareMode ShareModeFromStgm(DWORD mode);

// An open of a file holding its share locks until closed.
class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile() { Close(); }

  // Opens an existing file (the file must be writable when share.write).
  // STG_E_FILENOTFOUND, STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED,
  // STG_E_SHAREVIOLATION.
  HRESULT Open(const std::string& path, const ShareMode& share);
  // Creates a new file (fails with STG_E_FILEALREADYEXISTS when one is
  // there) with the given first contents.
  HRESULT CreateNew(const std::string& path, const ShareMode& share, const std::vector<uint8_t>& bytes);
  // A new file with a unique name in the temporary folder.
  HRESULT CreateTemporary(const ShareMode& share, const std::vector<uint8_t>& bytes);
  // The whole file as it is now.
  HRESULT ReadAll(std::vector<uint8_t>& bytes) const;
  // Atomically replaces the file's contents (see above); afterwards this
  // object holds the new file.
  HRESULT Replace(const std::vector<uint8_t>& bytes);
  // Removes the file from its folder (the open stays valid).
  void Unlink();
  void Close();

  const std::string& path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  HRESULT LockShared(int fd) const;

  int fd_ = -1;
  std::string path_;
  ShareMode share_;
};

// The STG_E_* code for an errno value.
HRESULT HresultFromErrno(int error, HRESULT fallback);

}  // namespace nimbrel::storage
