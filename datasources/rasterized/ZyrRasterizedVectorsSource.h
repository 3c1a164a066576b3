#pragma once
// ZyrRasterizedVectorsSource: texture tiles and pages of any layer the
// object model can draw. Each requested area is drawn by the layer itself on
// the object model's drawing display into a 32-bit bitmap (in geographic
// coordinates for the equatorial band, in the polar cube projections for
// the polar faces, or in the layer's own reference and reprojected through
// the data source transformer) and converted into pixels with transparency.
//
// Construction makes a private copy of the layer (whole-globe layers and
// layers that cannot be saved are drawn as they are), finds the extent to
// cover and its cube-projection extents, decides the key colour, two-pass
// alpha and reprojection from the layer's kind, and sizes the page grid.
//
// A feature layer's display-scale limits are set to 0 for the drawing: on a
// private copy for good, on the host's own layer only for the time of each
// drawing (the user's range is put back after).
//
// Failed drawings: a process-wide count of consecutive failures. Up to two
// in a row the area is drawn again with a fresh copy of the layer; the third
// clears the area and starts the count again.
#include <cstdint>
#include <vector>

#include "datasources/ZyrDataSource.h"
#include "datasources/rasterized/DtDataSource.h"
#include "datasources/rasterized/RasterizedTileLevels.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"

class ZyrRasterizedVectorsSource : public ZyrDataSource, public DtDataSource {
 public:
  static constexpr double kCubeScale = 111319.49079327357;
  static constexpr int kDefaultPageSize = 256;  // when the manager has none

  // dataType is the data set's; the construction does not use it.
  ZyrRasterizedVectorsSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                             IUnknown* layer, int dataType, bool selectionOnly);
  ~ZyrRasterizedVectorsSource() override;

  int GetPage(uint8_t* pixels, int pageRow, int pageColumn, int pageSize) override;
  // Always 0; a blank tile comes back with a negative byte count (stored raw).
  int GetTile(bool flag, uint8_t* pixels, int* byteCount, vozDataSet* dataSet, int face, int level, int row, int col,
              bool* hasData, bool* uniform) override;
  void CleanUp() override;
  int RenderTile(bool flag, vozDataSet* dataSet, int face, int level, int row, int col, Block* block) override;

  // Draws directly or through the transformer; false only for a
  // selection-only source without a selected feature (zeroed).
  bool RenderPage(uint8_t* pixels, bool rgbaOrder, int rows, int cols, int stride, double yMin, double yMax,
                  double xMin, double xMax, bool* hasData, bool* uniform);

  bool DrawArea(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride, double yMin,
                double yMax, double xMin, double xMax) override;
  void GetSpatialReferenceSource(ISpatialReference** sr) override;
  void GetExtentSource(IEnvelope** extent) override;

  // The snapped geographic extent: xmin, xmax, ymin, ymax (degrees).
  void GetGeographicExtent(double* xmin, double* xmax, double* ymin, double* ymax) const;

  // What the tests look at.
  ILayer* GetWorkingLayer() const { return workingLayer_.get(); }
  bool IsPrivateCopy() const { return privateCopy_; }
  const double* GetDrawingExtent() const { return drawingExtent_; }
  const double* GetCubeExtent(int which) const { return cubeExtents_[which]; }  // 0 World_Cube, 1 cube901, 2 cube902
  double GetGeographicScale() const { return geographicScale_; }
  double GetCubeScale() const { return cubeScale_; }
  double GetScaleValue() const { return scaleValue_; }
  bool HasCube901() const { return static_cast<bool>(cube901_); }
  bool HasCube902() const { return static_cast<bool>(cube902_); }
  bool GetKeyColour() const { return keyColour_; }
  bool GetReproject() const { return reproject_; }
  bool GetTwoPass() const { return twoPass_; }
  uint8_t GetFirstFlagByte() const { return flagBytes_[0]; }
  int GetSelectedCount() const { return selectionSlots_[0].count; }
  int GetCutLevel() const { return levels_.CutLevel(); }
  void GetLastPage(int* column, int* columnWidth, int* row, int* rowHeight) const;
  IUnknown* GetDisplayTransformation() const { return transformation_.get(); }
  static int FailedDrawingCount();

 private:
  template <class I>
  using Ref = nimbrel::om::Ref<I>;

  void MakeWorkingLayer(IUnknown* layer);
  void ReadCatalogSwitch();
  void MakeSpatialReferences();
  void ComputeExtents(IUnknown* layer);
  void ComputeCubeExtent(ISpatialReference* target, double out[4]);
  // The kind tests ask the layer given; the settings go to the working layer.
  void DecideLayerKind(IUnknown* layer);
  // A fresh copy of the working layer after a failed drawing; false (the
  // working layer unchanged) when it cannot be made.
  bool ReplaceWorkingLayer();
  bool DrawOnce(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride, double yMin,
                double yMax, double xMin, double xMax, bool* drawingFailed);
  ISpatialReference* MakeReference(const char* wkt);

  Ref<ILayer> workingLayer_;
  Ref<IUnknown> drawingOption_;
  Ref<IUnknown> drawingDisplay_;
  void* deviceContext_ = nullptr;
  Ref<IEnvelope> fullBounds_;
  Ref<IEnvelope> visibleBounds_;
  Ref<IUnknown> transformation_;
  Ref<IUnknown> drawingSwitch_;
  double geographicExtent_[4] = {0, 0, 0, 0};  // xmin, xmax, ymin, ymax
  double drawingExtent_[4] = {0, 0, 0, 0};
  double cubeExtents_[3][4] = {};
  double scaleValue_ = 0;
  Ref<ISpatialReference> geographicDrawing_;
  Ref<ISpatialReference> projecting_;
  Ref<ISpatialReference> worldCube_, cube901_, cube902_;
  double geographicScale_ = 1.0;
  double cubeScale_ = 1.0;
  double currentScale_ = 1.0;
  Ref<IUnknown> globeProperties_;
  LONG unitsCode_ = 0;
  bool selectionOnly_ = false;
  int bytesPerPixel_ = 4;
  RasterizedTileLevels levels_;
  int lastColumnWidth_ = 0, lastRowHeight_ = 0;
  int lastColumn_ = 0, lastRow_ = 0;
  bool twoPass_ = false;
  bool deepLevel_ = false;
  bool fullRange_ = false;
  Ref<IEnvelope> layerExtent_;
  bool reproject_ = false;
  bool keyColour_ = false;

  bool privateCopy_ = false;
  bool wholeGlobe_ = false;
  bool hostScaleLimits_ = false;  // the host's own feature layer: limits set per drawing
  bool fullBoundsFromLayer_ = false;
  std::vector<LONGLONG> selectedIds_;
};
