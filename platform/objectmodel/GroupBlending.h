#pragma once
// The group layer's yes/no property that has every tile of the group made
// by blending all its members (no opaque top member taking a tile over).
#include "platform/com/ComTypes.h"

struct IGroupLayerBlending : IUnknown {
  NIMBREL_IID("04AE4992-6464-457A-8F53-4332F04005B5")
  virtual HRESULT get_BlendAllMembers(VARIANT_BOOL* on) = 0;  // 3: true is -1
};
