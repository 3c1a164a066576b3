#pragma once
#include "display/DisplayTypes.h"

struct ILayerGlobeProperties;  // the layer's globe extension ({86958A26-FDED-4F90-B7C4-B6830065B5E2})

struct ISkyvaneLayers : IUnknown {
  NIMBREL_IID("A1BF002B-4ECB-4328-80BA-DDAE011DAE0C")
  virtual HRESULT AddLayer(ILayer* layer) = 0;  // 3
  virtual HRESULT RemoveLayer(ILayer* layer) = 0;  // 4
  virtual HRESULT RefreshLayer(ILayer* layer) = 0;  // 5
  virtual HRESULT RefreshSelection(ILayer* layer) = 0;  // 6
  virtual HRESULT put_LayerVisible(ILayer* layer, VARIANT_BOOL visible) = 0;  // 7
  virtual HRESULT put_LayerTransparency(ILayer* layer, SHORT percent) = 0;  // 8
  virtual HRESULT put_LayerLighting(ILayer* layer, VARIANT_BOOL on) = 0;  // 9
  virtual HRESULT put_LayerShaded(ILayer* layer, VARIANT_BOOL on) = 0;  // 10
  virtual HRESULT put_LayerCulling(ILayer* layer, LONG mode) = 0;  // 11
  virtual HRESULT LayersNop12() = 0;  // 12 (S_OK, nothing done)
  virtual HRESULT put_LayerSmoothShading(ILayer* layer, VARIANT_BOOL on) = 0;  // 13
  virtual HRESULT put_LayerDrawingPriority(ILayer* layer, LONG priority) = 0;  // 14
  virtual HRESULT put_LayerViewOrder(ILayer* layer, LONG order) = 0;  // 15
  virtual HRESULT put_LayerTextureMode(ILayer* layer, LONG mode) = 0;  // 16
  virtual HRESULT put_LayerPerTileVisibility(ILayer* layer, VARIANT_BOOL on) = 0;  // 17
  virtual HRESULT put_LayerDraped(ILayer* layer) = 0;  // 18
  // 19: the layer's globe properties with a reference; null and S_FALSE when it has none.
  virtual HRESULT GetLayerGlobeProperties(ILayer* layer, ILayerGlobeProperties** properties) = 0;
  // 20: the layer's extent in the scene's reference with its vertical range.
  virtual HRESULT GetLayerExtent(IUnknown* layer, IEnvelope** extent) = 0;
  virtual HRESULT PrepareSurfaceLayer(ILayer* layer) = 0;  // 21
  virtual HRESULT GetSurfaceLayers(IUnknown** set) = 0;  // 22
  // 23: points the layer's data set at the folder its globe properties name.
  virtual HRESULT ResetLayerDataPath(IUnknown* layer) = 0;
  virtual HRESULT GetLayerCacheLevels(ILayer* layer, LONG* topLevel) = 0;  // 24
  virtual HRESULT CacheLayerLevels(ILayer* layer, LONG fromLevel, LONG toLevel) = 0;  // 25
  virtual HRESULT get_LayerEffectiveVisibility(ILayer* layer, VARIANT_BOOL* visible) = 0;  // 26
  virtual HRESULT put_LayerParent(ILayer* layer, ILayer* parent) = 0;  // 27
  virtual HRESULT put_CacheSizeLimit(ILayer* layer, double limit) = 0;  // 28
  virtual HRESULT put_CacheLevelLimit(ILayer* layer, LONG limit) = 0;  // 29
  // 30: deletes the tile files of the region and levels, retires them in
  // the engine and drops the layer's data source.
  virtual HRESULT DeleteLayerCacheTiles(IUnknown* layer, IEnvelope* extent, LONG fromLevel, LONG toLevel,
                                        VARIANT_BOOL refresh, VARIANT_BOOL refreshAllTiles) = 0;
  // 31-34: one feature's offset, scale and rotation (vectors {B3FA5971-...})
  // and its visibility, in a 3D feature data set.
  virtual HRESULT put_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown* offset, IUnknown* scale,
                                                 IUnknown* rotation) = 0;
  virtual HRESULT get_LayerFeatureTransformation(IUnknown* layer, LONG featureId, IUnknown** offset,
                                                 IUnknown** scale, IUnknown** rotation) = 0;
  virtual HRESULT put_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL visible, LONG value) = 0;
  virtual HRESULT get_LayerFeatureVisibility(IUnknown* layer, LONG featureId, VARIANT_BOOL* visible,
                                             LONG* value) = 0;
  virtual HRESULT put_LayerOptimizeOnDemand(ILayer* layer, VARIANT_BOOL on) = 0;  // 35
  virtual HRESULT put_CachingEnabled(VARIANT_BOOL on) = 0;  // 36
  virtual HRESULT get_CachingEnabled(VARIANT_BOOL* on) = 0;  // 37
  virtual HRESULT CountLayerTiles(ILayer* layer, LONG fromLevel, LONG toLevel, double* count) = 0;  // 38
  virtual HRESULT put_LayerTextureFiltering(ILayer* layer, LONG mode) = 0;  // 39
  virtual HRESULT get_LayerViewIndex(ILayer* layer, LONG* viewIndex) = 0;  // 40
  virtual HRESULT put_LayerNavigationBehaviour(ILayer* layer, VARIANT_BOOL invisible, VARIANT_BOOL noFetch) = 0;  // 41
};
struct ISkyvaneLayers2 : ISkyvaneLayers {
  NIMBREL_IID("5C44152F-6D5A-4EC2-BC1F-E13AE9F5C7EE")
};
