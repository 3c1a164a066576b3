#pragma once
#include "display/DisplayTypes.h"

struct IPickClassHitNodeContainer : IUnknown {
  NIMBREL_IID("00355732-9EEE-4353-B7C9-7BE153F10B1E")
  // The pick-class hit nodes of the display's last pick: the next node that
  // passes the class filter (S_FALSE at the end), a restart without filter,
  // a restart with a filter (-1: any class), removal of one class, clearing.
  virtual HRESULT NextHitNode(IUnknown** node) = 0;  // 3
  virtual HRESULT ResetHitNodes() = 0;  // 4
  virtual HRESULT put_HitNodeClassFilter(LONG pickClass) = 0;  // 5
  virtual HRESULT RemoveHitNodesOfClass(LONG pickClass) = 0;  // 6
  virtual HRESULT ClearHitNodes() = 0;  // 7
};
