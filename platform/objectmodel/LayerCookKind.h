#pragma once
// The cook kind of a layer's globe properties: which scene layer cook a job
// of the layer asks for (-1 any 3D object cook, 2, 4 and 5 the kinds a job
// with both levels -1 cooks as 3D objects; 0 by default).
#include "platform/com/ComTypes.h"

struct ILayerCookKind : IUnknown {
  NIMBREL_IID("8E2F4A61-7C3B-4D95-A1E0-5B6C9D2F3A71")
  virtual HRESULT get_CookKind(LONG* kind) = 0;  // 3
  virtual HRESULT put_CookKind(LONG kind) = 0;   // 4
};
