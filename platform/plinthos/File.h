#pragma once
// Folder operations of the base library, over the Windows stand-in's files.
#include "platform/windows/WinTypes.h"



struct File {
  // Creates the folder and every missing parent. An existing folder is
  // success; a file in the way, or a parent that cannot be made, is not.
  static bool CreateDirectoryW(const char16_t* path);

  // Removes the folder with everything below it. Symbolic links are removed
  // themselves, never followed, so nothing outside the folder given is
  // touched; a link given as the folder is removed as a link. False when the
  // folder did not exist or something in it could not be removed.
  static bool DeleteDirectory(const char16_t* path);
};


