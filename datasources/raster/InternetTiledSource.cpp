/*
 * Turns a tiled service layer into a raster that can be read at a requested area and size, and
 * copies what it reads into texture tiles. The constructor checks its arguments, then
 * InitFromLayer clones the layer, finds the tile service in it, follows that to raster_ and works
 * out projections and extents. ReadPixelBlock puts an area and a size on raster_; ReadArea then
 * reads raster_ through pixelBlock_ into the caller's buffer. The two share raster_, so the window
 * has to be set before the pixels are read.
 */
#include "datasources/raster/InternetTiledSource.h"

#include <cstring>
#include <thread>

#include "datasources/ComQuery.h"
#include "datasources/raster/RasterExtents.h"
#include "platform/com/SafeArray.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/TiledServiceLayer.h"

namespace {

// Nulls the pointer after releasing it, so the destructor can go over members that CleanUp has
// already released without releasing them twice.
template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

}  // namespace

InternetTiledSource::InternetTiledSource(bool engineFlag, bool creationFlag, gmxtManager* manager,
                                         IUnknown* display, IUnknown* layer, int32_t dataKind)
    : RasterDataSource(engineFlag, creationFlag, manager, display, layer, dataKind) {
  ClearError();
  if (display == nullptr || manager == nullptr) {
    SetError(1, "InternetTiledSource: Invalid argument(s)");
    return;
  }
  if (dataKind != kTexture) {
    SetError(1, "InternetTiledSource: Unsupported data type");
    return;
  }
  if (InitFromLayer(layer) == 0) {
    SetError(1, "InternetTiledSource: Bad data source");
    return;
  }
  // Reached only when InitFromLayer succeeded, which guarantees a non-null raster_ here.
  IRasterProps* props = QueryFrom<IRasterProps>(raster_);
  SetupPageFromProps(this, props, display, layer, manager->GetPageSize());
  Release(props);
}

// CleanUp runs on the thread that owns the source, directly or through CleanUpOnOwnerThread. The
// releases after it cover origin_, which CleanUp leaves alone, and do nothing for members that are
// null by then.
InternetTiledSource::~InternetTiledSource() {
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
  } else {
    CleanUpOnOwnerThread();
  }
  Release(origin_);
  Release(pixelBlock_);
  Release(raster_);
  Release(rasterDataSet_);
}

void InternetTiledSource::CleanUp() {
  RasterDataSource::CleanUp();
  Release(rasterDataSet_);
  Release(raster_);
  Release(pixelBlock_);
}

// Works on a clone of the layer, so layer_ is replaced on each call. Returns 0 as soon as a needed
// link is missing; members set up to that point stay set and are released by CleanUp or the
// destructor.
int32_t InternetTiledSource::InitFromLayer(IUnknown* layer) {
  ReleaseRef(layer_);
  if (!CloneLayerForThread(layer, &layer_) || layer_ == nullptr) return 0;

  IUnknown* service = nullptr;
  if (FAILED(layer_->QueryInterface(IID_TileServiceLayer, reinterpret_cast<void**>(&service)))) service = nullptr;
  // A layer that is not a tile service itself may hold one. The wrapped object is asked for the
  // same interface, and the reference kept in service is independent of wrapped, which is released
  // at once.
  if (service == nullptr) {
    if (auto* holder = QueryFrom<ITileServiceHolder>(layer_)) {
      IUnknown* wrapped = nullptr;
      if (SUCCEEDED(holder->get_TileService(&wrapped)) && wrapped != nullptr) {
        if (FAILED(wrapped->QueryInterface(IID_TileServiceLayer, reinterpret_cast<void**>(&service))))
          service = nullptr;
      }
      Release(wrapped);
      holder->Release();
    }
  }
  if (service == nullptr) return 0;

  ReleaseRef(geographicSystem_);
  ReleaseRef(readProjection_);
  ReleaseRef(equatorialProjection_);
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographicSystem_);
  nimbrel::om::CreateSpatialReferenceFromCode(54051, &readProjection_);
  PrepareSpatialReference(geographicSystem_);
  PrepareSpatialReference(readProjection_);

  ISpatialReference* layerSr = nullptr;
  if (auto* source = QueryFrom<ILayerExtentSource>(layer_)) {
    source->get_SpatialReference(&layerSr);
    source->Release();
  }
  // A layer already in the read projection uses it as equatorial projection too, with
  // metresPerUnit_ as factor; other layers go through the geographic system with factor 1.
  if (readProjection_ != nullptr && gridanth::IsEqualLeftLongitudeNoNames(readProjection_, layerSr) != 0) {
    unitFactor_ = metresPerUnit_;
    equatorialProjection_ = readProjection_;
  } else {
    unitFactor_ = 1.0;
    equatorialProjection_ = geographicSystem_;
  }
  // equatorialProjection_ points to the same object as one of the two other members. Each member
  // is released separately, so this one needs a reference of its own.
  if (equatorialProjection_ != nullptr) equatorialProjection_->AddRef();

  // Data object -> raster service -> raster data set -> raster.
  IUnknown* data = nullptr;
  // A failure along this chain leaves the next pointer null and skips the later steps, so the one
  // test of raster_ below covers them all.
  if (auto* chain = QueryFrom<ILayerDataObject>(service)) {
    chain->get_DataObject(&data);
    chain->Release();
  }
  service->Release();
  if (auto* rasterService = data != nullptr ? QueryFrom<IRasterService>(data) : nullptr) {
    rasterService->get_RasterDataSet(&rasterDataSet_);
    rasterService->Release();
  }
  Release(data);
  if (auto* dataSet = rasterDataSet_ != nullptr ? QueryFrom<IServiceRasterDataSet>(rasterDataSet_) : nullptr) {
    dataSet->CreateRaster(&raster_);
    dataSet->Release();
  }
  if (raster_ == nullptr) {
    Release(layerSr);
    return 0;
  }

  if (auto* rasterService = QueryFrom<IRasterService>(raster_)) {
    IRasterSettingsSlot* slot = nullptr;
    if (SUCCEEDED(rasterService->get_SettingsSlot(&slot)) && slot != nullptr) {
      IUnknown* settings = nullptr;
      PlinCreateInstance(CLSID_ServiceRasterSettings, nullptr, 0x17, IID_IUnknown,
                         reinterpret_cast<void**>(&settings));
      slot->putref_Settings(settings);
      Release(settings);
      slot->Release();
    }
    rasterService->Release();
  }

  IEnvelope* extent = nullptr;
  if (auto* props = QueryFrom<IRasterProps>(raster_)) {
    props->get_Extent(&extent);
    props->Release();
  }
  // ReadArea passes this point to Read: the block is filled from pixel (0, 0) of the window set on
  // raster_.
  Release(origin_);
  PlinCreateInstance(CLSID_Point, nullptr, 0x17, __uuidof(IPoint), reinterpret_cast<void**>(&origin_));
  if (origin_ != nullptr) origin_->PutCoords(0, 0);

  // Without a reference or an extent the extents stay empty: nothing is read.
  if (layerSr != nullptr && extent != nullptr)
    FillRasterExtents(extent, layerSr, readProjection_, equatorialProjection_, &equatorialExtent_, &readExtent_);
  Release(extent);
  Release(layerSr);
  return 2;
}

