/*
 * Produces texture tiles from a map service layer in one of two ways, chosen once in
 * InitFromLayer: through a direct raster when the layer gives an accessor, otherwise by exporting
 * a picture. InitFromLayer fills the members of the chosen way, and rasterAccessor_ being null or
 * not then tells ReadPixelBlock and ReadArea which way to go. ReadPixelBlock stores the area and
 * size in the raster or in the map and image descriptions; ReadArea fetches the pixels and copies
 * them into the caller's buffer. SelectProjectionForLatitude replaces the read projection and
 * extent for polar areas, so it has to come before the read it is meant for.
 */
#include "datasources/raster/MapServerSource.h"

#include <cstring>
#include <thread>

#include "datasources/ComQuery.h"
#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/raster/InMemoryIODataAccess.h"
#include "datasources/raster/RasterExtents.h"
#include "framework/ComHelpers.h"
#include "platform/chorograf/MapServiceHelpers.h"
#include "platform/gridanth/Gridanth.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/objectmodel/TiledServiceLayer.h"

namespace {

// Nulls the pointer after releasing it, so a member may be passed here again, as CleanUp followed
// by the destructor or a second InitFromLayer does.
template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Returns a new object with one reference that the caller owns, or null when creation fails.
// InitFromLayer tests its required objects for null together.
template <class I>
I* Create(REFCLSID clsid) {
  I* p = nullptr;
  if (FAILED(PlinCreateInstance(clsid, nullptr, 0x17, I::kIID, reinterpret_cast<void**>(&p)))) p = nullptr;
  return p;
}

// Nulls the array as well, since ReadArea and CleanUp both destroy imageBytes_.
void DestroyArray(SAFEARRAY*& a) {
  if (a != nullptr) SafeArrayDestroy(a);
  a = nullptr;
}

// An envelope of the coordinates in sr, projected into target.
RasterExtent ExtentIn(const RasterExtent& e, ISpatialReference* sr, ISpatialReference* target) {
  // When the envelope cannot be created, the default extent r is returned, with no error reported.
  IEnvelope* envelope = nullptr;
  RasterExtent r;
  if (SUCCEEDED(nimbrel::om::CreateEnvelope(e.xmin, e.ymin, e.xmax, e.ymax, sr, &envelope)) && envelope != nullptr) {
    r = ProjectedExtent(envelope, target);
    envelope->Release();
  }
  return r;
}

}  // namespace

MapServerSource::MapServerSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                                 IUnknown* layer, int32_t dataKind)
    : RasterDataSource(engineFlag, creationFlag, manager, display, layer, dataKind) {
  ClearError();
  if (display == nullptr || manager == nullptr) {
    SetError(1, "MapServerSource: Invalid argument(s)");
    return;
  }
  if (dataKind != kTexture) {
    SetError(1, "MapServerSource: Unsupported data type");
    return;
  }
  if (InitFromLayer(layer) == 0) {
    SetError(1, "MapServerSource: Bad data source");
    return;
  }
  IUnknown* settings = nullptr;
  // The host's function may be absent; settings then stays null and SetupPage is called with null.
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties != nullptr) host.getLayerGlobeProperties(display, layer, &settings);
  // The pixel size comes from the raster when there is one, otherwise from the layer's extent in
  // degrees. If neither gives a size, SetupPage gets 0 x 0.
  LONG width = 0, height = 0;
  if (raster_ != nullptr) {
    if (auto* props = QueryFrom<IRasterProps>(raster_)) {
      props->get_Width(&width);
      props->get_Height(&height);
      props->Release();
    }
  } else if (layerExtent_ != nullptr) {
    IEnvelope* copy = nullptr;
    if (SUCCEEDED(velmar::GetObjectExtent(layerExtent_, &copy)) && copy != nullptr) {
      // Project changes the envelope it is called on, so it is applied to the one GetObjectExtent
      // returned, and layerExtent_ itself is what SetupPage gets.
      copy->Project(geographicSystem_);
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      copy->QueryCoords(&x0, &y0, &x1, &y1);
      int page[3] = {0, 0, 0};
      double scale = 0;
      ComputeRenderPageSize(layer, display, x1 - x0, y1 - y0, page, &scale);
      width = page[0];
      height = page[1];
      copy->Release();
    }
  }
  SetupPage(layerExtent_, width, height, settings, manager->GetPageSize());
  Release(settings);
}

