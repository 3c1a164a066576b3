/*
 * Reads and writes a symbol's rotation as three doubles, in vtable slots 3 and 4.
 */
#pragma once
#include "display/DisplayTypes.h"

struct IMarker3DRotationAngles : IUnknown {
  NIMBREL_IID("973D0FBB-0FE4-49DF-8DBC-ECDA8FE6A566")
  virtual HRESULT GetRotationAngles(IUnknown* symbol, double* x, double* y, double* z) = 0;  // 3
  virtual HRESULT SetRotationAngles(IUnknown* symbol, double x, double y, double z) = 0;  // 4
};
