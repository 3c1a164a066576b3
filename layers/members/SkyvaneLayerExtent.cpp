// The layer's extent: its own, a group's union of its members' data sets,
// or its data set's, projected into the scene with its vertical range; and
// the layer's data set pointed at its cache folder.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "display/Skyvane.h"
#include "layers/members/LayerQuery.h"
#include "layers/LayerInfo.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/orbicon/Manager.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/orbicon/DataSet.h"

// Fills in the layer's extent from the data set only when the layer has none or an empty one; an
// extent already stored is left alone. The scene's spatial reference is attached if there is a
// globe to ask, and the envelope is stored even without it.
void Skyvane::UpdateLayerExtent(ILayer* layer, vozDataSet* dataSet) {
  if (layer == nullptr || dataSet == nullptr) return;
  ILayerGlobeProperties* properties = nullptr;
  if (GetLayerGlobeProperties(layer, &properties) != S_OK || properties == nullptr) return;
  IEnvelope* existing = nullptr;
  properties->get_LayerExtent(layer, &existing);
  // Starts as true so that a layer without an envelope is handled like one with an empty envelope.
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (existing != nullptr) {
    existing->get_IsEmpty(&empty);
    existing->Release();
  }
  if (!empty) {
    properties->Release();
    return;
  }
  double e[6] = {};
  dataSet->GetExtent(e);
  IEnvelope* extent = nullptr;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                     reinterpret_cast<void**>(&extent));
  if (extent != nullptr) {
    // The data set gives its range as y min, y max, x min, x max, z min, z max, whereas PutCoords
    // wants x min, y min, x max, y max. Values 10, 20, 30, 50 become PutCoords(30, 10, 50, 20).
    extent->PutCoords(e[2], e[0], e[3], e[1]);
    extent->put_ZMin(e[4]);
    extent->put_ZMax(e[5]);
    IGlobeScene* scene = nullptr;
    if (globe != nullptr) globe->QueryInterface(IGlobeScene::kIID, reinterpret_cast<void**>(&scene));
    if (scene != nullptr) {
      ISpatialReference* reference = nullptr;
      scene->get_SpatialReference(&reference);
      if (reference != nullptr) {
        extent->putref_SpatialReference(reference);
        reference->Release();
      }
      scene->Release();
    }
    properties->put_LayerExtent(extent);
    extent->Release();
  }
  properties->Release();
}

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

namespace {

// A layer of a package kind: its own extent is not asked.
constexpr IID kPackageKindLayer = MakeGuid("CC41E3A3-6437-44AA-8C01-A63484ABCB45");

// The caller owns the reference returned, and must expect null when the envelope cannot be
// created.
IEnvelope* NewEnvelope() {
  IEnvelope* e = nullptr;
  PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID, reinterpret_cast<void**>(&e));
  return e;
}

// The z range of a layer's stored extent (properties slot 31).
bool LayerZRange(Skyvane* sky, IUnknown* layer, double* zmin, double* zmax) {
  Held<ILayer> asLayer(layer, ILayer::kIID);
  Held<ILayerGlobeProperties> properties;
  if (!asLayer || sky->GetLayerGlobeProperties(asLayer.p, properties.put()) != S_OK || !properties) return false;
  Held<IEnvelope> extent;
  properties->get_LayerExtent(layer, extent.put());
  if (!extent) return false;
  extent->get_ZMin(zmin);
  extent->get_ZMax(zmax);
  return true;
}

// The statistics range of the first band of a raster data object.
bool FirstBandRange(IUnknown* rasterData, double* minimum, double* maximum) {
  Held<IRasterBandCollection> bands(rasterData, IRasterBandCollection::kIID);
  Held<IRasterBand> band;
  if (bands) bands->Item(0, band.put());
  Held<IRasterStatistics> statistics;
  if (band) band->get_Statistics(statistics.put());
  if (!statistics) return false;
  return SUCCEEDED(statistics->get_Minimum(minimum)) && SUCCEEDED(statistics->get_Maximum(maximum));
}