// The members released here are those CleanUp does not touch. They go after it, so the clean-up on
// the owner thread still finds them.
MapServerSource::~MapServerSource() {
  if (std::this_thread::get_id() == GetThreadId()) {
    CleanUp();
  } else {
    CleanUpOnOwnerThread();
  }
  Release(northProjection_);
  Release(southProjection_);
  bitmap_.Release();
  Release(imageType_);
  Release(layerExtent_);
  Release(readOrigin_);
  // The rest went with CleanUp above.
}

// Drops the reading state of both ways. Once rasterAccessor_ and export_ are null, ReadArea has no
// source of pixels left and returns false.
void MapServerSource::CleanUp() {
  RasterDataSource::CleanUp();
  DestroyArray(imageBytes_);
  Release(rasterAccessor_);
  Release(raster_);
  Release(pixelBlock_);
  Release(export_);
  Release(mapDescription_);
  Release(imageDescription_);
  Release(imageDisplay_);
  Release(mapExtent_);
}

// Builds everything the reads need. A return of 0 may leave members partly filled; they are freed
// by CleanUp and the destructor. A return of 2 can also mean that the extents stayed empty.
int32_t MapServerSource::InitFromLayer(IUnknown* layer) {
  // The option is switched off on the accessor of the layer given, before that layer is cloned and
  // before a raster is taken from an accessor below.
  if (auto* direct = QueryFrom<IDirectRasterLayer>(layer)) {
    IRasterAccessor* accessor = nullptr;
    if (SUCCEEDED(direct->get_RasterAccessor(&accessor)) && accessor != nullptr) {
      if (auto* option = QueryFrom<IRasterAccessorOption>(accessor)) {
        option->put_Enabled(VARIANT_FALSE);
        option->Release();
      }
    }
    Release(accessor);
    direct->Release();
  }

  ReleaseRef(layer_);
  if (!CloneLayerForThread(layer, &layer_) || layer_ == nullptr) return 0;
  IMapServiceLayer* service = QueryFrom<IMapServiceLayer>(layer_);
  IMapServiceLayer2* second = QueryFrom<IMapServiceLayer2>(layer_);
  if (service == nullptr && second == nullptr) return 0;
  // Holds references to the two pointers and releases them on each of the many returns below.
  // Release accepts null, so it does not matter that one of the interfaces may be missing.
  struct Holds {
    IMapServiceLayer*& service;
    IMapServiceLayer2*& second;
    ~Holds() {
      Release(service);
      Release(second);
    }
  } holds{service, second};

  ReleaseRef(geographicSystem_);
  ReleaseRef(readProjection_);
  ReleaseRef(equatorialProjection_);
  nimbrel::om::CreateSpatialReferenceFromCode(4326, &geographicSystem_);
  nimbrel::om::CreateSpatialReferenceFromCode(54051, &readProjection_);
  PrepareSpatialReference(geographicSystem_);
  PrepareSpatialReference(readProjection_);

  ISpatialReference* layerSr = nullptr;
  IEnvelope* extent = nullptr;
  if (auto* source = QueryFrom<ILayerExtentSource>(layer_)) {
    source->get_SpatialReference(&layerSr);
    source->get_Extent(&extent);
    source->Release();
  }
  // Same pattern for the layer's reference and extent, which are used down to the end of the
  // method.
  struct Frees {
    ISpatialReference*& sr;
    IEnvelope*& extent;
    ~Frees() {
      Release(sr);
      Release(extent);
    }
  } frees{layerSr, extent};
  const bool inReadProjection =
      readProjection_ != nullptr && gridanth::IsEqualLeftLongitudeNoNames(readProjection_, layerSr) != 0;
  // The pointer is shared with one of the two other projection members, and AddRef below gives it
  // its own reference, as each member is released by itself.
  equatorialProjection_ = inReadProjection ? readProjection_ : geographicSystem_;
  unitFactor_ = inReadProjection ? metresPerUnit_ : 1.0;
  if (equatorialProjection_ != nullptr) equatorialProjection_->AddRef();

  Release(export_);
  if (service != nullptr && (FAILED(service->get_ImageExport(&export_)))) export_ = nullptr;

  // The accessor again, from the layer given (not the copy).
  if (auto* direct = QueryFrom<IDirectRasterLayer>(layer)) {
    if (FAILED(direct->get_RasterAccessor(&rasterAccessor_))) rasterAccessor_ = nullptr;
    direct->Release();
  }
  // An accessor decides for the direct way for good: if it has no raster the layer is refused,
  // with no fall back to exporting.
  if (rasterAccessor_ != nullptr) {
    if (FAILED(rasterAccessor_->get_Raster(&raster_))) raster_ = nullptr;
    if (raster_ == nullptr) return 0;
    if (auto* rasterService = QueryFrom<IRasterService>(raster_)) {
      IRasterSettingsSlot* slot = nullptr;
      if (SUCCEEDED(rasterService->get_SettingsSlot(&slot)) && slot != nullptr) {
        IUnknown* settings = Create<IUnknown>(CLSID_ServiceRasterSettings);
        slot->putref_Settings(settings);
        Release(settings);
        slot->Release();
      }
      rasterService->Release();
    }
    // Pixel (0, 0) of the window that ReadPixelBlock sets on raster_; Read starts from it.
    Release(readOrigin_);
    nimbrel::om::CreatePoint(0, 0, nullptr, &readOrigin_);
  } else {
    // Layers of the second kind are served only through an accessor.
    if (second != nullptr || service == nullptr) return 0;
    IUnknown* server = nullptr;
    BSTR serverText = nullptr, mapName = nullptr;
    const HRESULT connected = service->GetConnection(&server, &serverText, &mapName);
    // The server text is not needed and is freed at once, before the result is tested, so a failed
    // call leaks nothing.
    SysFreeString(serverText);
    // Holds the name by reference because mapName may be replaced by the default name below; the
    // string freed at the end is then the current one.
    struct Connection {
      IUnknown*& server;
      BSTR& name;
      ~Connection() {
        Release(server);
        SysFreeString(name);
      }
    } connection{server, mapName};
    // Stricter than SUCCEEDED: a success code other than S_OK, such as S_FALSE, is refused too.
    if (connected != S_OK) return 0;

    mapDescription_ = Create<IMapDescription>(CLSID_MapDescription);
    imageDescription_ = Create<IImageDescription>(CLSID_ImageDescription);
    imageDisplay_ = Create<IImageDisplay>(CLSID_ImageDisplay);
    mapExtent_ = Create<IMapExtent>(CLSID_MapExtent);
    imageType_ = Create<IImageType>(CLSID_ImageType);
    // One test for all five: those that were created are members and are freed later, so the early
    // return needs no clean-up of its own.
    if (mapDescription_ == nullptr || imageDescription_ == nullptr || imageDisplay_ == nullptr ||
        mapExtent_ == nullptr || imageType_ == nullptr)
      return 0;
    imageType_->put_Format(5);
    imageType_->put_ReturnType(1);
    mapDescription_->put_Name(mapName);

    // A server object without this interface skips the whole block: the description keeps the name
    // set above and gets no background symbol.
    if (auto* connectionObject = QueryFrom<IMapServerConnection>(server)) {
      IMapServer* mapServer = nullptr;
      IMapServerInfo* info = nullptr;
      bool ok = SUCCEEDED(connectionObject->get_MapServer(&mapServer)) && mapServer != nullptr;
      connectionObject->Release();
      // An empty name stands for the server's default map. The old string is freed and nulled
      // first, so if the call fails Connection does not free it a second time. A default name that
      // is empty as well makes the layer fail.
      if (ok && SysStringLen(mapName) == 0) {
        SysFreeString(mapName);
        mapName = nullptr;
        ok = SUCCEEDED(mapServer->get_DefaultMapName(&mapName)) && SysStringLen(mapName) != 0;
        if (ok) mapDescription_->put_Name(mapName);
      }
      // GetServerInfo is called with the final name, hence after the default has been looked up.
      // Since ok is tested first, mapServer is not used when it is null.
      ok = ok && SUCCEEDED(mapServer->GetServerInfo(mapName, &info)) && info != nullptr;
      Release(mapServer);
      if (!ok) {
        Release(info);
        return 0;
      }
      IMapDescription* defaults = nullptr;
      info->get_DefaultMapDescription(&defaults);
      // The background comes from the map's default description when that has a symbol. Otherwise
      // a simple fill is made in the background colour the server reports.
      if (auto* background = QueryFrom<IMapDescriptionBackground>(mapDescription_)) {
        IFillSymbol* symbol = nullptr;
        if (auto* given = defaults != nullptr ? QueryFrom<IMapDescriptionBackground>(defaults) : nullptr) {
          given->get_BackgroundSymbol(&symbol);
          given->Release();
        }
        if (symbol == nullptr) {
          symbol = Create<IFillSymbol>(CLSID_SimpleFillSymbol);
          IColorDescription* described = nullptr;
          info->get_BackgroundColor(&described);
          IColor* colour = nimbrel::chorograf::MapServiceHelpers::ColorDescriptionToColor(described);
          if (symbol != nullptr && colour != nullptr) symbol->put_Color(colour);
          Release(colour);
          Release(described);
        }
        background->putref_BackgroundSymbol(symbol);
        Release(symbol);
        background->Release();
      }
      Release(defaults);
      Release(info);
    }

    IColor* colour = nullptr;
    // The transparent colour is stored in the description, where ReadArea later reads it back to
    // key out pixels of pictures without alpha.
    if (FAILED(service->get_TransparentColor(&colour))) colour = nullptr;
    IColorDescription* transparent = nimbrel::chorograf::MapServiceHelpers::ColorToColorDescription(colour);
    mapDescription_->putref_TransparentColor(transparent);
    Release(transparent);
    Release(colour);

    // png_ is given the address of bitmap_, so Load leaves its pixels there and ReadArea picks
    // them up from bitmap_.
    png_.SetDrawingSurfaceRef(&bitmap_);
    png_.PreserveAlphaOnLoad(true);
  }

  Release(layerExtent_);
  if (extent != nullptr) velmar::GetObjectExtent(extent, &layerExtent_);
  // Without a reference or an extent the extents stay empty: nothing is read.
  if (layerSr == nullptr || layerExtent_ == nullptr) return 2;

  // FillRasterExtents gets an envelope of its own, not the layerExtent_ member that the
  // constructor still needs for the page.
  IEnvelope* working = nullptr;
  if (FAILED(velmar::GetObjectExtent(layerExtent_, &working)) || working == nullptr) return 2;
  const RasterExtentCase which =
      FillRasterExtents(working, layerSr, readProjection_, equatorialProjection_, &equatorialExtent_, &readExtent_);
  working->Release();
  // The polar projections are left out for a layer already in the read projection and for direct
  // rasters. northProjection_ then stays null, which turns SelectProjectionForLatitude into a
  // no-op.
  if (which == RasterExtentCase::kReadProjection || rasterAccessor_ != nullptr) return 2;

  Release(northProjection_);
  Release(southProjection_);
  nimbrel::om::CreateSpatialReferenceFromText(kCube901WktW, &northProjection_);
  nimbrel::om::CreateSpatialReferenceFromText(kCube902WktW, &southProjection_);
  PrepareSpatialReference(northProjection_);
  PrepareSpatialReference(southProjection_);
  // Both polar extents start from the equatorial extent computed above, so they have to follow
  // FillRasterExtents.
  northExtent_ = ExtentIn(equatorialExtent_, equatorialProjection_, northProjection_);
  southExtent_ = ExtentIn(equatorialExtent_, equatorialProjection_, southProjection_);
  return 2;
}

