#pragma once
// ImageServerSource: texture and elevation tiles of an image service layer.
// At construction the service is connected and described; its reference
// and extent give the source's extents. Texture of a service that is not a
// single band of unsigned bytes is drawn by the layer's renderer into a
// block of 32-bit colours (the render path); single-band byte imagery and
// all elevation ask the service for raw samples and convert them (the
// service path).
#include <cstdint>

#include "datasources/raster/RasterDataSource.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/ImageService.h"
#include "platform/objectmodel/Raster.h"
#include "platform/orbicon/DataSource.h"

class ImageServerSource : public RasterDataSource {
 public:
  // Errors go to the status, code 1, tested in this order: "ImageServerSource:
  // Invalid argument(s)" (no display or manager), "ImageServerSource:
  // Unsupported data type" (above 1), "ImageServerSource: Bad data source"
  // (CheckSpatialReference answered 0).
  ImageServerSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                    int32_t dataKind);
  // Cleans up on the owner thread (a GL thread job when destroyed elsewhere).
  ~ImageServerSource() override;

  // The request description stays until destruction.
  void CleanUp() override;
  bool ReadPixelBlock(IEnvelope* area, int width, int height) override;
  bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin, double xMax,
                double yMax, bool tileMode, bool* hasData) override;
  // 0: the layer cannot serve tiles (no copy, no request, refused
  // connection, no description); 2: ready.
  int32_t CheckSpatialReference(IUnknown* layer);

  // Converts a service reply of w x h samples into the buffer at the
  // placement (rows from the top of the block go to buffer rows from the
  // top of the covered part). False when the reply holds fewer samples than
  // the block needs, or texture that is neither three bands nor one band of
  // bytes.
  bool ConvertSamples(const uint8_t* data, size_t bytes, uint8_t* buffer, int w, int h, int samplesPerSide,
                      int columnOffset, int rowOffset, bool* hasData) const;

  bool UsesRenderPath() const { return renderRaster_ != nullptr; }
  int32_t GetPixelType() const { return pixelType_; }
  int32_t GetBandCount() const { return bandCount_; }
  IImageRequestDescription* GetRequestDescription() const { return request_; }
  // For tests: the service's pixel type and bands as if described so.
  void SetServiceLayout(int32_t pixelType, int32_t bands) { pixelType_ = pixelType, bandCount_ = bands; }
  void SetSampleLayout(bool sixteenBit, double zFactor) {
    sixteenBit_ = sixteenBit ? 1 : 0, bytesPerSample_ = sixteenBit ? 2 : 4, zFactor_ = zFactor;
  }

 private:
  IImageServiceClient* client_ = nullptr;
  IImageRequestDescription* request_ = nullptr;
  IRaster* renderRaster_ = nullptr;
  IRasterRenderer* renderer_ = nullptr;
  int32_t pixelType_ = 0;
  int32_t bandCount_ = 0;
  SAFEARRAY* pixels_ = nullptr;
};
