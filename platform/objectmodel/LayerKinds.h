#pragma once
// What the display asks of a layer to pick the tile data source that fits
// it: interfaces tested by presence only, and the few it reads.
#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"

// Tested by presence (QueryInterface answers).
inline constexpr IID IID_RasterCatalogLayer = MakeGuid("605BC37A-15E9-40A0-90FB-DE4CC376838C");
inline constexpr IID IID_RasterCatalogLayer2 = MakeGuid("AF9930F0-F61E-11D3-8D6C-00C04F5B87B2");
inline constexpr IID IID_TiledLayer = MakeGuid("8C19B114-1168-41A3-9E14-FC30CA5A4E9D");
inline constexpr IID IID_TiledLayer2 = MakeGuid("E817A24C-BA3E-4D03-892A-7B6EAA2A3128");
inline constexpr IID IID_TinLayer = MakeGuid("FE308F36-BDCA-11D1-A523-0000F8774F0F");
inline constexpr IID IID_TinLayer2 = MakeGuid("5A0F220D-614F-4C72-AFF2-7EA0BE2C8513");
inline constexpr IID IID_ImageServiceLayer = MakeGuid("CC22E766-607F-4C98-932E-E1A08A928A33");
inline constexpr IID IID_MapServiceLayer = MakeGuid("E9B56157-7EB7-4DB3-9958-AFBF3B5E1470");
inline constexpr IID IID_TileServiceLayer = MakeGuid("3397EAED-AA6F-4E64-AA43-B83175ADB59E");
inline constexpr IID IID_GraphicsLayer = MakeGuid("E299ADBC-A5C3-11D2-9B10-00C04FA33299");
inline constexpr IID IID_GraphicsLayer2 = MakeGuid("5D85F151-7084-4DC3-A9E5-95C3C44A7A06");
inline constexpr IID IID_GraphicsLayer3 = MakeGuid("B6C72FAE-D9CB-4E04-8B57-31C94F2B41B6");
// A layer that may have no extent yet (an empty one stands for a small box).
inline constexpr IID IID_ExtentOptionalLayer = MakeGuid("34B2EF81-F4AC-11D1-A245-080009B6F22B");

// A custom layer: how it wants to be drawn and at which resolution.
struct ILayerDrawingKind : IUnknown {
  NIMBREL_IID("28416400-6965-4DF1-9823-48973B44179C")
  // 3: bit value 1 rasterize as a map, 2 custom raster tiles, 4 draws itself
  // through OpenGL (exactly 4: only that), 8 vector data.
  virtual HRESULT get_DrawingFlags(LONG* flags) = 0;
  virtual HRESULT put_DrawingFlags(LONG flags) = 0;            // 4 (ours)
  virtual HRESULT get_Resolution(double* metresPerPixel) = 0;  // 5: 0 for the default
  // 6 (ours): the finished tile of a custom raster tile layer (bit value 2):
  // a new array whose data holds tileSize x tileSize 32-bit pixels (alpha in
  // the top byte) in the engine's texture tile layout; the caller destroys
  // it. Layers without custom tiles keep this default.
  virtual HRESULT GetTile(LONG /*tileSize*/, LONG /*face*/, LONG /*level*/, LONG /*row*/, LONG /*column*/,
                          SAFEARRAY** tile) {
    if (tile != nullptr) *tile = nullptr;
    return E_NOTIMPL;
  }
  // The display's drawing callback calls 8 and 10 on every custom layer, so
  // they are declared here with defaults for layers that do not draw
  // themselves: nothing drawn, and the display's view matrix kept.
  virtual HRESULT DrawingKindReserved7() { return E_NOTIMPL; }  // 7
  virtual HRESULT Draw(IUnknown* /*viewer*/) { return S_FALSE; }  // 8: draw, given the camera viewer
  // 9: a locate found a hit on the layer (element number, the hit record).
  virtual HRESULT AnnotateHit(LONG /*element*/, IUnknown* /*hit*/) { return E_NOTIMPL; }
  virtual HRESULT get_InViewMatrix(VARIANT_BOOL* /*on*/) { return E_NOTIMPL; }  // 10: leaves the value as given
};

// The holder of a tile service object (slot 3).
struct ITileServiceHolder : IUnknown {
  NIMBREL_IID("5CED5208-E532-47C8-92A6-31043D0A9ECE")
  virtual HRESULT get_TileService(IUnknown** service) = 0;  // 3: null and S_FALSE when none
};