// Fetches nothing: it stores the reference, area and size for the next ReadArea. In the direct way
// they go to raster_, in the export way to the descriptions that ExportMapImage receives. A null
// area leaves the previous settings and still returns true.
bool MapServerSource::ReadPixelBlock(IEnvelope* area, int width, int height) {
  if (area == nullptr) return true;
  ISpatialReference* sr = nullptr;
  area->get_SpatialReference(&sr);
  if (rasterAccessor_ != nullptr) {
    if (auto* props = raster_ != nullptr ? QueryFrom<IRasterProps>(raster_) : nullptr) {
      props->put_SpatialReference(sr);
      props->put_Width(width);
      props->put_Height(height);
      props->put_Extent(area);
      props->Release();
    }
  } else if (mapDescription_ != nullptr) {
    mapDescription_->putref_SpatialReference(sr);
    if (mapExtent_ != nullptr) {
      mapExtent_->putref_Extent(area);
      mapDescription_->putref_MapArea(mapExtent_);
    }
    if (imageDisplay_ != nullptr) {
      imageDisplay_->put_Width(width);
      imageDisplay_->put_Height(height);
    }
    if (imageDescription_ != nullptr) {
      imageDescription_->putref_Display(imageDisplay_);
      imageDescription_->putref_Type(imageType_);
    }
  }
  Release(sr);
  return true;
}

