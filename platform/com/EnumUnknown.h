/*
 * Declares the interface by which a caller steps through a sequence of IUnknown pointers in
 * batches, skips, restarts or clones the walk.
 */
#pragma once
// The standard enumerator of interface pointers.
#include "platform/com/ComTypes.h"

struct IEnumUnknown : IUnknown {
  NIMBREL_IID("00000100-0000-0000-C000-000000000046")
  virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;
};
inline constexpr IID IID_IEnumUnknown = IEnumUnknown::kIID;
