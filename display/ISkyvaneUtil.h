#pragma once
#include "display/DisplayTypes.h"

struct IEnumLayer;

struct ISkyvaneUtil : IUnknown {
  NIMBREL_IID("1A7729A9-DF52-4C56-8B8A-835D94C1216E")
  // 3: a globe cache folder (or "file:" and its "voz.xml") as a layer to add.
  virtual HRESULT OpenCacheFolder(BSTR path, IEnumLayer** result) = 0;  // 3
};
