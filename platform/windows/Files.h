#pragma once
// Files and folders with Win32's names and outcomes.
//
// Paths: '\' and '/' both separate folders. ToSystemPath is the one place
// where a UTF-16 path becomes the UTF-8 path the system takes, every '\'
// turned into '/'. Names are matched exactly by the system, except where
// Windows itself matches patterns (FindFirstFileW), which is case-free here
// too.
//
// Sharing: Linux lets anyone open or delete an open file, while lock files of
// this system rely on Windows refusing. Every file handle therefore holds an
// flock on its file: exclusive when opened with share mode 0, shared for any
// other share mode. An open whose lock cannot be had fails with
// ERROR_SHARING_VIOLATION, and DeleteFileW deletes only a file that no handle
// holds (it takes the exclusive lock for the unlink), as Windows does for
// handles opened without FILE_SHARE_DELETE (that flag is not honoured: a
// holder always keeps the file from being deleted). A handle that won its
// lock on a file that was just unlinked opens the path again, so a lock is
// always held on the file that the path names. Processes that do not use
// these calls are not kept out (flock is advisory).
//
// Byte-range locks (LockFileEx, UnlockFileEx) are open-file-description
// fcntl locks: per handle as on Windows, advisory (ReadFile and WriteFile of
// a locked range by another handle are not refused), and adjacent ranges of
// one handle merge.
//
// FindFirstFileW lists the entries in name order without case, "." and ".."
// first when the pattern matches them (Windows returns them for "dir\*"; a
// caller skips them as it would there). A symbolic link is reported with
// FILE_ATTRIBUTE_REPARSE_POINT (plus FILE_ATTRIBUTE_DIRECTORY when it names
// a folder). WalkFolder never reports "." and ".." and never descends
// through a symbolic link.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "platform/windows/Handles.h"
#include "platform/windows/Sync.h"  // SECURITY_ATTRIBUTES
#include "platform/windows/Time.h"
#include "platform/windows/WinTypes.h"

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFF))

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_NOT_SAME_DEVICE
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif

// Overlapped I/O is not supported: the structure only carries the file
// offset that positioned reads and writes and LockFileEx take from it.
#ifndef NIMBREL_HAVE_OVERLAPPED
#define NIMBREL_HAVE_OVERLAPPED
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
#endif

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

namespace nimbrel::win {

// The path as the system takes it: UTF-8, every '\' turned into '/'.
std::string ToSystemPath(const char16_t* path);
std::string ToSystemPath(std::u16string_view path);

// Win32 error code for an errno of a file call.
DWORD ErrorFromErrno(int error);

bool FileExists(const char16_t* path);    // a file (or anything not a folder)
bool FolderExists(const char16_t* path);  // a folder (a link to one counts)

// Creates the folder and every missing parent. True when the folder exists
// afterwards (also when it existed before).
bool CreateDirectoryTree(const char16_t* path);

// Anything that ReadFile and WriteFile serve (files here; pipes derive from
// it too). Failures set the last error.
class IoObject : public KernelObject {
 public:
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* at) = 0;
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* at) = 0;
  virtual BOOL Flush() { return TRUE; }
};

// The descriptor behind a file HANDLE of CreateFileW, or -1.
int FileDescriptorOf(HANDLE file);

struct FolderEntry {
  std::u16string name;  // the entry's own name
  std::u16string path;  // folder + '/' + name, in the separator style of the walked path
  bool isFolder = false;  // a real folder (never a link)
  bool isLink = false;    // a symbolic link (to a folder or not): not descended into
  uint64_t size = 0;
  FILETIME lastWrite{};
  int depth = 0;  // 0 for the entries of the walked folder itself
};

enum class WalkAction { kContinue, kSkipFolder, kStop };

struct WalkOptions {
  bool recursive = true;
  // Report a folder after its contents (for deleting a tree) instead of before.
  bool foldersAfterContents = false;
};

// Calls `visit` for every entry below `folder`, never for "." and "..",
// never through a symbolic link. kSkipFolder (returned for a folder reported
// before its contents) does not descend into it; kStop ends the walk. False
// when `folder` cannot be read or the walk was stopped.
bool WalkFolder(const char16_t* folder, const std::function<WalkAction(const FolderEntry&)>& visit,
                WalkOptions options = {});

// Deletes a folder with everything in it (links are removed, not followed).
bool DeleteFolderTree(const char16_t* folder);

}  // namespace nimbrel::win

// Folders.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// ERROR_SUCCESS, ERROR_ALREADY_EXISTS (the folder was there), or the error.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);

// The C runtime's wide calls: 0, or -1 with errno.
int _wmkdir(const char16_t* path);
int _wrmdir(const char16_t* path);
int _wremove(const char16_t* path);
int _wrename(const char16_t* from, const char16_t* to);
// The mode's 't' (text) is dropped: text files that must have CR LF write it.
FILE* _wfopen(const char16_t* path, const char16_t* mode);

// Attributes and existence.
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);  // READONLY only
BOOL PathFileExistsW(LPCWSTR path);

// Deleting, copying, moving.
BOOL DeleteFileW(LPCWSTR path);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
BOOL MoveFileW(LPCWSTR existing, LPCWSTR target);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);

// Listing.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// Temporary files. GetTempPathW gives $TMPDIR (else /tmp) with a trailing '/'.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// With unique 0, creates a new empty file "<prefix, up to 3 chars><hex>.tmp"
// in `folder` (exclusively: a name that exists is never reused) and returns
// the number used; otherwise only forms the name. `out` holds MAX_PATH.
UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR out);

// File handles (closed by CloseHandle).
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh);
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh);

#define CreateDirectory CreateDirectoryW
#define SHCreateDirectoryEx SHCreateDirectoryExW
#define RemoveDirectory RemoveDirectoryW
#define GetCurrentDirectory GetCurrentDirectoryW
#define SetCurrentDirectory SetCurrentDirectoryW
#define GetFileAttributes GetFileAttributesW
#define SetFileAttributes SetFileAttributesW
#define PathFileExists PathFileExistsW
#define DeleteFile DeleteFileW
#define CopyFile CopyFileW
#define MoveFile MoveFileW
#define MoveFileEx MoveFileExW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define GetTempPath GetTempPathW
#define GetTempFileName GetTempFileNameW
#define CreateFile CreateFileW
using WIN32_FIND_DATA = WIN32_FIND_DATAW;
