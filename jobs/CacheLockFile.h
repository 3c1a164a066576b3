#pragma once
// The lock files beside a layer cache ("lock" while tiles are deleted,
// "lock_<level>" while a level of an elevation cache is written). Several
// processes may hold one lock file at once; the file disappears when the
// last holder has released it, so its presence tells other processes that
// the work is still going on.
//
// A holder keeps the file open with a shared lock. A release closes its own
// handle and deletes the file once no other holder keeps it (an exclusive
// lock can be had); while another holder does, it retries every retry
// interval, unless the job is cancelled. Any other failure (the name is a
// folder, the folder is gone, no permission) ends the wait at once: the
// release is then reported to the caller and done. A holder whose process
// died holds nothing (its lock ended with it). Handles are close-on-exec;
// a child forked without exec shares the holds open at the fork.
#include <string>

#include "platform/com/ComTypes.h"

struct ICancelTracker;
using ITrackCancel = ICancelTracker;

class CacheLockFile {
 public:
  CacheLockFile() = default;
  CacheLockFile(const CacheLockFile&) = delete;
  CacheLockFile& operator=(const CacheLockFile&) = delete;
  ~CacheLockFile();

  // Opens (creating when missing) the lock file path and holds it. False
  // when it cannot be opened; nothing is held then.
  bool Take(const std::string& path);
  bool Held() const { return fd_ >= 0; }

  // How a release ended.
  enum class Release { Deleted, AlreadyGone, Cancelled, Failed };
  // Lets go of the file and deletes it once no other holder keeps it (see
  // above). trackCancel may be null. A lock never taken releases nothing
  // but still waits for a file of that name left by other holders.
  Release ReleaseAndDelete(ITrackCancel* trackCancel, int retryMilliseconds = 1000);

  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Waits (as a release does) until no holder keeps the lock file at path and
// deletes it; for a file this process never opened.
CacheLockFile::Release DeleteLockFileWhenFree(const std::string& path, ITrackCancel* trackCancel,
                                              int retryMilliseconds = 1000);
