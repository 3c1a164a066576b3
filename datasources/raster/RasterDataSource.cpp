/*
 * Reads height and colour samples of one raster as tiles of a six-faced globe grid or as flat
 * pages. GetTile and GetPage pre-fill the buffer, turn a grid position into a rectangle and pass
 * it to ReadArea; PrepareAreaRead then chooses a projection, clips the rectangle to the raster and
 * asks ReadPixelBlock for what is left. The areaMissed_ flag ties these steps together, since it
 * separates an area without raster from a read that failed. The sample layout is set once, by the
 * first GetLevelShift call that has a data set, so the elevation format from SetupPage must be
 * known by then. CloneLayerForThread stands apart and copies a layer through a memory stream.
 */
#include "datasources/raster/RasterDataSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datasources/TileKey.h"
#include "datasources/DataSourceHost.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Messages.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/orbicon/CubeFaces.h"

namespace {

// Compares bytes and not numbers, so the same test serves two-byte and four-byte heights. One
// differing byte makes the sample count as data.
bool IsNoData(const uint8_t* sample, int bytes) {
  // The pre-fill: a sample no source value reached.
  for (int i = 0; i < bytes; ++i) {
    if (sample[i] != 0x80) return false;
  }
  return true;
}

}  // namespace

RasterDataSource::RasterDataSource(bool engineFlag, bool creationFlag, void*, IUnknown* display, void*,
                                   int32_t dataKind)
    : ZyrDataSource(engineFlag, creationFlag, display, nullptr, kReadsDirectly), dataKind_(dataKind) {
  // The result is not checked here; PrepareAreaRead and CleanUp test the envelope for null
  // instead.
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, __uuidof(IEnvelope), reinterpret_cast<void**>(&areaEnvelope_));
  // Zero samples per side means that the layout is not known yet; GetLevelShift tests for it.
  samplesPerSide_ = bytesPerSample_ = levelShift_ = 0;
  zFactor_ = unitFactor_ = 1.0;
  metresPerUnit_ = kMetresPerUnit;
  ClearError();
}

// CleanUp may already have released some of these, so ReleaseRef has to leave its pointer null.
RasterDataSource::~RasterDataSource() {
  ReleaseRef(geographicSystem_);
  ReleaseRef(equatorialProjection_);
  ReleaseRef(southernProjection_);
  ReleaseRef(northernProjection_);
  ReleaseRef(readProjection_);
  ReleaseRef(areaEnvelope_);
  ReleaseRef(layer_);
}

void RasterDataSource::CleanUp() {
  ReleaseMember(display_);
  ReleaseRef(layer_);
  ReleaseMember(overlayObject_);
  ReleaseRef(equatorialProjection_);
  ReleaseRef(readProjection_);
  ReleaseRef(geographicSystem_);
  // The envelope is emptied and kept, because PrepareAreaRead cannot work without one.
  if (areaEnvelope_ != nullptr) areaEnvelope_->SetEmpty();
}

// Returns the grid level, the given level less the shift, and not the shift itself. Without a data
// set on the first call the layout stays zero and the level comes back unchanged. Later data sets
// do not alter the layout, even if their tile size differs.
int RasterDataSource::GetLevelShift(vozDataSet* dataSet, int level) {
  if (samplesPerSide_ == 0 && dataSet != nullptr) {
    samplesPerSide_ = dataSet->GetTileSize();
    bytesPerSample_ = 4;
    if (dataKind_ == kElevation) {
      // The extra sample per side repeats the first sample of the next tile, so neighbouring
      // height tiles meet without a gap.
      samplesPerSide_ += 1;
      if (sixteenBit_) bytesPerSample_ = 2;
    }
    levelShift_ = TileLevelShift(samplesPerSide_);
  }
  return level - levelShift_;
}

