#pragma once
// Rasters over GDAL: raster properties (setting the reference, width,
// height and extent makes the raster resample itself onto that grid), bands
// and statistics, pixel blocks of any size with a valid-pixel mask, and a
// renderer that draws a raster into a pixel block as 32-bit colours.
//
// Pixel type codes: 0 1-bit, 1 2-bit, 2 4-bit, 3 unsigned 8-bit, 4 signed
// 8-bit, 5 unsigned 16-bit, 6 signed 16-bit, 7 unsigned 32-bit, 8 signed
// 32-bit, 9 32-bit float, 10 64-bit float (11 and above: complex).
// A colour (code 7 block drawn by the renderer) is 0xAARRGGBB: blue in byte
// 0, alpha in byte 3; a pixel without data has alpha 0.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"

struct IRasterStatistics : IUnknown {
  NIMBREL_IID("F008A3CA-2F90-46CC-AA9E-A672BDF91D63")
  virtual HRESULT get_Minimum(double* v) = 0;  // 3
  NIMBREL_OM_RESERVED(4)
  virtual HRESULT get_Maximum(double* v) = 0;  // 5
  NIMBREL_OM_RESERVED(6)
  virtual HRESULT get_Mean(double* v) = 0;     // 7
};

struct IRasterBand : IUnknown {
  NIMBREL_IID("FB223DA8-F571-4B44-9224-99ADC1EDDEFB")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  virtual HRESULT get_Statistics(IRasterStatistics** stats) = 0;  // 6: exact over the whole band
};

struct IRasterBandCollection : IUnknown {
  NIMBREL_IID("7ACA3D10-0629-11D2-8D24-0000F8780535")
  virtual HRESULT get_Count(LONG* count) = 0;  // 3
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  virtual HRESULT Item(LONG index, IRasterBand** band) = 0;  // 10
};

struct IRasterProps : IUnknown {
  NIMBREL_IID("4B7B1BD0-A705-11D2-8E30-00A0249480F0")
  virtual HRESULT get_Width(LONG* v) = 0;   // 3: columns of the (resampled) grid
  virtual HRESULT put_Width(LONG v) = 0;    // 4
  virtual HRESULT get_Height(LONG* v) = 0;  // 5
  virtual HRESULT put_Height(LONG v) = 0;   // 6
  virtual HRESULT get_PixelType(LONG* v) = 0;  // 7: of band 0
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT get_NoDataValue(VARIANT* v) = 0;  // 9: VT_R8, VT_EMPTY when none
  NIMBREL_OM_RESERVED(10)
  virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 11
  virtual HRESULT put_SpatialReference(ISpatialReference* sr) = 0;   // 12
  virtual HRESULT get_MeanCellSize(IPoint** size) = 0;              // 13: extent / grid size
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  virtual HRESULT get_Extent(IEnvelope** e) = 0;  // 17: with the reference
  virtual HRESULT put_Extent(IEnvelope* e) = 0;   // 18: taken as in the current reference
};

// A block of pixels, one plane a band, rows top first.
struct IPixelBlock : IUnknown {
  NIMBREL_IID("2D666916-4357-4915-8C9A-7E86767A8AC8")
  virtual HRESULT get_Width(LONG* w) = 0;   // 3
  virtual HRESULT get_Height(LONG* h) = 0;  // 4
  virtual HRESULT get_PlaneCount(LONG* n) = 0;  // 5
  virtual HRESULT get_PixelType(LONG plane, LONG* type) = 0;  // 6
  virtual HRESULT put_PixelType(LONG plane, LONG type) = 0;   // 7: reshapes the plane (contents cleared)
  // 8: a copy of the plane as a one-dimensional SAFEARRAY of its samples
  // (code 7: VT_UI4 colours; 9: VT_R4; ...), width x height, row-major.
  virtual HRESULT get_SafeArray(LONG plane, VARIANT* v) = 0;
  // 9: the plane's valid-pixel mask, VT_ARRAY | VT_UI1: pixel k at byte k / 8,
  // bit 0x80 >> (k % 8); a set bit is a valid sample.
  virtual HRESULT get_Mask(LONG plane, VARIANT* v) = 0;
  // 10: the plane's samples in place (width x height of the pixel type's
  // size) and the mask in place; valid until the block changes or goes.
  virtual HRESULT get_PixelData(LONG plane, void** samples, BYTE** mask) = 0;
};

// Ours: a pixel block made by class id (CLSID_PixelBlock) is shaped here.
inline constexpr CLSID CLSID_PixelBlock = MakeGuid("1B5C7E62-9D3A-4C8F-A1E0-6F2D4B8C3A91");
struct IPixelBlockCreate : IUnknown {
  NIMBREL_IID("1B5C7E63-9D3A-4C8F-A1E0-6F2D4B8C3A91")
  // 3: planes of rows x cols pixels of one pixel type, cleared (no pixel valid).
  virtual HRESULT Create(LONG planes, LONG rows, LONG cols, LONG type) = 0;
  // 4: clears the samples and the mask of a plane (E_INVALIDARG: no such plane).
  virtual HRESULT Reset(LONG plane) = 0;
  // 5: the block's fill state: VT_UI1 0 says every pixel was filled (the
  // mask of every plane becomes all valid); other values are kept, no effect.
  virtual HRESULT put_FillState(VARIANT value) = 0;
};

struct IRaster : IUnknown {
  NIMBREL_IID("F5482EEE-5193-4624-89E3-B4798D8B0182")
  // 3: a block of width x height with one plane per band, of the raster's pixel type.
  virtual HRESULT CreatePixelBlock(LONG width, LONG height, IPixelBlock** block) = 0;
  // 4: reads the grid cells from the top-left cell (origin: column x, row y)
  // into the block, each plane in its own pixel type.
  virtual HRESULT Read(IPoint* origin, IPixelBlock* block) = 0;
};

// The raster renderer persists itself (IPersistStream) under this class.
inline constexpr CLSID CLSID_RasterRenderer = MakeGuid("5B8E2F14-0C7A-4D93-B6E1-9A4F3C2D7E08");  // ours

struct IRasterRenderer : IUnknown {
  NIMBREL_IID("C13BAB80-6D6C-4EBB-A27E-10E04D060716")
  // 3: draws the raster (its resampled grid from origin) into plane 0 of the
  // block, which must be of type 7.
  virtual HRESULT Draw(IRaster* raster, IPoint* origin, IPixelBlock* block) = 0;
  // 4: 0 RGB from bands 1-3 (alpha from band 4), 1 a stretch of band 1 from
  // its minimum to its maximum in grey, 2 the colour map of band 1, 3 one
  // 8-bit band in grey as it is.
  virtual HRESULT get_Kind(LONG* kind) = 0;
  virtual HRESULT put_Kind(LONG kind) = 0;  // 5
  virtual HRESULT put_Option(LONG option, LONG value) = 0;  // 6: kept, no effect
};

namespace nimbrel::om {

// A raster over a GDAL data set (null when it cannot be opened).
HRESULT OpenRaster(const char* path, IRaster** raster);
// The renderer that suits the raster: RGB for three or more bands, the
// colour map for a paletted band, else the stretch.
HRESULT CreateDefaultRenderer(IRaster* raster, IRasterRenderer** renderer);
// The data file a raster of ours reads (empty for others).
std::string RasterPath(IRaster* raster);
// Registers the pixel block and raster renderer classes.
void RegisterRasterClasses();

}  // namespace nimbrel::om
