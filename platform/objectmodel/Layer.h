#pragma once
// Layers of the object model. ILayer is handed around by pointer only so far
// (layer lists, layer identity); its operations are declared as their callers
// arrive. IEnumLayer walks a list of layers.
#include "platform/com/ComTypes.h"

struct ILayer : IUnknown {
  NIMBREL_IID("34C20002-4D3C-11D0-92D8-00805F7C28B0")
};

struct IEnumLayer : IUnknown {
  NIMBREL_IID("95D967B0-4EEA-11D0-98BE-00805F7CED21")
  virtual HRESULT Next(ILayer** layer) = 0;  // S_FALSE at the end
  virtual HRESULT Reset() = 0;
};
