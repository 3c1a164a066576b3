#pragma once
// The object model's array of objects (the set object): an ordered list of
// object references that may repeat and may hold null. Used for lists of
// viewers, surface layers, hit lists and drawables.
//
// Persisted (IPersistStream): u16 version 1, u32 count, then each element
// as an object (SaveObject; null for a null element). Elements that cannot
// persist make Save fail with E_NOINTERFACE.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_Array = MakeGuid("8F2B6061-AB00-11D2-87F4-0000F8751720");

struct IArray : IUnknown {
  NIMBREL_IID("AAFB54D9-AAF8-11D2-87F3-0000F8751720")
  virtual HRESULT get_Count(LONG* count) = 0;                       // 3
  virtual HRESULT get_Element(LONG index, IUnknown** element) = 0;  // 4: E_INVALIDARG out of range
  virtual HRESULT Add(IUnknown* element) = 0;                       // 5
  virtual HRESULT Insert(LONG index, IUnknown* element) = 0;        // 6: 0..count
  virtual HRESULT Remove(LONG index) = 0;                           // 7
  virtual HRESULT RemoveAll() = 0;                                  // 8
};

struct IArray2 : IUnknown {
  NIMBREL_IID("C4B2BFC5-EB46-4909-801C-C32A6EDE120D")
  virtual HRESULT put_Element(LONG index, IUnknown* element) = 0;  // 3: replaces
};

// A set of feature ids (64-bit), in the order added, without repeats.
inline constexpr CLSID CLSID_FIDSet = MakeGuid("D5BB4B88-E0A1-11D2-9F4D-00C04F6BC78E");

struct IFIDSet : IUnknown {
  NIMBREL_IID("D5BB4B89-E0A1-11D2-9F4D-00C04F6BC78E")
  virtual HRESULT Add(LONGLONG id) = 0;                   // 3: S_FALSE when it is there already
  virtual HRESULT get_Count(LONG* count) = 0;             // 4
  virtual HRESULT get_ID(LONG index, LONGLONG* id) = 0;   // 5: E_INVALIDARG out of range
};

namespace nimbrel::om {

// Registers the array and feature id set classes with PlinCreateInstance (once per process).
void RegisterSetClasses();

}  // namespace nimbrel::om
