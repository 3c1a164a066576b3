#pragma once
// RasterDataSource: the base of the sources that read rasters. It turns the
// engine's tile and page requests into one area read in the right
// projection: the tile's extent on the cube, the equatorial or the polar way
// of reading, the area clipped to the raster's extent and described by an
// envelope; the subclass reads the pixels (ReadPixelBlock, ReadArea). It
// also sizes the source for the engine, keeps the sample layout of
// elevation tiles, repairs their open edges, and makes per-thread copies of
// a layer.
//
// The "marked" spatial reference kind of SetupPage is a projected system
// (one answering IProjectedCoordinateSystem): its pixels are taken at their
// own size, while geographic rasters are oversampled by the square root of 2.
#include <cstdint>

#include "datasources/ZyrDataSource.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

struct RasterExtent {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

class RasterDataSource : public ZyrDataSource {
 public:
  static constexpr double kMetresPerUnit = 111319.49079327357;
  static constexpr double kMaxSourceScale = 1.41421;
  enum : int32_t { kTexture = 0, kElevation = 1 };

  // subclassData and secondData are for the subclass only.
  RasterDataSource(bool engineFlag, bool creationFlag, void* subclassData, IUnknown* display, void* secondData,
                   int32_t dataKind);
  ~RasterDataSource() override;

  // Engine slots.
  int GetPage(uint8_t* buffer, int pageRow, int pageColumn, int n) override;
  // 0 with the tile filled (has data false when the area misses the raster
  // or a polar tile has no projection); 1 when the read failed, so that the
  // disk cache stores nothing and asks again.
  int GetTile(bool lockFlag, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face, int level, int row,
              int column, bool* hasData, bool* uniform) override;
  void CleanUp() override;

  // Added slots, in order.
  virtual void SetupPage(IEnvelope* rasterExtent, int width, int height, IUnknown* drawingSettings,
                         int enginePageSize);
  virtual bool ReadPixelBlock(IEnvelope* area, int width, int height) = 0;
  virtual void SelectProjectionForLatitude(double lowerY, double upperY);
  virtual bool ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin,
                        double xMax, double yMax, bool tileMode, bool* hasData) = 0;

  // L = level - s (s: the bit length of half the samples per side), the
  // sample layout fixed on the first call.
  int GetLevelShift(vozDataSet* dataSet, int level);
  // Chooses the projection, clips the area to the raster and has the
  // subclass prepare its block: column and row offsets of the block inside
  // the area (rows from the top), width and height shrunk to the block
  // (never past the area's width and height). False when nothing is to be
  // read (then AreaMissed()) or the block could not be prepared.
  bool PrepareAreaRead(double x0, double y0, double x1, double y1, int* columnOffset, int* rowOffset, int* width,
                       int* height, bool tileMode);
  // A private copy of a layer for the calling thread. The process's current
  // folder is left alone: relative data paths of the layer are resolved
  // against its document folder.
  bool CloneLayerForThread(IUnknown* layer, IUnknown** clone);

  bool AreaMissed() const { return areaMissed_; }
  // A layer copy reached another kind of data than the layer ("Failed to
  // marshall"): the source reads the layer itself and must be discarded.
  bool MarshalFailed() const { return marshalFailed_; }
  int GetSamplesPerSide() const { return samplesPerSide_; }
  int GetBytesPerSample() const { return bytesPerSample_; }
  double GetZFactor() const { return zFactor_; }
  bool IsSixteenBit() const { return sixteenBit_ != 0; }
  const RasterExtent& GetEquatorialExtent() const { return equatorialExtent_; }
  const RasterExtent& GetReadExtent() const { return readExtent_; }
  const RasterExtent& GetNorthernExtent() const { return northernExtent_; }
  const RasterExtent& GetSouthernExtent() const { return southernExtent_; }
  double GetUnitFactor() const { return unitFactor_; }

 protected:
  // The members in their order.
  IUnknown* layer_ = nullptr;
  IEnvelope* areaEnvelope_ = nullptr;
  ISpatialReference* readProjection_ = nullptr;
  ISpatialReference* northernProjection_ = nullptr;
  ISpatialReference* southernProjection_ = nullptr;
  ISpatialReference* equatorialProjection_ = nullptr;
  ISpatialReference* geographicSystem_ = nullptr;
  int32_t dataKind_ = kTexture;
  int samplesPerSide_ = 0;
  int bytesPerSample_ = 0;
  int levelShift_ = 0;
  int16_t sixteenBit_ = 0;
  double zFactor_ = 1.0;
  double unitFactor_ = 1.0;
  double metresPerUnit_ = kMetresPerUnit;
  RasterExtent equatorialExtent_;
  RasterExtent readExtent_;
  RasterExtent northernExtent_;
  RasterExtent southernExtent_;

  bool areaMissed_ = false;
  bool marshalFailed_ = false;

  template <class I>
  static void ReleaseRef(I*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
  }
};
