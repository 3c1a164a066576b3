#pragma once
// The tile reader interface of a layer as the tile loader's workers call it:
// a persistable object (IPersistStream) that makes one tile of its layer.
#include <cstdint>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

struct IGlobeTileReader : IUnknown {
  NIMBREL_IID("863B184B-E1E2-4E16-B8F6-DF3AECEBF353")
  // 3: the layer, its tile source index and the key.
  virtual HRESULT putref_TileSource(IUnknown* layer, uint32_t param1, uint32_t param2) = 0;
  // 4: the tile as a VT_ARRAY | VT_UI1 byte array in *tile; a failure code
  // and no array when it cannot be made.
  virtual HRESULT ReadTile(uint32_t face, uint32_t level, int32_t row, uint32_t column, VARIANT* tile) = 0;
  virtual HRESULT get_Param1(uint32_t* value) = 0;  // 5
  virtual HRESULT get_Param2(uint32_t* value) = 0;  // 6
};
