#pragma once
// The catalog raster: a raster over the items of a raster catalog (a table
// of footprints whose location field names each item's raster file).
//
// - Items come in the table's order, filtered by a where clause (the
//   catalog's filter text); each has its footprint extent in the catalog's
//   reference and its own raster, opened when first asked for, which takes a
//   window (reference, width, height, extent) as any raster of ours does.
// - As a raster (IRaster, IRasterProps, IRasterBandCollection) it is a
//   mosaic of the filtered items: a GDAL VRT built in memory, the first item
//   winning where items overlap. Its extent is the union of the items.
// - Item locations are data: plain local files only. A relative location is
//   resolved against the catalog's folder and must stay inside it; an
//   absolute one may name any folder. A location with a GDAL virtual file
//   system prefix (/vsicurl/, /vsizip/, ...), a URL scheme or a driver prefix
//   ("name:"), inline XML, or one that is not a regular file is refused:
//   the item is skipped.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"

// Ours: the catalog raster class.
inline constexpr CLSID CLSID_CatalogRaster = MakeGuid("3E7A1C52-6B0D-4F8E-9C21-5D4A8B7E0F13");

struct IRasterCatalogItem : IUnknown {
  NIMBREL_IID("3E7A1C54-6B0D-4F8E-9C21-5D4A8B7E0F13")
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;  // 3: the footprint's extent, in the catalog's reference
  // 4: the item's raster (the same object on every call); E_FAIL when its
  // location is refused or GDAL cannot read it.
  virtual HRESULT get_Raster(IRaster** raster) = 0;
  virtual HRESULT get_Id(LONGLONG* id) = 0;  // 5: the footprint's object id
};

struct IRasterCatalogItemCollection : IUnknown {
  NIMBREL_IID("3E7A1C55-6B0D-4F8E-9C21-5D4A8B7E0F13")
  virtual HRESULT get_Count(LONG* count) = 0;                           // 3
  virtual HRESULT get_Item(LONG index, IRasterCatalogItem** item) = 0;  // 4: E_INVALIDARG outside 0 .. count - 1
  // 5: the items whose footprints meet the area (projected into the
  // catalog's reference when it has another), in the same order. Footprints
  // of no area meet nothing. E_INVALIDARG for an empty area.
  virtual HRESULT SelectByExtent(IEnvelope* area, IRasterCatalogItemCollection** selected) = 0;
};

struct ICatalogRaster : IUnknown {
  NIMBREL_IID("3E7A1C53-6B0D-4F8E-9C21-5D4A8B7E0F13")
  // 3: the catalog: a feature class (footprints) with a text field
  // "location"; relative locations are resolved against its store's folder.
  virtual HRESULT putref_Catalog(IFeatureClass* catalog) = 0;
  // 4/5: the filter text, used only as the where clause of the catalog's
  // search; an unbalanced clause is refused (E_INVALIDARG, the filter stays).
  virtual HRESULT put_FilterText(BSTR where) = 0;
  virtual HRESULT get_FilterText(BSTR* where) = 0;
  virtual HRESULT put_DisplaySetting(LONG setting) = 0;  // 6: kept, no effect here
  virtual HRESULT get_DisplaySetting(LONG* setting) = 0;  // 7
  virtual HRESULT put_Option(LONG option, VARIANT_BOOL on) = 0;  // 8: kept, no effect here
  virtual HRESULT put_MosaicSetting(LONG setting) = 0;  // 9: kept, no effect here
  // 10: the pixel type blocks of the mosaic are made with (-1: the items').
  virtual HRESULT put_PixelType(LONG type) = 0;
  virtual HRESULT get_Items(IRasterCatalogItemCollection** items) = 0;  // 11: the filtered items
};

// Ours, never registered: the catalog settings object whose flag keeps the
// catalog raster's option off. Without it the option is switched on.
inline constexpr CLSID CLSID_RasterCatalogSettings = MakeGuid("3E7A1C56-6B0D-4F8E-9C21-5D4A8B7E0F13");
struct IRasterCatalogSettings : IUnknown {
  NIMBREL_IID("3E7A1C57-6B0D-4F8E-9C21-5D4A8B7E0F13")
  virtual HRESULT get_Flag(VARIANT_BOOL* on) = 0;  // 3
};

namespace nimbrel::om {

// The file a catalog location stands for (see above); false when refused.
bool ResolveCatalogLocation(const std::string& folder, const std::string& location, std::string* path);
// The folder relative locations of a catalog are resolved against.
std::string CatalogFolder(IFeatureClass* catalog);
void RegisterCatalogRasterClasses();

}  // namespace nimbrel::om
