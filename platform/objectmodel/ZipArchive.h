#pragma once
// The zip archive object of the object model (over libzip): opens or creates
// one archive at a time, adds files under their own names and extracts a
// whole archive into a folder. Extraction checks every entry first and
// refuses the archive when any entry would land outside the folder (an
// absolute or drive path, a ".." component in '/' or '\' form, a link) or
// when two entries have one name.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_ZipArchive = MakeGuid("3C1841DB-3625-464F-B216-41811A7E8A6C");

struct IZipArchive : IUnknown {
  NIMBREL_IID("55DF03AE-B4F8-4387-B8B5-6FB22B15DDAC")
  // Slot 3: opens an existing archive for reading.
  virtual HRESULT Open(BSTR path) = 0;
  // Slot 4: creates (or replaces) an archive.
  virtual HRESULT Create(BSTR path) = 0;
  // Slot 5: writes and closes the archive that is open.
  virtual HRESULT Close() = 0;
  // Slot 6: adds the file under its own name (its last path component).
  virtual HRESULT AddFile(BSTR path) = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  // Slot 9: extracts every entry into the folder (which must exist). E_FAIL
  // for a bad or hostile archive, with nothing written.
  virtual HRESULT ExtractAll(BSTR folder) = 0;
};

namespace nimbrel::om {

// Registers the class with PlinCreateInstance (once per process).
void RegisterZipArchiveClass();
// True when an entry of that name and (Unix) mode stays inside the folder.
bool ZipEntryStaysInside(const char* name, bool isLink);

}  // namespace nimbrel::om
