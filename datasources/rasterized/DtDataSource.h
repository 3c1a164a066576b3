#pragma once
// DtDataSource: the drawable-area side of the rasterizing sources. The
// sources draw an area of their layer into 32-bit pixels; the data source
// transformer reads them through it when the layer must be reprojected.
//
// DrawArea writes rows x cols 32-bit pixels, row r at pixels + r x stride
// pixels, the first row being the southern edge (yMin) and each row running
// from xMin to xMax; blue, green, red, alpha unless rgbaOrder (red, green,
// blue, alpha); undrawn pixels are 0. The flags byte is cleared first; bit 0
// is set when a pixel received data, bit 1 when the pixels are not all
// equal. False when the area was cleared instead of drawn.
#include <cstdint>

#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

class DataSourceTransformer;

class DtDataSource {
 public:
  DtDataSource() = default;
  // Destroys the cached transformer (through its deleting destructor).
  virtual ~DtDataSource();
  DtDataSource(const DtDataSource&) = delete;
  DtDataSource& operator=(const DtDataSource&) = delete;

  // The base draws nothing and touches nothing.
  virtual bool DrawArea(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride, double yMin,
                        double yMax, double xMin, double xMax);
  // The source's own spatial reference, one reference added (the base
  // leaves the output unchanged).
  virtual void GetSpatialReferenceSource(ISpatialReference** sr);
  // The source's full extent in its own reference, one reference added (the
  // base leaves the output unchanged).
  virtual void GetExtentSource(IEnvelope** extent);

  // Made on the first reprojected drawing (DataSourceTransformer::Create).
  DataSourceTransformer* transformer = nullptr;
};
