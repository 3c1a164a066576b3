// The texture mode of a recorded layer, the preparation of a layer as an
// elevation surface, and the two cache limits the host hands the display.
#include <algorithm>
#include <cmath>

#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "layers/members/LayerQueries.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Raster.h"
#include "platform/orbicon/DataLibrary.h"
#include "platform/orbicon/DataSet.h"

using namespace layer_queries;

namespace {

// Applies settings that reach past a single data view. A new texture mode goes to the layer's data
// set and then up through the groups that draw it combined. Preparing a surface attaches globe
// properties, fills in height factor, resolution and display, and only then creates the cache,
// which depends on them. The two cache limits are simply stored on the display.
constexpr double kPi = 3.14159265358979323846;

// The smaller side of the raster layer's cell projected into the globe's
// reference; false when the layer has no raster or the cell cannot be
// projected.
bool ProjectedCellSize(ILayer* layer, ISpatialReference* globeReference, double* size) {
  IRasterLayer* rasterLayer = Query<IRasterLayer>(layer);
  if (rasterLayer == nullptr) return false;
  IRaster* raster = nullptr;
  rasterLayer->get_Raster(&raster);
  rasterLayer->Release();
  IRasterProps* props = raster ? Query<IRasterProps>(raster) : nullptr;
  if (raster) raster->Release();
  if (props == nullptr) return false;
  IEnvelope* extent = nullptr;
  IPoint* cell = nullptr;
  props->get_Extent(&extent);
  props->get_MeanCellSize(&cell);
  props->Release();
  bool ok = false;
  IEnvelope* cellEnvelope = nullptr;
  double cx = 0, cy = 0;
  if (extent && cell && SUCCEEDED(cell->QueryCoords(&cx, &cy)) && cx > 0 && cy > 0 &&
      SUCCEEDED(extent->get_Envelope(&cellEnvelope)) && cellEnvelope) {
    // The envelope is reduced to a single cell before projecting, so the result measures one cell
    // and not the whole raster.
    cellEnvelope->put_Width(cx);
    cellEnvelope->put_Height(cy);
    double x = 0, y = 0;
    ok = SUCCEEDED(gridanth::ProjectCellSize(cellEnvelope, globeReference, &x, &y)) && std::isfinite(x) &&
         std::isfinite(y);
    // The caller's size is written only on success. Projected sides of 0.0003 and 0.0002 give
    // 0.0002.
    if (ok) *size = std::min(x, y);
  }
  if (cellEnvelope) cellEnvelope->Release();
  if (extent) extent->Release();
  if (cell) cell->Release();
  return ok;
}

}  // namespace

HRESULT Skyvane::put_LayerTextureMode(ILayer* layer, LONG mode) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr || record->dataSet == nullptr) return S_OK;
  // A nonzero mode that is already in force ends here, sparing the groups a rebuild; mode 0 is
  // always applied again.
  if (mode != 0 && record->dataSet->GetTextureMode() == mode) return S_OK;
  record->dataSet->SetTextureMode(mode != 0 ? 1 : 0);
  if (dataLibrary != nullptr) dataLibrary->DataSetChanged(record->dataSet);
  // Groups that draw this layer combined are made again, up as far as a
  // parent has a data set.
  for (LayerInfo* r = record; r->refreshesParent && r->parent != nullptr && r->parent->dataSet != nullptr;
       r = r->parent) {
    ILayer* parent = Query<ILayer>(r->parent->layer);
    if (parent == nullptr) break;
    RefreshLayerData(parent, false);
    parent->Release();
  }
  return S_OK;
}

