/*
 * Fetches blocks of an image service and writes them into tile buffers as colours or encoded
 * heights. The constructor creates the client, lets CheckSpatialReference connect it and set up
 * the request, references and extents, then reads the description for the page size and looks for
 * a renderer. ReadPixelBlock loads an area and size into renderRaster_ or, when that is null, into
 * request_. ReadArea makes the same choice, then draws the raster or executes the request and
 * passes the raw reply to ConvertSamples.
 */
#include "datasources/raster/ImageServerSource.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "datasources/ComQuery.h"
#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/TileValues.h"
#include "datasources/raster/RasterExtents.h"
#include "framework/ComHelpers.h"
#include "platform/plinthos/BString.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/Layer.h"

namespace {

// Clearing the pointer lets CleanUp and the destructor both release the same members without
// releasing twice.
template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

void DestroyArray(SAFEARRAY*& a) {
  if (a != nullptr) SafeArrayDestroy(a);
  a = nullptr;
}

// Bytes of one sample of a pixel type on the service path (0: none read).
size_t SampleWidth(int32_t type) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 4: return 1;
    case 6: return 2;
    case 8: case 9: return 4;
    case 10: return 8;
    default: return 0;
  }
}

// Samples in a reply may sit at addresses not aligned for T; copying the bytes avoids a misaligned
// read.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

ImageServerSource::ImageServerSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                                     IUnknown* layer, int32_t dataKind)
    : RasterDataSource(engineFlag, creationFlag, manager, display, layer, dataKind) {
  IUnknown* unknown = nullptr;
  if (SUCCEEDED(PlinCreateInstance(CLSID_ImageServiceClient, nullptr, 0x17, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown))) &&
      unknown != nullptr) {
    // client_ can stay null here. CheckSpatialReference answers 0 for that, so the constructor
    // returns before Describe is called on it.
    client_ = QueryFrom<IImageServiceClient>(unknown);
  }
  Release(unknown);
  ClearError();
  if (display == nullptr || manager == nullptr) {
    SetError(1, "ImageServerSource: Invalid argument(s)");
    return;
  }
  // The cast turns negative kinds into large numbers, so one comparison rejects -1 as well as 2.
  if (static_cast<uint32_t>(dataKind) > 1) {
    SetError(1, "ImageServerSource: Unsupported data type");
    return;
  }
  // Has to run before the description is read below: it connects the client, and it also fills
  // layer_ and request_, which the renderer set-up uses.
  if (CheckSpatialReference(layer) == 0) {
    SetError(1, "ImageServerSource: Bad data source");
    return;
  }
  IUnknown* settings = nullptr;
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties != nullptr) host.getLayerGlobeProperties(display, layer, &settings);

  IImageServiceDescription* description = nullptr;
  IEnvelope* extent = nullptr;
  int width = 0, height = 0;
  if (SUCCEEDED(client_->Describe(&description)) && description != nullptr) {
    LONG type = 0, bands = 0;
    description->get_PixelType(&type);
    description->get_BandCount(&bands);
    pixelType_ = type;
    bandCount_ = bands;
    description->get_Extent(&extent);
    double cellX = 0, cellY = 0;
    description->get_CellSize(&cellX, &cellY);
    if (extent != nullptr && cellX > 0 && cellY > 0) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      extent->QueryCoords(&x0, &y0, &x1, &y1);
      // Adding 0.5 before truncation rounds to the nearest cell count: an extent of 100 with cells
      // of 0.6 gives 166.67 and so 167. Without an extent or positive cell sizes both counts stay
      // 0.
      width = static_cast<int>((x1 - x0) / cellX + 0.5);
      height = static_cast<int>((y1 - y0) / cellY + 0.5);
    }
  }
  SetupPage(extent, width, height, settings, manager->GetPageSize());
  // Folding this into the factor lets ConvertSamples scale type 8 like the other types: with a
  // factor of 1 before, a raw 1638400 becomes 100.
  if (dataKind_ == kElevation && pixelType_ == 8) zFactor_ *= 6.103515625e-5;  // 2^-14

  // If the renderer or its raster cannot be had, renderRaster_ stays null and the texture falls
  // back to the raw request, which ConvertSamples then accepts only with three bands.
  if (dataKind_ == kTexture && !(pixelType_ == 3 && bandCount_ == 1)) {
    if (auto* service = QueryFrom<IImageServiceLayer>(layer_)) {
      if (FAILED(service->get_ServiceRenderer(&renderer_))) renderer_ = nullptr;
      if (auto* drawn = renderer_ != nullptr ? QueryFrom<IRendererRaster>(renderer_) : nullptr) {
        if (FAILED(drawn->get_Raster(&renderRaster_))) renderRaster_ = nullptr;
        drawn->Release();
      }
      service->Release();
    }
    BSTR text = nullptr;
    if (request_ != nullptr) request_->get_TextValue(&text);
    IUnknown* layerSettings = nullptr;
    if (auto* parts = QueryFrom<IImageServiceParts>(layer_)) {
      parts->get_Settings(&layerSettings);
      parts->Release();
    }
    if (auto* taker = layerSettings != nullptr ? QueryFrom<IImageServiceSettingsText>(layerSettings) : nullptr) {
      taker->put_Text(text);
      taker->Release();
    }
    Release(layerSettings);
    SysFreeString(text);
  }
  Release(settings);
  Release(description);
  Release(extent);
}

