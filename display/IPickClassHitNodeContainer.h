#pragma once
#include "display/DisplayTypes.h"

struct IPickClassHitNodeContainer : IUnknown {
  NIMBREL_IID("00355732-9EEE-4353-B7C9-7BE153F10B1E")
  virtual HRESULT PickHitNodes_Slot3() = 0;  // 3
  virtual HRESULT PickOp4() = 0;  // 4
  virtual HRESULT PickOp5() = 0;  // 5
  virtual HRESULT RemovePickHitNode() = 0;  // 6
  virtual HRESULT ClearPickHitNodes() = 0;  // 7
};
