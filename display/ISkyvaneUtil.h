#pragma once
#include "display/DisplayTypes.h"

struct ISkyvaneUtil : IUnknown {
  NIMBREL_IID("1A7729A9-DF52-4C56-8B8A-835D94C1216E")
  virtual HRESULT OpenCacheFolder() = 0;  // 3
};
