/*
 * Carries out Windows file calls with POSIX system calls. Paths are converted by ToSystemPath, the
 * system call runs, and a failure passes through ErrorFromErrno or LastErrorOf into SetLastError;
 * the functions starting with _w report through errno instead. CreateFileW wraps a descriptor in a
 * FileObject behind a handle, and the read, seek, size, time and range-lock calls look that object
 * up again. Sharing between openers rests on flock: CreateFileW holds a lock for the life of the
 * handle and DeleteFileW tests for it. Listings and walks read a whole folder first and then work
 * from that list.
 */
#include "platform/windows/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/windows/Utf.h"
#include "platform/windows/WinError.h"

namespace nimbrel::win {

// Only the separators change: "lib\a.txt" becomes "lib/a.txt". Drive letters get no special
// treatment, and a backslash cannot be part of a file name here.
std::string ToSystemPath(std::u16string_view path) {
  std::string out = Utf16ToUtf8(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string ToSystemPath(const char16_t* path) {
  return path ? ToSystemPath(std::u16string_view(path)) : std::string();
}

// Several errno values share one Windows code, so the result cannot be turned back. When a path is
// at hand LastErrorOf is the better call, since it can tell a missing folder from a missing file.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

namespace {

// Lets a caller set the error and leave in one return statement. The argument is evaluated before
// SetLastError runs, so errno may be read inside it.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A missing file whose folder is missing too is "path not found", as on Windows.
DWORD MissingError(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  const std::string parent = path.substr(0, slash);
  // For "a/b/c.txt" this asks about "a/b". A parent that is a plain file counts as a missing
  // folder too.
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

DWORD LastErrorOf(const std::string& path, int error) {
  if (error == ENOENT) return MissingError(path);
  return ErrorFromErrno(error);
}

// Separator style of a path: the last one it uses, '/' when none.
char16_t SeparatorOf(std::u16string_view path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string_view::npos ? u'/' : path[at];
}

// Stops at one character, so "/" stays the root and does not become an empty path: "a/b//" gives
// "a/b".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // The Latin-1 letters lie 32 apart like the ASCII ones: 0xE9 folds to 0xC9. 0xF7 is the division
  // sign, not a letter, and 0xFF is left out because its capital lies outside this block.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

// Windows' wildcards without case: '*' any run, '?' one unit; "*.*" is "*".
bool Matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") pattern = u"*";
  // starP remembers the last '*' and starN the place in the name where its run ends so far. On a
  // mismatch the run is made one unit longer and the rest of the pattern tried again: for "*ab"
  // against "aab", 'b' fails on the second 'a', the run grows from nothing to "a", and "ab" then
  // fits. Going back to the latest '*' alone is enough.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool FoldedLess(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return FoldChar(x) < FoldChar(y); });
}

// A link to a folder carries both the directory and the reparse bit. Read-only means that nobody
// has a write bit, so mode 0464 is still writable here, and NORMAL is given only when no other bit
// is.
DWORD AttributesOf(const struct stat& st, bool link, bool targetIsFolder) {
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode) || (link && targetIsFolder)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (link) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return attributes;
}

// Copies the bytes and the times; a newly made target gets the source's permission bits, less the
// umask. On failure error holds the Windows code, and setting the last error is left to the
// caller.
bool CopyContents(const std::string& from, const std::string& to, bool failIfExists, DWORD& error) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = LastErrorOf(from, errno);
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC),
                       st.st_mode & 07777);
  if (out < 0) {
    error = errno == EEXIST ? ERROR_FILE_EXISTS : LastErrorOf(to, errno);
    close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // errno is read here, before futimens, close and unlink below can overwrite it.
  if (!ok) error = ErrorFromErrno(errno);
  // Windows keeps the last-write time of the copied file.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) futimens(out, times);
  // Some file systems report a failed write only at close, so a good result is not known until
  // close has succeeded.
  if (close(out) != 0 && ok) {
    ok = false;
    error = ErrorFromErrno(errno);
  }
  close(in);
  // A partial target is removed, so a failed copy does not leave a file that looks complete.
  if (!ok) unlink(to.c_str());
  return ok;
}

// ---- File objects ---------------------------------------------------------

class FileObject : public IoObject {
 public:
  // Takes over fd, which the destructor closes. Closing it also releases the flock that
  // CreateFileW took.
  FileObject(int fd, std::string path, bool deleteOnClose)
      : fd_(fd), path_(std::move(path)), deleteOnClose_(deleteOnClose) {}
  ~FileObject() override {
    if (deleteOnClose_) {
      struct stat mine, named;
      // Deletes only if the name still leads to this very file. Inode and device together identify
      // it; without the test a file that was put under the same name later would be removed in its
      // place.
      if (fstat(fd_, &mine) == 0 && stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev)
        unlink(path_.c_str());
    }
    close(fd_);
  }