ImageServerSource::~ImageServerSource() {
  // CleanUp runs directly only on the owner thread. The releases that follow finish request_,
  // which CleanUp keeps, and do nothing for members already cleared.
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
  } else {
    CleanUpOnOwnerThread();
  }
  Release(renderer_);
  Release(renderRaster_);
  Release(request_);
  Release(client_);
  DestroyArray(pixels_);
}

void ImageServerSource::CleanUp() {
  RasterDataSource::CleanUp();
  DestroyArray(pixels_);
  Release(client_);
  Release(renderRaster_);
  Release(renderer_);
}

// Works on a thread copy of the layer and sets up the request, the references, the connection and
// the extents, in that order. Members from an earlier call are released before they are refilled,
// so it can be called again.
int32_t ImageServerSource::CheckSpatialReference(IUnknown* layer) {
  ReleaseRef(layer_);
  if (!CloneLayerForThread(layer, &layer_) || layer_ == nullptr) return 0;
  auto* requests = QueryFrom<IImageServiceRequest>(layer_);
  if (requests == nullptr) return 0;
  Release(request_);
  if (FAILED(requests->get_RequestDescription(&request_))) request_ = nullptr;
  requests->Release();
  if (request_ == nullptr) return 0;

  if (dataKind_ == kElevation) {
    VARIANT noData;
    VariantInit(&noData);
    noData.vt = VT_I4;
    // Voids are requested as a value ConvertSamples can recognise: it skips heights at or below
    // -9999, so the two numbers must change together.
    noData.lVal = -9999;
    request_->put_NoData(noData);
    if (auto* settings = QueryFrom<IImageRequestSettings>(request_)) {
      IImageRequestSetting* setting = nullptr;
      if (SUCCEEDED(settings->get_Setting(&setting)) && setting != nullptr) {
        LONG code = 0;
        setting->get_Code(&code);
        if (code != 4) {
          setting->put_Code(6);
          settings->putref_Setting(setting);
        }
      }
      Release(setting);
      settings->Release();
    }
  }

  ReleaseRef(geographicSystem_);
  ReleaseRef(readProjection_);
  ReleaseRef(northernProjection_);
  ReleaseRef(southernProjection_);
  ReleaseRef(equatorialProjection_);
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographicSystem_);
  nimbrel::om::CreateSpatialReferenceFromCode(54051, &readProjection_);
  PrepareSpatialReference(geographicSystem_);
  PrepareSpatialReference(readProjection_);
  const BString north(kCube901WktW), south(kCube902WktW);
  nimbrel::om::CreateSpatialReferenceFromText(north.View(), &northernProjection_);
  nimbrel::om::CreateSpatialReferenceFromText(south.View(), &southernProjection_);
  PrepareSpatialReference(northernProjection_);
  PrepareSpatialReference(southernProjection_);

  ISpatialReference* layerSr = nullptr;
  if (auto* source = QueryFrom<ILayerExtentSource>(layer_)) {
    source->get_SpatialReference(&layerSr);
    source->Release();
  }
  const bool layerInReadProjection =
      readProjection_ != nullptr && gridanth::IsEqualLeftLongitudeNoNames(readProjection_, layerSr) != 0;
  Release(layerSr);
  unitFactor_ = layerInReadProjection ? metresPerUnit_ : 1.0;
  equatorialProjection_ = layerInReadProjection ? readProjection_ : geographicSystem_;
  // equatorialProjection_ points to the same object as another member. The extra reference gives
  // it a share of its own; without it, releasing both members would release the object once too
  // often.
  if (equatorialProjection_ != nullptr) equatorialProjection_->AddRef();

  // A client that could not be made, or a service without a description,
  // is a bad data source.
  if (client_ == nullptr) return 0;
  IUnknown* connection = nullptr;
  if (auto* parts = QueryFrom<IImageServiceParts>(layer_)) {
    parts->get_Connection(&connection);
    parts->Release();
  }
  const HRESULT connected = client_->Connect(connection);
  Release(connection);
  // Compared with 0 rather than tested by FAILED, so a success code such as S_FALSE also counts as
  // refused. Describe is held to the same rule.
  if (connected != 0) return 0;
  IImageServiceDescription* description = nullptr;
  if (client_->Describe(&description) != 0 || description == nullptr) {
    Release(description);
    return 0;
  }
  IEnvelope* extent = nullptr;
  ISpatialReference* serviceSr = nullptr;
  description->get_Extent(&extent);
  description->get_SpatialReference(&serviceSr);
  description->Release();
  if (extent == nullptr) {
    Release(serviceSr);
    return 0;
  }
  // The polar extents below are projected from equatorialExtent_, so this call has to come first.
  // If the envelope cannot be created, those two keep their earlier values and the method still
  // answers 2.
  FillRasterExtents(extent, serviceSr, readProjection_, equatorialProjection_, &equatorialExtent_, &readExtent_);
  // The polar extents in every case (also for a service in the read
  // projection, which the polar tiles need as much): the northern one in
  // cube901, the southern one in cube902.
  IEnvelope* equatorial = nullptr;
  if (SUCCEEDED(nimbrel::om::CreateEnvelope(equatorialExtent_.xmin, equatorialExtent_.ymin, equatorialExtent_.xmax,
                                            equatorialExtent_.ymax, equatorialProjection_, &equatorial)) &&
      equatorial != nullptr) {
    northernExtent_ = ProjectedExtent(equatorial, northernProjection_);
    southernExtent_ = ProjectedExtent(equatorial, southernProjection_);
    equatorial->Release();
  }
  Release(extent);
  Release(serviceSr);
  return 2;
}

