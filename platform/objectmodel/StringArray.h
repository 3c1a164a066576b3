#pragma once
// The object model's string array: an ordered list of texts (attribute
// names and keys, orderings). Its class and interface ids are ours.
//
// Persisted (IPersistStream): u16 version 1, u32 count, then each text as
// u32 UTF-16 unit count and the units.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_StringArray = MakeGuid("049FD0EE-D919-4D1C-B6C1-3A241F163DD2");

struct IStringArray : IUnknown {
  NIMBREL_IID("AA469844-7738-4877-9EC5-DA3657ED0D70")
  virtual HRESULT get_Count(LONG* count) = 0;                 // 3
  virtual HRESULT get_Element(LONG index, BSTR* text) = 0;    // 4: E_INVALIDARG out of range
  virtual HRESULT put_Element(LONG index, BSTR text) = 0;     // 5: replaces
  virtual HRESULT Add(BSTR text) = 0;                         // 6 (null adds "")
  virtual HRESULT Insert(LONG index, BSTR text) = 0;          // 7: 0..count
  virtual HRESULT Remove(LONG index) = 0;                     // 8
  virtual HRESULT RemoveAll() = 0;                            // 9
};

namespace nimbrel::om {

// Registers the string array class with PlinCreateInstance (once per process).
void RegisterStringArrayClasses();

}  // namespace nimbrel::om