// Returns 0 for a tile that was read or that lies off the raster, and 1 for bad arguments or a
// failed read. The buffer must hold n * n * bytesPerSample_ bytes. Its rows run from south to
// north: row n - 1 is the northern edge patched below.
int RasterDataSource::GetTile(bool, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face, int level,
                              int row, int column, bool* hasData, bool* uniform) {
  bool localHasData = false, localUniform = false;
  if (hasData == nullptr) hasData = &localHasData;
  if (uniform == nullptr) uniform = &localUniform;
  *hasData = false;
  *uniform = false;
  const int gridLevel = GetLevelShift(dataSet, level);
  const int n = samplesPerSide_;
  // With fewer than two samples there is no inner neighbour to copy and the division by n - 1
  // fails; n is 0 while no data set has been seen.
  if (buffer == nullptr || n < 2 || face < 0 || face > 5) return 1;
  const int bytes = n * n * bytesPerSample_;
  if (byteCount != nullptr) *byteCount = bytes;
  const bool elevation = dataKind_ == kElevation;
  std::memset(buffer, elevation ? 0x80 : 0, static_cast<size_t>(bytes));

  // A face is 90 degrees wide and halves with each level: level 0 spans 90 degrees, level 3 spans
  // 11.25. Negative levels read a whole face.
  const int L = std::clamp(gridLevel, 0, 30);
  const double span = 90.0 / std::ldexp(1.0, L);
  const orbicon::FaceOrigin origin = orbicon::FaceOriginOf(face);
  const double yMin = origin.y0 + row * span;
  double yMax = yMin + span;
  const double xMin = origin.x0 + column * span;
  double xMax = xMin + span;

  bool rightColumn = false, topRow = false, corner = false;
  if (elevation) {
    // Widens the area by one sample so that the spacing stays span / (n - 1). With n = 5 and a
    // span of 90 the spacing is 22.5 and the width 112.5, and the fifth sample starts at 90, where
    // the next tile begins.
    xMax += (xMax - xMin) / (n - 1);
    yMax += (yMax - yMin) / (n - 1);
    rightColumn = (face == 3 && xMax > 180) || (face == 4 && xMax > -90) || (face == 5 && xMax > 0);
    topRow = ((face == 1 || face == 2 || face == 3) && yMax > 45) || (face == 4 && yMax > 135);
    corner = face == 0 && yMax > 45;
  }

  // Must be cleared before the read: the return value below relies on it to tell a missed area
  // from a failure.
  areaMissed_ = false;
  const bool read = ReadArea(buffer, n, n, n, xMin, yMin, xMax, yMax, true, hasData);

  if (*hasData && elevation) {
    const int b = bytesPerSample_;
    auto at = [&](int r, int c) { return buffer + (static_cast<size_t>(r) * n + c) * b; };
    // Samples beyond an open edge keep the no-data pre-fill: they take
    // their inner neighbour's value (a real zero height is left alone).
    if (rightColumn) {
      for (int r = 0; r < n; ++r) {
        if (IsNoData(at(r, n - 1), b)) std::memcpy(at(r, n - 1), at(r, n - 2), static_cast<size_t>(b));
      }
    }
    // Runs after the right column, so that in a tile with both edges open the corner can take the
    // value just patched below it.
    if (topRow) {
      for (int c = 0; c < n; ++c) {
        if (IsNoData(at(n - 1, c), b)) std::memcpy(at(n - 1, c), at(n - 2, c), static_cast<size_t>(b));
      }
    }
    if (corner && IsNoData(at(n - 1, n - 1), b)) std::memcpy(at(n - 1, n - 1), at(n - 2, n - 2), static_cast<size_t>(b));
  }
  // A read that failed is not an empty tile.
  return read || areaMissed_ ? 0 : 1;
}

// Row and column count whole pages from the origin: with n = 256 and a pixel size of 0.5, page row
// 2 starts 256 units above it. The buffer takes four bytes per sample for heights too. The result
// is 0 in every case, and an area off the raster leaves the pre-fill in place.
int RasterDataSource::GetPage(uint8_t* buffer, int pageRow, int pageColumn, int n) {
  if (buffer == nullptr || n <= 0) return 0;
  std::memset(buffer, dataKind_ == kElevation ? 0x80 : 0, static_cast<size_t>(n) * n * 4);
  double originY = 0, originX = 0, pixelY = 0, pixelX = 0;
  GetOrigin(&originY, &originX);
  GetPixelSize(&pixelY, &pixelX);
  const double xMin = originX + pageColumn * n * pixelX;
  const double yMin = originY + pageRow * n * pixelY;
  const double xMax = xMin + n * pixelX;
  const double yMax = yMin + n * pixelY;
  bool hasData = false;
  areaMissed_ = false;
  ReadArea(buffer, n, n, n, xMin, yMin, xMax, yMax, false, &hasData);
  return 0;
}

