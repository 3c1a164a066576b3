/*
 * Presents a source as a virtual raster and reads it back reprojected. Create is the entry: it
 * draws straight through the source when no reprojection is needed, otherwise it hands the request
 * to the transformer cached on the source. Draw then describes the target area to the projected
 * raster, whose reading calls back into Read on this same object, and Read has the source draw the
 * area in its own reference. The two methods share the byte order flag, the scratch buffer and the
 * point object, so Draw must set its state before it starts the read.
 */
#include "datasources/rasterized/DataSourceTransformer.h"

#include <algorithm>
#include <cstring>

#include "datasources/rasterized/DtDataSource.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Clone.h"
#include "platform/plinthos/String.h"

namespace {

// Gives the caller an owned reference, or null on failure. The constructor keeps such nulls, and
// Draw refuses to work while one of its objects is missing.
template <class I>
I* CreateByClassId(REFCLSID clsid) {
  I* object = nullptr;
  if (FAILED(PlinCreateInstance(clsid, nullptr, 0x17, __uuidof(I), reinterpret_cast<void**>(&object)))) return nullptr;
  return object;
}

template <class I>
void ReleaseAndClear(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Compares through the clone interface, so two distinct objects with equal content count as the
// same. Both arguments must be non-null, which Create checks first. When either object lacks the
// interface or the comparison fails, the answer is false and the drawing takes the reprojecting
// path.
bool SameReference(ISpatialReference* a, ISpatialReference* b) {
  IClone* ca = nullptr;
  IClone* cb = nullptr;
  bool equal = false;
  if (SUCCEEDED(a->QueryInterface(__uuidof(IClone), reinterpret_cast<void**>(&ca))) &&
      SUCCEEDED(b->QueryInterface(__uuidof(IClone), reinterpret_cast<void**>(&cb)))) {
    VARIANT_BOOL same = VARIANT_FALSE;
    equal = SUCCEEDED(ca->IsEqual(cb, &same)) && same == VARIANT_TRUE;
  }
  if (ca != nullptr) ca->Release();
  if (cb != nullptr) cb->Release();
  return equal;
}

}  // namespace

// Builds the chain once per source: the projected raster reads the function raster, which reads
// this object. The source's reference and extent are taken here alone, so later changes to them do
// not reach a transformer already made.
DataSourceTransformer::DataSourceTransformer(DtDataSource* source) : source_(source) {
  functionRaster_ = CreateByClassId<IFunctionRaster>(CLSID_FunctionRaster);
  projectedRaster_ = CreateByClassId<IProjectedRaster>(CLSID_ProjectedRaster);
  transformation_ = CreateByClassId<IRasterTransformation>(CLSID_RasterTransformation);
  pixelBlock_ = CreateByClassId<IPixelBlock>(CLSID_PixelBlock);
  outputExtent_ = CreateByClassId<IEnvelope>(CLSID_Envelope);
  point_ = CreateByClassId<IPoint>(CLSID_Point);

  ISpatialReference* sr = nullptr;
  source_->GetSpatialReferenceSource(&sr);
  if (transformation_ != nullptr) transformation_->putref_SpatialReference(sr);
  IEnvelope* extent = nullptr;
  source_->GetExtentSource(&extent);
  if (extent != nullptr) extent->QueryCoords(&xmin_, &ymin_, &xmax_, &ymax_);
  cellX_ = (xmax_ - xmin_) * kFinestCellFactor;
  cellY_ = (ymax_ - ymin_) * kFinestCellFactor;
  // Cells are square and take the finer of the two sizes. For an extent of 360 by 180 the
  // candidates are 360 x 2^-30 and 180 x 2^-30, and both axes get the second, about 1.68e-7.
  cellX_ = cellY_ = std::min(cellX_, cellY_);
  // The point serves as a plain pair of numbers: a cell size here and in Draw, and later the read
  // position.
  if (point_ != nullptr) point_->PutCoords(cellX_, cellY_);
  if (functionRaster_ != nullptr) {
    functionRaster_->put_PixelType(kPixelType);
    functionRaster_->put_BandCount(1);
    functionRaster_->putref_Extent(extent);
    functionRaster_->putref_CellSize(point_);
    functionRaster_->put_PyramidLevelCount(kPyramidLevels);
    // Registers this object as the supplier of pixels, which is how a read of the projected raster
    // ends up in Read.
    functionRaster_->putref_PixelReader(this);
  }
  if (projectedRaster_ != nullptr) projectedRaster_->putref_Source(functionRaster_);
  if (extent != nullptr) extent->Release();
  if (sr != nullptr) sr->Release();
}

DataSourceTransformer::~DataSourceTransformer() {
  delete[] scratch_;
  ReleaseAndClear(point_);
  ReleaseAndClear(outputExtent_);
  ReleaseAndClear(pixelBlock_);
  ReleaseAndClear(transformation_);
  ReleaseAndClear(projectedRaster_);
  // The function raster holds the reader (this object): its release comes
  // back here while the object is still whole.
  ReleaseAndClear(functionRaster_);
}

HRESULT DataSourceTransformer::InternalQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == __uuidof(IRawPixelReader)) return GiveInterface(static_cast<IRawPixelReader*>(this), ppv);
  return velmar::Unknown::InternalQueryInterface(riid, ppv);
}

