#pragma once
// The object model's list of 32-bit numbers. Removing an element moves the
// later ones down by one place.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_IndexList = MakeGuid("98BFB808-E91F-11D2-9F81-00C04F8ECE27");

struct IIndexList : IUnknown {
  NIMBREL_IID("54F9FFB6-E91F-11D2-9F81-00C04F8ECE27")
  virtual HRESULT get_Count(LONG* count) = 0;              // 3
  virtual HRESULT RemoveAt(LONG index) = 0;                // 4: E_INVALIDARG out of range
  virtual HRESULT RemoveAll() = 0;                         // 5
  virtual HRESULT get_Element(LONG index, LONG* value) = 0;  // 6: E_INVALIDARG out of range
  virtual HRESULT Reserved7() { return E_NOTIMPL; }
  virtual HRESULT Add(LONG value) = 0;                     // 8
};

namespace nimbrel::om {

void RegisterIndexListClass();

}  // namespace nimbrel::om