// The range over the first bands of every item of a raster catalog; false
// when no item gave one.
bool CatalogRange(IUnknown* layer, double* zmin, double* zmax) {
  Held<IRasterCatalogLayer> catalog(layer, IRasterCatalogLayer::kIID);
  Held<IRasterCatalogItems> items;
  if (catalog) catalog->get_ItemTable(items.put());
  if (!items) return false;
  // An inverted range, so that the first item replaces both ends. Items of 5 to 40 and -3 to 20
  // give -3 to 40.
  double lo = 1e32, hi = -1e32;
  bool any = false;
  LONG count = 0;
  items->get_ItemCount(&count);
  for (LONG i = 0; i < count; ++i) {
    LONG id = -1;
    if (FAILED(items->get_ItemId(i, &id))) continue;
    Held<IUnknown> item;
    if (FAILED(items->GetItem(id, item.put())) || !item) continue;
    double a = 0.0, b = 0.0;
    // An item without usable numbers must not set any, or the start values could be returned as a
    // range.
    if (!FirstBandRange(item.p, &a, &b) || std::isnan(a) || std::isnan(b)) continue;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
    any = true;
  }
  if (!any) return false;
  *zmin = lo;
  *zmax = hi;
  return true;
}

// A feature layer's extent with the z range its features carry, made anew
// when its feature class can recompute its stored extent.
void RecomputedFeatureZRange(IUnknown* layer, ILayerExtentSource* extentSource, double* zmin, double* zmax) {
  Held<IFeatureLayer> feature(layer, IFeatureLayer::kIID);
  Held<IFeatureClass> featureClass;
  if (feature) feature->get_FeatureClass(featureClass.put());
  Held<IFeatureClassExtentUpdate> recompute(featureClass.p, IFeatureClassExtentUpdate::kIID);
  if (!recompute || FAILED(recompute->UpdateExtent()) || extentSource == nullptr) return;
  Held<IEnvelope> again;
  if (FAILED(extentSource->get_Extent(again.put())) || !again) return;
  again->get_ZMin(zmin);
  again->get_ZMax(zmax);
}

}  // namespace

