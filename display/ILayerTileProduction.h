#pragma once
// Ours: what a host tool asks of the display to see one tile of a layer as
// the layer's data source makes it, the way the tile loading produces a tile
// its cache does not hold (the cache is neither read nor written for it).
// A tear-off of the display (QueryInterface of the display gives it).
#include "display/DisplayTypes.h"
#include "platform/com/Variant.h"

class vozDataSet;

struct ILayerTileProduction : IUnknown {
  NIMBREL_IID("974F8FC6-3847-47AA-9831-2A1F504B2A8D")
  // 3: the engine data set the display keeps for a layer it holds (not
  // counted; valid while the layer is in the display); E_INVALIDARG for a
  // layer it does not hold or one without a data set.
  virtual HRESULT GetLayerDataSet(ILayer* layer, vozDataSet** dataSet) = 0;
  // 4: produces the tile (face, level, row, column) through the layer's data
  // source and hands back a copy of the bytes it made (VT_ARRAY | VT_UI1,
  // VT_EMPTY for none), the size the source reported (negative for a tile to
  // be stored raw), has data and uniform. S_OK: a tile to cache; 1: a tile
  // not to cache, or none; E_FAIL: no source, or it failed (a source that
  // could not be built leaves its status text as the thread's error
  // information); E_UNEXPECTED: no layer record or globe properties;
  // E_INVALIDARG: a layer the display does not hold or an address off the
  // face or below the data set's cut level.
  virtual HRESULT ProduceLayerTile(ILayer* layer, LONG face, LONG level, LONG row, LONG column, VARIANT* bytes,
                                   LONG* size, VARIANT_BOOL* hasData, VARIANT_BOOL* uniform) = 0;
};
