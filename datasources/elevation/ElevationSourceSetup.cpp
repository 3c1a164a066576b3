/*
 * Prepares a layer for elevation sampling and turns page and tile requests into areas to sample.
 * The set-up steps build on one another: drawing settings and layer copy first, then the layer's
 * own extent and reference, then the extent to cover, and from that the grid with its pages. For
 * tiles, ElevationTileShape fixes the sample count and level shift that BeginElevationTile relies
 * on. No state is kept between calls; results travel in return values and out parameters.
 */
#include "datasources/elevation/ElevationSourceSetup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "datasources/DataSourceHost.h"
#include "datasources/TileExtent.h"
#include "datasources/ZyrDataSource.h"
#include "framework/ComHelpers.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::QueryAs;

namespace elevation {

DrawingSettings ReadDrawingSettings(IUnknown* display, IUnknown* layer) {
  DrawingSettings s;
  const DataSourceHostServices host = GetDataSourceHostServices();
  Ref<IUnknown> properties;
  if (host.getLayerGlobeProperties != nullptr && display != nullptr && layer != nullptr)
    host.getLayerGlobeProperties(display, layer, properties.put());
  // Without the host service, a display or a layer, properties is null here and the defaults of
  // DrawingSettings are returned. A getter that fails below leaves its default in place too.
  s.properties = QueryAs<ILayerGlobeProperties>(properties.get());
  if (!s.properties) return s;
  VARIANT_BOOL sixteen = VARIANT_FALSE;
  if (SUCCEEDED(s.properties->get_ElevationFormat6(&sixteen))) s.sixteenBit = sixteen != VARIANT_FALSE;
  Ref<ILayerHeightProperties> heights;
  s.properties->get_HeightProperties(heights.put());
  double factor = 1.0;
  if (heights && SUCCEEDED(heights->get_HeightFactor(&factor)) && std::isfinite(factor)) s.zFactor = factor;
  return s;
}

Ref<ILayer> CopyLayer(ILayer* layer) {
  Ref<ILayer> copy;
  if (layer == nullptr || !QueryAs<IPersistStream>(layer)) return copy;
  Ref<IPersistenceService> persistence;
  PlinCreateInstance(CLSID_PersistenceService, nullptr, 0x17, IPersistenceService::kIID, persistence.put_void());
  IStream* stream = nullptr;
  if (FAILED(CreateMemoryStream(&stream)) || stream == nullptr) return copy;
  // The guard brackets the save alone: End runs before the result is looked at, so a failed save
  // closes the scope too. Without the persistence service the layer is still saved and loaded,
  // only without the guard and FinishLoad.
  Ref<IPersistGuard> guard;
  if (persistence && SUCCEEDED(persistence->PrepareSave(layer, guard.put())) && guard) guard->Begin();
  const HRESULT saved = SaveObject(stream, layer, FALSE);
  if (guard) guard->End();
  if (SUCCEEDED(saved)) {
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(LoadObject(stream, ILayer::kIID, copy.put_void()))) copy = Ref<ILayer>();
  }
  stream->Release();
  if (copy) {
    copy->put_Visible(VARIANT_TRUE);
    if (persistence) persistence->FinishLoad(copy.get());
  }
  return copy;
}

void TakeLayerExtent(ILayer* working, ISpatialReference* geographic, Ref<IEnvelope>* extent,
                     Ref<ISpatialReference>* reference) {
  if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(working)) {
    Ref<IEnvelope> own;
    if (SUCCEEDED(source->get_Extent(own.put())) && own) velmar::GetObjectExtent(own.get(), extent->put());
    source->get_SpatialReference(reference->put());
  }
  if (!*reference && geographic != nullptr) {
    *reference = Ref<ISpatialReference>(geographic);
    if (working != nullptr) working->putref_SpatialReference(geographic);
  }
}

void ComputeSourceExtent(IUnknown* display, IUnknown* layer, ILayer* working, ISpatialReference* into, double scale,
                         ISpatialReference* layerReference, Ref<IEnvelope>* layerExtent, double out[4]) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  Ref<IUnknown> reported;
  if (host.getLayerExtent != nullptr && display != nullptr && layer != nullptr)
    host.getLayerExtent(display, layer, reported.put());
  Ref<IEnvelope> cover = QueryAs<IEnvelope>(reported.get());
  if (!cover) {
    // A display that reports no extent: the layer's own.
    if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(working)) source->get_Extent(cover.put());
  }
  if (!*layerExtent && cover) {
    velmar::GetObjectExtent(cover.get(), layerExtent->put());
    if (*layerExtent && layerReference != nullptr) (*layerExtent)->Project(layerReference);
  }
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (cover) {
    Ref<IEnvelope> copy;
    velmar::GetObjectExtent(cover.get(), copy.put());
    if (copy) {
      Ref<ISpatialReference> own;
      copy->get_SpatialReference(own.put());
      if (own && into != nullptr) copy->Project(into);
      // Starting from true makes a failed query count as empty; the corners then stay 0 and the
      // widening below turns them into a small box around the origin.
      VARIANT_BOOL empty = VARIANT_TRUE;
      copy->get_IsEmpty(&empty);
      if (!empty) copy->QueryCoords(&x0, &y0, &x1, &y1);
    }
  }
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) x0 = y0 = x1 = y1 = 0;
  const double g = scale != 0 && std::isfinite(scale) ? scale : 1.0;
  x0 = std::clamp(x0 / g, -180.0, 180.0), x1 = std::clamp(x1 / g, -180.0, 180.0);
  y0 = std::clamp(y0 / g, -90.0, 90.0), y1 = std::clamp(y1 / g, -90.0, 90.0);
  // Widening follows the clamp because clamping can itself flatten the box: x from 190 to 200
  // becomes 180 to 180 and then 179.995 to 180.005. SizeSourceGrid divides by the longer side, so
  // a box without any size must not reach it.
  if (x0 == x1) x0 -= 0.005, x1 += 0.005;
  if (y0 == y1) y0 -= 0.005, y1 += 0.005;
  out[0] = x0, out[1] = x1, out[2] = y0, out[3] = y1;
}