// A null area, or having neither a raster nor a request, changes nothing and still reports
// success.
bool ImageServerSource::ReadPixelBlock(IEnvelope* area, int width, int height) {
  if (area == nullptr) return true;
  ISpatialReference* sr = nullptr;
  area->get_SpatialReference(&sr);
  if (renderRaster_ != nullptr) {
    if (auto* props = QueryFrom<IRasterProps>(renderRaster_)) {
      props->put_SpatialReference(sr);
      props->put_Width(width);
      props->put_Height(height);
      props->put_Extent(area);
      props->Release();
    }
  } else if (request_ != nullptr) {
    request_->putref_SpatialReference(sr);
    request_->put_Width(width);
    request_->put_Height(height);
    request_->putref_Extent(area);
  }
  Release(sr);
  return true;
}

bool ImageServerSource::ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin,
                                 double xMax, double yMax, bool tileMode, bool* hasData) {
  if (hasData == nullptr || buffer == nullptr) return false;
  *hasData = false;
  if (dataKind_ == kElevation && bandCount_ != 1) return false;
  int columnOffset = 0, rowOffset = 0;
  int w = width, h = height;
  if (!PrepareAreaRead(xMin, yMin, xMax, yMax, &columnOffset, &rowOffset, &w, &h, tileMode)) return false;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);

  if (renderRaster_ != nullptr) {
    IPixelBlock* block = nullptr;
    IPoint* origin = nullptr;
    bool ok = SUCCEEDED(renderRaster_->CreatePixelBlock(w, h, &block)) && block != nullptr &&
              SUCCEEDED(block->put_PixelType(0, 7)) &&
              SUCCEEDED(nimbrel::om::CreatePoint(0, 0, nullptr, &origin)) && origin != nullptr &&
              renderer_ != nullptr && renderer_->Draw(renderRaster_, origin, block) >= 0;
    bool any = false;
    // For 256 samples per side the limit below is 1024 pixels: a drawn block of 256 x 3 reports
    // data even if the copy found none.
    ok = ok && CopyPlaneSwapped(block, w, h, buffer, samplesPerSide, columnOffset, rowOffset, &any);
    // A block of fewer pixels than four tile rows counts as data.
    if (ok) *hasData = any || n < static_cast<size_t>(4) * static_cast<size_t>(samplesPerSide);
    Release(origin);
    Release(block);
    return ok;
  }

  DestroyArray(pixels_);
  if (client_ == nullptr || request_ == nullptr) return false;
  // The reply must be an array of single bytes whatever the pixel type; cElements is then a byte
  // count, which ConvertSamples checks against the block.
  if (client_->Execute(request_, -1, &pixels_) < 0 || pixels_ == nullptr || pixels_->cbElements != 1) return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(pixels_, &data))) return false;
  const bool ok = ConvertSamples(static_cast<const uint8_t*>(data), pixels_->rgsabound[0].cElements, buffer, w, h,
                                 samplesPerSide, columnOffset, rowOffset, hasData);
  SafeArrayUnaccessData(pixels_);
  return ok;
}

