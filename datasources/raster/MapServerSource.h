#pragma once
// MapServerSource: texture tiles of a map service layer. Either the map is
// exported by the server as a PNG picture of exactly the area and size read
// (decoded by the output library's PNG reader into a bitmap of the source's
// own), or, when the layer offers a direct raster accessor, read from that
// raster re-windowed on the area. Polar areas are read in the cube901 and
// cube902 projections that the export path builds for itself.
#include <cstdint>

#include "datasources/raster/RasterDataSource.h"
#include "platform/com/SafeArray.h"
#include "platform/emissar/PngIO.h"
#include "platform/objectmodel/MapService.h"
#include "platform/objectmodel/Raster.h"
#include "platform/orbicon/DataSource.h"
#include "platform/rendalia/PlinBitmap.h"

class MapServerSource : public RasterDataSource {
 public:
  // Errors go to the status, code 1, tested in this order: "MapServerSource:
  // Invalid argument(s)" (no display or manager), "MapServerSource:
  // Unsupported data type" (anything but texture), "MapServerSource: Bad data
  // source" (InitFromLayer failed).
  MapServerSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                  int32_t dataKind);
  // Cleans up on the owner thread (a GL thread job when destroyed elsewhere).
  ~MapServerSource() override;

  void CleanUp() override;
  bool ReadPixelBlock(IEnvelope* area, int width, int height) override;
  void SelectProjectionForLatitude(double lowerY, double upperY) override;
  bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin, double xMax,
                double yMax, bool tileMode, bool* hasData) override;
  // 0: the layer cannot serve tiles; any other value: ready.
  int32_t InitFromLayer(IUnknown* layer);

  bool HasPolarProjections() const { return northProjection_ != nullptr; }
  bool UsesDirectRaster() const { return rasterAccessor_ != nullptr; }
  const RasterExtent& GetNorthExtent() const { return northExtent_; }
  const RasterExtent& GetSouthExtent() const { return southExtent_; }
  ISpatialReference* GetReadProjection() const { return readProjection_; }

 private:
  IRasterAccessor* rasterAccessor_ = nullptr;
  IRaster* raster_ = nullptr;
  IPixelBlock* pixelBlock_ = nullptr;
  IPoint* readOrigin_ = nullptr;
  IMapImageExport* export_ = nullptr;
  IEnvelope* layerExtent_ = nullptr;
  IMapDescription* mapDescription_ = nullptr;
  IImageDescription* imageDescription_ = nullptr;
  IImageDisplay* imageDisplay_ = nullptr;
  IMapExtent* mapExtent_ = nullptr;
  IImageType* imageType_ = nullptr;
  int32_t blockWidth_ = 0;
  int32_t blockHeight_ = 0;
  nimbrel::emissar::PngIO png_{0, 128};
  nimbrel::rendalia::PlinBitmap bitmap_;
  SAFEARRAY* imageBytes_ = nullptr;
  ISpatialReference* northProjection_ = nullptr;
  ISpatialReference* southProjection_ = nullptr;
  RasterExtent northExtent_;
  RasterExtent southExtent_;
  bool hasTransparentColour_ = false;
  uint32_t transparentColour_ = 0;  // as a decoded pixel word (0x00RRGGBB)
};
