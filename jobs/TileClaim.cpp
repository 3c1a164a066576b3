#include "jobs/TileClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TileClaim::~TileClaim() { Abandon(); }

HRESULT TileClaim::Claim(const std::string& tilePath) {
  Abandon();
  tilePath_ = tilePath;
  const std::string claim = ClaimPath();
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Exists(tilePath)) return S_FALSE;
    int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == EEXIST) {
      // Someone's claim: live when its lock is held, else left by a holder
      // that died and taken over.
      fd = ::open(claim.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // its holder has just finished
        return E_FAIL;
      }
    } else if (fd < 0) {
      return E_FAIL;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      return busy ? E_PENDING : E_FAIL;
    }
    // The lock must be on the file the claim name still names (a holder may
    // have committed or dropped it between our open and our lock).
    struct stat own {}, named {};
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
      ::close(fd);
      return E_FAIL;
    }
    if (::lstat(claim.c_str(), &named) != 0 || named.st_ino != own.st_ino || named.st_dev != own.st_dev) {
      ::close(fd);
      continue;
    }
    if (Exists(tilePath)) {  // finished by the holder we follow
      ::unlink(claim.c_str());
      ::close(fd);
      return S_FALSE;
    }
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return E_FAIL;
    }
    fd_ = fd;
    return S_OK;
  }
  return E_FAIL;
}

bool TileClaim::Write(const void* bytes, size_t size) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

HRESULT TileClaim::Commit() {
  if (fd_ < 0) return E_FAIL;
  const std::string claim = ClaimPath();
  HRESULT hr = S_OK;
  if (::link(claim.c_str(), tilePath_.c_str()) != 0) hr = errno == EEXIST ? S_FALSE : E_FAIL;
  ::unlink(claim.c_str());
  ::close(fd_);
  fd_ = -1;
  return hr;
}

void TileClaim::Abandon() {
  if (fd_ < 0) return;
  ::unlink(ClaimPath().c_str());
  ::close(fd_);
  fd_ = -1;
}
