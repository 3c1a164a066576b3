/*
 * Opens, creates, reads and replaces a file while one descriptor carries its share locks. Open,
 * CreateNew and CreateTemporary each close the previous descriptor, record the share mode, lock
 * the new descriptor and keep it in fd_ once the whole step has succeeded. Replace then builds a
 * second file, locks it with the same recorded mode and swaps the descriptors, so one of those
 * three must have succeeded before ReadAll or Replace is called. Failed opens and writes turn
 * errno into a result through HresultFromErrno, with a fallback for values it does not list.
 */
#include "platform/com/StorageFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace nimbrel::storage {
namespace {

// Lock bytes far past any data a compound file holds; the locks are
// advisory and never stop a read or a write.
constexpr off_t kLockBase = 0x7FFF0000;
enum LockByte : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// Probes with a write lock because that conflicts even with a read lock of another open file; the
// kernel sets l_type to F_UNLCK when nothing conflicts. Locks held through fd itself do not count.
// The zeroed struct matters, as OFD commands require l_pid to be 0.
bool LockHeld(int fd, off_t byte) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kLockBase + byte;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;  // no OFD locks on this file system
  return probe.l_type != F_UNLCK;
}

// A read lock lets several opens hold the same byte, so two readers can both mark kHasRead.
void TakeLock(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + byte;
  lock.l_len = 1;
  (void)fcntl(fd, F_OFD_SETLK, &lock);
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do rc = flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes from the descriptor's current position, which is 0 for the newly created files passed
// here. write may take fewer bytes than asked, so done advances by what it took, and S_OK means
// fsync succeeded too.
HRESULT WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno, STG_E_WRITEFAULT);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return HresultFromErrno(errno, STG_E_WRITEFAULT);
  return S_OK;
}

// Resolves links and relative parts so that a later Replace renames over the real file, even after
// the working directory has changed.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

HRESULT OpenError(int error) { return HresultFromErrno(error, STG_E_FILENOTFOUND); }

}  // namespace

HRESULT HresultFromErrno(int error, HRESULT fallback) {
  switch (error) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR:
    case ENAMETOOLONG: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return STG_E_ACCESSDENIED;
    case EEXIST: return STG_E_FILEALREADYEXISTS;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return STG_E_MEDIUMFULL;
    case EMFILE:
    case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return fallback;
  }
}

ShareMode ShareModeFromStgm(DWORD mode) {
  ShareMode share;
  // Example: STGM_READWRITE with STGM_SHARE_EXCLUSIVE sets all four flags; plain STGM_READ sets
  // read alone.
  const DWORD access = mode & 3;
  share.read = access != STGM_WRITE;
  share.write = access == STGM_WRITE || access == STGM_READWRITE;
  switch (mode & 0x70) {
    case STGM_SHARE_EXCLUSIVE: share.denyRead = share.denyWrite = true; break;
    case STGM_SHARE_DENY_WRITE: share.denyWrite = true; break;
    case STGM_SHARE_DENY_READ: share.denyRead = true; break;
    default: break;
  }
  return share;
}

HRESULT SharedFile::LockShared(int fd) const {
  if (FlockRetrying(fd, LOCK_EX) != 0) return STG_E_LOCKVIOLATION;
  // Two readers that deny writing pass each other, since neither finds kDeniesRead or kHasWrite
  // held; a writer coming later finds kDeniesWrite and is refused.
  const bool conflict = (share_.read && LockHeld(fd, kDeniesRead)) || (share_.write && LockHeld(fd, kDeniesWrite)) ||
                        (share_.denyRead && LockHeld(fd, kHasRead)) ||
                        (share_.denyWrite && LockHeld(fd, kHasWrite));
  if (!conflict) {
    if (share_.read) TakeLock(fd, kHasRead);
    if (share_.write) TakeLock(fd, kHasWrite);
    if (share_.denyRead) TakeLock(fd, kDeniesRead);
    if (share_.denyWrite) TakeLock(fd, kDeniesWrite);
  }
  FlockRetrying(fd, LOCK_UN);
  return conflict ? STG_E_SHAREVIOLATION : S_OK;
}

HRESULT SharedFile::Open(const std::string& path, const ShareMode& share) {
  Close();
  share_ = share;
  // The file may be replaced between open() and the locks; then the locks
  // sit on a file no longer under the name, and the open is tried again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // O_RDWR even for write-only access, because a read lock needs a descriptor open for reading.
    const int fd = ::open(path.c_str(), (share.write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return OpenError(errno);
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
      ::close(fd);
      return STG_E_ACCESSDENIED;
    }
    if (HRESULT hr = LockShared(fd); FAILED(hr)) {
      ::close(fd);
      return hr;
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      fd_ = fd;
      path_ = Absolute(path);
      return S_OK;
    }
    ::close(fd);
  }
  return STG_E_LOCKVIOLATION;
}

HRESULT SharedFile::CreateNew(const std::string& path, const ShareMode& share, const std::vector<uint8_t>& bytes) {
  Close();
  share_ = share;
  // O_EXCL makes creation fail if the name exists, so the cleanup below is not reached for a file
  // that was there before.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return HresultFromErrno(errno, STG_E_WRITEFAULT);
  HRESULT hr = LockShared(fd);
  if (SUCCEEDED(hr)) hr = WriteAll(fd, bytes);
  if (FAILED(hr)) {
    ::unlink(path.c_str());
    ::close(fd);
    return hr;
  }
  fd_ = fd;
  path_ = Absolute(path);
  return S_OK;
}

HRESULT SharedFile::CreateTemporary(const ShareMode& share, const std::vector<uint8_t>& bytes) {
  Close();
  share_ = share;
  const char* folder = std::getenv("TMPDIR");
  std::string name = std::string(folder && *folder ? folder : "/tmp") + "/nimbrel-storage-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return HresultFromErrno(errno, STG_E_WRITEFAULT);
  HRESULT hr = LockShared(fd);
  if (SUCCEEDED(hr)) hr = WriteAll(fd, bytes);
  if (FAILED(hr)) {
    ::unlink(name.c_str());
    ::close(fd);
    return hr;
  }
  fd_ = fd;
  path_ = Absolute(name);
  return S_OK;
}

HRESULT SharedFile::ReadAll(std::vector<uint8_t>& bytes) const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return STG_E_READFAULT;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // pread leaves the file position alone. Bytes added after fstat are not read.
    const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return STG_E_READFAULT;
    }
    if (n == 0) break;  // shrunk meanwhile
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return S_OK;
}

HRESULT SharedFile::Replace(const std::vector<uint8_t>& bytes) {
  const size_t slash = path_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string temporary = folder + "/." + base + ".tmp-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return HresultFromErrno(errno, STG_E_WRITEFAULT);
  struct stat st {};
  // mkostemp creates the file with mode 0600; copying the old permission bits keeps access for
  // other users as it was.
  if (fstat(fd_, &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
  // Locked before the rename, so whoever opens the name afterwards already meets these locks. The
  // locks held through fd_ belong to the old file and do not conflict.
  HRESULT hr = LockShared(fd);
  if (SUCCEEDED(hr)) hr = WriteAll(fd, bytes);
  if (SUCCEEDED(hr) && ::rename(temporary.c_str(), path_.c_str()) != 0) hr = HresultFromErrno(errno, STG_E_WRITEFAULT);
  if (FAILED(hr)) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return hr;
  }
  // A failed folder flush is not reported, since the rename has already taken effect.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  ::close(fd_);
  fd_ = fd;
  return S_OK;
}

void SharedFile::Unlink() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void SharedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace nimbrel::storage
