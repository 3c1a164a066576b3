#pragma once
// Four optional preparation interfaces of a spatial reference, answered by
// every reference of ours as no-ops (a reference is ready for reads as it is
// made): a mode, a value, and two default-setting operations. Ours.
#include "platform/com/ComTypes.h"

struct ISpatialReferencePrepareMode : IUnknown {
  NIMBREL_IID("A7C3E901-5B2D-4F8A-9E61-0D4B2C8F7A11")
  virtual HRESULT put_PrepareMode(LONG mode) = 0;  // 3
};

struct ISpatialReferencePrepareValue : IUnknown {
  NIMBREL_IID("A7C3E902-5B2D-4F8A-9E61-0D4B2C8F7A11")
  virtual HRESULT put_PrepareValue(LONG value) = 0;  // 3
};

struct ISpatialReferenceDefaultsA : IUnknown {
  NIMBREL_IID("A7C3E903-5B2D-4F8A-9E61-0D4B2C8F7A11")
  virtual HRESULT SetDefaults() = 0;  // 3
};

struct ISpatialReferenceDefaultsB : IUnknown {
  NIMBREL_IID("A7C3E904-5B2D-4F8A-9E61-0D4B2C8F7A11")
  virtual HRESULT SetDefaults() = 0;  // 3
};