namespace {

// The index of the last page is zero-based. With P = 256, size 1000 gives page 3 with 232 samples,
// and size 1024 gives page 3 with a full 256 rather than an empty page 4. size must be at least 1.
void LastPage(int size, int P, int* last, int* lastSize) {
  if (size % P != 0) {
    *lastSize = size % P;
    *last = size / P;
  } else {
    *lastSize = P;
    *last = size / P - 1;
  }
}

}  // namespace

SourceGrid SizeSourceGrid(ILayerGlobeProperties* settings, double radius, const double extent[4], int pageSize) {
  SourceGrid grid;
  double resolution = 0;
  if (settings != nullptr) settings->get_Resolution(&resolution);
  const bool given = resolution > 0 && std::isfinite(resolution);  // NaN counts as none
  if (!given) resolution = 1.0;
  const double p = radius * M_PI / (180.0 * resolution);
  double W = p * (extent[1] - extent[0]), H = p * (extent[3] - extent[2]);
  if (!given) {
    // Radius 6378137 and a box of 0.1 by 0.05 degrees give W = 11132, so f is about 8.98, the
    // resolution becomes about 0.111 and the grid 100000 by 50000. A longer side of 66667 samples
    // or more stays at 1.0.
    const double f = 100000.0 / std::max(W, H);
    if (f > 1.5) {
      resolution /= f;
      W *= f;
      H *= f;
    }
    if (settings != nullptr) settings->put_Resolution(resolution);
  }
  constexpr double kLargest = 1073741824.0;
  // The clamp precedes the cast because converting a double outside the range of int is undefined;
  // its lower bound gives LastPage at least one sample.
  grid.width = static_cast<int>(std::clamp(std::trunc(W + 0.5), 1.0, kLargest));
  grid.height = static_cast<int>(std::clamp(std::trunc(H + 0.5), 1.0, kLargest));
  grid.resolution = resolution;
  const int P = pageSize > 0 ? pageSize : kDefaultPageSize;
  LastPage(grid.width, P, &grid.lastColumn, &grid.lastColumnWidth);
  LastPage(grid.height, P, &grid.lastRow, &grid.lastRowHeight);
  return grid;
}

// Positions count from the origin in whole pages and only the far edge uses the page's real size,
// so a short last page ends where the grid ends. With 1000 columns and P = 256, page column 3 runs
// from sample 768 to 1000.
PageArea PageOf(const SourceGrid& grid, int pageRow, int pageColumn, int P, const double origin[2],
                const double pixelSize[2]) {
  PageArea a;
  a.columns = pageColumn == grid.lastColumn ? grid.lastColumnWidth : P;
  a.rows = pageRow == grid.lastRow ? grid.lastRowHeight : P;
  a.yMin = origin[0] + static_cast<double>(pageRow) * P * pixelSize[0];
  a.yMax = origin[0] + (static_cast<double>(pageRow) * P + a.rows) * pixelSize[0];
  a.xMin = origin[1] + static_cast<double>(pageColumn) * P * pixelSize[1];
  a.xMax = origin[1] + (static_cast<double>(pageColumn) * P + a.columns) * pixelSize[1];
  return a;
}

PageArea PageOf(const vozDataSource& source, const SourceGrid& grid, int pageRow, int pageColumn, int P) {
  double origin[2] = {0, 0}, pixel[2] = {0, 0};
  source.GetOrigin(&origin[0], &origin[1]);
  source.GetPixelSize(&pixel[0], &pixel[1]);
  return PageOf(grid, pageRow, pageColumn, P, origin, pixel);
}

bool BeginElevationTile(const TileShape& shape, uint8_t* buffer, int* byteCount, int face, int level, int row,
                        int col, double extent[4]) {
  const int n = shape.samples;
  if (n <= 0 || n > 8193 || buffer == nullptr) {
    if (byteCount) *byteCount = 0;
    return false;
  }
  const int bytes = shape.Bytes();
  std::memset(buffer, 0x80, static_cast<size_t>(bytes));
  if (byteCount) *byteCount = bytes;
  // Checked after the fill, so a bad face still leaves a full no-data tile with its byte count.
  if (face < 0 || face > 5) return false;
  ComputeTileExtent(face, std::max(level - shape.levelShift, 0), row, col, n, kTileExtentElevation, extent[0],
                    extent[1], extent[2], extent[3]);
  return true;
}

TileShape ElevationTileShape(int tileSize, bool sixteenBit) {
  TileShape s;
  s.samples = tileSize > 0 ? tileSize + 1 : 0;
  s.bytesPerSample = sixteenBit ? 2 : 4;
  // A tile size of 512 gives 513 samples; half of that is 256, whose bit length is 9.
  // BeginElevationTile then turns engine level 12 into grid level 3, and levels below the shift
  // into 0.
  s.levelShift = static_cast<int>(std::bit_width(static_cast<unsigned>(s.samples >> 1)));
  return s;
}

// Compares raw bytes with the first sample, which serves both widths; zero or one sample counts as
// uniform.
bool SamplesUniform(const uint8_t* buffer, size_t count, int bytesPerSample) {
  const size_t b = static_cast<size_t>(bytesPerSample);
  for (size_t i = 1; i < count; ++i)
    if (std::memcmp(buffer, buffer + i * b, b) != 0) return false;
  return true;
}

}  // namespace elevation
