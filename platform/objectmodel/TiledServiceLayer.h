#pragma once
// Tiled internet service layers: imagery that a server delivers as pre-cut
// image tiles, addressed {z}/{x}/{y} in the geodetic scheme (level 0 is two
// 256-pixel tiles of 180 x 180 degrees, rows counted from the top), as
// `gdal2tiles.py --profile=geodetic --tmscompatible --xyz` writes them.
//
// The layer is made from a service text, `URL-TEMPLATE[#levels=A-B]`, and
// persists that text. Its data chain (ILayerDataObject, then IRasterService)
// is data object -> raster service ->
// raster data set -> raster; the raster reads 32-bit colours (0xAARRGGBB,
// alpha 0 where no tile covers) of any extent and size, resampled and
// reprojected (the cube projections included) on our side, through GDAL's
// WMS driver with its TMS mini-driver. Only http and https URLs are taken:
// any other scheme is refused when the layer is made or loaded.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/Raster.h"

inline constexpr CLSID CLSID_TiledServiceLayer = MakeGuid("6E1B3C52-8F04-4A7D-9C2E-51D7A0B9E3F4");    // ours
inline constexpr CLSID CLSID_ServiceRasterSettings = MakeGuid("6E1B3C53-8F04-4A7D-9C2E-51D7A0B9E3F4");  // ours

// The tiled service layer (the data source factory tests its presence).
struct ITiledServiceLayer : IUnknown {
  NIMBREL_IID("3397EAED-AA6F-4E64-AA43-B83175ADB59E")
  virtual HRESULT get_ServiceText(BSTR* text) = 0;  // 3 (ours): the text the layer was made from
};

// The settings sub-object of a service raster (ours): holds the settings
// object handed to it.
struct IRasterSettingsSlot : IUnknown {
  NIMBREL_IID("6E1B3C55-8F04-4A7D-9C2E-51D7A0B9E3F4")
  virtual HRESULT putref_Settings(IUnknown* settings) = 0;  // 3
  virtual HRESULT get_Settings(IUnknown** settings) = 0;    // 4
};

// The raster service (ours): answered by the data object (its raster data
// set) and by the raster (its settings sub-object).
struct IRasterService : IUnknown {
  NIMBREL_IID("6E1B3C56-8F04-4A7D-9C2E-51D7A0B9E3F4")
  virtual HRESULT get_RasterDataSet(IUnknown** dataSet) = 0;            // 3: null and S_FALSE when none
  virtual HRESULT get_SettingsSlot(IRasterSettingsSlot** slot) = 0;     // 4: null and S_FALSE when none
};

// A raster data set of a service (ours).
struct IServiceRasterDataSet : IUnknown {
  NIMBREL_IID("6E1B3C57-8F04-4A7D-9C2E-51D7A0B9E3F4")
  // 3: a new raster over the service; a failure code when it cannot be reached.
  virtual HRESULT CreateRaster(IRaster** raster) = 0;
};

namespace nimbrel::om {

// Takes http and https only; anything else gives false and why (naming the
// refused scheme).
bool CheckServiceUrl(const std::string& url, std::string* why);

// A tiled service layer over `URL-TEMPLATE[#levels=A-B]` (levels 0-18 when
// not given). E_INVALIDARG and why for a refused URL or a bad level range.
HRESULT CreateTiledServiceLayer(const std::string& serviceText, ILayer** layer, std::string* why);

void RegisterTiledServiceClasses();

}  // namespace nimbrel::om