// Gets a horizontal extent from the layer, its members or its data set, projects it into the
// scene, then works out the z range by data type and height mode. S_OK brings a full result;
// S_FALSE brings the layer's own extent, unprojected, when it has no globe properties. On the
// failures after the argument checks out is null. The caller releases the envelope.
HRESULT Skyvane::GetLayerExtent(IUnknown* layer, IEnvelope** out) {
  if (layer == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  Held<ILayerExtentSource> extentSource(layer, ILayerExtentSource::kIID);
  Held<IRasterLayer> raster(layer, IRasterLayer::kIID);
  Held<IRasterCatalogLayer> catalog(layer, IRasterCatalogLayer::kIID);
  Held<IUnknown> packageKind(layer, kPackageKindLayer);
  Held<IUnknown> provider(layer, IID_CachePackageProvider);
  if (!extentSource && !raster && !catalog) return E_FAIL;

  ISpatialReference* sceneReference = nullptr;
  if (globe != nullptr) {
    if (Held<IGlobeScene> scene(globe, IGlobeScene::kIID); scene) scene->get_SpatialReference(&sceneReference);
  }
  // Releases the scene's reference on each of the returns below. It holds the pointer variable by
  // reference and accepts null, which is what remains without a globe or scene.
  struct ReleaseReference {
    ISpatialReference*& p;
    ~ReleaseReference() {
      if (p) p->Release();
    }
  } releaseReference{sceneReference};

  // The own extent.
  Held<IEnvelope> extent;
  bool ownFailed = false;
  // Rasters take their extent from the raster's properties further down. Package kinds and cache
  // providers that are not rasters get none here, and so end up with their data set's range.
  if (extentSource && !raster && !packageKind && !provider) {
    if (FAILED(extentSource->get_Extent(extent.put())) || !extent) {
      Held<ILayerGroupMembers> members(layer, ILayerGroupMembers::kIID);
      if (members && Answers(layer, IGroupLayerTag::kIID)) {
        // Inverted start values let the first member set all ends. Index 0 is y, 1 is x and 2 is
        // z, following the order of GetExtent.
        double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
        bool any = false;
        LONG count = 0;
        members->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
          Held<ILayer> member;
          members->get_Layer(i, member.put());
          LayerInfo* record = member ? FindLayerInfo(member.p) : nullptr;
          // Only members that already have a data set contribute; the others are passed over
          // without failing the group.
          if (record == nullptr || record->dataSet == nullptr) continue;
          double e[6];
          record->dataSet->GetExtent(e);
          for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], e[2 * k]);
            hi[k] = std::max(hi[k], e[2 * k + 1]);
          }
          any = true;
        }
        // A group without member data sets has no own extent (the union's
        // start values are no extent).
        if (any) {
          extent.p = NewEnvelope();
          if (extent) {
            // x comes from index 1 and y from index 0. Members with x ranges 10 to 20 and 15 to 40
            // give an x range of 10 to 40.
            extent->PutCoords(lo[1], lo[0], hi[1], hi[0]);
            extent->put_ZMin(lo[2]);
            extent->put_ZMax(hi[2]);
            extent->putref_SpatialReference(sceneReference);
          }
        } else {
          ownFailed = true;
        }
      } else {
        ownFailed = true;
      }
    }
  }

  Held<ILayer> asLayer(layer, ILayer::kIID);
  Held<ILayerGlobeProperties> properties;
  if (!asLayer || GetLayerGlobeProperties(asLayer.p, properties.put()) != S_OK || !properties) {
    if (!extent) return E_FAIL;
    *out = extent.p;
    // Clearing the holder's pointer hands its reference to the caller; otherwise the destructor
    // would release the envelope just returned.
    extent.p = nullptr;
    return S_FALSE;
  }
  Held<ILayerHeightProperties> heights;
  if (FAILED(properties->get_HeightProperties(heights.put()))) heights.put();
  LONG D = -1;
  properties->get_DataType(&D);

  Held<IRaster> rasterData;
  if (raster) {
    raster->get_Raster(rasterData.put());
    Held<IRasterProps> rasterProps(rasterData.p, IRasterProps::kIID);
    if (!rasterProps) return E_FAIL;
    rasterProps->get_Extent(extent.put());
  }

  VARIANT_BOOL empty = VARIANT_TRUE;
  if (extent) extent->get_IsEmpty(&empty);
  // An empty extent is normally replaced by the data set's, but for a self-refreshing layer it is
  // accepted as it is and gets its fixed coordinates at the end.
  const bool usable = !ownFailed && extent && (!empty || Answers(layer, IID_SelfRefreshingLayer));
  if (!usable) {
    LayerInfo* record = FindLayerInfo(layer);
    // This is the last source, so without a record that has a data set the call fails.
    if (record == nullptr || record->dataSet == nullptr) return E_FAIL;
    double e[6];
    record->dataSet->GetExtent(e);
    if (!extent) extent.p = NewEnvelope();
    if (!extent) return E_FAIL;
    extent->PutCoords(e[2], e[0], e[3], e[1]);
    extent->put_ZMin(e[4]);
    extent->put_ZMax(e[5]);
    extent->putref_SpatialReference(sceneReference);
    // The data set's range is also stored in the layer. This path returns at once: projection and
    // height settings below are not applied to it.
    properties->put_LayerExtent(extent.p);
    *out = extent.p;
    extent.p = nullptr;
    return S_OK;
  }

  // NaN marks a z value the envelope does not have; the steps below test for it.
  double zmin = NAN, zmax = NAN;
  extent->get_ZMin(&zmin);
  extent->get_ZMax(&zmax);
  // Only a feature type (2 or above) that is z-aware and uses its z values is worth recomputing,
  // as the update works on the feature class.
  if (std::isnan(zmax) && D >= 2 && heights) {
    VARIANT_BOOL zAware = VARIANT_FALSE, useZ = VARIANT_FALSE;
    heights->get_FeatureZAware(&zAware);
    heights->get_UseFeatureZ(&useZ);
    if (zAware == VARIANT_TRUE && useZ == VARIANT_TRUE) RecomputedFeatureZRange(layer, extentSource.p, &zmin, &zmax);
  }
  if (sceneReference != nullptr) {
    Held<IGeometryProjection> projection(extent.p, IGeometryProjection::kIID);
    Held<IGeometry> projected;
    if (projection) projection->ProjectToCollection(sceneReference, 0, nullptr, 0, 0, 0, projected.put());
    Held<IGeometryCollection> parts(projected.p, IGeometryCollection::kIID);
    if (parts) {
      // Replaces the coordinates with those around all projected parts. The z range is already
      // held in zmin and zmax and is written back at the end, so it does not depend on what this
      // call leaves.
      parts->QueryEnvelope(extent.p);
      LONG n = 0;
      parts->get_GeometryCount(&n);
      if (n > 1) {
        // Starting below zero lets even a part of zero area become the first candidate.
        double total = 0.0, largest = -1.0;
        Held<IGeometry> best;
        for (LONG i = 0; i < n; ++i) {
          Held<IGeometry> part;
          parts->get_Geometry(i, part.put());
          Held<IArea> area(part.p, IArea::kIID);
          double a = 0.0;
          if (area) area->get_Area(&a);
          total += a;
          if (a > largest) {
            largest = a;
            // The reference moves from part to best: the previous best is released, and part is
            // cleared so that its destructor does not release the new one.
            if (best.p) best.p->Release();
            best.p = part.p;
            part.p = nullptr;
          }
        }
        // One part holding more than 95 % of the area is the extent.
        if (best && largest > 0.95 * total) {
          Held<IEnvelope> partExtent;
          best->get_Envelope(partExtent.put());
          if (partExtent) {
            double x0, y0, x1, y1;
            partExtent->QueryCoords(&x0, &y0, &x1, &y1);
            extent->PutCoords(x0, y0, x1, y1);
          }
        }
      }
    }
  }
  // Must come before the ranges are merged, because std::min with NaN as its first argument
  // returns NaN and the elevation layers would have no effect.
  if (std::isnan(zmin)) zmin = zmax = 0.0;
  if (D == 1) {
    if (rasterData) {
      // Temporaries, so that statistics that are only half readable leave the extent's own range
      // in place.
      double lo = zmin, hi = zmax;
      if (FirstBandRange(rasterData.p, &lo, &hi)) zmin = lo, zmax = hi;
    } else if (catalog) {
      // A catalog without an item that has statistics keeps its range (the
      // start values of the search are no range).
      CatalogRange(layer, &zmin, &zmax);
    }
  } else if (heights) {
    LONG kind = 0;
    heights->get_HeightMode(&kind);
    if (kind == 0) {
      // The vertical range of every elevation layer on the display.
      for (int i = 0; i < layerRecords.GetCount(); ++i) {
        LayerInfo* record = layerRecords[i];
        // The layer itself is passed over because its own range is already the starting point.
        if (record == nullptr || record->layer == nullptr || record->layer == layer) continue;
        Held<ILayer> other(record->layer, ILayer::kIID);
        Held<ILayerGlobeProperties> otherProperties;
        if (!other || GetLayerGlobeProperties(other.p, otherProperties.put()) != S_OK || !otherProperties) continue;
        LONG type = -1;
        otherProperties->get_DataType(&type);
        double lo = 0, hi = 0;
        if (type == 1 && LayerZRange(this, record->layer, &lo, &hi)) {
          // The range is only ever widened: 0 to 0 merged with an elevation layer of 120 to 900
          // gives 0 to 900. A NaN end is left out on its own, and the other end still counts.
          if (!std::isnan(lo)) zmin = std::min(zmin, lo);
          if (!std::isnan(hi)) zmax = std::max(zmax, hi);
        }
      }
    } else if (kind == 1) {
      VARIANT_BOOL draped = VARIANT_TRUE, zAware = 0, useZ = 0;
      properties->get_Draped(&draped);
      heights->get_FeatureZAware(&zAware);
      heights->get_UseFeatureZ(&useZ);
      // Features of type 2 to 5 that are not draped and use their own z keep the range found
      // above. The rest lie at one constant height, the first height value, or 0 if there is none.
      if (!(draped == 0 && D >= 2 && D <= 5 && zAware && useZ)) {
        Held<IHeightValues> values;
        heights->get_HeightValues(values.put());
        double constant = 0.0;
        if (values) values->get_Element(0, &constant);
        zmin = zmax = constant;
      }
    } else if (kind == 2) {
      Held<IUnknown> surface;
      heights->get_SurfaceLayer(surface.put());
      // The surface's range replaces the layer's own; if the surface has no stored extent, the own
      // range stays.
      if (surface) LayerZRange(this, surface.p, &zmin, &zmax);
    }
    double offset = 0.0, factor = 1.0;
    if (FAILED(heights->get_BaseHeight(&offset))) offset = 0.0;
    if (FAILED(heights->get_HeightFactor(&factor))) factor = 1.0;
    // The offset is added before scaling, so the factor applies to it too: 100 to 200 with offset
    // 10 and factor 2 gives 220 to 420. Elevation layers (type 1) do not come here.
    zmin = (zmin + offset) * factor;
    zmax = (zmax + offset) * factor;
  }
  extent->put_ZMin(zmin);
  extent->put_ZMax(zmax);
  // Asked again because the projection may have changed the envelope since the first test, and a
  // self-refreshing layer may have come in empty.
  extent->get_IsEmpty(&empty);
  if (empty) {
    // An empty result becomes a single point at x 0, y -90 with zero height, so the caller still
    // gets set coordinates along with S_OK.
    extent->PutCoords(0.0, -90.0, 0.0, -90.0);
    extent->put_ZMin(0.0);
    extent->put_ZMax(0.0);
    extent->putref_SpatialReference(sceneReference);
  }
  *out = extent.p;
  extent.p = nullptr;
  return S_OK;
}

// Returns S_FALSE for a layer without a record, S_OK with nothing done when the record has no data
// set yet, and E_FAIL when the layer's properties cannot be had. The data set object stays the
// same; only its path is set anew.
HRESULT Skyvane::ResetLayerDataPath(IUnknown* layer) {
  LayerInfo* record = FindLayerInfo(layer);
  if (record == nullptr) return S_FALSE;
  if (record->dataSet == nullptr) return S_OK;
  Held<ILayer> asLayer(layer, ILayer::kIID);
  Held<ILayerGlobeProperties> properties;
  if (!asLayer || GetLayerGlobeProperties(asLayer.p, properties.put()) != S_OK || !properties) return E_FAIL;
  // The data set is retired at the manager before its path changes, and only after the properties
  // are known to be available, so a failed call leaves it as it was.
  if (engineManager != nullptr) engineManager->RetireDataSet(record->dataSet, false);
  BSTR folder = nullptr;
  properties->get_CacheFolder(&folder);
  // A layer without a cache folder gives a null string, which is passed on as an empty path. The
  // string belongs to this method and is freed once the path is set.
  record->dataSet->SetDataPath(folder ? folder : u"", false);
  SysFreeString(folder);
  return S_OK;
}
