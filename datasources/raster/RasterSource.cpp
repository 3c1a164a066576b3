/*
 * Serves texture and elevation blocks from a private copy of a raster layer. Construction copies
 * the layer, picks the references and extents, and then sizes the source. For an area,
 * PrepareAreaRead clips it and has ReadPixelBlock set the raster's reference, size and extent; the
 * texture or elevation reader then takes its pixels from the raster in that state. The raster is
 * therefore shared state: preparing and reading belong together, one area at a time.
 */
#include "datasources/raster/RasterSource.h"
#include "datasources/raster/RasterExtents.h"
#include "datasources/ComQuery.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/TileValues.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/Layer.h"

namespace {

template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Widening to double is exact for the integer and floating types used here, so scaling and
// encoding need only one path.
template <class T>
double SampleAt(const void* samples, size_t k) {
  return static_cast<double>(static_cast<const T*>(samples)[k]);
}

}  // namespace

RasterSource::RasterSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                           IUnknown* layer, int32_t dataKind)
    : RasterDataSource(engineFlag, creationFlag, manager, display, layer, dataKind) {
  nimbrel::om::CreatePoint(0, 0, nullptr, &blockSize_);
  nimbrel::om::CreatePoint(0, 0, nullptr, &blockOrigin_);
  ClearError();
  // Each failed check returns before SetupPageFromProps, so a source refused here is not sized.
  // This one also guards the manager's page size asked for below.
  if (display == nullptr || manager == nullptr) {
    SetError(1, "RasterSource: Invalid argument(s)");
    return;
  }
  if (dataKind > 1) {
    SetError(1, "RasterSource: Unsupported data type");
    return;
  }
  // SetupSpatialReference answers 2 even when the layer has no raster, so raster_ is tested as
  // well. During construction this class's version runs, not an override in a derived class.
  if (SetupSpatialReference(layer) == 0 || raster_ == nullptr) {
    SetError(1, "RasterSource: Bad data source");
    return;
  }
  IRasterProps* props = nullptr;
  if (auto* bands = QueryFrom<IRasterBandCollection>(raster_)) {
    IRasterBand* band = nullptr;
    if (SUCCEEDED(bands->Item(0, &band)) && band != nullptr) {
      props = QueryFrom<IRasterProps>(band);
      band->Release();
    }
    bands->Release();
  }
  // Band 0 gives the size and extent when it can be had; the raster itself is the fallback.
  if (props == nullptr) props = QueryFrom<IRasterProps>(raster_);
  SetupPageFromProps(this, props, display, layer, manager->GetPageSize());
  Release(props);
}

RasterSource::~RasterSource() {
  // CleanUp is called directly only on the thread the source belongs to. The releases that follow
  // do nothing for members already set to null.
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
  } else {
    CleanUpOnOwnerThread();
  }
  Release(raster_);
  Release(blockSize_);
  Release(blockOrigin_);
}

void RasterSource::CleanUp() {
  RasterDataSource::CleanUp();
  Release(raster_);
  Release(blockSize_);
  Release(blockOrigin_);
}

