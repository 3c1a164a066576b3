#pragma once
// Tiles of a layer read without a display: a layer that serves globe tiles
// hands out its tile source, which reads one tile by a source parameter and
// four tile values. The meaning of the values and the tile object are the
// tile source's own (the tiled service layers define them).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

// The layer identity a persisted layer is loaded back as (every layer of the
// object model answers it).
struct ILayerIdentity : IUnknown {
  NIMBREL_IID("436BD37C-FE61-4A2E-9D74-1AE6FC8D654D")
};

// A layer that has a tile source.
struct ITileSourceProvider : IUnknown {
  NIMBREL_IID("4BA33331-D55F-11D1-8882-0000F877762D")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  // 5: the object that reads the layer's tiles (null: the layer has none now).
  virtual HRESULT get_TileSourceObject(IUnknown** source) = 0;
};

struct IGlobeTileSource : IUnknown {
  NIMBREL_IID("F44327EC-F03E-4F7A-8094-A5EAA0C15666")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  // 10: reads one tile into *tile.
  virtual HRESULT ReadTile(ULONG parameter, ULONG value1, ULONG value2, LONG value3, ULONG value4,
                           IUnknown** tile) = 0;
};
