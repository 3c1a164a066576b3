#pragma once
// The cook kind of a layer's globe properties: which scene layer cook a job
// of the layer asks for (-1 any 3D object cook, 2, 4 and 5 the kinds a job
// with both levels -1 cooks as 3D objects; 0 by default).
#include "platform/com/ComTypes.h"

struct ILayerCookKind : IUnknown {
  NIMBREL_IID("8E2F4A61-7C3B-4D95-A1E0-5B6C9D2F3A71")
  virtual HRESULT get_CookKind(LONG* kind) = 0;  // 3
  virtual HRESULT put_CookKind(LONG kind) = 0;   // 4
  // 5, 6: whether the layer is cooked as a scene layer (a 3D object cook
  // sets it; false by default).
  virtual HRESULT get_SceneCooked(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_SceneCooked(VARIANT_BOOL on) = 0;
  // 7, 8: whether its scene layer is a 3D object layer (else an
  // integrated mesh; false by default).
  virtual HRESULT get_ObjectLayerType(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_ObjectLayerType(VARIANT_BOOL on) = 0;
};
