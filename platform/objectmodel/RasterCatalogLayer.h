#pragma once
// A raster catalog layer over a tile index: a vector table of footprints
// with a "location" field naming each item's raster file, as `gdaltindex`
// writes it (shapefile or GeoPackage). It answers the raster-catalog-layer
// interface {AF9930F0-...} (RasterCatalog.h: its catalog is the footprint
// table, its item table the items' rasters), not the collection interface
// {605BC37A-...} (a display adds a layer answering that as a collection of
// member layers), the catalog display settings,
// the definition expression (a where clause over the footprint table), the
// per-item renderer request (each item drawn by the renderer that suits its
// raster), extensions and IPersistStream (the index is opened again when
// loaded). Item locations follow the rules of CatalogRaster.h.
//
// Drawn on a display (ILayer::Draw, phase 1) it draws the footprints of the
// items passing its definition expression with the default fill symbol; it
// never draws the items' images (the drawing display has no operation for
// images).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"

// Ours: the class a persisted catalog layer loads as.
inline constexpr CLSID CLSID_RasterCatalogLayer = MakeGuid("7C41E2A0-3B5D-4C6E-8F19-2A0D5B7C9E31");

// How many of the catalog's rasters the layer draws as images.
struct IRasterCatalogDisplay : IUnknown {
  NIMBREL_IID("7C41E2A1-3B5D-4C6E-8F19-2A0D5B7C9E31")
  virtual HRESULT get_DisplaySetting(LONG* setting) = 0;  // 3 (default 0)
  virtual HRESULT put_DisplaySetting(LONG setting) = 0;   // 4
  // 5/6: draw footprints only, never images (default false).
  virtual HRESULT get_FootprintsOnly(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_FootprintsOnly(VARIANT_BOOL on) = 0;
  // 7/8: the most rasters drawn as images at once (default 9).
  virtual HRESULT get_DisplayCount(LONG* count) = 0;
  virtual HRESULT put_DisplayCount(LONG count) = 0;
};

// The layer's definition expression: a where clause over the footprints.
struct IRasterCatalogDefinition : IUnknown {
  NIMBREL_IID("7C41E2A2-3B5D-4C6E-8F19-2A0D5B7C9E31")
  virtual HRESULT get_DefinitionExpression(BSTR* where) = 0;  // 3
  virtual HRESULT put_DefinitionExpression(BSTR where) = 0;   // 4: E_INVALIDARG when unbalanced
};

// A renderer for one item of the catalog.
struct IRasterCatalogItemRenderer : IUnknown {
  NIMBREL_IID("7C41E2A3-3B5D-4C6E-8F19-2A0D5B7C9E31")
  virtual HRESULT GetItemRenderer(IRaster* item, IRasterRenderer** renderer) = 0;  // 3
};

namespace nimbrel::om {

// The catalog layer over a tile index file; E_FAIL when the index cannot be
// opened or has no "location" field. Named after the file's base name.
HRESULT OpenRasterCatalogLayer(const char* indexPath, ILayer** layer);
void RegisterRasterCatalogLayerClasses();

}  // namespace nimbrel::om
