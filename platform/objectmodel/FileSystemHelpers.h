#pragma once
// File-system helpers of the object model, created by class id:
//
// - the directory helper answers the folders the application uses. Kind 1 is
//   the globe disk cache: GetFolderPath(1) is the default cache folder,
//   <base>/GlobeCache, where <base> is $NIMBREL_CACHE_DIR, else
//   $XDG_CACHE_HOME/nimbrel, else $HOME/.cache/nimbrel (else
//   $TMPDIR/nimbrel); GetFolderName(1) is the cache folder's own name,
//   "GlobeCache". The folder is not created. Other kinds: E_INVALIDARG.
// - the system utilities object makes folders (CreateFolder: the folder and
//   every missing parent, '\' or '/' separated) and takes problem reports
//   (Message: one text per call, written to standard error and kept for
//   tests).
//
// Slots no caller uses are reserved and answer E_NOTIMPL.
#include <functional>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_DirectoryHelper = MakeGuid("51324035-E59B-4FD4-B809-A28F13BAE5CB");

struct IDirectoryHelper : IUnknown {
  NIMBREL_IID("DD0B4F21-4986-4579-B41A-E21E02ADF0A6")
  // Slot 3: the full path of the folder of that kind (no trailing separator).
  virtual HRESULT GetFolderPath(LONG kind, BSTR* path) = 0;
  virtual HRESULT Reserved4() = 0;
  // Slot 5: the name of the folder of that kind (its last path component).
  virtual HRESULT GetFolderName(LONG kind, BSTR* name) = 0;
};

inline constexpr LONG kDirectoryKindGlobeCache = 1;
inline constexpr char16_t kGlobeCacheFolderName[] = u"GlobeCache";

inline constexpr CLSID CLSID_SystemUtilities = MakeGuid("A5330AEA-2419-4E96-B6D1-49AE806B990E");

struct ISystemUtilities : IUnknown {
  NIMBREL_IID("BF169C77-A5E6-49E6-B5DE-202A3D5A43BD")
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  // Slot 7: creates the folder and its missing parents. S_OK also when it
  // existed; E_INVALIDARG for a null or empty path; otherwise the failure as
  // HRESULT_FROM_WIN32.
  virtual HRESULT CreateFolder(BSTR path) = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  // Slot 14: reports one problem text.
  virtual HRESULT Message(BSTR text) = 0;
};

namespace nimbrel::om {

// Registers the two classes with PlinCreateInstance (once per process).
void RegisterFileSystemHelperClasses();

// Tests: a hook that decides each CreateFolder first; a failed HRESULT is
// returned without touching the disk, S_OK lets the folder be made. An empty
// function removes the hook.
void SetCreateFolderHookForTests(std::function<HRESULT(const std::u16string& path)> hook);
// Tests: the texts reported through Message since the last call.
std::vector<std::u16string> TakeReportedMessagesForTests();

}  // namespace nimbrel::om
