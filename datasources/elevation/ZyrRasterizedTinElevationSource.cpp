/*
 * Answers elevation requests by having a surface interface fill a SAFEARRAY of floats and encoding
 * those floats into the caller's buffer. The constructor settles the layer, its references, scales
 * and source grid, and ends with InitSampling, which obtains the query that later requests depend
 * on. GetTile and GetPage work out an extent and hand it to SampleArea, where the grid is
 * reshaped, filled and converted. The grid and the envelope are members reused across requests, so
 * one call's contents are replaced by the next.
 */
#include "datasources/elevation/ZyrRasterizedTinElevationSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datasources/CubeWkt.h"
#include "datasources/SourceReferences.h"
#include "datasources/TileExtent.h"
#include "datasources/rasterized/DataSourceTransformer.h"
#include "platform/objectmodel/Surface.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"

using nimbrel::om::QueryAs;

namespace {

constexpr int kInitialGridSide = 257;
// Both limits stand for 16383 metres, one in whole metres and one in 65536ths. 1073676288 is below
// the int32_t maximum of 2147483647, so a clamped height fits the cast in SampleArea.
constexpr double k16BitLimit = 16383.0;
constexpr double k1616Limit = 1073676288.0;  // 16383 x 65536

}  // namespace

ZyrRasterizedTinElevationSource::ZyrRasterizedTinElevationSource(bool engineFlag, bool creationFlag,
                                                                 gmxtManager* manager, IUnknown* display,
                                                                 IUnknown* layer, int /*dataType*/)
    : ZyrDataSource(engineFlag, creationFlag, display, layer, kReadsDirectly) {
  // 1
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, queryEnvelope_.put_void());
  shape_.bytesPerSample = 4;

  // 2
  const elevation::DrawingSettings settings = elevation::ReadDrawingSettings(display, layer);
  sixteenBit_ = settings.sixteenBit;
  zFactor_ = settings.zFactor;

  // 3
  Ref<ILayer> asLayer = QueryAs<ILayer>(layer);
  workingLayer_ = elevation::CopyLayer(asLayer.get());
  privateCopy_ = static_cast<bool>(workingLayer_);
  if (!workingLayer_) workingLayer_ = asLayer;

  // 4, 5
  geographic_ = MakeGeographicSourceReference(spatialReferenceFactory_, display_);
  cube_ = MakeSourceReference(spatialReferenceFactory_, kWorldCubeWkt);
  if (cube_) cubeScale_ = kCubeScale;
  geographicScale_ = 1.0;

  // 6, 7
  elevation::TakeLayerExtent(workingLayer_.get(), geographic_.get(), &layerExtent_, &layerReference_);
  // A layer already in the world cube is queried there for non-polar requests too: geographic_ is
  // redirected to the cube and its scale follows. This has to precede ComputeSourceExtent, which
  // receives both values.
  if (layerReference_ && cube_ && SameNameAs(layerReference_.get(), cube_.get())) {
    geographicScale_ = currentScale_ = cubeScale_;
    geographic_ = cube_;
  }

  // 8: the layer's surface, through the first interface or else the second.
  IUnknown* surfaceOf = workingLayer_ ? static_cast<IUnknown*>(workingLayer_.get()) : layer;
  // Only one of the two members gets set. The first interface is kept as the layer and its surface
  // is fetched in InitSampling; the second has its surface fetched here. If neither is offered, no
  // query exists and SampleArea returns false.
  if (Ref<ITinSurfaceLayer> first = QueryAs<ITinSurfaceLayer>(surfaceOf)) {
    firstSurfaceLayer_ = Ref<IUnknown>(first.get());
  } else if (Ref<ISurfaceLayer2> second = QueryAs<ISurfaceLayer2>(surfaceOf)) {
    Ref<IUnknown> handed;
    if (SUCCEEDED(second->get_Surface(handed.put())) && handed)
      secondSurfaceLayer_ = Ref<IUnknown>(QueryAs<ISurfaceIntermediate>(handed.get()).get());
  }

  // 9
  elevation::ComputeSourceExtent(display_, layer, workingLayer_.get(), geographic_.get(), geographicScale_,
                                 layerReference_.get(), &layerExtent_, sourceExtent_);

  // 10 to 12
  const int pageSize = manager != nullptr ? manager->GetPageSize() : 0;
  sourceGrid_ = elevation::SizeSourceGrid(settings.properties.get(), GetGlobeRadius(), sourceExtent_, pageSize);
  SetSourceSize(sourceGrid_.width, sourceGrid_.height, 1);

  // 13
  InitSampling();
}

ZyrRasterizedTinElevationSource::~ZyrRasterizedTinElevationSource() {
  CleanUpOnOwnerThread();
  DestroyGrid();
}