// A layer with a symbol renderer (slot 32), and the renderer's text (slot 3):
// a non-empty text turns the texture format 2 flag off. A feature layer also
// searches its features here (slot 29, as its own search does).
struct ILayerSymbolRenderer : IUnknown {
  NIMBREL_IID("E156D7E5-22AF-11D3-9F99-00C04F6BC78E")
#define NIMBREL_LAYER_KIND_RESERVED(n) \
  virtual HRESULT LayerKindReserved##n() { return E_NOTIMPL; }
  NIMBREL_LAYER_KIND_RESERVED(3)
  NIMBREL_LAYER_KIND_RESERVED(4)
  NIMBREL_LAYER_KIND_RESERVED(5)
  NIMBREL_LAYER_KIND_RESERVED(6)
  NIMBREL_LAYER_KIND_RESERVED(7)
  NIMBREL_LAYER_KIND_RESERVED(8)
  NIMBREL_LAYER_KIND_RESERVED(9)
  NIMBREL_LAYER_KIND_RESERVED(10)
  NIMBREL_LAYER_KIND_RESERVED(11)
  NIMBREL_LAYER_KIND_RESERVED(12)
  NIMBREL_LAYER_KIND_RESERVED(13)
  NIMBREL_LAYER_KIND_RESERVED(14)
  NIMBREL_LAYER_KIND_RESERVED(15)
  NIMBREL_LAYER_KIND_RESERVED(16)
  NIMBREL_LAYER_KIND_RESERVED(17)
  NIMBREL_LAYER_KIND_RESERVED(18)
  NIMBREL_LAYER_KIND_RESERVED(19)
  NIMBREL_LAYER_KIND_RESERVED(20)
  NIMBREL_LAYER_KIND_RESERVED(21)
  NIMBREL_LAYER_KIND_RESERVED(22)
  NIMBREL_LAYER_KIND_RESERVED(23)
  NIMBREL_LAYER_KIND_RESERVED(24)
  NIMBREL_LAYER_KIND_RESERVED(25)
  NIMBREL_LAYER_KIND_RESERVED(26)
  NIMBREL_LAYER_KIND_RESERVED(27)
  NIMBREL_LAYER_KIND_RESERVED(28)
  virtual HRESULT SearchFeatures(struct IQueryFilter* filter, VARIANT_BOOL recycling,
                                 struct IFeatureCursor** cursor) {  // 29
    (void)filter, (void)recycling;
    if (cursor) *cursor = nullptr;
    return E_NOTIMPL;
  }
  NIMBREL_LAYER_KIND_RESERVED(30)
  NIMBREL_LAYER_KIND_RESERVED(31)
  virtual HRESULT get_SymbolRenderer(IUnknown** renderer) = 0;  // 32
};
struct IRendererText : IUnknown {
  NIMBREL_IID("FB20665D-DB1C-11D2-9F2E-00C04F6BC709")
  virtual HRESULT get_Text(BSTR* text) = 0;  // 3: the renderer's text, "" when none
};

// A layer whose cache comes as a package (presence; its reader is the
// packaged caches' work).
inline constexpr IID IID_CachePackageProvider = MakeGuid("02EBC734-A162-49EB-A324-C7923A8E357B");
// A layer that rebuilds its own cache: the keep flag decides whether a new
// cache stays.
inline constexpr IID IID_SelfRefreshingLayer = MakeGuid("5AE75603-DD33-4D19-8116-4E6169B2EB9F");

#define NIMBREL_LAYER_KIND_RESERVED_3_TO_9 \
  NIMBREL_LAYER_KIND_RESERVED(3)           \
  NIMBREL_LAYER_KIND_RESERVED(4)           \
  NIMBREL_LAYER_KIND_RESERVED(5)           \
  NIMBREL_LAYER_KIND_RESERVED(6)           \
  NIMBREL_LAYER_KIND_RESERVED(7)           \
  NIMBREL_LAYER_KIND_RESERVED(8)           \
  NIMBREL_LAYER_KIND_RESERVED(9)

// The layer's list of ground overlays (slot 23: a status, negative when the
// list is unusable).
struct ILayerGroundOverlays : IUnknown {
  NIMBREL_IID("AFCE0C30-652E-4CED-84A9-97D10872947E")
  NIMBREL_LAYER_KIND_RESERVED_3_TO_9
  NIMBREL_LAYER_KIND_RESERVED(10)
  NIMBREL_LAYER_KIND_RESERVED(11)
  NIMBREL_LAYER_KIND_RESERVED(12)
  NIMBREL_LAYER_KIND_RESERVED(13)
  NIMBREL_LAYER_KIND_RESERVED(14)
  NIMBREL_LAYER_KIND_RESERVED(15)
  NIMBREL_LAYER_KIND_RESERVED(16)
  NIMBREL_LAYER_KIND_RESERVED(17)
  NIMBREL_LAYER_KIND_RESERVED(18)
  NIMBREL_LAYER_KIND_RESERVED(19)
  NIMBREL_LAYER_KIND_RESERVED(20)
  NIMBREL_LAYER_KIND_RESERVED(21)
  NIMBREL_LAYER_KIND_RESERVED(22)
  virtual HRESULT get_Status(LONG* status) = 0;  // 23
};

// The video overlay state of a layer as a byte array (40 bytes).
struct ILayerVideoOverlay : IUnknown {
  NIMBREL_IID("C0B5BBB2-9B4A-41C3-ACBB-F20E9940E574")
  NIMBREL_LAYER_KIND_RESERVED_3_TO_9
  virtual HRESULT put_VideoState(const VARIANT* state) = 0;  // 10
  virtual HRESULT get_VideoState(VARIANT* state) = 0;        // 11
};

// The video properties (240 bytes) and the 4-byte error word, as byte arrays.
struct ILayerVideoProperties : IUnknown {
  NIMBREL_IID("F86D7483-1D09-4D7C-A463-D983D8D15391")
  NIMBREL_LAYER_KIND_RESERVED_3_TO_9
  NIMBREL_LAYER_KIND_RESERVED(10)
  NIMBREL_LAYER_KIND_RESERVED(11)
  NIMBREL_LAYER_KIND_RESERVED(12)
  NIMBREL_LAYER_KIND_RESERVED(13)
  virtual HRESULT put_VideoProperties(const VARIANT* properties) = 0;  // 14
  NIMBREL_LAYER_KIND_RESERVED(15)
  virtual HRESULT put_VideoError(const VARIANT* error) = 0;  // 16
};
