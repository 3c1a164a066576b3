#pragma once
// Which document releases (velmarOrvaneVersion, platform/plinthos/
// StreamVersion.h) an object can be saved for.
#include "platform/com/ComTypes.h"

struct IDocumentVersionSupport : IUnknown {
  NIMBREL_IID("C9E7A782-3DDC-411F-8A66-908C579F123D")
  virtual HRESULT IsSupported(LONG release, VARIANT_BOOL* supported) = 0;  // 3
  virtual HRESULT GetDefaultVersion(LONG* release) = 0;                    // 4
};
