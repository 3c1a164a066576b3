#pragma once
// ZyrRasterizedFeatureElevationSource: coverage elevation tiles of a feature
// layer with heights. Each request is drawn by the layer on the object
// model's drawing display into a 32-bit bitmap (geographic degrees for the
// equatorial band, the polar cube projections for the polar faces) and every
// sample a feature covers gets one value, v = 2 x trunc(z) + 1 metres, z the
// lowest height of the layer's extent (NaN counts as 0, z clamped to
// -16384 .. 16383 so that v fits 16 bits), every other sample 0. Samples are
// written in the tile's own width: 16-bit, or v x 65536 as 16.16.
//
// Failed drawings: a process-wide count of consecutive failures. Up to two
// in a row the area is drawn again with a fresh copy of the layer; the
// third, or a copy that cannot be made, clears the samples and the request
// answers false, which beeps. A tile reports data when any sample was
// covered and uniform when all samples are equal.
//
// With the creation flag, fill symbols of the layer's legend are recoloured
// (colour value 255, outlines of width 5) on the private copy only: the
// host's own layer keeps its symbols.
#include <cstdint>

#include "datasources/ZyrDataSource.h"
#include "datasources/elevation/ElevationSourceSetup.h"

class ZyrRasterizedFeatureElevationSource : public ZyrDataSource {
 public:
  static constexpr double kCubeScale = elevation::kCubeScale;

  ZyrRasterizedFeatureElevationSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                                      IUnknown* layer, int dataType);
  ~ZyrRasterizedFeatureElevationSource() override;

  int GetPage(uint8_t* buffer, int pageRow, int pageColumn, int pageSize) override;
  int GetTile(bool flag, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face, int level, int row, int col,
              bool* hasData, bool* uniform) override;
  void CleanUp() override;

  // Draws the area and writes rows x columns coverage samples from the
  // start of the buffer, the southern row first; a false result beeps.
  // Clearing writes rows x bytes per sample x pitch zero bytes.
  bool SampleArea(uint8_t* buffer, int rows, int columns, int pitch, double yMin, double yMax, double xMin,
                  double xMax, uint8_t* flags = nullptr);
  bool RasterizeArea(uint8_t* buffer, uint8_t* flags, int rows, int columns, int pitch, double yMin, double yMax,
                     double xMin, double xMax);
  void ComputeCubeExtents();
  bool RecolorFillSymbols();

  // The coverage value in the tile's own sample width.
  int32_t CoverageValue() const;

  // What the tests look at.
  ILayer* GetWorkingLayer() const { return workingLayer_.get(); }
  bool IsPrivateCopy() const { return privateCopy_; }
  const double* GetSourceExtent() const { return sourceExtent_; }
  const double* GetCubeExtent(int which) const { return cubeExtents_[which]; }  // 0 World_Cube, 1 cube901, 2 cube902
  double GetBaseHeight() const { return baseHeight_; }
  double GetGeographicScale() const { return geographicScale_; }
  double GetScaleValue() const { return scaleValue_; }
  bool GetDeepLevel() const { return deepLevel_; }
  const elevation::SourceGrid& GetSourceGrid() const { return sourceGrid_; }
  const elevation::TileShape& GetTileShape() const { return shape_; }
  // The reference of the last drawing (null before one).
  ISpatialReference* GetLastReference() const { return lastReference_; }
  static int FailedDrawingCount();

 private:
  template <class I>
  using Ref = nimbrel::om::Ref<I>;

  void Clear(uint8_t* buffer, int rows, int pitch) const;
  // A fresh copy of the working layer after a failed drawing; false when it
  // cannot be made (the working layer unchanged).
  bool ReplaceWorkingLayer();

  Ref<ILayer> workingLayer_;
  Ref<IEnvelope> layerExtent_;
  Ref<IUnknown> drawingOption_;
  Ref<IUnknown> drawingDisplay_;
  void* deviceContext_ = nullptr;
  Ref<IEnvelope> fullBounds_;
  Ref<IEnvelope> visibleBounds_;
  Ref<IUnknown> transformation_;
  Ref<IUnknown> drawingSwitch_;
  double sourceExtent_[4] = {0, 0, 0, 0};  // xmin, xmax, ymin, ymax
  double baseHeight_ = 0;
  double scaledExtent_[4] = {0, 0, 0, 0};
  double cubeExtents_[3][4] = {};
  double scaleValue_ = 0;
  LONG unitsCode_ = 0;
  Ref<ISpatialReference> layerReference_;
  Ref<ISpatialReference> geographic_;
  Ref<ISpatialReference> cube_;
  Ref<ISpatialReference> degree_;
  Ref<ISpatialReference> north_;
  Ref<ISpatialReference> south_;
  double geographicScale_ = 1.0, cubeScale_ = 1.0, currentScale_ = 1.0;
  elevation::TileShape shape_;
  int maximumLevel_ = 0;
  bool sixteenBit_ = false;
  bool deepLevel_ = false;
  elevation::SourceGrid sourceGrid_{};
  bool privateCopy_ = false;
  ISpatialReference* lastReference_ = nullptr;  // not owned: one of the references above
};
