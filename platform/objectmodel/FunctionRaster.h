#pragma once
// Rasters defined by a pixel reader, and the projected raster that reads
// them through a raster transformation into another spatial reference.
//
// A function raster has a pixel type, a band count, an extent (with its
// spatial reference), the cell size of its finest level and a number of
// pyramid levels: level L has cells 2^L times the finest. It holds no
// pixels; a read at a level asks its pixel reader for a block of cells at a
// position (column and row of the block's upper-left cell, counted from the
// extent's upper-left corner, in cells of that level) and records the level
// as the current one while the reader runs.
//
// The projected raster is ours, not GDAL's warper (the cube projections
// exist only in our projection code). For a block at a position of its own
// grid (its extent and cell size in the target reference) it maps every
// output pixel centre through the transformation (target -> source; a point
// that cannot be projected is no data), chooses the pyramid level whose
// cells are no larger than the finest spacing of the mapped centres, asks
// the source for the covering block at that level and samples it (nearest
// cell). Pixels outside the source's extent stay 0 and invalid; a block of
// which no centre can be projected is a failed read (E_FAIL).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/Raster.h"
#include "platform/objectmodel/SpatialReference.h"

inline constexpr CLSID CLSID_FunctionRaster = MakeGuid("6E0D2A41-7B3C-4F5E-9A18-2C4D6E8F0A11");
inline constexpr CLSID CLSID_ProjectedRaster = MakeGuid("6E0D2A42-7B3C-4F5E-9A18-2C4D6E8F0A11");
inline constexpr CLSID CLSID_RasterTransformation = MakeGuid("6E0D2A43-7B3C-4F5E-9A18-2C4D6E8F0A11");

struct IRawPixelReader : IUnknown {
  NIMBREL_IID("6E0D2A50-7B3C-4F5E-9A18-2C4D6E8F0A11")
  // 3: fills the block with the cells from position (column, row).
  virtual HRESULT Read(IPoint* position, IPixelBlock* block) = 0;
};

struct IFunctionRaster : IUnknown {
  NIMBREL_IID("6E0D2A51-7B3C-4F5E-9A18-2C4D6E8F0A11")
  virtual HRESULT put_PixelType(LONG type) = 0;                  // 3 (7 here: 32-bit colours)
  virtual HRESULT put_BandCount(LONG count) = 0;                 // 4
  virtual HRESULT putref_Extent(IEnvelope* extent) = 0;          // 5: a copy, with its reference
  virtual HRESULT putref_CellSize(IPoint* cell) = 0;             // 6: the finest cell (x, y), copied
  virtual HRESULT put_PyramidLevelCount(LONG count) = 0;         // 7
  virtual HRESULT putref_PixelReader(IRawPixelReader* reader) = 0;  // 8 (held)
  virtual HRESULT get_CurrentLevel(LONG* level) = 0;             // 9: the level being read
  // 10: a read at a level: the current level, then the reader's Read.
  virtual HRESULT ReadAtLevel(LONG level, IPoint* position, IPixelBlock* block) = 0;
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;            // 11: a copy
  virtual HRESULT get_CellSize(double* x, double* y) = 0;        // 12: the finest cell
  virtual HRESULT get_PyramidLevelCount(LONG* count) = 0;        // 13
  virtual HRESULT get_PixelType(LONG* type) = 0;                 // 14
};

struct IRasterTransformation : IUnknown {
  NIMBREL_IID("6E0D2A52-7B3C-4F5E-9A18-2C4D6E8F0A11")
  virtual HRESULT putref_SpatialReference(ISpatialReference* source) = 0;        // 3: the source's
  virtual HRESULT putref_TargetSpatialReference(ISpatialReference* target) = 0;  // 4
  virtual HRESULT putref_Extent(IEnvelope* extent) = 0;                          // 5: in the target, copied
  virtual HRESULT get_SpatialReference(ISpatialReference** source) = 0;          // 6
  virtual HRESULT get_TargetSpatialReference(ISpatialReference** target) = 0;    // 7
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;                            // 8
};

struct IProjectedRaster : IUnknown {
  NIMBREL_IID("6E0D2A53-7B3C-4F5E-9A18-2C4D6E8F0A11")
  virtual HRESULT putref_Source(IFunctionRaster* source) = 0;                    // 3
  virtual HRESULT putref_Transformation(IRasterTransformation* transformation) = 0;  // 4
  virtual HRESULT putref_Extent(IEnvelope* extent) = 0;  // 5: the output grid's extent (target), copied
  virtual HRESULT putref_CellSize(IPoint* cell) = 0;     // 6: the output cell (x, y), copied
  // 7: fills plane 0 (32-bit pixels) of the block from output cell
  // position (column, row). E_FAIL without a source, transformation,
  // extent or cell size; the source reader's failure is returned.
  virtual HRESULT Read(IPoint* position, IPixelBlock* block) = 0;
};

namespace nimbrel::om {

void RegisterFunctionRasterClasses();

}  // namespace nimbrel::om
