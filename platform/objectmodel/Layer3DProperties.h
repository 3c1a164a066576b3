#pragma once
// The 3D drawing settings a layer carries as one of its extensions, and the
// multi-LOD settings those settings may answer. Only the operations the
// display calls are declared; their slot numbers are in the comments.
#include "platform/com/ComTypes.h"

struct I3DProperties : IUnknown {
  NIMBREL_IID("D6E37794-3374-4A76-B8E8-A2284A3A67A0")
  virtual HRESULT get_Illuminate(VARIANT_BOOL* on) = 0;     // 22: lighting
  virtual HRESULT get_SmoothShading(VARIANT_BOOL* on) = 0;  // 26
  virtual HRESULT get_DepthPriority(LONG* value) = 0;       // 35: handed to a slot that does nothing
  virtual HRESULT get_FaceCulling(LONG* mode) = 0;          // 37: 0 none, 1 back faces, 2 front faces
};

struct IMultiLODSettings : IUnknown {
  NIMBREL_IID("D9678C54-0B02-4FD3-8E93-188CC6FFF429")
  virtual HRESULT ApplyHeightScale() = 0;          // 11: the layer's heights are scaled
  virtual HRESULT put_MultiLODMode(LONG mode) = 0;  // 27
  // 28: non-zero and not negative for a multi-LOD 3D layer.
  virtual HRESULT get_MultiLODMode(LONG* mode) = 0;
  virtual HRESULT get_TreeName(BSTR* name) = 0;  // 30
};
