/*
 * Marks a path as in use across processes by holding a shared flock on a file of that name, and
 * deletes the file once nobody holds it. Take keeps the descriptor that carries the lock;
 * ReleaseAndDelete closes it, then retries the deletion until it succeeds, fails, finds the file
 * gone or is cancelled. Both sides compare device and inode of the opened file with what the name
 * leads to, because a lock on an unlinked file excludes nobody.
 */
#include "jobs/CacheLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/objectmodel/ProgressObjects.h"

namespace {

bool Cancelled(ITrackCancel* trackCancel) {
  if (trackCancel == nullptr) return false;
  VARIANT_BOOL goOn = VARIANT_TRUE;
  // A failed Continue call counts as not cancelled, so the wait goes on.
  return SUCCEEDED(trackCancel->Continue(&goOn)) && goOn == VARIANT_FALSE;
}

enum class Try { Deleted, Gone, Busy, Failed };

// One try at deleting the lock file: it goes only when an exclusive lock can
// be had on the very file the name still names.
Try TryDelete(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Try::Gone : Try::Failed;
  Try result = Try::Failed;
  struct stat own {}, named {};
  if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    result = Try::Failed;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = errno == EWOULDBLOCK ? Try::Busy : Try::Failed;
  } else if (::stat(path.c_str(), &named) != 0) {
    result = errno == ENOENT ? Try::Gone : Try::Failed;
  } else if (named.st_ino != own.st_ino || named.st_dev != own.st_dev) {
    result = Try::Busy;  // replaced by a new holder's file meanwhile: look again
  } else {
    // Unlinked with the exclusive lock still held: a Take that already opened this file gets its
    // lock only after the close, sees that the name no longer matches and opens afresh.
    result = ::unlink(path.c_str()) == 0 ? Try::Deleted : (errno == ENOENT ? Try::Gone : Try::Failed);
  }
  ::close(fd);
  return result;
}

}  // namespace

CacheLockFile::~CacheLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CacheLockFile::Take(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  // A releaser may delete the file between our open and our lock: hold
  // only the file the name still names.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    struct stat own {}, named {};
    // Shared locks coexist, so this waits only while a deleter has the exclusive one.
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || ::flock(fd, LOCK_SH) != 0) {
      ::close(fd);
      return false;
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_ino == own.st_ino && named.st_dev == own.st_dev) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
  }
  return false;
}

CacheLockFile::Release CacheLockFile::ReleaseAndDelete(ITrackCancel* trackCancel, int retryMilliseconds) {
  // Our own shared lock has to go first, or TryDelete, which opens a second descriptor, would find
  // the file busy for ever.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return Release::AlreadyGone;
  return DeleteLockFileWhenFree(path_, trackCancel, retryMilliseconds);
}

CacheLockFile::Release DeleteLockFileWhenFree(const std::string& path, ITrackCancel* trackCancel,
                                              int retryMilliseconds) {
  for (;;) {
    switch (TryDelete(path)) {
      case Try::Deleted:
        return CacheLockFile::Release::Deleted;
      case Try::Gone:
        return CacheLockFile::Release::AlreadyGone;
      case Try::Failed:
        return CacheLockFile::Release::Failed;
      case Try::Busy:
        break;
    }
    // Asked only after a busy try, so even a cancelled caller gets one attempt at deletion.
    if (Cancelled(trackCancel)) return CacheLockFile::Release::Cancelled;
    std::this_thread::sleep_for(std::chrono::milliseconds(retryMilliseconds));
  }
}
