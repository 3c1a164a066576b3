#pragma once
// The object model's memory blob stream: a growable block of bytes that can
// be filled, read back whole, saved to and loaded from a file, and used as an
// IStream (queried). Callers create it empty by class id.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_MemoryBlobStream = MakeGuid("BC929960-E736-11D0-9A93-080009EC734B");

struct IMemoryBlobStream : IUnknown {
  NIMBREL_IID("BC92995F-E736-11D0-9A93-080009EC734B")
  // Slot 3: writes the bytes to the file (created or replaced).
  virtual HRESULT SaveToFile(BSTR path) = 0;
  // Slot 4: replaces the bytes with the file's content.
  virtual HRESULT LoadFromFile(BSTR path) = 0;
  // Slot 5: byte count.
  virtual HRESULT get_Size(DWORD* size) = 0;
  // Slot 6: replaces the bytes with a copy of size bytes.
  virtual HRESULT ImportFromMemory(const BYTE* data, DWORD size) = 0;
  // Slot 7: copies all bytes to data (get_Size bytes of room).
  virtual HRESULT ExportToMemory(BYTE* data) = 0;
  // Slot 8: the bytes in place and their count; the pointer stays valid until
  // the blob changes or goes. An empty blob gives a null pointer and 0.
  virtual HRESULT GetMemory(BYTE** data, DWORD* size) = 0;
  // Slot 9: appends size bytes.
  virtual HRESULT AppendBytes(const BYTE* data, DWORD size) = 0;
};

namespace nimbrel::om {

// Registers the memory blob class with PlinCreateInstance (once per process).
void RegisterMemoryBlobClasses();

}  // namespace nimbrel::om
