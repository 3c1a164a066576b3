/*
 * Rejects null and empty paths, then leaves the work on folder trees to the platform helpers.
 */
#include "platform/plinthos/File.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/windows/Files.h"



bool File::CreateDirectoryW(const char16_t* path) {
  if (!path || !*path) return false;
  return nimbrel::win::CreateDirectoryTree(path);
}

bool File::DeleteDirectory(const char16_t* path) {
  if (!path || !*path) return false;
  std::string system = nimbrel::win::ToSystemPath(path);
  while (system.size() > 1 && system.back() == '/') system.pop_back();
  struct stat st;
  // lstat describes a link itself; the slashes had to go first, since "link/" would resolve to its
  // target.
  if (lstat(system.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return unlink(system.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  return nimbrel::win::DeleteFolderTree(path);
}


