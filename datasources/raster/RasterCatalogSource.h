#pragma once
// RasterCatalogSource: texture and elevation tiles of a raster catalog
// layer, a layer whose data is a catalog of many raster items, each with its
// own footprint. It is a RasterSource whose raster is a catalog raster of
// the object model (a mosaic of the items).
//
// - Elevation tiles are read as RasterSource reads them, from the mosaic.
// - Texture tiles are assembled item by item: each item meeting the area is
//   drawn by its renderer into a block of its own and fills the tile where
//   the tile is still empty, so the first item drawn wins.
// - Texture tiles at or below the threshold level (kept in the layer's
//   globe properties) read no images: they come from the source that draws
//   the catalog as a map (the coarse source), or back empty but present.
//
// The coarse source is made by the maker given to SetCoarseSourceMaker (the
// source that rasterizes drawable layers); without a maker there is none.
#include "datasources/raster/RasterSource.h"
#include "platform/objectmodel/GlobeProperties.h"

class RasterCatalogSource : public RasterSource {
 public:
  // Makes the coarse source (engine flag false) for a layer; null for none.
  using CoarseSourceMaker = ZyrDataSource* (*)(bool creationFlag, gmxtManager* manager, IUnknown* display,
                                                IUnknown* layer, int dataType);
  static void SetCoarseSourceMaker(CoarseSourceMaker maker);

  // Errors on the status, code 1: those of RasterSource except that of the
  // missing raster (a catalog layer has none of its own), "Failed to
  // marshall" kept as it is; "RasterCatalogSource: Bad data source" when the
  // layer offers no catalog or the catalog has no extent.
  RasterCatalogSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                      int dataType);
  ~RasterCatalogSource() override;

  int GetTile(bool lockFlag, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face, int level, int row,
              int column, bool* hasData, bool* uniform) override;
  bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin, double xMax,
                double yMax, bool tileMode, bool* hasData) override;

  // The catalog raster, the extents and the threshold level.
  void SetupCatalogRaster();

  int GetThresholdLevel() const { return thresholdLevel_; }
  int GetLevelSpan() const { return levelSpan_; }
  int GetBaseLevel() const { return baseLevel_; }
  int GetDisplayCount() const { return displayCount_; }
  bool UsesRasterizedSource() const { return useRasterized_; }
  ZyrDataSource* GetRasterizedSource() const { return rasterized_; }

 private:
  void StoreThresholdLevel();
  double DistanceOfLevel(int level);
  void RefreshFilter();

  ZyrDataSource* rasterized_ = nullptr;
  int32_t levelSpan_ = 0;
  int32_t thresholdLevel_ = 0;
  int32_t baseLevel_ = 9;
  bool useRasterized_ = false;
  int32_t displayCount_ = 0;
  ILayerCatalogLevels* layerProperties_ = nullptr;
  IUnknown* distances_ = nullptr;  // the same properties object (ILayerTileLoading)
};
