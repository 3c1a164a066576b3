#pragma once
#include <string>
// Installation, locale and folder services.
//
// The installation folder is NIMBREL_INSTALL_DIR when set, else the folder
// above the one holding the shared object or program that contains this
// library (build/lib/libskyvane.so and build/bin/Kilnhouse both give build/).
// Folders are answered with a trailing '/'.
//
// The installation record holds, in this order: the registry root name
// (NIMBREL_INSTALL_REGISTRY_ROOT, default empty), the registry version
// (NIMBREL_INSTALL_VERSION, default empty) and the installation folder. The
// registry root of the settings is the first string when
// InstallUsesVersionedRegKeys() is true (the default; NIMBREL_INSTALL_
// VERSIONED_KEYS=0 makes it false), else the first followed by the second;
// with the defaults it is empty, so registry paths stay as written.
// The variables are read on every call.
#include "platform/plinthos/String.h"
#include "platform/windows/WinTypes.h"

class VELMARSxS {
 public:
  struct Installation {
    String registryRoot;     // first string
    String registryVersion;  // second string
    String installDir;       // third string: the installation folder
  };

  // Fills the record; false (all strings empty) when no folder can be found.
  static bool GetCurrentInstallation(Installation& record);
  static bool InstallUsesVersionedRegKeys();
  // The installation folder, the bin folder below it, and the helper
  // executable bin/Kilnhouse.
  static String GetCurrentInstallDir();
  static String GetBinDir();
  static String GetHelperExecutablePath();
  // The shared object or program file that contains this library.
  static String GetModulePath();
};

class VelmarOSDir {
 public:
  // The temporary folder: $TMPDIR, else /tmp.
  static String GetTempPathW();
  // Win32 form: copies the folder (with its NUL) when it fits in size units
  // and returns its length; otherwise returns the size needed (with the NUL).
  static DWORD GetTempPathW(DWORD size, char16_t* buffer);
  // The user's local application data folder: $XDG_DATA_HOME/nimbrel, else
  // $HOME/.local/share/nimbrel; with a relative path ('\' or '/' separated)
  // the folder below it. The folder is not created.
  static String GetAppDataLocalDir(const char16_t* relativePath = nullptr);
  // A new folder below the temporary folder, prefix followed by six random
  // characters, readable by its user only (mode 0700); empty when it cannot
  // be made.
  static std::string MakePrivateFolder(const char* prefix);
  // A new empty file folder/stem<pid>-<n>suffix created exclusively
  // (O_CREAT | O_EXCL, mode 0600): a name another process made first is
  // never taken. Its path, or empty when none could be created.
  static std::string CreateExclusiveFile(const std::string& folder, const std::string& stem, const std::string& suffix);
};

// A private folder (VelmarOSDir::MakePrivateFolder) that lasts as long as the
// process: held in a static, it is removed at exit once its users have
// deleted their files in it (a folder still holding files stays).
struct ProcessPrivateFolder {
  std::string path;
  explicit ProcessPrivateFolder(const char* prefix) : path(VelmarOSDir::MakePrivateFolder(prefix)) {}
  ~ProcessPrivateFolder();
  ProcessPrivateFolder(const ProcessPrivateFolder&) = delete;
  ProcessPrivateFolder& operator=(const ProcessPrivateFolder&) = delete;
};

class VELMARLocale {
 public:
  // The localized resource module for module; there is none here, so null
  // (the module then serves as its own resource module).
  static HMODULE LoadLocalizedRes(HMODULE module);
  // Whether the user interface reads right to left: NIMBREL_UI_RTL=1.
  static bool IsRightToLeft();
};
