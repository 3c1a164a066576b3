#pragma once
// CSwitchDir: makes the folder of a file the process's current folder, so
// that relative paths inside documents and layer files resolve against the
// file's own folder, and gives the previous folder back later. Every switch
// first gives back the one before, so a second switch starts from the
// folder that was current before the first; the destructor gives back.
//
// The current folder is process-wide: keep switches short and on one thread.
#include "platform/windows/WinTypes.h"

class CSwitchDir {
 public:
  CSwitchDir();
  virtual ~CSwitchDir();
  // Copies hold their own copy of the folder to give back.
  CSwitchDir(const CSwitchDir& other);
  CSwitchDir& operator=(const CSwitchDir& other);

  // Gives back a saved folder, then (path not null) saves the current folder
  // and makes the path's drive and folder current. Non-zero when the folder
  // was changed; 0 for a null path, a path without a folder part, a part
  // longer than the split allows (drive 2, folder, name and extension 255
  // units each) or a folder that cannot be made current (nothing is saved
  // then).
  int Switch(const WCHAR* path);
  // Gives back the saved folder, if any.
  void Restore();
  // The folder that will be given back (null when none).
  const WCHAR* SavedFolder() const { return m_saved; }

 private:
  WCHAR* m_saved = nullptr;
};