// Width and height come in as the size of the whole area in pixels and go out as the size of the
// clipped block; the offsets place that block from the area's upper left corner. Every early
// return leaves areaMissed_ true.
bool RasterDataSource::PrepareAreaRead(double x0, double y0, double x1, double y1, int* columnOffset, int* rowOffset,
                                       int* width, int* height, bool tileMode) {
  areaMissed_ = true;
  if (columnOffset == nullptr || rowOffset == nullptr || width == nullptr || height == nullptr) return false;
  const int areaWidth = *width;
  const int areaHeight = *height;
  if (areaWidth <= 0 || areaHeight <= 0) return false;
  double factor = 1.0;
  const RasterExtent* extent = &equatorialExtent_;
  ISpatialReference* projection = equatorialProjection_;
  if (tileMode) {
    // The margin is a little over one sample, so the extra height sample does not push a tile out
    // of the equatorial band. For 5 samples from -45 to 67.5, d is 24.75 and y1 - d is 42.75,
    // which still passes.
    const double d = 1.1 * (y1 - y0) / areaWidth;
    if (y0 + d >= -45 && y1 - d <= 45) {
      factor = unitFactor_;
    } else {
      SelectProjectionForLatitude(y0, y1);
      if (readProjection_ == nullptr) return false;
      factor = metresPerUnit_;
      extent = &readExtent_;
      projection = readProjection_;
    }
  }
  const double X0 = factor * x0, Y0 = factor * y0, X1 = factor * x1, Y1 = factor * y1;
  const double pw = (X1 - X0) / areaWidth;
  const double ph = (Y1 - Y0) / areaHeight;
  if (!(pw > 0) || !(ph > 0)) return false;

  // Offsets round up only from about 0.6 pixel: a raster starting 3.5 pixels inside the area gives
  // offset 3, one starting 3.7 inside gives 4.
  const double cx0 = std::max(X0, extent->xmin);
  const double cy1 = std::min(Y1, extent->ymax);
  *columnOffset = static_cast<int>((cx0 - X0) / pw + 0.4);
  *rowOffset = static_cast<int>((Y1 - cy1) / ph + 0.4);
  const double cx1 = std::min(X1, extent->xmax);
  // The offsets round with 0.4 and the sizes with 0.6: an edge 0.6 pixel in
  // would give offset + size = width + 1. The block never passes the area.
  *width = std::min(static_cast<int>((cx1 - cx0) / pw + 0.6), areaWidth - *columnOffset);
  // Zero or negative when the raster lies beside the area, or when less than 0.4 pixel of it
  // remains.
  if (*width <= 0) return false;
  const double cy0 = std::max(Y0, extent->ymin);
  *height = std::min(static_cast<int>((cy1 - cy0) / ph + 0.6), areaHeight - *rowOffset);
  if (*height <= 0) return false;

  // The rectangle is rebuilt from the rounded offsets and sizes, not from the clipped edges, so
  // the block's pixels line up with the pixels of the area.
  const double ax0 = X0 + *columnOffset * pw;
  const double ay1 = Y1 - *rowOffset * ph;
  if (areaEnvelope_ == nullptr) return false;
  areaEnvelope_->putref_SpatialReference(projection);
  areaEnvelope_->PutCoords(ax0, ay1 - *height * ph, ax0 + *width * pw, ay1);
  // From here on a false result means that the read itself failed.
  areaMissed_ = false;
  return ReadPixelBlock(areaEnvelope_, *width, *height);
}

// Only the upper edge decides. PrepareAreaRead has already taken out the equatorial tiles, so an
// upper edge at or below 45 belongs to the south.
void RasterDataSource::SelectProjectionForLatitude(double, double upperY) {
  if (northernProjection_ == nullptr || unitFactor_ == metresPerUnit_) return;
  ISpatialReference* chosen = upperY <= 45 ? southernProjection_ : northernProjection_;
  readExtent_ = upperY <= 45 ? southernExtent_ : northernExtent_;
  // The new reference is taken before the old one is dropped, as both may be the same object.
  if (chosen != nullptr) chosen->AddRef();
  ReleaseRef(readProjection_);
  readProjection_ = chosen;
}