bool ZyrRasterizedTinElevationSource::InitSampling() {
  if (!ShapeGrid(kInitialGridSide, kInitialGridSide)) return false;
  gridVariant_.vt = VT_BYREF | VT_ARRAY | VT_R4;
  // The variant points at the member, not at the array it holds now, so ShapeGrid can destroy and
  // recreate the array without updating the variant.
  gridVariant_.pparray = &sampleGrid_;
  if (firstSurfaceLayer_) {
    Ref<IUnknown> surface;
    if (Ref<ITinSurfaceLayer> first = QueryAs<ITinSurfaceLayer>(firstSurfaceLayer_.get());
        first && SUCCEEDED(first->get_Surface(surface.put())) && surface)
      firstQuery_ = Ref<IUnknown>(QueryAs<ISurfaceQuery>(surface.get()).get());
  } else if (secondSurfaceLayer_) {
    secondQuery_ = Ref<IUnknown>(QueryAs<ISurfaceQuery2>(secondSurfaceLayer_.get()).get());
  }
  noData_ = kNoData;
  noDataVariant_.vt = VT_R4;
  // -32640 is exact in a float, so a cell the surface marks with this value compares equal in
  // SampleArea.
  noDataVariant_.fltVal = noData_;
  return true;
}

bool ZyrRasterizedTinElevationSource::ShapeGrid(int rows, int columns) {
  if (rows <= 0 || columns <= 0) return false;
  if (sampleGrid_ != nullptr) {
    LONG r = 0, c = 0;
    GridShape(&r, &c);
    if (r == rows && c == columns) return true;
    DestroyGrid();
  }
  // Columns are the first dimension, which varies fastest in a SAFEARRAY, so each grid row is
  // contiguous: with 3 columns, row 1 starts at element 3. The pointer arithmetic in SampleArea
  // relies on this order.
  SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(columns), 0}, {static_cast<ULONG>(rows), 0}};
  sampleGrid_ = SafeArrayCreate(VT_R4, 2, bounds);
  if (sampleGrid_ == nullptr) return false;
  sampleGrid_->fFeatures |= FADF_FIXEDSIZE;
  return true;
}

void ZyrRasterizedTinElevationSource::DestroyGrid() {
  if (sampleGrid_ == nullptr) return;
  sampleGrid_->fFeatures &= static_cast<USHORT>(~FADF_FIXEDSIZE);
  SafeArrayDestroy(sampleGrid_);
  sampleGrid_ = nullptr;
}

void ZyrRasterizedTinElevationSource::GridShape(LONG* rows, LONG* columns) const {
  LONG r = 0, c = 0;
  if (sampleGrid_ != nullptr) {
    // The lower bounds are 0, so a count is the upper bound plus one (256 gives 257); starting
    // from -1 makes a failed lookup count as 0.
    LONG hi = -1;
    SafeArrayGetUBound(sampleGrid_, 1, &hi);
    c = hi + 1;
    hi = -1;
    SafeArrayGetUBound(sampleGrid_, 2, &hi);
    r = hi + 1;
  }
  if (rows) *rows = r;
  if (columns) *columns = c;
}

void ZyrRasterizedTinElevationSource::CleanUp() {
  workingLayer_ = Ref<ILayer>();
  DestroyGrid();
  ReleaseMember(overlayObject_);
  geographic_ = Ref<ISpatialReference>();
  cube_ = Ref<ISpatialReference>();
  queryEnvelope_ = Ref<IEnvelope>();
  layerExtent_ = Ref<IEnvelope>();
  layerReference_ = Ref<ISpatialReference>();
  firstQuery_ = Ref<IUnknown>();
  secondQuery_ = Ref<IUnknown>();
  firstSurfaceLayer_ = Ref<IUnknown>();
  secondSurfaceLayer_ = Ref<IUnknown>();
}

int ZyrRasterizedTinElevationSource::GetTile(bool, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face,
                                             int level, int row, int col, bool* hasData, bool* uniform) {
  if (hasData) *hasData = false;
  if (uniform) *uniform = true;
  // 1 to 3
  shape_ = elevation::ElevationTileShape(dataSet != nullptr ? dataSet->GetTileSize() : 0, sixteenBit_);
  double e[4];
  if (!elevation::BeginElevationTile(shape_, buffer, byteCount, face, level, row, col, e)) return 0;
  const int n = shape_.samples;
  // 4, 5
  RefreshLayerState();
  int64_t written = 0;
  // The return value is not needed: on failure written stays 0 and the samples remain as
  // BeginElevationTile left them. The order in e is yMin, yMax, xMin, xMax.
  SampleArea(buffer, n, n, e[0], e[1], e[2], e[3], &written);
  // 6: what the disk cache decides its storage by.
  if (hasData) *hasData = written > 0;
  if (uniform) *uniform = elevation::SamplesUniform(buffer, static_cast<size_t>(n) * n, shape_.bytesPerSample);
  return 0;
}

