#pragma once
// The object model's cloning interface. Only Clone (slot 3) is called.
#include "platform/com/ComTypes.h"

struct IClone : IUnknown {
  NIMBREL_IID("9BFF8AEB-E415-11D0-943C-080009EEBECB")
  virtual HRESULT Clone(IClone** clone) = 0;
};
