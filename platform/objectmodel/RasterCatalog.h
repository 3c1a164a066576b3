#pragma once
// A raster catalog layer: a layer whose data is a catalog of many raster
// items. Its item table gives the items by index and by id; an item is the
// item's raster data object, which answers the band access of a raster
// (IRasterBandCollection).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/ObjectBase.h"

// The item table of a catalog (the interface id is ours).
struct IRasterCatalogItems : IUnknown {
  NIMBREL_IID("6B1D4E20-92C7-4A3F-8E15-C04A7D9B2E61")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  virtual HRESULT get_ItemCount(LONG* count) = 0;  // 6
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT GetItem(LONG id, IUnknown** item) = 0;  // 9: E_INVALIDARG for an unknown id
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  virtual HRESULT get_ItemId(LONG index, LONG* id) = 0;  // 14: E_INVALIDARG outside 0 .. count - 1
};

struct IRasterCatalogLayer : ILayer {
  NIMBREL_IID("AF9930F0-F61E-11D3-8D6C-00C04F5B87B2")
  NIMBREL_OM_RESERVED(21)
  virtual HRESULT get_ItemTable(IRasterCatalogItems** items) = 0;  // 22
  // 23 (ours): the catalog itself, a table of footprints with the item
  // locations (RasterCatalogLayer.h).
  virtual HRESULT get_RasterCatalog(IFeatureClass** catalog) {
    if (catalog != nullptr) *catalog = nullptr;
    return E_NOTIMPL;
  }
  // 24 (ours): the renderer items are drawn with when the layer has none of
  // its own for an item.
  virtual HRESULT get_Renderer(IRasterRenderer** renderer) {
    if (renderer != nullptr) *renderer = nullptr;
    return E_NOTIMPL;
  }
};
