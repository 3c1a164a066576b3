#pragma once
// The globe tile reader's own interface: a layer's tiles read through its
// tile source with a stored parameter.
#include "platform/com/ComTypes.h"

struct IGlobeTileReader : IUnknown {
  NIMBREL_IID("863B184B-E1E2-4E16-B8F6-DF3AECEBF353")
  // 3: keeps layer and both parameters and finds the layer's tile source.
  virtual HRESULT putref_TileSource(IUnknown* layer, ULONG param1, ULONG param2) = 0;
  // 4: one tile through the tile source with param1 (E_FAIL before a source is set).
  virtual HRESULT ReadTile(ULONG value1, ULONG value2, LONG value3, ULONG value4, IUnknown** tile) = 0;
  virtual HRESULT get_Param1(ULONG* param1) = 0;  // 5
  virtual HRESULT get_Param2(ULONG* param2) = 0;  // 6
};