// Turns a layer into an elevation surface of this globe. The order matters: the spatial reference
// and height settings must be in place before Prepare, and Prepare must run before the cache
// folder is read back.
HRESULT Skyvane::PrepareSurfaceLayer(ILayer* layer) {
  // 1.
  if (layer == nullptr) return E_INVALIDARG;
  layer->put_Visible(VARIANT_TRUE);
  ISpatialReference* globeReference = nullptr;
  if (IGlobeScene* scene = globe ? Query<IGlobeScene>(globe) : nullptr) {
    scene->get_SpatialReference(&globeReference);
    scene->Release();
  }
  if (globeReference != nullptr) layer->putref_SpatialReference(globeReference);
  // Releases the reference on every return path; it stays null when there is no globe scene.
  struct ReleaseReference {
    ISpatialReference*& p;
    ~ReleaseReference() {
      if (p) p->Release();
    }
  } releaseReference{globeReference};

  // 2-3.
  ILayerGlobeProperties* properties = nullptr;
  // The status can be ignored because the pointer starts as null and stays so when nothing is
  // found.
  GetLayerGlobeProperties(layer, &properties);
  if (properties == nullptr) {
    if (FAILED(PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_INPROC_SERVER,
                                  ILayerGlobeProperties::kIID, reinterpret_cast<void**>(&properties))) ||
        properties == nullptr)
      return E_FAIL;
    ILayerExtensions* extensions = Query<ILayerExtensions>(layer);
    if (extensions == nullptr) {
      properties->Release();
      return E_FAIL;
    }
    // The local reference is kept after this call, as the properties are used to the end and
    // released by the guard below.
    extensions->AddExtension(properties);
    extensions->Release();
  }
  struct ReleaseProperties {
    ILayerGlobeProperties* p;
    ~ReleaseProperties() { p->Release(); }
  } releaseProperties{properties};
  properties->put_DataType(1);

  // 4. An elevation surface, heights in degrees of the globe's arc.
  double radius = 0.0;
  get_GlobeRadius(&radius);
  // The length of one degree of arc: a radius of 6371 gives about 111.19.
  const double factor = radius * kPi / 180.0;
  ILayerHeightProperties* heights = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_LayerHeightProperties, nullptr, CLSCTX_INPROC_SERVER,
                                ILayerHeightProperties::kIID, reinterpret_cast<void**>(&heights))) ||
      heights == nullptr)
    return E_FAIL;
  heights->put_HeightMode(3);
  heights->put_HeightFactor(factor);
  properties->putref_HeightProperties(heights);
  heights->Release();

  // 5. Raster surfaces are drawn no finer than their cells.
  if (double cell = 0.0; ProjectedCellSize(layer, globeReference, &cell)) properties->put_Resolution(-(cell * factor));

  // 6.
  properties->put_CacheFully(VARIANT_FALSE);
  properties->putref_Display(static_cast<ISkyvane3*>(this));
  // The folder is emptied before Prepare, so an earlier one does not carry over into the value
  // read afterwards.
  BSTR empty = SysAllocString(u"");
  properties->put_CacheFolder(empty);
  SysFreeString(empty);
  properties->Prepare(globe, layer, VARIANT_TRUE);

  // 7. The cache opened or made once.
  BSTR folder = nullptr;
  properties->get_CacheFolder(&folder);
  // The text is copied before the BSTR is freed, and a null folder becomes an empty string.
  BString cacheFolder{std::u16string_view(folder ? folder : u"")};
  SysFreeString(folder);
  vozDataSet* dataSet = nullptr;
  CreateDataSetForLayer(layer, true, true, false, cacheFolder, dataSet);
  // The data set is wanted only for the cache work done while creating it; nothing keeps it, and
  // deleting null is harmless.
  delete dataSet;
  properties->put_CacheStateCarried(VARIANT_TRUE);
  return S_OK;
}

// The layer is ignored: one limit serves the whole display, and the last call wins.
HRESULT Skyvane::put_CacheSizeLimit(ILayer*, double limit) {
  storedDouble = limit;
  return S_OK;
}

// Likewise a single value for the display, whichever layer is passed.
HRESULT Skyvane::put_CacheLevelLimit(ILayer*, LONG limit) {
  storedLong = limit;
  return S_OK;
}