// Picks the direct or the reprojected path. The reference obtained from the source is released on
// both, and the pointer starts as null because a source may leave it untouched.
bool DataSourceTransformer::Create(DtDataSource* source, uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows,
                                   int cols, int stride, double yMin, double yMax, double xMin, double xMax,
                                   double scale, ISpatialReference* target) {
  if (source == nullptr) return false;
  ISpatialReference* own = nullptr;
  source->GetSpatialReferenceSource(&own);
  // A missing reference on either side leaves nothing to project between, so it is treated like
  // equal references. The scale is not used on this path.
  if (own == nullptr || target == nullptr || SameReference(own, target)) {
    if (own != nullptr) own->Release();
    return source->DrawArea(pixels, flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
  }
  own->Release();
  if (source->transformer == nullptr) source->transformer = new DataSourceTransformer(source);
  return source->transformer->Draw(pixels, flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax, scale,
                                   target);
}

// Sets up the projection for one request, reads one block and copies it out. False means that no
// output pixels were written, since the copying starts only after every check has passed.
bool DataSourceTransformer::Draw(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols, int stride,
                                 double yMin, double yMax, double xMin, double xMax, double scale,
                                 ISpatialReference* target) {
  if (pixels == nullptr || rows <= 0 || cols <= 0 || stride < cols) return false;
  if (functionRaster_ == nullptr || projectedRaster_ == nullptr || transformation_ == nullptr ||
      pixelBlock_ == nullptr || outputExtent_ == nullptr || point_ == nullptr) {
    return false;
  }
  const double s = scale;
  transformation_->putref_TargetSpatialReference(target);
  // The scale applies to the extent and to the cell size alike. With x from -45 to 45, a scale of
  // 2 and 256 columns, the extent runs from -90 to 90 and a pixel is 180 / 256 = 0.703125 wide.
  outputExtent_->PutCoords(xMin * s, yMin * s, xMax * s, yMax * s);
  outputExtent_->putref_SpatialReference(target);
  transformation_->putref_Extent(outputExtent_);
  projectedRaster_->putref_Transformation(transformation_);
  point_->PutCoords((xMax - xMin) * s / cols, (yMax - yMin) * s / rows);
  projectedRaster_->putref_Extent(outputExtent_);
  projectedRaster_->putref_CellSize(point_);

  IPixelBlockCreate* create = nullptr;
  if (FAILED(pixelBlock_->QueryInterface(__uuidof(IPixelBlockCreate), reinterpret_cast<void**>(&create)))) {
    return false;
  }
  HRESULT hr = S_OK;
  // A block of the same size is reset and used again, which spares an allocation for each equally
  // sized tile. The count of makes rises only when a block is really created.
  if (blockRows_ == rows && blockCols_ == cols) {
    hr = create->Reset(0);
  } else {
    hr = create->Create(1, rows, cols, kPixelType);
    if (SUCCEEDED(hr)) {
      blockRows_ = rows;
      blockCols_ = cols;
      ++blockMakes_;
    }
  }
  create->Release();
  if (FAILED(hr)) return false;
  // Read has no parameter for the byte order, so it must be stored before the projected raster is
  // read.
  rgbaOrder_ = rgbaOrder ? 1 : 0;
  // The block covers the whole output extent, so it is read from position 0, 0.
  point_->PutCoords(0, 0);

  if (FAILED(projectedRaster_->Read(point_, pixelBlock_))) return false;
  void* data = nullptr;
  if (FAILED(pixelBlock_->get_PixelData(0, &data, nullptr)) || data == nullptr) return false;
  // Both bits are set without looking at the pixels: a reprojected read reports data and
  // non-uniform content even when the area came out blank.
  if (flags != nullptr) *flags = 3;
  // Block lines run north to south; the output's first line is the south.
  const auto* block = static_cast<const uint8_t*>(data);
  const size_t line = static_cast<size_t>(cols) * 4;
  for (int i = 0; i < rows; ++i) {
    std::memcpy(pixels + static_cast<size_t>(i) * static_cast<size_t>(stride) * 4,
                block + static_cast<size_t>(rows - 1 - i) * line, line);
  }
  return true;
}

// Turns a block position at the current pyramid level into an area in the source's reference,
// draws it into scratch memory and copies it into the block. The position counts cells from the
// extent's upper left corner, x to the right and y downwards.
HRESULT DataSourceTransformer::Read(IPoint* position, IPixelBlock* block) {
  if (position == nullptr || block == nullptr) return E_POINTER;
  LONG w = 0, h = 0;
  block->get_Width(&w);
  block->get_Height(&h);
  if (w <= 0 || h <= 0) return E_INVALIDARG;
  double px = 0, py = 0;
  position->QueryCoords(&px, &py);
  LONG level = 0;
  if (functionRaster_ != nullptr) functionRaster_->get_CurrentLevel(&level);
  // Each level doubles the cell. At level 3 a cell is 8 finest cells wide, so a block of 256 lines
  // at y position 20 starts 160 finest cells below the top and spans 2048.
  const double f = std::ldexp(1.0, static_cast<int>(level));
  const double cx = f * cellX_;
  const double cy = f * cellY_;
  const double xMin = xmin_ + cx * px;
  const double xMax = xMin + w * cx;
  const double yMax = ymax_ - cy * py;
  const double yMin = yMax - h * cy;

  const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  // The buffer only grows, so smaller blocks reuse it. After a failed allocation the capacity is
  // 0, which makes the next call try again instead of using a null buffer.
  if (need > scratchCapacity_) {
    delete[] scratch_;
    scratch_ = new (std::nothrow) uint8_t[need];
    scratchCapacity_ = scratch_ != nullptr ? need : 0;
    if (scratch_ == nullptr) return E_OUTOFMEMORY;
  }
  uint8_t drawn = 0;
  // The result of DrawArea is not examined; clearing first makes an area the source leaves alone
  // read as zeros, not as the previous block's pixels.
  std::memset(scratch_, 0, need);
  source_->DrawArea(scratch_, &drawn, rgbaOrder_ != 0, h, w, w, yMin, yMax, xMin, xMax);

  void* data = nullptr;
  if (FAILED(block->get_PixelData(0, &data, nullptr)) || data == nullptr) return E_FAIL;
  const size_t line = static_cast<size_t>(w) * 4;
  // DrawArea puts the southern line first while the block wants the northern one, so the lines are
  // reversed here and once more in Draw.
  for (LONG i = 0; i < h; ++i) {
    std::memcpy(static_cast<uint8_t*>(data) + static_cast<size_t>(i) * line,
                scratch_ + static_cast<size_t>(h - 1 - i) * line, line);
  }
  IPixelBlockCreate* create = nullptr;
  if (FAILED(block->QueryInterface(__uuidof(IPixelBlockCreate), reinterpret_cast<void**>(&create)))) return E_FAIL;
  VARIANT filled;
  VariantInit(&filled);
  filled.vt = VT_UI1;
  filled.bVal = 0;
  // The outcome of this last call is the outcome of the read: a failure here is reported although
  // the pixels are already in the block.
  const HRESULT hr = create->put_FillState(filled);
  create->Release();
  return hr;
}

// A null object, a missing naming interface or a failed name query makes the answer false, so two
// objects without names do not match each other.
bool SameNameAs(IUnknown* a, IUnknown* b) {
  auto nameOf = [](IUnknown* object, String* name) {
    if (object == nullptr) return false;
    ISpatialReferenceInfo* info = nullptr;
    if (FAILED(object->QueryInterface(__uuidof(ISpatialReferenceInfo), reinterpret_cast<void**>(&info)))) return false;
    BSTR text = nullptr;
    const HRESULT hr = info->get_Name(&text);
    info->Release();
    if (FAILED(hr)) {
      SysFreeString(text);
      return false;
    }
    *name = String(text != nullptr ? text : u"");
    SysFreeString(text);
    return true;
  };
  String first, second;
  return nameOf(a, &first) && nameOf(b, &second) && first.EqualsNoCase(second.View());
}