int ZyrRasterizedTinElevationSource::GetPage(uint8_t* buffer, int pageRow, int pageColumn, int P) {
  if (buffer == nullptr || P <= 0) return 0;
  const elevation::PageArea a = elevation::PageOf(*this, sourceGrid_, pageRow, pageColumn, P);
  shape_.bytesPerSample = sixteenBit_ ? 2 : 4;
  // No fill happens here first, so cells without a height keep what the caller put in the page
  // buffer.
  SampleArea(buffer, a.rows, a.columns, a.yMin, a.yMax, a.xMin, a.xMax);
  return 0;
}

bool ZyrRasterizedTinElevationSource::SampleArea(uint8_t* buffer, int rows, int columns, double yMin, double yMax,
                                                 double xMin, double xMax, int64_t* written) {
  if (written) *written = 0;
  if (buffer == nullptr || rows <= 0 || columns <= 0) return false;
  // 1
  const bool polar = yMin < -45 || yMin >= 45;
  ISpatialReference* reference = nullptr;
  double scale = 1.0;
  // The choice looks at yMin alone: 45 counts as polar and -45 does not, so the band from -45 to
  // 45 takes the other branch.
  if (polar) {
    if (!cube_) return false;
    reference = cube_.get();
    scale = cubeScale_;
  } else {
    reference = geographic_.get();
    scale = geographicScale_;
  }
  currentScale_ = scale;
  if (!queryEnvelope_ || (!firstQuery_ && !secondQuery_)) return false;
  // 2
  if (reference != nullptr) queryEnvelope_->putref_SpatialReference(reference);
  queryEnvelope_->PutCoords(xMin * scale, yMin * scale, xMax * scale, yMax * scale);
  // 3
  ResetOverlayObject();
  // 4: a grid of the request's own shape.
  if (!ShapeGrid(rows, columns)) return false;
  // Stays a failure when neither stored query yields its interface, so a grid that was not filled
  // is not converted.
  HRESULT hr = E_FAIL;
  if (Ref<ISurfaceQuery> first = QueryAs<ISurfaceQuery>(firstQuery_.get()))
    hr = first->QueryGrid(queryEnvelope_.get(), overlayObject_, &noDataVariant_, &gridVariant_);
  else if (Ref<ISurfaceQuery2> second = QueryAs<ISurfaceQuery2>(secondQuery_.get()))
    hr = second->QueryGrid(queryEnvelope_.get(), overlayObject_, &noDataVariant_, &gridVariant_);
  if (FAILED(hr)) return false;
  // 5, 6
  float* data = nullptr;
  // Access locks the array, and a locked SAFEARRAY cannot be destroyed, so it has to be released
  // before ShapeGrid next replaces the grid.
  if (FAILED(SafeArrayAccessData(sampleGrid_, reinterpret_cast<void**>(&data))) || data == nullptr) return false;
  const int bps = sixteenBit_ ? 2 : 4;
  const double none = static_cast<double>(noData_);
  int64_t count = 0;
  for (int k = 0; k < rows; ++k) {
    const float* line = data + static_cast<size_t>(k) * static_cast<size_t>(columns);
    // Grid row 0 goes to the last buffer row: with 3 rows of 4 columns it starts at sample 8, and
    // row 2 starts at sample 0.
    const size_t target = static_cast<size_t>(rows - 1 - k) * static_cast<size_t>(columns);
    for (int c = 0; c < columns; ++c) {
      const double v = static_cast<double>(line[c]);
      if (v == none) continue;
      // A height that is not a number has no place in a sample: left as no data.
      const double scaled = bps == 2 ? v * zFactor_ : v * zFactor_ * 65536.0;
      // This must come before the clamp: std::max(-limit, NaN) returns -limit, which would store a
      // depth of 16383 metres.
      if (std::isnan(scaled)) continue;
      const double limit = bps == 2 ? k16BitLimit : k1616Limit;
      // std::trunc drops the fraction toward zero. With a z factor of 1, 100.5 becomes 100 in 16
      // bits and 6586368 in 16.16, while 20000 is first clamped to 16383.
      elevation::PutSample(buffer, target + static_cast<size_t>(c), bps,
                           static_cast<int32_t>(std::trunc(std::min(limit, std::max(-limit, scaled)))));
      ++count;
    }
  }
  // 7
  SafeArrayUnaccessData(sampleGrid_);
  if (written) *written = count;
  return true;
}