// Works out the size of the source that pages are cut from, and writes missing resolution values
// back to the settings. The unit factors and the equatorial extent must be set before the call.
void RasterDataSource::SetupPage(IEnvelope* rasterExtent, int width, int height, IUnknown* drawingSettings, int) {
  ILayerCacheSettings* settings = nullptr;
  if (drawingSettings != nullptr) {
    drawingSettings->QueryInterface(__uuidof(ILayerCacheSettings), reinterpret_cast<void**>(&settings));
  }
  int channels = 3;
  if (dataKind_ == kElevation) {
    channels = 1;
    if (settings != nullptr) {
      double z = 1.0;
      if (SUCCEEDED(settings->get_ZFactor(&z))) zFactor_ = z;
      VARIANT_BOOL on = VARIANT_FALSE;
      if (SUCCEEDED(settings->get_ElevationFormat6(&on))) sixteenBit_ = on ? 1 : 0;
    }
  }
  double f = std::sqrt(2.0);
  if (rasterExtent != nullptr) {
    ISpatialReference* sr = nullptr;
    rasterExtent->get_SpatialReference(&sr);
    // The interface is asked for only as a test of the coordinate system's kind and is released at
    // once.
    IUnknown* marked = nullptr;
    if (sr != nullptr && SUCCEEDED(sr->QueryInterface(__uuidof(IProjectedCoordinateSystem),
                                                      reinterpret_cast<void**>(&marked)))) {
      f = 1.0;
      marked->Release();
    }
    ReleaseRef(sr);
  }
  const RasterExtent& e = equatorialExtent_;
  // The extent is in scaled units, so dividing by unitFactor_ gives degrees per pixel: 360 degrees
  // over 3600 columns is 0.1.
  const double dpp = width > 0 ? (e.xmax - e.xmin) / (width * unitFactor_) : 0.0;
  const double mpp = dpp * metresPerUnit_;
  double r = 0, q = 0;
  LONG m = 0;
  if (settings != nullptr) {
    settings->get_Resolution(&r);
    settings->get_ResolutionUnits(&q);
    if (q <= 0) {
      q = std::fabs(r) / metresPerUnit_;
      settings->put_ResolutionUnits(q);
    }
    settings->get_MinimumPageSize(&m);
  }
  // A resolution that is unset, or more than 64 times coarser than the raster's own, is replaced
  // by one derived from the raster.
  if (r <= 0 || r > 64 * mpp) {
    if (std::min(width, height) < m) {
      width = std::max<int>(width, m);
      height = std::max<int>(height, m);
      // Taking the smaller cell keeps cells square and both sides at least m. An extent of 4 by 2
      // with 100 by 50 pixels and m = 256 first becomes 256 by 256, then 512 by 256.
      const double cell = std::min((e.xmax - e.xmin) / width, (e.ymax - e.ymin) / height);
      if (cell > 0) {
        width = static_cast<int>((e.xmax - e.xmin) / cell + 0.5);
        height = static_cast<int>((e.ymax - e.ymin) / cell + 0.5);
      }
    }
    q = dpp / f;
    r = q * metresPerUnit_;
    if (settings != nullptr) {
      settings->put_Resolution(r);
      settings->put_ResolutionUnits(q);
    }
  }
  double scale = 1.0;
  // A finer resolution than the raster's enlarges the source, up to the limit: 30 metres per pixel
  // with 10 wanted gives 3. A coarser one never shrinks it.
  if (r > 0) scale = std::clamp(mpp / r, 1.0, kMaxSourceScale);
  if (!std::isfinite(scale)) scale = 1.0;
  ReleaseRef(settings);
  RefreshLayerState();
  SetSourceSize(static_cast<int>(width * scale + 0.5), static_cast<int>(height * scale + 0.5), channels);
  SetHasAlpha(true);
}

namespace {

// Whether the last object of a layer's data chain answers the data-kind interface.
bool DataChainEndsInRasterData(IUnknown* layer) {
  IUnknown* current = layer;
  current->AddRef();
  // Follows at most four links, so a chain that loops still ends. One reference is held at a time,
  // and a layer without a chain is tested itself.
  for (int step = 0; step < 4; ++step) {
    ILayerDataObject* chain = nullptr;
    if (FAILED(current->QueryInterface(__uuidof(ILayerDataObject), reinterpret_cast<void**>(&chain)))) break;
    IUnknown* next = nullptr;
    chain->get_DataObject(&next);
    chain->Release();
    if (next == nullptr) break;
    current->Release();
    current = next;
  }
  IRasterDataKind* kind = nullptr;
  const bool answers = SUCCEEDED(current->QueryInterface(__uuidof(IRasterDataKind), reinterpret_cast<void**>(&kind)));
  if (kind != nullptr) kind->Release();
  current->Release();
  return answers;
}

// Returns the settings with a reference the caller must release, or null when the host, the
// display or the layer has none to offer.
ILayerRasterizeSetting* DrawingSettingsOf(IUnknown* display, IUnknown* layer) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties == nullptr || display == nullptr || layer == nullptr) return nullptr;
  IUnknown* properties = nullptr;
  if (FAILED(host.getLayerGlobeProperties(display, layer, &properties)) || properties == nullptr) return nullptr;
  ILayerRasterizeSetting* settings = nullptr;
  properties->QueryInterface(__uuidof(ILayerRasterizeSetting), reinterpret_cast<void**>(&settings));
  properties->Release();
  return settings;
}

}  // namespace

