/*
 * Writes a file under a temporary name and renames it over the target once the writes and the
 * close have succeeded. The shorter overload passes its block as the head with an empty body.
 */
#include "datasources/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/windows/Files.h"

namespace {

bool WriteAll(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop advances by the count taken; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteWholeFile(std::u16string_view path, const void* head, size_t headSize, const void* body, size_t bodySize) {
  if (path.empty()) return false;
  const std::string target = nimbrel::win::ToSystemPath(path);
  static std::atomic<unsigned> counter{0};
  // Same folder, so the rename never crosses file systems; a name no reader
  // asks for, unique per process and call.
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".~%ld.%u", static_cast<long>(::getpid()), counter.fetch_add(1));
  const std::string temporary = target + suffix;
  // O_EXCL makes the open fail if the name already exists, so no other file is overwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = (headSize == 0 || WriteAll(fd, head, headSize)) && (bodySize == 0 || WriteAll(fd, body, bodySize));
  // Closing can report a delayed write error, so it is checked before the rename.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool WriteWholeFile(std::u16string_view path, const void* bytes, size_t size) {
  return WriteWholeFile(path, bytes, size, nullptr, 0);
}
