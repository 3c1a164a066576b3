#pragma once
// InternetTiledSource: texture tiles from a tiled internet service layer (or
// a layer wrapping one). The object model does the service work: the
// layer's data object hands out a raster data set whose raster answers
// reads of any extent and size as 32-bit colours (0xAARRGGBB); this source
// reads it, keeping one pixel block while the read size stays, and never
// switches to the polar projections: polar tiles are read in the world
// cube like all others.
#include "datasources/raster/RasterDataSource.h"
#include "platform/objectmodel/Raster.h"
#include "platform/orbicon/DataSource.h"

class InternetTiledSource : public RasterDataSource {
 public:
  // Errors go to the status, code 1: "InternetTiledSource: Invalid
  // argument(s)" (no display or manager), "InternetTiledSource: Unsupported
  // data type" (anything but texture), "InternetTiledSource: Bad data
  // source" (no copy of the layer, no tiled service layer, or no data
  // object, raster data set or raster), tested in that order.
  InternetTiledSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                      int32_t dataKind);
  // Cleans up on the owner thread (a GL thread job when destroyed elsewhere).
  ~InternetTiledSource() override;

  void CleanUp() override;
  bool ReadPixelBlock(IEnvelope* area, int width, int height) override;
  void SelectProjectionForLatitude(double lowerY, double upperY) override;
  bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin, double xMax,
                double yMax, bool tileMode, bool* hasData) override;
  // 0: the layer cannot serve tiles; 2: ready.
  int32_t InitFromLayer(IUnknown* layer);

  IPixelBlock* GetPixelBlock() const { return pixelBlock_; }

 private:
  IUnknown* rasterDataSet_ = nullptr;
  IRaster* raster_ = nullptr;
  IPixelBlock* pixelBlock_ = nullptr;
  IPoint* origin_ = nullptr;
  int32_t blockWidth_ = 0;
  int32_t blockHeight_ = 0;
};
