#pragma once
// The object model's cloning interface: a copy (slot 3) and value equality
// (slot 5). Assign and IsIdentical answer E_NOTIMPL unless a class has them,
// so that objects that only copy themselves need no more.
#include "platform/com/ComTypes.h"
#include "platform/windows/WinError.h"

struct IClone : IUnknown {
  NIMBREL_IID("9BFF8AEB-E415-11D0-943C-080009EEBECB")
  virtual HRESULT Clone(IClone** clone) = 0;                             // 3
  virtual HRESULT Assign(IClone*) { return E_NOTIMPL; }                 // 4
  // 5: VARIANT_TRUE when other holds the same value (spatial references:
  // the same system, names ignored).
  virtual HRESULT IsEqual(IClone*, VARIANT_BOOL*) { return E_NOTIMPL; }
  virtual HRESULT IsIdentical(IClone*, VARIANT_BOOL*) { return E_NOTIMPL; }  // 6
};