// A set layer_ marks the work as done, so a second call changes nothing. Everything after the copy
// works on the copy, not on the caller's layer.
int RasterSource::SetupSpatialReference(IUnknown* layer) {
  if (layer_ != nullptr) return 1;
  if (!CloneLayerForThread(layer, &layer_) || layer_ == nullptr) return 0;
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographicSystem_);
  nimbrel::om::CreateSpatialReferenceFromCode(54051, &readProjection_);
  nimbrel::om::CreateSpatialReferenceFromText(kCube901WktW, &northernProjection_);
  nimbrel::om::CreateSpatialReferenceFromText(kCube902WktW, &southernProjection_);
  for (ISpatialReference* sr : {geographicSystem_, readProjection_, northernProjection_, southernProjection_}) {
    PrepareSpatialReference(sr);
  }
  ISpatialReference* layerSr = nullptr;
  if (auto* source = QueryFrom<ILayerExtentSource>(layer_)) {
    source->get_SpatialReference(&layerSr);
    source->Release();
  }
  ReleaseRef(equatorialProjection_);
  // A layer in the cube's reference uses that reference as the equatorial one, with a unit factor
  // of about 111319.49; any other layer uses the geographic system and factor 1.
  if (readProjection_ != nullptr && gridanth::IsEqualLeftLongitudeNoNames(readProjection_, layerSr) != 0) {
    equatorialProjection_ = readProjection_;
    unitFactor_ = metresPerUnit_;
  } else {
    equatorialProjection_ = geographicSystem_;
    unitFactor_ = 1.0;
  }
  // The object is shared with readProjection_ or geographicSystem_, so this member needs a
  // reference of its own.
  if (equatorialProjection_ != nullptr) equatorialProjection_->AddRef();
  Release(layerSr);

  auto* rasterLayer = QueryFrom<IRasterLayer>(layer_);
  if (rasterLayer != nullptr) rasterLayer->get_Raster(&raster_);
  // raster_ is filled through rasterLayer, so past this test rasterLayer is not null and can be
  // asked for its renderer.
  if (raster_ == nullptr) {
    Release(rasterLayer);
    return 2;
  }
  if (dataKind_ == kElevation) {
    IRasterRenderer* renderer = nullptr;
    if (SUCCEEDED(rasterLayer->get_Renderer(&renderer)) && renderer != nullptr) {
      renderer->put_Option(0, 1);
      renderer->Release();
    }
  }
  Release(rasterLayer);

  IEnvelope* extent = nullptr;
  if (auto* props = QueryFrom<IRasterProps>(raster_)) {
    props->get_Extent(&extent);
    props->Release();
  }
  if (extent == nullptr) return 2;
  ISpatialReference* extentSr = nullptr;
  extent->get_SpatialReference(&extentSr);
  // This call may shift and cut the extent's longitudes, so the polar extents are projected after
  // it from the same envelope. For a raster in the cube's reference they are left as they were.
  if (FillRasterExtents(extent, extentSr, readProjection_, equatorialProjection_, &equatorialExtent_, &readExtent_) !=
      RasterExtentCase::kReadProjection) {
    southernExtent_ = ProjectedExtent(extent, southernProjection_);
    northernExtent_ = ProjectedExtent(extent, northernProjection_);
  }
  Release(extentSr);
  Release(extent);
  return 2;
}

// Reads no pixels yet. It puts the block's size and area on the raster, and the Draw or Read that
// follows works with them; they stay until the next call replaces them.
bool RasterSource::ReadPixelBlock(IEnvelope* area, int width, int height) {
  if (raster_ == nullptr || area == nullptr) return false;
  auto* props = QueryFrom<IRasterProps>(raster_);
  if (props == nullptr) return false;
  ISpatialReference* sr = nullptr;
  area->get_SpatialReference(&sr);
  props->put_SpatialReference(sr);
  props->put_Width(width);
  props->put_Height(height);
  props->put_Extent(area);
  Release(sr);
  props->Release();
  return true;
}

bool RasterSource::ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin,
                            double xMax, double yMax, bool tileMode, bool* hasData) {
  if (hasData != nullptr) *hasData = false;
  if (buffer == nullptr || hasData == nullptr) return false;
  int columnOffset = 0, rowOffset = 0;
  int w = width, h = height;
  // w and h go in as the area's size and come back as the block's. False covers both a missed area
  // and a failed preparation; AreaMissed() tells them apart.
  if (!PrepareAreaRead(xMin, yMin, xMax, yMax, &columnOffset, &rowOffset, &w, &h, tileMode)) return false;
  if (blockSize_ != nullptr) blockSize_->PutCoords(w, h);
  if (dataKind_ == kTexture) return ReadTexture(buffer, w, h, samplesPerSide, columnOffset, rowOffset, tileMode, hasData);
  return ReadElevation(buffer, w, h, samplesPerSide, columnOffset, rowOffset, hasData);
}