// Picks north for an upperY above 45 and south for anything else: 90 gives north, -45 gives south,
// and so does exactly 45. Latitudes between the poles are not told apart here.
void MapServerSource::SelectProjectionForLatitude(double, double upperY) {
  if (northProjection_ == nullptr) return;
  ISpatialReference* chosen = upperY > 45.0 ? northProjection_ : southProjection_;
  readExtent_ = upperY > 45.0 ? northExtent_ : southExtent_;
  // readProjection_ gets a reference of its own, so a later ReleaseRef on it does not take away
  // the one northProjection_ or southProjection_ holds. AddRef comes before ReleaseRef because
  // both may be the same object.
  if (chosen != nullptr) chosen->AddRef();
  ReleaseRef(readProjection_);
  readProjection_ = chosen;
}

bool MapServerSource::ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin, double yMin,
                               double xMax, double yMax, bool tileMode, bool* hasData) {
  if (hasData == nullptr || buffer == nullptr) return false;
  *hasData = false;
  int columnOffset = 0, rowOffset = 0;
  int w = width, h = height;
  if (!PrepareAreaRead(xMin, yMin, xMax, yMax, &columnOffset, &rowOffset, &w, &h, tileMode)) return false;
  // The picture of the previous read is freed before get_MimeData writes a new array into the same
  // member.
  DestroyArray(imageBytes_);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);

  bool any = false;
  if (rasterAccessor_ != nullptr) {
    if (raster_ == nullptr) return false;
    // The block is made anew only when the read size changes or no block is left; reads of equal
    // size reuse it.
    if (w != blockWidth_ || h != blockHeight_ || pixelBlock_ == nullptr) {
      Release(pixelBlock_);
      if (FAILED(raster_->CreatePixelBlock(w, h, &pixelBlock_)) || pixelBlock_ == nullptr) {
        blockWidth_ = blockHeight_ = 0;
        return false;
      }
      blockWidth_ = w;
      blockHeight_ = h;
    }
    // Band 0 must hold w x h pixels of four bytes.
    if (FAILED(raster_->Read(readOrigin_, pixelBlock_)) ||
        !CopyPlaneSwapped(pixelBlock_, w, h, buffer, samplesPerSide, columnOffset, rowOffset, &any))
      return false;
  } else {
    if (export_ == nullptr) return false;
    IMapImage* image = nullptr;
    // Again S_OK alone counts as success. The image is released in the failure case too, as it may
    // have been set all the same.
    if (export_->ExportMapImage(mapDescription_, imageDescription_, &image) != S_OK || image == nullptr) {
      Release(image);
      return false;
    }
    // The bytes go to a member, so the returns below need not free them: the next ReadArea or
    // CleanUp does.
    const HRESULT got = image->get_MimeData(&imageBytes_);
    image->Release();
    if (got != S_OK) return false;
    // An empty or missing picture is a failed read (a capacity of 0 would
    // mean unbounded memory to the reader).
    if (imageBytes_ == nullptr || imageBytes_->rgsabound[0].cElements == 0 || imageBytes_->cbElements != 1)
      return false;
    void* bytes = nullptr;
    if (FAILED(SafeArrayAccessData(imageBytes_, &bytes)) || bytes == nullptr) return false;
    // Reads the array in place without a copy. The array therefore stays locked until Load has
    // returned, and is unlocked before the result is tested so that no return leaves it locked.
    InMemoryIODataAccess access(static_cast<uint8_t*>(bytes), imageBytes_->rgsabound[0].cElements);
    png_.PreserveAlphaOnLoad(true);
    const int loaded = png_.Load(&access);
    SafeArrayUnaccessData(imageBytes_);
    if (loaded != 0) return false;
    // A picture of another size than asked for is a failed read.
    if (bitmap_.Width() != w || bitmap_.Height() != h) return false;
    // The loop below runs over w x h words in one go, so it relies on the size test above and on
    // rows that follow each other without gaps.
    auto* words = reinterpret_cast<uint32_t*>(bitmap_.Bits());
    // A picture with alpha keeps it as decoded. One without has its pixels made opaque, and those
    // in the transparent colour are then cleared to 0.
    if (!png_.HadAlpha()) {
      bool keyed = false;
      uint32_t key = 0;
      IColorDescription* transparent = nullptr;
      if (mapDescription_ != nullptr && SUCCEEDED(mapDescription_->get_TransparentColor(&transparent)) &&
          transparent != nullptr) {
        LONG rgb = 0;
        transparent->get_RGB(&rgb);
        keyed = true;
        // Swaps red and blue, as the colour has red in its low byte and a pixel word has it in
        // bits 16 to 23. A colour of 0x332211 gives the key 0xFF112233.
        key = 0xFF000000u | static_cast<uint32_t>(rgb & 0xFF) << 16 | static_cast<uint32_t>(rgb & 0xFF00) |
              static_cast<uint32_t>((rgb >> 16) & 0xFF);
      }
      Release(transparent);
      for (size_t k = 0; k < n; ++k) {
        // Alpha is set before the comparison because the key has alpha 0xFF; the other way round
        // an opaque key would miss pixels whose alpha byte is 0.
        words[k] |= 0xFF000000u;
        if (keyed && words[k] == key) words[k] = 0;
      }
    }
    any = CopyColoursSwapped(reinterpret_cast<const uint8_t*>(words), w, h, buffer, samplesPerSide, columnOffset,
                             rowOffset);
  }
  // A block of fewer pixels than four tile rows counts as data.
  if (n < static_cast<size_t>(4) * static_cast<size_t>(samplesPerSide)) any = true;
  *hasData = any;
  return true;
}
