#pragma once
// DataSourceTransformer: presents a DtDataSource to the object model as a
// virtual raster in the source's own spatial reference (one band of 32-bit
// colours, 30 pyramid levels, the finest cell 2^-30 of the shorter extent
// side) and reads requested areas back through the object model's projected
// raster in a target reference (geographic for the equatorial band, the
// world cube for the polar faces). The projected raster asks the
// transformer's IRawPixelReader for the blocks it needs; the transformer
// draws each with DtDataSource::DrawArea.
//
// Output layout: the same as DtDataSource::DrawArea, rows lines of cols
// pixels at a pitch of stride pixels, the southern line first, also for
// requests that are not square (the block is rows high and cols wide and its
// lines are copied out reversed).
#include <cstdint>
#include <vector>

#include "framework/Unknown.h"
#include "platform/objectmodel/FunctionRaster.h"

class DtDataSource;

class DataSourceTransformer : public velmar::Unknown, public IRawPixelReader {
 public:
  static constexpr double kFinestCellFactor = 9.313225746154785e-10;  // 2^-30
  static constexpr LONG kPyramidLevels = 30;
  static constexpr LONG kPixelType = 7;

  // Draws rows x cols pixels of the area (cube-face degrees; scale turns
  // them into the target's units) through the source: directly when the
  // source has no spatial reference or one equal to the target, else
  // reprojected through the source's cached transformer (made on first
  // use). True when pixels were written; flags 3 after a reprojected read.
  static bool Create(DtDataSource* source, uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols,
                     int stride, double yMin, double yMax, double xMin, double xMax, double scale,
                     ISpatialReference* target);

  explicit DataSourceTransformer(DtDataSource* source);
  ~DataSourceTransformer() override;

  VELMAR_DELEGATING_UNKNOWN
  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override { return u"DataSourceTransformer"; }
  // Not creatable: answers 0 and writes nothing.
  HRESULT GetClassID(CLSID*) override { return 0; }
  void FinalRelease() override {}

  // IRawPixelReader: fills the block with the source's drawing of the
  // block's area at the function raster's current level.
  HRESULT Read(IPoint* position, IPixelBlock* block) override;

  // What the tests look at.
  int GetBlockRows() const { return blockRows_; }
  int GetBlockCols() const { return blockCols_; }
  int GetBlockMakeCount() const { return blockMakes_; }
  double GetCellX() const { return cellX_; }
  double GetCellY() const { return cellY_; }
  size_t GetScratchCapacity() const { return scratchCapacity_; }

 private:
  bool Draw(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride, double yMin, double yMax,
            double xMin, double xMax, double scale, ISpatialReference* target);

  DtDataSource* source_;  // owns the transformer
  double xmin_ = 0, ymin_ = 0, xmax_ = 0, ymax_ = 0;
  double cellX_ = 0, cellY_ = 0;
  uint8_t rgbaOrder_ = 0;
  IFunctionRaster* functionRaster_ = nullptr;
  IProjectedRaster* projectedRaster_ = nullptr;
  IRasterTransformation* transformation_ = nullptr;
  uint8_t* scratch_ = nullptr;
  size_t scratchCapacity_ = 0;
  IPixelBlock* pixelBlock_ = nullptr;
  int blockRows_ = 0, blockCols_ = 0;
  IEnvelope* outputExtent_ = nullptr;
  IPoint* point_ = nullptr;
  int blockMakes_ = 0;
};

// True when both objects report a name (the spatial reference naming
// interface) and the names are equal without regard to case.
bool SameNameAs(IUnknown* a, IUnknown* b);
