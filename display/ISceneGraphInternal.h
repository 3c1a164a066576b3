/*
 * Hands a scene graph root in and out of the display as a plain IUnknown, and reports an internal
 * flag.
 */
#pragma once
#include "display/DisplayTypes.h"

struct ISceneGraphInternal : IUnknown {
  NIMBREL_IID("C92893BC-F326-47C4-9469-F391EDBBD841")
  virtual HRESULT putref_SceneGraph(IUnknown* root) = 0;  // 3
  virtual HRESULT get_SceneGraph(IUnknown** root) = 0;  // 4
  virtual HRESULT get_IsInternal(VARIANT_BOOL* internal) = 0;  // 5
  // Slots 6 to 9 stay occupied, which fixes the table's length.
  virtual HRESULT SceneGraphReserved6() = 0;  // 6 (not implemented)
  virtual HRESULT SceneGraphReserved7() = 0;  // 7 (not implemented)
  virtual HRESULT SceneGraphReserved8() = 0;  // 8 (not implemented)
  virtual HRESULT SceneGraphReserved9() = 0;  // 9 (not implemented)
};
