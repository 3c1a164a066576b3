// The cache generator's data set, data source manager and tile source: the
// description of the layer's cache ("voz.xml" in its folder), configured from
// the layer and its properties or opened from the folder, and the whole-layer
// cache generation through the engine.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <thread>

#include "datasources/ZyrDataSource.h"
#include "datasources/ZyrVectorSource.h"
#include "datasources/DataSourceHost.h"
#include "datasources/GroupSource.h"
#include "datasources/raster/ImageServerSource.h"
#include "datasources/raster/MapServerSource.h"
#include "datasources/raster/RasterCatalogSource.h"
#include "datasources/raster/RasterSource.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "jobs/CacheGenerator.h"
#include "jobs/CachePath.h"
#include "jobs/CodecLock.h"
#include "jobs/JobContext.h"
#include "jobs/TileSamplesRead.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr IID IID_DisplayPrivate = MakeGuid("9F91B690-F938-4308-AE4F-EBC01D428FCD");
constexpr int kSaveLayerFileSlot = 8;
constexpr double kPointWidening = 0.005;
// The GL thread's job that deletes a data source.
constexpr int kDestroyOnGLThread = 2;
constexpr char16_t kWgs1984Text[] =
    u"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
    u"PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.017453292519943295]]";

std::u16string ToU16(BSTR text) { return text != nullptr ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

// 24 - k, k the times the value halves while its half stays above 1.
int16_t LevelLimitOf(double value, int16_t whenZero) {
  if (!(value > 0) || !std::isfinite(value)) return whenZero;
  int k = 0;
  for (double v = value; v / 2.0 > 1.0 && k < 64; v /= 2.0) ++k;
  return static_cast<int16_t>(24 - k);
}

bool AnswersAny(IUnknown* object, std::initializer_list<IID> iids) {
  for (const IID& iid : iids) {
    Ref<IUnknown> p;
    if (object != nullptr && SUCCEEDED(object->QueryInterface(iid, p.put_void())) && p) return true;
  }
  return false;
}

// The coarse levels of a raster catalog are drawn as a map of the catalog
// layer, by the source that rasterizes drawable layers.
ZyrDataSource* MakeCatalogCoarseSource(bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                                       int dataType) {
  return new ZyrRasterizedVectorsSource(false, creationFlag, manager, display, layer, dataType, false);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string CacheGenerator::CachePathOf(ILayerGlobeProperties* properties) {
  if (properties == nullptr) return std::string();
  BSTR folder = nullptr;
  properties->get_CacheFolder(&folder);
  std::string path = String(std::u16string_view(folder != nullptr ? folder : u"", SysStringLen(folder))).ToUtf8();
  SysFreeString(folder);
  for (char& c : path)
    if (c == '\\') c = '/';
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void CacheGenerator::ReleaseCacheObjects() {
  DestroyManagerSources();
  delete dataSource_;
  dataSource_ = nullptr;
  delete block_;
  block_ = nullptr;
  delete dataSet_;
  dataSet_ = nullptr;
  delete sourceManager_;
  sourceManager_ = nullptr;
  layout_ = CacheLayout{};
}

void CacheGenerator::DestroyManagerSources() {
  if (sourceManager_ == nullptr) return;
  // Every source of the manager is ours (sources register with the manager
  // they are made with). Sources are bound to the thread that made them: one
  // of another thread is deleted on the background GL thread, which the
  // caller waits for (without a GL thread it is deleted here).
  const DataSourceHostServices host = GetDataSourceHostServices();
  while (vozDataSource* source = sourceManager_->FirstSource()) {
    if (source == dataSource_) dataSource_ = nullptr;
    if (source->GetThreadId() != std::this_thread::get_id() && host.runOnGLThread != nullptr &&
        host.runOnGLThread(source, kDestroyOnGLThread, nullptr) && sourceManager_->FirstSource() != source)
      continue;
    delete source;
  }
}

bool CacheGenerator::MakeSourceManager() {
  if (sourceManager_ == nullptr) {
    sourceManager_ = new DataSourceManager();
    // A cache made ahead of time takes its depth from the source's resolution.
    sourceManager_->SetDerivesLevels(true);
  }
  return sourceManager_->GetErrorCode() == 0;
}

void CacheGenerator::FillLayout(const std::string& path) {
  layout_.path = path;
  layout_.dataType = dataSet_->GetDataType();
  layout_.tileLogSize = dataSet_->GetTileLogSize();
  layout_.cutLevel = dataSet_->GetCutLevel();
  layout_.maxLevel = dataSet_->GetMaxLevel();
}

bool CacheGenerator::ConfigureDataSet() {
  if (dataSet_ == nullptr || !layer_ || !layerProperties_) return false;
  ILayerGlobeProperties* properties = layerProperties_.get();
  Ref<ILayerCacheSettings> settings = QueryAs<ILayerCacheSettings>(properties);

  LONG kind = -1;
  properties->get_DataType(&kind);
  VARIANT_BOOL rasterizeOn = VARIANT_FALSE;
  LONG rasterLevel = -1;
  properties->get_Rasterize(&rasterizeOn, &rasterLevel);
  const bool rasterize = rasterizeOn != 0;
  // The second layer flag: the features bring their own heights.
  bool second = false;
  Ref<ILayerHeightProperties> heights;
  properties->get_HeightProperties(heights.put());
  LONG featureHeights = 0;
  if (heights && SUCCEEDED(heights->get_FeatureHeightMode(&featureHeights))) second = featureHeights != 0;
  LONG shapeType = 5;
  if (Ref<IFeatureLayer> feature = QueryAs<IFeatureLayer>(layer_.get()); feature) {
    Ref<IFeatureClass> featureClass;
    if (SUCCEEDED(feature->get_FeatureClass(featureClass.put())) && featureClass) featureClass->get_ShapeType(&shapeType);
  }

  int type = -1;
  bool openGL = false;
  if (Ref<ILayerDrawingKind> drawing = QueryAs<ILayerDrawingKind>(layer_.get()); drawing) {
    LONG value = 0;
    drawing->get_DrawingFlags(&value);
    if (value == 4) type = 6;
    openGL = value == 5;
  }
  if (type != 6) {
    switch (kind) {
      case 0: type = 0; break;
      case 1: type = 1; break;
      case 2: type = second ? ((shapeType == 1 || shapeType == 2) ? 2 : 4) : (rasterize ? 0 : 2); break;
      case 3: type = rasterize ? 0 : 3; break;
      case 4: type = 4; break;
      case 5: type = second ? 2 : (rasterize ? 0 : 5); break;
      default: return false;
    }
  }
  dataSet_->SetDataType(type);
  if (type == 6 || openGL) dataSet_->SetIsOpenGL(true);

  BSTR name = nullptr;
  layer_->get_Name(&name);
  dataSet_->SetName(nimbrel::om::SanitizeCacheName(ToU16(name)).c_str());
  SysFreeString(name);
  BSTR cacheId = nullptr;
  if (settings) settings->get_CacheId(&cacheId);
  dataSet_->SetCacheID(ToU16(cacheId).c_str());
  SysFreeString(cacheId);
  dataSet_->SetCompressionType(0);

  LONG featureLimit = 0;
  properties->get_MaxVertexCount(&featureLimit);
  switch (type) {
    case 0: {
      VARIANT_BOOL format2 = VARIANT_FALSE;
      properties->get_TextureFormat2(&format2);
      dataSet_->SetDataFormat(format2 ? 2 : 1);
      dataSet_->SetTileSize(512);
      VARIANT_BOOL lossy = VARIANT_FALSE;
      SHORT quality = 75;
      properties->get_LossyCompression(&lossy, &quality);
      dataSet_->SetCompressionType(lossy ? 10 : 9);
      if (lossy) dataSet_->SetCompressionQuality(quality);
      sourceManager_->SetPageSize(256);
      break;
    }
    case 1: {
      VARIANT_BOOL format6 = VARIANT_FALSE;
      properties->get_ElevationFormat6(&format6);
      dataSet_->SetDataFormat(format6 ? 6 : 7);
      dataSet_->SetTileSize(256);
      dataSet_->SetCompressionType(9);
      sourceManager_->SetPageSize(256);
      break;
    }
    case 2:
    case 5:
      dataSet_->SetDataFormat(7);
      dataSet_->SetCompressionType(9);
      dataSet_->SetMaxSegments(featureLimit);
      dataSet_->SetMaxVertexes(featureLimit);
      break;
    case 3:
    case 4:
      dataSet_->SetDataFormat(7);
      dataSet_->SetCompressionType(9);
      dataSet_->SetMaxSegments(featureLimit);
      dataSet_->SetMaxVertexes(featureLimit);
      dataSet_->SetMaxCharacters(16 * featureLimit);
      break;
    default:
      break;
  }

  // Extents are kept in geographic WGS 1984 degrees.
  Ref<ISpatialReference> wgs;
  if (FAILED(nimbrel::om::CreateSpatialReferenceFromText(kWgs1984Text, wgs.put())) || !wgs) {
    wgs = Ref<ISpatialReference>();
    if (FAILED(nimbrel::om::CreateSpatialReferenceFromCode(4326, wgs.put())) || !wgs) return false;
  }
  Ref<IEnvelope> extent;
  if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer_.get()); source)
    source->get_Extent(extent.put());
  if (!extent) {
    if (FAILED(properties->get_LayerExtent(layer_.get(), extent.put())) || !extent) {
      extent = Ref<IEnvelope>();
      if (SUCCEEDED(PlinCreateInstance(CLSID_Envelope, nullptr, CLSCTX_INPROC_SERVER, IEnvelope::kIID,
                                       extent.put_void())) &&
          extent) {
        extent->PutCoords(-180, -90, 180, 90);
        extent->putref_SpatialReference(wgs.get());
        properties->put_LayerExtent(extent.get());
      }
    }
  }
  if (!extent) return false;
  VARIANT_BOOL empty = VARIANT_TRUE;
  extent->get_IsEmpty(&empty);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  if (empty) {
    if (!AnswersAny(layer_.get(), {IID_ExtentOptionalLayer})) return false;
    xmin = ymin = -kPointWidening;
    xmax = ymax = kPointWidening;
  } else {
    // An extent without a reference (a raster that is not georeferenced)
    // has no place on the globe. Features and graphics without one are
    // drawn onto the globe as geographic degrees, so their extent is taken
    // as such.
    Ref<ISpatialReference> own;
    extent->get_SpatialReference(own.put());
    if (!own && !QueryAs<IFeatureLayer>(layer_.get()) &&
        !AnswersAny(layer_.get(), {IID_GraphicsLayer, IID_GraphicsLayer2, IID_GraphicsLayer3}))
      return false;
    if (own && !nimbrel::om::SameSpatialReference(own.get(), wgs.get())) extent->Project(wgs.get());
    extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    if (std::isnan(xmin) || std::isnan(ymin) || std::isnan(xmax) || std::isnan(ymax)) return false;
    // Entirely outside the globe.
    if (xmin > 180 || xmax < -180 || ymin > 90 || ymax < -90) return false;
    xmin = std::clamp(xmin, -180.0, 180.0);
    xmax = std::clamp(xmax, -180.0, 180.0);
    ymin = std::clamp(ymin, -90.0, 90.0);
    ymax = std::clamp(ymax, -90.0, 90.0);
    if (xmin == xmax) xmin -= kPointWidening, xmax += kPointWidening;
    if (ymin == ymax) ymin -= kPointWidening, ymax += kPointWidening;
  }
  dataSet_->SetExtent(ymin, ymax, xmin, xmax, 0, 0);

  // The level-limit values: the far and the near visibility distance.
  double low = 0, high = 0;
  properties->get_FarDistance(&low);
  properties->get_NearDistance(&high);
  const int16_t lowLimit = std::max<int16_t>(0, LevelLimitOf(low, 0));
  const int16_t highLimit = std::min<int16_t>(31, LevelLimitOf(high, 31));
  dataSet_->SetLevelLimits(lowLimit, highLimit);
  return true;
}

HRESULT CacheGenerator::CreateDataSource() {
  if (!MakeSourceManager()) return E_FAIL;
  sourceManager_->SetSkyvane(jobContext_.get());
  if (dataSet_ == nullptr || !layer_) return E_FAIL;
  const int type = dataSet_->GetDataType();
  vozDataSource* source = nullptr;
  IUnknown* layer = layer_.get();
  if (type == 0 || type == 1) {
    // First match wins.
    if (AnswersAny(layer, {IID_GraphicsLayer, IID_GraphicsLayer2, IID_GraphicsLayer3})) {
      source = new ZyrRasterizedVectorsSource(false, true, sourceManager_, jobContext_.get(), layer, type, false);
    } else if (AnswersAny(layer, {IID_RasterCatalogLayer, IID_RasterCatalogLayer2})) {
      // The catalog's coarse levels are drawn by the rasterizing source.
      RasterCatalogSource::SetCoarseSourceMaker(MakeCatalogCoarseSource);
      source = new RasterCatalogSource(false, true, sourceManager_, jobContext_.get(), layer, type);
    } else if (AnswersAny(layer, {IID_ImageServiceLayer})) {
      source = new ImageServerSource(false, true, sourceManager_, jobContext_.get(), layer, type);
    } else if (AnswersAny(layer, {IID_MapServiceLayer})) {
      source = new MapServerSource(false, true, sourceManager_, jobContext_.get(), layer, type);
    } else if (AnswersAny(layer, {IRasterLayer::kIID})) {
      source = new RasterSource(false, true, sourceManager_, jobContext_.get(), layer, type);
    } else {
      // A group is drawn from its members' tiles unless it asks to be drawn
      // as one map; every other layer is drawn as a map.
      bool asMap = !AnswersAny(layer, {IGroupLayerTag::kIID});
      if (!asMap) {
        VARIANT_BOOL wholeMap = VARIANT_FALSE;
        if (Ref<ILayerCacheSettings> settings = QueryAs<ILayerCacheSettings>(layerProperties_.get()); settings)
          settings->get_RasterizeGroup(&wholeMap);
        asMap = wholeMap != 0;
      }
      if (asMap) {
        source = new ZyrRasterizedMapSource(false, true, sourceManager_, jobContext_.get(), layer, type, false);
      } else {
        auto* group = new GroupSource(false, true, sourceManager_, jobContext_.get(), layer);
        // The members' tiles come through the display's tile loading.
        if (engineManager_ != nullptr) group->SetCallbackContext(engineManager_->GetSkyvane());
        // The members the job context's display holds are the group's
        // children, and their depth is the group's.
        if (group->GetErrorCode() == 0) {
          const DataSourceHostServices host = GetDataSourceHostServices();
          if (host.giveGroupMembers != nullptr) host.giveGroupMembers(jobContext_.get(), group, dataSet_, layer);
        }
        source = group;
      }
    }
  } else {
    // Feature layers: the vector source draws the layer into the job
    // context (the display) and the manager writes its feature tiles
    // through the codec, whose data writer the tile writer sets.
    sourceManager_->SetTargetDataSet(dataSet_);
    sourceManager_->SetDataLibrary(codecLibrary_);
    source = new ZyrVectorSource(false, true, jobContext_.get(), layer, codecLibrary_, sourceManager_, type);
  }
  return AdoptDataSource(source);
}

HRESULT CacheGenerator::AdoptDataSource(vozDataSource* source) {
  if (source == nullptr || dataSet_ == nullptr || !MakeSourceManager()) {
    delete source;
    return E_FAIL;
  }
  if (source->GetErrorCode() != 0) {
    delete source;
    return E_FAIL;
  }
  const int type = dataSet_->GetDataType();
  // The texture tiles carry alpha when their source has it; "voz.xml" keeps it.
  if (type == 0) dataSet_->SetHasAlpha(source->GetHasAlpha());
  // Registered, so that the manager's level rules and clean-up meet it.
  source->RegisterWith(sourceManager_);
  dataSource_ = source;
  auto* zyr = dynamic_cast<ZyrDataSource*>(source);
  // An imagery source that renders whole blocks gets one: the tile writer
  // then writes the tiles of a block together.
  delete block_;
  block_ = nullptr;
  if (type == 0 && zyr != nullptr && zyr->QueryFlag()) block_ = new Block();
  if (zyr != nullptr) zyr->SetEngineManager(engineManager_);
  double south = 0, north = 0, west = 0, east = 0, lowZ = 0, highZ = 0;
  if (auto* drawn = dynamic_cast<ZyrRasterizedVectorsSource*>(source); drawn != nullptr) {
    // The drawn sources know their extent.
    drawn->GetGeographicExtent(&west, &east, &south, &north);
    dataSet_->SetExtent(south, north, west, east, 0, 0);
  } else if (auto* map = dynamic_cast<ZyrRasterizedMapSource*>(source); map != nullptr) {
    map->GetGeographicExtent(&west, &east, &south, &north);
    dataSet_->SetExtent(south, north, west, east, 0, 0);
  } else {
    dataSet_->GetExtent(&south, &north, &west, &east, &lowZ, &highZ);
  }
  source->SetOrigin(south, west);
  int width = 0, height = 0;
  source->GetSourceSize(&width, &height);
  if (width > 0 && height > 0) source->SetPixelSize((north - south) / height, (east - west) / width);
  return S_OK;
}

HRESULT CacheGenerator::OpenDataSet() {
  if (dataSet_ != nullptr && dataSource_ != nullptr) return S_OK;
  if (!layer_ || !layerProperties_) return E_FAIL;
  const std::string path = CachePathOf(layerProperties_.get());
  if (path.empty()) return E_FAIL;
  struct stat st {};
  if (::stat((path + "/voz.xml").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return E_FAIL;
  if (!nimbrel::jobs::IsPlainCachePath(path)) return E_FAIL;
  if (dataSet_ == nullptr) {
    dataSet_ = new vozDataSet(engineManager_, String(path).c_str());
  }
  // A damaged "voz.xml" leaves the engine's defaults, which are no cache.
  if (!nimbrel::jobs::UsableCacheDataSet(*dataSet_)) return E_FAIL;
  ILayerGlobeProperties* properties = layerProperties_.get();
  LONG kind = -1;
  properties->get_DataType(&kind);
  VARIANT_BOOL rasterize = VARIANT_FALSE;
  LONG rasterLevel = -1;
  properties->get_Rasterize(&rasterize, &rasterLevel);
  const int type = dataSet_->GetDataType();
  if (type == kind && type == 1) {
    properties->put_ElevationFormat6(dataSet_->GetDataFormat() == 6 ? VARIANT_TRUE : VARIANT_FALSE);
  } else if ((type == kind && type == 0) || (type != kind && type == 0 && rasterize)) {
    const int compression = dataSet_->GetCompressionType();
    VARIANT_BOOL lossy = VARIANT_FALSE;
    SHORT quality = 75;
    properties->get_LossyCompression(&lossy, &quality);
    if (compression == 10 || compression == 11)
      properties->put_LossyCompression(VARIANT_TRUE, dataSet_->GetCompressionQuality());
    else
      properties->put_LossyCompression(VARIANT_FALSE, quality);
    if (Ref<ILayerOverlaySource> overlay = QueryAs<ILayerOverlaySource>(properties); overlay)
      overlay->put_Alpha(dataSet_->GetHasAlpha() ? VARIANT_TRUE : VARIANT_FALSE);
    properties->put_TextureFormat2(dataSet_->GetDataFormat() == 2 ? VARIANT_TRUE : VARIANT_FALSE);
  } else if (type != kind) {
    VARIANT_BOOL vector = VARIANT_FALSE;
    properties->get_VectorCacheServesAnyType(&vector);
    if (type != 4 || !vector) return E_FAIL;
  }
  if (properties->CheckCacheWritable(-1) != 0) return E_FAIL;
  FillLayout(path);
  if (dataSource_ != nullptr) return S_OK;
  const HRESULT hr = CreateDataSource();
  FillLayout(path);
  return hr;
}

HRESULT CacheGenerator::GenerateCache() {
  if (!layer_ || !layerProperties_ || !jobContext_ || codecLibrary_ == nullptr) return E_FAIL;
  if (!MakeSourceManager()) return E_FAIL;
  ILayerGlobeProperties* properties = layerProperties_.get();
  const std::string path = CachePathOf(properties);
  if (path.empty()) return E_FAIL;
  // A path with a ".." component or through a link could write elsewhere.
  for (const std::filesystem::path& part : std::filesystem::path(path))
    if (part == "..") return E_FAIL;
  if (!IsFolder(path)) {
    // No folder is made through a link either.
    std::filesystem::path existing = std::filesystem::path(path).parent_path();
    while (!existing.empty() && !IsFolder(existing.string()) && existing != existing.root_path())
      existing = existing.parent_path();
    if (!existing.empty() && !nimbrel::jobs::IsPlainCachePath(existing.string())) return E_FAIL;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!IsFolder(path)) return E_FAIL;
  }
  if (!nimbrel::jobs::IsPlainCachePath(path)) return E_FAIL;
  if (dataSet_ == nullptr) {
    dataSet_ = new vozDataSet(engineManager_, String(path).c_str());
    dataSet_->ClearError();
    codecLibrary_->Reset();
    dataSet_->SetIsSelection(false);
    LONG kind = -1;
    properties->get_DataType(&kind);
    if (kind == 0) {
      VARIANT_BOOL texture = VARIANT_FALSE;
      properties->get_TextureMode(&texture);
      dataSet_->SetTextureMode(texture ? 1 : 0);
    }
    if (!ConfigureDataSet()) {
      delete dataSet_;
      dataSet_ = nullptr;
      return E_FAIL;
    }
    sourceManager_->SetTargetDataSet(dataSet_);
  }
  dataSource_ = nullptr;
  DestroyManagerSources();
  if (FAILED(CreateDataSource()) || dataSource_ == nullptr) return E_FAIL;

  dataSet_->SetFullyCached(false);
  bool processed = false;
  const int type = dataSet_->GetDataType();
  if (type == 0 || type == 1) {
    VARIANT_BOOL rasterize = VARIANT_FALSE;
    LONG rasterLevel = -1;
    properties->get_Rasterize(&rasterize, &rasterLevel);
    processed = sourceManager_->ProcessDataSet(false, false, rasterize ? rasterLevel : -1);
  } else if (auto* vector = dynamic_cast<ZyrVectorSource*>(dataSource_)) {
    // The whole-layer run writes the tiles of the layer's feature level,
    // the lowest that holds feature tiles; deeper tiles, down to the
    // source's highest level (that level when none is given), are drawn
    // one at a time by the tile writer.
    LONG featureLevel = -1;
    if (Ref<ILayerFeatureLevels> levels = QueryAs<ILayerFeatureLevels>(properties); levels)
      levels->get_FeatureLevel(&featureLevel);
    if (featureLevel >= 0 && featureLevel <= 30) {
      dataSet_->SetCutLevel(featureLevel);
      LONG highest = -1;
      properties->get_SourceMaxLevel(&highest);
      dataSet_->SetMaxLevel(highest >= featureLevel && highest <= 30 ? highest : featureLevel);
    }
    int result = -1;
    {
      nimbrel::jobs::CodecLock lock;
      result = vector->ProcessFeatures(true, nullptr);
    }
    // 1: a tile overflowed, and was written cut.
    processed = result == 0 || result == 1;
    // The set is complete: its "voz.xml" is written.
    if (processed) dataSet_->Activate();
  }
  FillLayout(path);

  properties->NotifyCaching(-1);
  Ref<ILayerCacheLifetime> lifetime = QueryAs<ILayerCacheLifetime>(properties);
  Ref<IUnknown> priv;
  jobContext_->QueryInterface(IID_DisplayPrivate, priv.put_void());
  LONG held = 0;
  properties->get_HeldState(&held);
  if (lifetime) lifetime->BeginLayerFileSave();
  properties->put_HeldState(0);
  if (priv) {
    BSTR folder = SysAllocString(String(path).c_str());
    velmar::display_calls::CallSlot(priv.get(), kSaveLayerFileSlot, layer_.get(), folder);
    SysFreeString(folder);
  }
  properties->put_HeldState(held);
  if (lifetime) lifetime->EndLayerFileSave();
  properties->NotifyCaching(0);

  dataSource_ = nullptr;
  DestroyManagerSources();
  // A failed processing is reported, after the same clean-up.
  return processed ? S_OK : E_FAIL;
}
