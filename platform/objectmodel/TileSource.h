#pragma once
// Tiles of a layer read without a display: a layer that serves globe tiles
// hands out its tile source, which reads one tile by a source parameter and
// four tile values. The meaning of the values and the tile object are the
// tile source's own (the tiled service layers define them).
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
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
  // 10: reads one tile (face, level, row, column) into *tile, a byte array
  // (VT_ARRAY | VT_UI1); a failure code and no array when it cannot.
  virtual HRESULT ReadTile(ULONG parameter, ULONG face, ULONG level, LONG row, ULONG column, VARIANT* tile) = 0;
};

// A layer's tile service, as the tile loading asks it (the interface ids are
// ours): its persistable tile source object, its data id, its tile server
// and the empty-tile probe.
struct ITileServer;
struct ILayerTileService : IUnknown {
  NIMBREL_IID("7C2E5A10-3B8D-4F61-9A27-5D04E8B1C6F2")
  virtual HRESULT get_TileSource(IUnknown** source) = 0;  // 3: the persistable tile source object
  virtual HRESULT get_DataId(LONG* id) = 0;               // 4: negative when the service has no data
  virtual HRESULT get_TileServer(ITileServer** server) = 0;  // 5: null and S_FALSE when none
  // 6: asks whether the service knows the tile to be empty: a byte array
  // (whatever its content) when it does, VT_EMPTY when not.
  virtual HRESULT ProbeEmptyTile(LONG dataId, LONG face, LONG level, LONG row, LONG column, VARIANT* answer) = 0;
};

// The server's request of one tile: a byte array (VT_ARRAY | VT_UI1), or
// VT_EMPTY when it has none.
struct ITileServer : IUnknown {
  NIMBREL_IID("7C2E5A11-3B8D-4F61-9A27-5D04E8B1C6F2")
  virtual HRESULT RequestTile(LONG dataId, LONG face, LONG level, LONG row, LONG column, VARIANT* bytes) = 0;  // 3
};

// The symbol files of a data set, asked of the tile server (the interface
// is ours): for each number of the list, in order, an i32 length and that
// many bytes of its "s%08x.dat", optionally followed by a zero word, a word
// and the bytes of "labels.dat"; a byte array, VT_EMPTY when none.
struct ITileSymbolServer : IUnknown {
  NIMBREL_IID("7C2E5A15-3B8D-4F61-9A27-5D04E8B1C6F2")
  virtual HRESULT RequestSymbols(LONG dataId, IUnknown* numbers, VARIANT* bytes) = 0;  // 3
};

// Whether the layer's tile service is in use (cleared when it gave nothing).
struct ITileServiceControl : IUnknown {
  NIMBREL_IID("7C2E5A12-3B8D-4F61-9A27-5D04E8B1C6F2")
  virtual HRESULT get_InUse(VARIANT_BOOL* on) = 0;  // 3
  virtual HRESULT put_InUse(VARIANT_BOOL on) = 0;   // 4
};

// Presence only: a layer whose tiles only a service makes (no production in
// the background), and a layer that lets gated production through.
inline constexpr IID IID_ServedLayer = MakeGuid("7C2E5A13-3B8D-4F61-9A27-5D04E8B1C6F2");
inline constexpr IID IID_SourceGate = MakeGuid("7C2E5A14-3B8D-4F61-9A27-5D04E8B1C6F2");
