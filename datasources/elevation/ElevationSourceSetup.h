#pragma once
// What the two elevation sources that read a layer's surface or draw its
// features share: the layer's drawing settings, the private copy of the
// layer, the spatial references, the extent to cover, the source grid in
// samples with its pages, the shape of an elevation tile and the writing
// of elevation samples.
#include <cstdint>
#include <cstring>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSource.h"

namespace elevation {

template <class I>
using Ref = nimbrel::om::Ref<I>;

inline constexpr double kCubeScale = 111319.49079327357;  // metres per cube-frame unit
inline constexpr int kDefaultPageSize = 256;              // when the manager has none

// The layer's drawing settings as the display hands them out (null when it
// has none), with the 16-bit elevation flag and the surface's z factor
// (1.0 unless the settings give a finite one).
struct DrawingSettings {
  Ref<ILayerGlobeProperties> properties;
  bool sixteenBit = false;
  double zFactor = 1.0;
};
DrawingSettings ReadDrawingSettings(IUnknown* display, IUnknown* layer);

// A private copy of the layer, saved into a memory stream inside the
// persistence service's scope and loaded again, made visible and finished
// by the service; null when the layer cannot be saved or loaded.
Ref<ILayer> CopyLayer(ILayer* layer);

// The layer's own extent (a private copy; null when it has none) and
// reference; a layer without a reference gets the geographic one.
void TakeLayerExtent(ILayer* working, ISpatialReference* geographic, Ref<IEnvelope>* extent,
                     Ref<ISpatialReference>* reference);

// The extent to cover in cube-frame units (xmin, xmax, ymin, ymax): the
// display's extent of the layer (the layer's own when the display reports
// none) projected into `into`, divided by scale, clamped to the globe and
// widened by 0.005 on each side where it has no width or height. When
// *layerExtent is null it becomes the display's envelope projected into
// layerReference.
void ComputeSourceExtent(IUnknown* display, IUnknown* layer, ILayer* working, ISpatialReference* into, double scale,
                         ISpatialReference* layerReference, Ref<IEnvelope>* layerExtent, double out[4]);

// The source grid at the layer's drawing resolution: samples per unit
// p = radius x pi / (180 x resolution), a resolution that is not above 0
// counting as 1.0 and, then, refined so that the longer side gets 100,000
// samples whenever that is more than 1.5 times as fine, and written back.
// A side never exceeds 2^30 samples.
struct SourceGrid {
  int width = 0, height = 0;
  int lastColumn = 0, lastColumnWidth = 0, lastRow = 0, lastRowHeight = 0;
  double resolution = 0;  // metres per sample used
};
SourceGrid SizeSourceGrid(ILayerGlobeProperties* settings, double radius, const double extent[4], int pageSize);

// The page (pageRow, pageColumn) of a grid of page size P in the source's
// frame: its rows and columns and its extent (from the origin and pixel
// size, y first).
struct PageArea {
  int rows = 0, columns = 0;
  double yMin = 0, yMax = 0, xMin = 0, xMax = 0;
};
PageArea PageOf(const SourceGrid& grid, int pageRow, int pageColumn, int P, const double origin[2],
                const double pixelSize[2]);
// The same with the source's own origin and pixel size.
PageArea PageOf(const vozDataSource& source, const SourceGrid& grid, int pageRow, int pageColumn, int P);

// An elevation tile of the data set's tile size T: T + 1 samples a side of
// 2 or 4 bytes, and the levels between the engine's level and the cube
// grid's (the bit length of half the samples).
struct TileShape {
  int samples = 0, bytesPerSample = 4, levelShift = 0;
  int Bytes() const { return samples * samples * bytesPerSample; }
};
TileShape ElevationTileShape(int tileSize, bool sixteenBit);

// Starts a tile of that shape: the byte count, the 0x80 no-data pre-fill
// and the tile's cube-frame extent (yMin, yMax, xMin, xMax, widened where
// the face layout continues). False when there is nothing to sample: no
// buffer or tile size (byte count 0), or a face outside 0 to 5.
bool BeginElevationTile(const TileShape& shape, uint8_t* buffer, int* byteCount, int face, int level, int row,
                        int col, double extent[4]);

// Writes sample i (native byte order) of a 2- or 4-byte sample buffer.
inline void PutSample(uint8_t* buffer, size_t i, int bytesPerSample, int32_t value) {
  if (bytesPerSample == 2) {
    const int16_t v = static_cast<int16_t>(value);
    std::memcpy(buffer + i * 2, &v, 2);
  } else {
    std::memcpy(buffer + i * 4, &value, 4);
  }
}

// Whether the first `count` samples are all equal.
bool SamplesUniform(const uint8_t* buffer, size_t count, int bytesPerSample);

}  // namespace elevation