  int fd() const { return fd_; }

  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* at) override {
    if (done) *done = 0;
    DWORD total = 0;
    auto* p = static_cast<char*>(buffer);
    // With an OVERLAPPED the transfer goes to its own 64-bit offset and the file position is not
    // moved: OffsetHigh 1 and Offset 0 mean byte 4294967296. Without one the shared position is
    // used and advanced.
    const off_t base = at ? static_cast<off_t>((static_cast<uint64_t>(at->u.s.OffsetHigh) << 32) | at->u.s.Offset) : 0;
    // read may answer fewer bytes than asked for, so the loop goes on. On an error done still
    // tells how much arrived before it.
    while (total < size) {
      const ssize_t n = at ? pread(fd_, p + total, size - total, base + total) : read(fd_, p + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (done) *done = total;
        return Fail(ErrorFromErrno(errno));
      }
      if (n == 0) break;  // end of file: success with fewer bytes, as Windows
      total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    if (at) at->InternalHigh = total;
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* at) override {
    if (done) *done = 0;
    DWORD total = 0;
    const auto* p = static_cast<const char*>(buffer);
    const off_t base = at ? static_cast<off_t>((static_cast<uint64_t>(at->u.s.OffsetHigh) << 32) | at->u.s.Offset) : 0;
    while (total < size) {
      const ssize_t n =
          at ? pwrite(fd_, p + total, size - total, base + total) : write(fd_, p + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (done) *done = total;
        return Fail(n < 0 ? ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
      }
      total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    if (at) at->InternalHigh = total;
    return TRUE;
  }

  BOOL Flush() override { return fsync(fd_) == 0 ? TRUE : Fail(ErrorFromErrno(errno)); }

 private:
  int fd_;
  std::string path_;
  bool deleteOnClose_;
};

// The returned pointer shares ownership, so the descriptor stays open while a caller works with it
// even if another thread closes the handle meanwhile. On null the error is already set and callers
// just return FALSE.
std::shared_ptr<FileObject> FileOf(HANDLE handle) {
  auto file = LookupHandleAs<FileObject>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// ---- Find handles ---------------------------------------------------------

struct FoundEntry {
  std::u16string name;
  WIN32_FIND_DATAW data;
};

class FindObject : public KernelObject {
 public:
  std::vector<FoundEntry> entries;
  size_t next = 0;
};

void FillFindData(const std::string& folder, const std::u16string& name, WIN32_FIND_DATAW& data) {
  std::memset(&data, 0, sizeof data);
  const std::string full = folder + "/" + Utf16ToUtf8(name);
  struct stat st;
  if (lstat(full.c_str(), &st) == 0) {
    const bool link = S_ISLNK(st.st_mode);
    struct stat target;
    const bool targetIsFolder = link && stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    data.dwFileAttributes = AttributesOf(st, link, targetIsFolder);
    // The change time moves forward with each change of mode or content, so the earlier of it and
    // the last write serves as creation time. The two are compared by whole seconds.
    data.ftCreationTime = TimespecToFileTime(st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim);
    data.ftLastAccessTime = TimespecToFileTime(st.st_atim);
    data.ftLastWriteTime = TimespecToFileTime(st.st_mtim);
    if (!S_ISDIR(st.st_mode)) {
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data.nFileSizeLow = static_cast<DWORD>(size);
    }
  } else {
    data.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::memcpy(data.cFileName, name.data(), n * sizeof(char16_t));
  data.cFileName[n] = 0;
}

// ---- Walks ----------------------------------------------------------------

bool Walk(const std::string& systemFolder, const std::u16string& folder, char16_t separator, int depth,
          const std::function<WalkAction(const FolderEntry&)>& visit, const WalkOptions& options, bool& stopped) {
  DIR* dir = opendir(systemFolder.c_str());
  if (!dir) return false;
  // The names are gathered and the folder closed before the first visit, so a visitor may delete
  // entries while the walk goes on, and nested folders do not each hold a descriptor open.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string full = systemFolder + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // vanished meanwhile
    FolderEntry entry;
    entry.name = Utf8ToUtf16(name);
    entry.path = folder;
    if (!entry.path.empty() && entry.path.back() != u'/' && entry.path.back() != u'\\') entry.path.push_back(separator);
    entry.path += entry.name;
    entry.isLink = S_ISLNK(st.st_mode);
    // Comes from lstat, so a link to a folder is not a folder here and is not entered. That keeps
    // a walk from running in circles.
    entry.isFolder = S_ISDIR(st.st_mode);
    entry.size = entry.isFolder ? 0 : static_cast<uint64_t>(st.st_size);
    entry.lastWrite = TimespecToFileTime(st.st_mtim);
    entry.depth = depth;
    bool descend = entry.isFolder && options.recursive;
    // Folders under foldersAfterContents wait for the visit at the end of the loop body; the other
    // entries are visited here. Skipping a folder can therefore work only in this branch, before
    // its contents are walked.
    if (!(entry.isFolder && options.foldersAfterContents)) {
      const WalkAction action = visit(entry);
      if (action == WalkAction::kStop) {
        stopped = true;
        return false;
      }
      if (action == WalkAction::kSkipFolder) descend = false;
    }
    if (descend) {
      // The result is not used: a subfolder that cannot be opened is passed over, and a stop is
      // known by the shared flag, which ends each level in turn.
      Walk(full, entry.path, separator, depth + 1, visit, options, stopped);
      if (stopped) return false;
    }
    if (entry.isFolder && options.foldersAfterContents && visit(entry) == WalkAction::kStop) {
      stopped = true;
      return false;
    }
  }
  return true;
}

}  // namespace

// The number is good only while the handle stays open, because the object is no longer held once
// this returns. The answer is -1 when the handle is not a file.
int FileDescriptorOf(HANDLE file) {
  auto object = LookupHandleAs<FileObject>(file);
  return object ? object->fd() : -1;
}

bool FileExists(const char16_t* path) {
  struct stat st;
  return path && stat(ToSystemPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(const char16_t* path) {
  struct stat st;
  return path && stat(ToSystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The return code is not used because an existing folder is an error there; what counts is whether
// the folder is present afterwards.
bool CreateDirectoryTree(const char16_t* path) {
  SHCreateDirectoryExW(nullptr, path, nullptr);
  return FolderExists(path);
}

bool WalkFolder(const char16_t* folder, const std::function<WalkAction(const FolderEntry&)>& visit,
                WalkOptions options) {
  if (!folder) return false;
  const std::u16string text(folder);
  bool stopped = false;
  // Two forms of the folder go down side by side: the system path for opening, and the caller's
  // text with its own separator for the paths the visitor sees. "lib\img" with a file x.png yields
  // "lib\img\x.png".
  const bool ok = Walk(WithoutTrailingSlashes(ToSystemPath(text)), text, SeparatorOf(text), 0, visit, options, stopped);
  return ok && !stopped;
}

bool DeleteFolderTree(const char16_t* folder) {
  bool ok = true;
  WalkOptions options;
  // rmdir takes only empty folders, so the contents have to go first.
  options.foldersAfterContents = true;
  const bool walked = WalkFolder(
      folder,
      [&](const FolderEntry& entry) {
        const std::string path = ToSystemPath(entry.path);
        // A failure is noted and the walk continues, so as much as possible is removed. Links are
        // removed themselves; their targets stay.
        if ((entry.isFolder ? rmdir(path.c_str()) : unlink(path.c_str())) != 0) ok = false;
        return WalkAction::kContinue;
      },
      options);
  if (!walked) return false;
  return rmdir(WithoutTrailingSlashes(ToSystemPath(folder)).c_str()) == 0 && ok;
}

}  // namespace nimbrel::win

using namespace nimbrel::win;

// ---- Folders ----------------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = WithoutTrailingSlashes(ToSystemPath(path));
  if (mkdir(p.c_str(), 0777) != 0) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  return TRUE;
}

int SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
  if (!path || !*path) {
    SetLastError(ERROR_BAD_PATHNAME);
    return ERROR_BAD_PATHNAME;
  }
  const std::string p = WithoutTrailingSlashes(ToSystemPath(path));
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    const int rc = S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    SetLastError(rc);
    return rc;
  }
  // Starts behind a leading '/', so the root is not cut to an empty part. "/a/b" makes "/a" and
  // then "/a/b".
  size_t pos = p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = p.find('/', pos);
    const std::string part = p.substr(0, slash);
    // EEXIST is normal for the upper folders, and for the lower ones when another process makes
    // the same tree at the same time.
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int rc = static_cast<int>(errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
      SetLastError(rc);
      return rc;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // EEXIST above could also have come from a file with that name, so the end result is checked.
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  const std::string p = WithoutTrailingSlashes(ToSystemPath(path));
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return Fail(LastErrorOf(p, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (rmdir(p.c_str()) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno));
  return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  std::vector<char> cwd(4096);
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) {
      SetLastError(ErrorFromErrno(errno));
      return 0;
    }
    cwd.resize(cwd.size() * 2);
  }
  const std::u16string text = Utf8ToUtf16(cwd.data());
  // The two answers count differently: for "/tmp", a size of 4 answers 5 (with the NUL) and writes
  // nothing, a size of 5 answers 4.
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(text.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  const std::string p = ToSystemPath(path);
  if (chdir(p.c_str()) != 0) return Fail(LastErrorOf(p, errno));
  return TRUE;
}

// Keeps the C runtime's convention, as the _w functions below do: a failure leaves its reason in
// errno and does not touch the last error.
int _wmkdir(const char16_t* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return mkdir(WithoutTrailingSlashes(ToSystemPath(path)).c_str(), 0777) == 0 ? 0 : -1;
}

int _wrmdir(const char16_t* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return rmdir(WithoutTrailingSlashes(ToSystemPath(path)).c_str()) == 0 ? 0 : -1;
}

int _wremove(const char16_t* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // The C runtime's remove takes files only.
  const std::string p = ToSystemPath(path);
  struct stat st;
  if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  return unlink(p.c_str()) == 0 ? 0 : -1;
}

int _wrename(const char16_t* from, const char16_t* to) {
  if (!from || !to) {
    errno = EINVAL;
    return -1;
  }
  // Like the C runtime on Windows, an existing target is not replaced.
  const std::string a = ToSystemPath(from), b = ToSystemPath(to);
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the kernel or file system lacks RENAME_NOREPLACE. The link that follows
  // fails with EEXIST if the target is there, so the fallback does not overwrite either.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(a.c_str(), b.c_str()) != 0) return -1;
  return unlink(a.c_str()) == 0 ? 0 : -1;
}

FILE* _wfopen(const char16_t* path, const char16_t* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m;
  // Reduces the mode to what fopen knows: "rt, ccs=UTF-8" ends at the comma and loses the 't',
  // which leaves "r".
  for (const char16_t* c = mode; *c && *c != u','; ++c) {
    if (*c == u't' || *c == u'S' || *c == u'R' || *c == u'T' || *c == u'D' || *c == u'N' || *c == u'c' ||
        *c == u'n')
      continue;  // text mode, caching hints, commit and inherit flags: nothing to do here
    m.push_back(static_cast<char>(*c));
  }
  return std::fopen(ToSystemPath(path).c_str(), m.c_str());
}

// ---- Attributes -------------------------------------------------------------

DWORD GetFileAttributesW(LPCWSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string p = ToSystemPath(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) {
    SetLastError(LastErrorOf(p, errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  const bool link = S_ISLNK(st.st_mode);
  struct stat target;
  const bool targetIsFolder = link && stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  return AttributesOf(st, link, targetIsFolder);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  const std::string p = ToSystemPath(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return Fail(LastErrorOf(p, errno));
  // Of the attributes only read-only is kept, as permission bits; other flags are ignored. Setting
  // it turns 0644 into 0444, and clearing it gives the write bit back to the owner alone, so 0444
  // becomes 0644.
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  if (chmod(p.c_str(), mode) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

BOOL PathFileExistsW(LPCWSTR path) {
  struct stat st;
  return path && *path && stat(ToSystemPath(path).c_str(), &st) == 0 ? TRUE : FALSE;
}

// ---- Delete, copy, move -------------------------------------------------------

BOOL DeleteFileW(LPCWSTR path) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND);
  const std::string p = ToSystemPath(path);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return Fail(LastErrorOf(p, errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode)) {
    // Refused while any handle holds the file (see the header).
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      // CreateFileW holds a shared or exclusive flock for as long as its handle lives, and either
      // one defeats this exclusive request. LOCK_NB makes it fail at once in place of waiting.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return Fail(ERROR_SHARING_VIOLATION);
      }
      // Unlinked while the lock is held. An opener that gets its own lock afterwards finds in
      // CreateFileW that the name no longer leads to its file and starts again.
      const int rc = unlink(p.c_str());
      const int error = errno;
      close(fd);
      if (rc != 0) return Fail(LastErrorOf(p, error));
      return TRUE;
    }
  }
  // Reached by links and special files, and by regular files that cannot be opened for reading:
  // for deleting, the rights on the folder count, not those on the file.
  if (unlink(p.c_str()) != 0) return Fail(LastErrorOf(p, errno));
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
  if (!existing || !target) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  if (!CopyContents(ToSystemPath(existing), ToSystemPath(target), failIfExists != FALSE, error)) return Fail(error);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  if (!existing || !target) return Fail(ERROR_INVALID_PARAMETER);
  const std::string from = WithoutTrailingSlashes(ToSystemPath(existing));
  const std::string to = WithoutTrailingSlashes(ToSystemPath(target));
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat src;
  if (lstat(from.c_str(), &src) != 0) return Fail(LastErrorOf(from, errno));
  int rc;
  if (replace) {
    struct stat dst;
    // Windows never replaces a folder.
    if (lstat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    rc = rename(from.c_str(), to.c_str());
  } else {
    rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link claims the name atomically.
      struct stat dst;
      if (lstat(to.c_str(), &dst) == 0) return Fail(ERROR_ALREADY_EXISTS);
      // Folders cannot be hard-linked, so they are renamed after the check above. For a file, link
      // fails if the target appeared since then, and the old name goes away once the new one
      // exists.
      rc = S_ISDIR(src.st_mode) ? rename(from.c_str(), to.c_str())
                                : (link(from.c_str(), to.c_str()) == 0 ? unlink(from.c_str()) : -1);
    }
  }
  if (rc == 0) return TRUE;
  if (errno == EEXIST || errno == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
  // rename cannot cross file systems. With MOVEFILE_COPY_ALLOWED a file is copied and its source
  // then removed; folders are not copied and get ERROR_NOT_SAME_DEVICE below.
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(src.st_mode)) {
    DWORD error = 0;
    if (!CopyContents(from, to, !replace, error)) return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
    unlink(from.c_str());
    return TRUE;
  }
  // The source was seen above, so ENOENT now points at the folder of the target.
  return Fail(LastErrorOf(errno == ENOENT ? to : from, errno));
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) { return MoveFileExW(existing, target, MOVEFILE_COPY_ALLOWED); }

// ---- Listing ------------------------------------------------------------------

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !*pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string text(pattern);
  const size_t split = text.find_last_of(u"\\/");
  // Splits at the last separator: "lib\*.txt" lists "lib" for "*.txt", "*.txt" alone lists the
  // current folder, and "/x" leaves an empty folder part, which stands for the root.
  const std::u16string folderPart = split == std::u16string::npos ? u"." : text.substr(0, split);
  const std::u16string namePattern = split == std::u16string::npos ? text : text.substr(split + 1);
  const std::string folder = folderPart.empty() ? std::string("/") : ToSystemPath(folderPart);
  if (namePattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::u16string> dots, names;
  while (const dirent* e = readdir(dir)) {
    std::u16string name = Utf8ToUtf16(e->d_name);
    if (!Matches(namePattern, name)) continue;
    (name == u"." || name == u".." ? dots : names).push_back(std::move(name));
  }
  closedir(dir);
  // The order is fixed here since readdir promises none: "." and ".." first, then the names
  // without regard to case.
  std::sort(dots.begin(), dots.end());
  std::sort(names.begin(), names.end(), FoldedLess);
  auto find = std::make_shared<FindObject>();
  for (auto* list : {&dots, &names}) {
    for (auto& name : *list) {
      FoundEntry entry;
      entry.name = name;
      FillFindData(folder, name, entry.data);
      find->entries.push_back(std::move(entry));
    }
  }
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = find->entries[0].data;
  // Entry 0 was just delivered. The whole listing, with sizes and times, stays as it was read
  // here; FindNextFileW takes nothing from disk.
  find->next = 1;
  return RegisterHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  auto find = LookupHandleAs<FindObject>(handle);
  if (!find || !data) return Fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++].data;
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  if (!LookupHandleAs<FindObject>(handle)) return Fail(ERROR_INVALID_HANDLE);
  UnregisterHandle(handle);
  return TRUE;
}

// ---- Temporary files ------------------------------------------------------------

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  std::string dir;
  if (const char* t = std::getenv("TMPDIR"); t && *t) dir = t;
  else dir = "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  const std::u16string text = Utf8ToUtf16(dir);
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(text.size());
}

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!folder || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(folder);
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base.push_back(SeparatorOf(base));
  if (prefix) base.append(prefix, std::min<size_t>(3, Utf16Length(prefix)));
  // Room for the longest number (4 hex digits), ".tmp" (4) and the NUL (1), because out comes
  // without a length and is taken to hold MAX_PATH units.
  if (base.size() + 4 + 4 + 1 > MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  auto nameFor = [&](UINT number) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X.tmp", number);
    return base + Utf8ToUtf16(hex);
  };
  auto deliver = [&](const std::u16string& name) {
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  };
  // A number given by the caller is only formatted: no file is created or looked for. 0x12345 is
  // cut to 0x2345 and gives "2345.tmp" after the prefix.
  if (unique != 0) {
    deliver(nameFor(unique & 0xFFFF));
    return unique & 0xFFFF;
  }
  if (!FolderExists(folder)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  // 16-bit numbers as Windows uses, from an unpredictable start; each name is
  // claimed with O_EXCL, so an existing file (or a racing creator) is skipped.
  static std::mutex seedLock;
  static std::mt19937 generator{std::random_device{}()};
  UINT start;
  {
    std::lock_guard<std::mutex> guard(seedLock);
    start = std::uniform_int_distribution<UINT>(1, 0xFFFF)(generator);
  }
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Runs through 1 to 0xFFFF once from start and wraps past 0, which is the answer for failure:
    // with start 0xFFFF, i 0 gives 0xFFFF and i 1 gives 1.
    const UINT number = (start - 1 + i) % 0xFFFF + 1;
    const std::u16string name = nameFor(number);
    const int fd = open(ToSystemPath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      deliver(name);
      return number;
    }
    if (errno != EEXIST) {
      SetLastError(ErrorFromErrno(errno));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// ---- File handles ---------------------------------------------------------------

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string p = ToSystemPath(path);
  const bool reads = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
  mode |= O_CLOEXEC;
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    // O_TRUNC is not used: it would empty the file before the lock is won, also when another
    // handle holds it. truncate puts this off until the lock is held.
    case CREATE_ALWAYS: mode |= O_CREAT; truncate = true; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      truncate = true;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Share modes come down to two kinds of lock: with at least one share bit the handle coexists
  // with others like it, with none it demands to be alone. flock belongs to the open description,
  // so two handles in one process conflict just as two processes do.
  const int lockKind = (shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) ? LOCK_SH : LOCK_EX;
  // A few tries: the file may be unlinked between our open and our lock.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat before;
    // Asked before open, which may create the file; afterwards an old file and a new one look the
    // same.
    const bool existed = stat(p.c_str(), &before) == 0;
    const int fd = open(p.c_str(), mode, 0666);
    if (fd < 0) {
      const int error = errno;
      if (error == EEXIST && disposition == CREATE_NEW) SetLastError(ERROR_FILE_EXISTS);
      else SetLastError(LastErrorOf(p, error));
      return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
      close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (flock(fd, lockKind | LOCK_NB) != 0) {
      close(fd);
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    struct stat named;
    // The lock is on the inode, not on the name. If the file was deleted or renamed between open
    // and flock, this handle would hold something that the path no longer leads to, so the two are
    // compared.
    if (stat(p.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
      close(fd);  // deleted or replaced while we locked: open the name again
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        if (stat(p.c_str(), &named) != 0) {
          SetLastError(LastErrorOf(p, errno));
          return INVALID_HANDLE_VALUE;
        }
      }
      continue;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      SetLastError(ErrorFromErrno(error));
      return INVALID_HANDLE_VALUE;
    }
    // The inode is compared too, because the file seen before may have been deleted and a new one
    // created by open.
    const bool wasThere = existed && before.st_ino == st.st_ino;
    HANDLE handle = RegisterHandle(std::make_shared<FileObject>(fd, p, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0));
    // Windows reports an existing file this way for the "always" dispositions.
    SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && wasThere ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
    return handle;
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return INVALID_HANDLE_VALUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  auto io = LookupHandleAs<IoObject>(file);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
  return io->Read(buffer, size, done, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
  auto io = LookupHandleAs<IoObject>(file);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
  return io->Write(buffer, size, done, overlapped);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  const off_t at = lseek(f->fd(), static_cast<off_t>(distance.QuadPart), whence);
  // lseek answers EINVAL when the position would fall before the start. Going past the end is
  // allowed and does not change the size.
  if (at < 0) return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(errno));
  if (newPosition) newPosition->QuadPart = at;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  LARGE_INTEGER move, now;
  // With a high part the low one is unsigned: the cast to uint32_t keeps its top bit from
  // spreading into the upper half. High 0 and low -1 move forward by 4294967295, high -1 and low
  // -10 move back by 10. Without a high part distance keeps its sign.
  move.QuadPart = distanceHigh ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                       static_cast<uint32_t>(distance))
                               : distance;
  if (!SetFilePointerEx(file, move, &now, method)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = static_cast<LONG>(now.QuadPart >> 32);
  SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then not an error
  return static_cast<DWORD>(now.QuadPart);
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return Fail(ErrorFromErrno(errno));
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  // INVALID_FILE_SIZE is also the low part of a real size such as 4294967295, so the last error
  // has to tell the two apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto io = LookupHandleAs<IoObject>(file);
  if (!io) return Fail(ERROR_INVALID_HANDLE);
  return io->Flush();
}

BOOL SetEndOfFile(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  // The position decides the new size: behind it the data is dropped, and a position past the end
  // makes the file longer with zero bytes.
  const off_t at = lseek(f->fd(), 0, SEEK_CUR);
  if (at < 0 || ftruncate(f->fd(), at) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  struct statx sx;
  if (statx(f->fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Fail(ErrorFromErrno(errno));
  auto convert = [](const struct statx_timestamp& t) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return TimespecToFileTime(ts);
  };
  // Not every file system records a birth time; stx_mask tells whether it was filled in, and the
  // last write is used if not.
  if (creation) *creation = convert((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  if (lastAccess) *lastAccess = convert(sx.stx_atime);
  if (lastWrite) *lastWrite = convert(sx.stx_mtime);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  (void)creation;  // the system keeps no settable creation time
  struct timespec times[2];
  // UTIME_OMIT leaves a time as it is, so a null argument changes nothing.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  times[0].tv_sec = times[1].tv_sec = 0;
  if (lastAccess) times[0] = FileTimeToTimespec(*lastAccess);
  if (lastWrite) times[1] = FileTimeToTimespec(*lastWrite);
  if (futimens(f->fd(), times) != 0) return Fail(ErrorFromErrno(errno));
  return TRUE;
}

namespace {

// Sets or clears one byte-range lock; LockFile, UnlockFile and their Ex forms all end here. The
// F_OFD commands tie a lock to the open description, so two handles of one process exclude each
// other and closing some other descriptor of the file does not drop it.
BOOL RangeLock(HANDLE file, short type, bool wait, uint64_t offset, uint64_t length) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  // This has to leave early: fcntl takes a length of 0 as everything up to the end of the file.
  if (length == 0) return TRUE;  // Windows allows empty ranges, which lock nothing
  struct flock lock;
  // The F_OFD commands require l_pid to be 0.
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  // off_t is signed, so larger offsets cannot be expressed; the check also keeps the subtraction
  // below from going under 0.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  lock.l_start = static_cast<off_t>(offset);
  // A range reaching past the largest offset locks to the end ("0").
  lock.l_len = length > static_cast<uint64_t>(INT64_MAX) - offset ? 0 : static_cast<off_t>(length);
  while (fcntl(f->fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Fail(type == F_UNLCK ? ERROR_NOT_LOCKED : ERROR_LOCK_VIOLATION);
    return Fail(ErrorFromErrno(errno));
  }
  return TRUE;
}

uint64_t Join(DWORD low, DWORD high) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  // The offset comes from the OVERLAPPED and the length from the arguments. Without
  // LOCKFILE_FAIL_IMMEDIATELY the call waits until the range is free.
  return RangeLock(file, (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK, !(flags & LOCKFILE_FAIL_IMMEDIATELY),
                   Join(overlapped->u.s.Offset, overlapped->u.s.OffsetHigh), Join(bytesLow, bytesHigh));
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped) {
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  return RangeLock(file, F_UNLCK, false, Join(overlapped->u.s.Offset, overlapped->u.s.OffsetHigh),
                   Join(bytesLow, bytesHigh));
}

BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh) {
  // Exclusive and without waiting: a taken range gives ERROR_LOCK_VIOLATION at once.
  return RangeLock(file, F_WRLCK, false, Join(offsetLow, offsetHigh), Join(bytesLow, bytesHigh));
}

BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh) {
  return RangeLock(file, F_UNLCK, false, Join(offsetLow, offsetHigh), Join(bytesLow, bytesHigh));
}
