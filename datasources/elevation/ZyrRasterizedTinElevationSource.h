#pragma once
// ZyrRasterizedTinElevationSource: elevation tiles and pages of a layer
// whose data is a triangulated surface. For every request the layer's
// surface is asked for a grid of heights over the request's extent (in
// geographic degrees, or for the polar bands in metres of the world cube)
// and the heights become the engine's samples: 16.16 fixed point, or 16-bit
// with the layer's 16-bit elevation flag, each multiplied by the surface's
// z factor and clamped to +-16383 metres; cells without a height stay as
// the buffer held them (the 0x80 no-data pre-fill in tiles).
//
// The grid takes the shape of each request (tiles of any size, pages of
// the source grid) and is kept while the shape stays the same. A tile
// reports data when the surface gave any height, and uniform when all its
// samples are equal.
#include <cstdint>

#include "datasources/ZyrDataSource.h"
#include "datasources/elevation/ElevationSourceSetup.h"
#include "platform/com/SafeArray.h"
#include "platform/com/Variant.h"

class ZyrRasterizedTinElevationSource : public ZyrDataSource {
 public:
  static constexpr float kNoData = -32640.0f;
  static constexpr double kCubeScale = elevation::kCubeScale;

  // dataType is the data set's; the construction does not use it.
  ZyrRasterizedTinElevationSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                                  IUnknown* layer, int dataType);
  ~ZyrRasterizedTinElevationSource() override;

  int GetPage(uint8_t* buffer, int pageRow, int pageColumn, int pageSize) override;
  // Always 0: the tile's byte count, has-data and uniform are reported.
  int GetTile(bool flag, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face, int level, int row, int col,
              bool* hasData, bool* uniform) override;
  void CleanUp() override;

  // Queries the surface over an extent of the cube frame and writes rows x
  // columns samples, the northern grid line into the last buffer row; false
  // (the buffer as it was) without a query, a grid or a cube reference for a
  // polar request, or when the query fails. written (may be null) receives
  // the number of samples written.
  bool SampleArea(uint8_t* buffer, int rows, int columns, double yMin, double yMax, double xMin, double xMax,
                  int64_t* written = nullptr);

  // What the tests look at.
  ILayer* GetWorkingLayer() const { return workingLayer_.get(); }
  bool IsPrivateCopy() const { return privateCopy_; }
  double GetGeographicScale() const { return geographicScale_; }
  double GetCubeScale() const { return cubeScale_; }
  double GetZFactor() const { return zFactor_; }
  bool GetSixteenBit() const { return sixteenBit_; }
  bool HasQuery() const { return firstQuery_ || secondQuery_; }
  bool UsesFirstSurface() const { return static_cast<bool>(firstQuery_); }
  const double* GetSourceExtent() const { return sourceExtent_; }  // xmin, xmax, ymin, ymax
  const elevation::SourceGrid& GetSourceGrid() const { return sourceGrid_; }
  const elevation::TileShape& GetTileShape() const { return shape_; }
  void GridShape(LONG* rows, LONG* columns) const;

 private:
  template <class I>
  using Ref = nimbrel::om::Ref<I>;

  bool InitSampling();
  // The grid of rows x columns floats (the current one when it has that shape).
  bool ShapeGrid(int rows, int columns);
  void DestroyGrid();

  Ref<ILayer> workingLayer_;
  Ref<IUnknown> firstSurfaceLayer_;
  Ref<IUnknown> secondSurfaceLayer_;
  Ref<IUnknown> secondQuery_;
  Ref<IUnknown> firstQuery_;
  Ref<IEnvelope> layerExtent_;
  Ref<IEnvelope> queryEnvelope_;
  Ref<ISpatialReference> layerReference_;
  Ref<ISpatialReference> geographic_;
  Ref<ISpatialReference> cube_;
  double geographicScale_ = 1.0;
  double cubeScale_ = kCubeScale;
  double currentScale_ = 1.0;
  double zFactor_ = 1.0;
  SAFEARRAY* sampleGrid_ = nullptr;
  VARIANT gridVariant_{};
  VARIANT noDataVariant_{};
  float noData_ = kNoData;
  elevation::TileShape shape_;
  bool sixteenBit_ = false;
  elevation::SourceGrid sourceGrid_{};
  double sourceExtent_[4] = {0, 0, 0, 0};
  bool privateCopy_ = false;
};