bool RasterSource::ReadTexture(uint8_t* buffer, int w, int h, int samplesPerSide, int columnOffset, int rowOffset,
                               bool tileMode, bool* hasData) {
  auto* layer = QueryFrom<IRasterLayer>(layer_);
  IRasterRenderer* renderer = nullptr;
  if (layer != nullptr) layer->get_Renderer(&renderer);
  Release(layer);
  IPixelBlock* block = nullptr;
  // The chain stops at the first failure, and then nothing is copied. Plane 0 gets its 32-bit type
  // before the renderer draws, since the copy below moves four bytes a pixel. The origin is 0, 0
  // because the raster's extent is already the block's.
  bool ok = renderer != nullptr && SUCCEEDED(raster_->CreatePixelBlock(w, h, &block)) && block != nullptr &&
            SUCCEEDED(block->put_PixelType(0, 7)) && SUCCEEDED(renderer->Draw(raster_, blockOrigin_, block));
  void* data = nullptr;
  ok = ok && SUCCEEDED(block->get_PixelData(0, &data, nullptr)) && data != nullptr;
  if (ok) {
    auto* pixels = static_cast<uint32_t*>(data);
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // A block of fewer pixels than four tile rows counts as data.
    bool any = n < static_cast<size_t>(4) * static_cast<size_t>(samplesPerSide);
    if (tileMode) {
      // The exchange is made inside the block, so it has to come before the rows are copied.
      SwapRedBlue(pixels, n);
      any = any || TextureHasData(pixels, n);
    }
    *hasData = any;
    for (int i = 0; i < h; ++i) {
      // With 8 samples a side, row offset 2 and h = 3, block rows 0, 1 and 2 go to buffer rows 5,
      // 4 and 3.
      const int target = samplesPerSide - 1 - rowOffset - i;
      std::memcpy(buffer + (static_cast<size_t>(target) * samplesPerSide + columnOffset) * 4,
                  pixels + static_cast<size_t>(i) * w, static_cast<size_t>(w) * 4);
    }
  }
  // The pixel pointer leads into the block, so the block must outlive the copy.
  Release(block);
  Release(renderer);
  return ok;
}

bool RasterSource::ReadElevation(uint8_t* buffer, int w, int h, int samplesPerSide, int columnOffset, int rowOffset,
                                 bool* hasData) {
  IPixelBlock* block = nullptr;
  if (FAILED(raster_->CreatePixelBlock(w, h, &block)) || block == nullptr) return false;
  LONG type = 0;
  block->get_PixelType(0, &type);
  // Unsigned 16- and 32-bit samples are read as signed.
  if (type == 5 || type == 7) {
    type += 1;
    // Type 5 becomes 6 and 7 becomes 8, the types the switch below knows. The block must have its
    // new type before Read fills it.
    block->put_PixelType(0, type);
  }
  void* samples = nullptr;
  BYTE* mask = nullptr;
  // A missing mask counts as a failed read, since holes could not be told from heights.
  const bool read = SUCCEEDED(raster_->Read(blockOrigin_, block)) &&
                    SUCCEEDED(block->get_PixelData(0, &samples, &mask)) && samples != nullptr && mask != nullptr;
  if (!read) {
    block->Release();
    return false;
  }
  const bool floating = type == 9 || type == 10;
  // For a type not listed here the loop is skipped: the answer is true with hasData still false.
  const bool known = (type >= 0 && type <= 4) || type == 6 || type == 8 || floating;
  const ElevationRounding rounding = floating ? ElevationRounding::kHalfAwayFromZero : ElevationRounding::kTowardZero;
  for (int i = 0; known && i < h; ++i) {
    const int target = samplesPerSide - 1 - rowOffset - i;
    for (int j = 0; j < w; ++j) {
      const size_t k = static_cast<size_t>(i) * w + j;
      // Mask bits run from the highest bit of each byte, without padding between rows: k = 10 is
      // bit 0x20 of byte 1. A clear bit skips the sample, and the buffer keeps what it held there.
      if ((mask[k / 8] & (0x80 >> (k % 8))) == 0) continue;
      double v = 0;
      switch (type) {
        case 4: v = SampleAt<int8_t>(samples, k); break;
        case 6: v = SampleAt<int16_t>(samples, k); break;
        case 8: v = SampleAt<int32_t>(samples, k); break;
        case 9: v = SampleAt<float>(samples, k); break;
        case 10: v = SampleAt<double>(samples, k); break;
        default: v = SampleAt<uint8_t>(samples, k); break;
      }
      // A valid-marked NaN stays a hole (the encoders give the no-data word).
      if (std::isnan(v)) continue;
      const double z = v * zFactor_;
      const size_t index = static_cast<size_t>(target) * samplesPerSide + columnOffset + j;
      if (bytesPerSample_ == 2) {
        const int16_t s = EncodeElevation16(z, rounding);
        // memcpy stores the value without requiring the byte buffer to be aligned for it.
        std::memcpy(buffer + index * 2, &s, 2);
      } else {
        const int32_t s = EncodeElevation32(z, rounding);
        std::memcpy(buffer + index * 4, &s, 4);
      }
      *hasData = true;
    }
  }
  block->Release();
  return true;
}
