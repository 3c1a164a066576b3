#pragma once
// RasterSource: texture and elevation tiles from a raster layer. Texture
// blocks are drawn by the layer's renderer (32-bit colours, alpha in byte
// 3); elevation blocks are read as raw samples and encoded as 16.16 or
// 16-bit heights. Resampling and reprojection are the object model's: the
// raster is told the reference, size and extent of every block.
#include "datasources/raster/RasterDataSource.h"
#include "platform/objectmodel/Raster.h"
#include "platform/orbicon/DataSource.h"

class RasterSource : public RasterDataSource {
 public:
  // Errors go to the status, code 1: "RasterSource: Invalid argument(s)" (no
  // display or manager), "RasterSource: Unsupported data type" (data kind
  // above 1), "RasterSource: Bad data source" (no copy of the layer, or no
  // raster), tested in that order.
  RasterSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
               int32_t dataKind);
  // Cleans up on the owner thread (a GL thread job when destroyed elsewhere).
  ~RasterSource() override;

  void CleanUp() override;
  bool ReadPixelBlock(IEnvelope* area, int width, int height) override;
  bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin, double xMax,
                double yMax, bool tileMode, bool* hasData) override;
  // 0: the layer could not be copied; 1: already set up; 2: set up.
  virtual int SetupSpatialReference(IUnknown* layer);

  IRaster* GetRaster() const { return raster_; }

 protected:
  IRaster* raster_ = nullptr;
  IPoint* blockSize_ = nullptr;
  IPoint* blockOrigin_ = nullptr;

 private:
  bool ReadTexture(uint8_t* buffer, int w, int h, int samplesPerSide, int columnOffset, int rowOffset,
                   bool tileMode, bool* hasData);
  bool ReadElevation(uint8_t* buffer, int w, int h, int samplesPerSide, int columnOffset, int rowOffset,
                     bool* hasData);
};