bool ImageServerSource::ConvertSamples(const uint8_t* data, size_t bytes, uint8_t* buffer, int w, int h,
                                       int samplesPerSide, int columnOffset, int rowOffset, bool* hasData) const {
  *hasData = false;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // Counts rows from the end of the buffer: with 256 samples per side and rowOffset 10, r = 0
  // lands in row 245. Callers must keep rowOffset + h and columnOffset + w within samplesPerSide.
  auto target = [&](int r, int c) {
    return static_cast<size_t>(samplesPerSide - 1 - rowOffset - r) * samplesPerSide + columnOffset + c;
  };
  if (dataKind_ == kTexture) {
    if (bandCount_ == 3) {
      // Four bytes a pixel; the reply must hold all of them.
      if (data == nullptr || bytes / 4 < n) return false;
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const uint8_t* from = data + (static_cast<size_t>(r) * w + c) * 4;
          std::memcpy(buffer + target(r, c) * 4, from, 4);
          if (from[3] != 0) *hasData = true;
        }
      return true;
    }
    if (bandCount_ == 1 && pixelType_ == 3) {
      if (data == nullptr || bytes < n) return false;
      // The mask follows the samples when the count says it is there.
      const uint8_t* mask = bytes >= n + (n + 7) / 8 ? data + n : nullptr;
      // Ten pixels need (10 + 7) / 8 = 2 mask bytes, so a reply of 12 bytes carries a mask and one
      // of 11 does not. Bits run on from row to row, highest first: pixel 9 is bit 0x40 of mask
      // byte 1.
      for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
          const size_t k = static_cast<size_t>(r) * w + c;
          uint8_t* to = buffer + target(r, c) * 4;
          to[0] = to[1] = to[2] = data[k];
          // Without a mask each pixel is opaque. A masked-out pixel gets its grey value but keeps
          // the fourth byte the buffer held.
          if (mask == nullptr || (mask[k / 8] & (0x80 >> (k % 8))) != 0) {
            to[3] = 0xFF;
            *hasData = true;
          }
        }
      return true;
    }
    return false;
  }

  const size_t width = SampleWidth(pixelType_);
  if (width == 0) return true;  // no conversion: nothing is written
  if (data == nullptr || bytes / width < n) return false;
  const bool sixteen = bytesPerSample_ != 0 ? bytesPerSample_ == 2 : sixteenBit_ != 0;
  const bool floating = pixelType_ == 9 || pixelType_ == 10;
  // Rounding depends on the source: a scaled 2.5 in the target's units becomes 3 from a floating
  // type and 2 from an integer type.
  const ElevationRounding rounding = floating ? ElevationRounding::kHalfAwayFromZero : ElevationRounding::kTowardZero;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const uint8_t* p = data + (static_cast<size_t>(r) * w + c) * width;
      double v = 0;
      switch (pixelType_) {
        // Type 4 is the one signed byte: a stored 200 reads as -56 here, while types 0 to 3 go to
        // the default and stay 200.
        case 4: v = Load<int8_t>(p); break;
        case 6: v = Load<int16_t>(p); break;
        case 8: v = Load<int32_t>(p); break;
        case 9: v = Load<float>(p); break;
        case 10: v = Load<double>(p); break;
        default: v = *p; break;
      }
      // Skipped cells keep what the buffer held. The raw value is tested, before zFactor_: with a
      // factor of 0.5 a void of -9999 would turn into -4999.5 and pass for a height. NaN needs its
      // own test because it compares false.
      if (pixelType_ >= 6 && (std::isnan(v) || v <= -9999.0)) continue;
      const double z = v * zFactor_;
      const size_t index = target(r, c);
      if (sixteen) {
        const int16_t s = EncodeElevation16(z, rounding);
        std::memcpy(buffer + index * 2, &s, 2);
      } else {
        const int32_t s = EncodeElevation32(z, rounding);
        std::memcpy(buffer + index * 4, &s, 4);
      }
      *hasData = true;
    }
  return true;
}