// Transfers no pixels: it sets the reference, size and extent that the next raster_->Read works
// with. A missing raster or area is no error here; ReadArea tests raster_ itself.
bool InternetTiledSource::ReadPixelBlock(IEnvelope* area, int width, int height) {
  if (raster_ == nullptr || area == nullptr) return true;
  ISpatialReference* sr = nullptr;
  area->get_SpatialReference(&sr);
  if (auto* props = QueryFrom<IRasterProps>(raster_)) {
    props->put_SpatialReference(sr);
    props->put_Width(width);
    props->put_Height(height);
    props->put_Extent(area);
    props->Release();
  }
  Release(sr);
  return true;
}

// Empty on purpose of the class: readProjection_ and readExtent_ stay as InitFromLayer set them,
// whatever the latitude.
void InternetTiledSource::SelectProjectionForLatitude(double, double) {}

bool InternetTiledSource::ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin,
                                   double yMin, double xMax, double yMax, bool tileMode, bool* hasData) {
  if (hasData == nullptr || buffer == nullptr) return false;
  *hasData = false;
  if (raster_ == nullptr) return false;
  int columnOffset = 0, rowOffset = 0;
  int w = width, h = height;
  // May change w and h and set the offsets, so everything below uses w and h, not width and
  // height.
  if (!PrepareAreaRead(xMin, yMin, xMax, yMax, &columnOffset, &rowOffset, &w, &h, tileMode)) return false;
  if (w != blockWidth_ || h != blockHeight_ || pixelBlock_ == nullptr) {
    Release(pixelBlock_);
    if (FAILED(raster_->CreatePixelBlock(w, h, &pixelBlock_)) || pixelBlock_ == nullptr) {
      // Zeroed together with the lost block, so the stored size does not describe a block that is
      // gone.
      blockWidth_ = blockHeight_ = 0;
      return false;
    }
    blockWidth_ = w;
    blockHeight_ = h;
  }
  if (FAILED(raster_->Read(origin_, pixelBlock_))) return false;
  // Widened before multiplying, so the product is not formed in int. With 256 samples per side the
  // limit below is 1024 pixels: a 256 x 3 read (768) counts as data whatever the copy found, a 256
  // x 4 read does not.
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  bool any = false;
  if (!CopyPlaneSwapped(pixelBlock_, w, h, buffer, samplesPerSide, columnOffset, rowOffset, &any)) return false;
  // A block of fewer pixels than four tile rows counts as data.
  if (n < static_cast<size_t>(4) * static_cast<size_t>(samplesPerSide)) any = true;
  *hasData = any;
  return true;
}