// Copies the layer by saving and reloading it. On success the caller owns one reference in *clone,
// which may be the layer itself if marshalFailed_ was set; on failure *clone is null.
bool RasterDataSource::CloneLayerForThread(IUnknown* layer, IUnknown** clone) {
  if (clone == nullptr) return false;
  *clone = nullptr;
  if (layer == nullptr) return false;
  IStream* stream = nullptr;
  if (FAILED(CreateMemoryStream(&stream)) || stream == nullptr) return false;
  IPersistenceService* persistence = nullptr;
  PlinCreateInstance(CLSID_PersistenceService, nullptr, 0x17, __uuidof(IPersistenceService),
                     reinterpret_cast<void**>(&persistence));
  IPersistGuard* guard = nullptr;
  if (persistence != nullptr && SUCCEEDED(persistence->PrepareSave(layer, &guard)) && guard != nullptr) guard->Begin();

  // The surface object is fetched from the display's settings for the layer and later set on those
  // for the copy, so both share one object.
  IUnknown* surfaceObject = nullptr;
  bool layerReachesRasterData = false;
  if (dataKind_ == kTexture) {
    if (ILayerRasterizeSetting* settings = DrawingSettingsOf(display_, layer)) {
      LONG kind = 0;
      if (SUCCEEDED(settings->get_SurfaceKind(&kind)) && kind == 2) settings->get_SurfaceObject(&surfaceObject);
      settings->Release();
    }
    layerReachesRasterData = DataChainEndsInRasterData(layer);
  }
  // The document folder is not made the process's current folder (every
  // thread shares that): the copy reads its relative paths against it.
  BSTR documentFolder = nullptr;
  ILayerDocumentFolder* document = nullptr;
  if (SUCCEEDED(layer->QueryInterface(__uuidof(ILayerDocumentFolder), reinterpret_cast<void**>(&document)))) {
    document->get_DocumentFolder(&documentFolder);
    document->Release();
  }

  HRESULT hr = SaveObject(stream, layer);
  if (guard != nullptr) guard->End();
  IUnknown* copy = nullptr;
  if (SUCCEEDED(hr)) {
    // Saving leaves the stream at its end, so it is rewound before loading.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    hr = LoadObject(stream, IID_IUnknown, reinterpret_cast<void**>(&copy));
  }
  stream->Release();
  ReleaseRef(guard);
  bool ok = SUCCEEDED(hr) && copy != nullptr;
  if (ok) {
    if (documentFolder != nullptr && SysStringLen(documentFolder) > 0) {
      ILayerDocumentFolder* copied = nullptr;
      if (SUCCEEDED(copy->QueryInterface(__uuidof(ILayerDocumentFolder), reinterpret_cast<void**>(&copied)))) {
        copied->ResolveDataPaths(documentFolder);
        copied->Release();
      }
    }
    if (persistence != nullptr) persistence->FinishLoad(copy);
    if (surfaceObject != nullptr) {
      if (ILayerRasterizeSetting* settings = DrawingSettingsOf(display_, copy)) {
        settings->putref_SurfaceObject(surfaceObject);
        settings->Release();
      }
    }
    if (dataKind_ == kTexture && !layerReachesRasterData && DataChainEndsInRasterData(copy)) {
      // The copy reaches another kind of data than the layer: use the layer.
      SetError(1, "Failed to marshall");
      marshalFailed_ = true;
      MessageBeep(0);
      copy->Release();
      copy = layer;
      // The added reference lets the caller release the result the same way whether it is a copy
      // or the layer.
      copy->AddRef();
    }
    *clone = copy;
  }
  SysFreeString(documentFolder);
  ReleaseRef(surfaceObject);
  ReleaseRef(persistence);
  return ok;
}
