#pragma once
#include "display/DisplayTypes.h"

struct ISimpleSkyvanePriv : IUnknown {
  NIMBREL_IID("B1350B36-D182-498E-BA63-47BDAFD5713D")
  virtual HRESULT InitGLExtensions() = 0;  // 3
  virtual HRESULT ConvertToDDT(const WCHAR* path) = 0;  // 4
  virtual HRESULT CookTile() = 0;  // 5
  virtual HRESULT GetCurrentEntry() = 0;  // 6
};
