// The data source factory of the display and the filling of a layer's data
// set: which tile source serves a layer, and the type, format, compression,
// extent and levels of the data set its tiles are cached in.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "datasources/DataSourceHost.h"
#include "datasources/GroupSource.h"
#include "datasources/ZyrCustomRasterTileSource.h"
#include "datasources/ZyrDataSource.h"
#include "datasources/elevation/ZyrRasterizedFeatureElevationSource.h"
#include "datasources/elevation/ZyrRasterizedTinElevationSource.h"
#include "datasources/raster/ImageServerSource.h"
#include "datasources/raster/InternetTiledSource.h"
#include "datasources/raster/RasterCatalogSource.h"
#include "datasources/raster/MapServerSource.h"
#include "datasources/raster/RasterSource.h"
#include "datasources/rasterized/GenericRasterization.h"
#include "datasources/rasterized/ZyrRasterizedMapSource.h"
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"
#include "datasources/ZyrVectorSource.h"
#include "display/GLThread.h"
#include "display/Skyvane.h"
#include "layers/members/LayerQuery.h"
#include "framework/SettingsKey.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/DataSource.h"
#include "platform/orbicon/Manager.h"

using layer_query::Answers;
using layer_query::AnswersAny;
using layer_query::Held;
using layer_query::QueryAs;

void InstallDataSourceHostServices();  // display/DataSourceServices.cpp

namespace {

constexpr int kPageSize = 256;
// Degrees added on each side of an extent without width or height: a point at longitude 10 becomes
// 9.995 to 10.005.
constexpr double kPointWidening = 0.005;

// A source that could not be built says why in its status text; the
// factory hands that text to its caller as the thread's error information
// (the factory itself reports nothing).
void PassOnSourceError(const vozStatus& status) {
  // SetErrorInfo keeps its own reference to the object, so both references taken here are
  // released. If no error object can be created, the thread's error information stays as it was.
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
  const std::u16string text = String(status.GetErrorText().c_str()).c_str();
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  IErrorInfo* info = nullptr;
  create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  SetErrorInfo(0, info);
  if (info) info->Release();
  create->Release();
}

// "Use Generic Rasterization for RasterCatalogs" is on.
bool GenericRasterizationForCatalogs() { return GenericRasterizationValue() > 0; }



// The coarse levels of a raster catalog are drawn as a map of the catalog
// layer, by the source that rasterizes drawable layers.
ZyrDataSource* MakeCatalogCoarseSource(bool creationFlag, gmxtManager* manager, IUnknown* display, IUnknown* layer,
                                       int dataType) {
  return new ZyrRasterizedVectorsSource(false, creationFlag, manager, display, layer, dataType, false);
}

}  // namespace

// Picks the source kind from the data type first and then from the first interface test that
// matches. A layer may answer several of these interfaces, so the order of the tests is part of
// the rule, and moving one can change the source of existing layers.
Skyvane::SourceChoice Skyvane::ChooseDataSource(int dataType, IUnknown* layer) {
  // Types 2 to 5 are settled without asking the layer anything. Type 6 needs no source and
  // CreateDataSource reports it as success, while an unsupported type ends there as a failure.
  if (dataType >= 2 && dataType <= 5) return SourceChoice::kVector;
  if (dataType == 6) return SourceChoice::kNone;
  if (dataType != 0 && dataType != 1) return SourceChoice::kUnsupported;
  const bool catalog = AnswersAny(layer, {IID_RasterCatalogLayer, IID_RasterCatalogLayer2});
  const bool generic = catalog && GenericRasterizationForCatalogs();
  if (AnswersAny(layer, {IID_TiledLayer, IID_TiledLayer2})) {
    // A layer with a service holder must have an actual service in it; one whose holder is empty
    // is drawn as a map. Only a layer without the holder interface is judged by whether it answers
    // as a tile service layer.
    Held<ITileServiceHolder> holder(layer, ITileServiceHolder::kIID);
    bool found = false;
    if (holder) {
      Held<IUnknown> service;
      holder->get_TileService(service.put());
      found = static_cast<bool>(service);
    } else {
      found = Answers(layer, IID_TileServiceLayer);
    }
    return found ? SourceChoice::kInternetTiled : SourceChoice::kRasterizedMap;
  }
  // This stands after the tiled test and before the others, so a tiled catalog keeps its tile
  // source, while any other catalog is rasterized for both imagery and elevation when the setting
  // is on.
  if (generic) return SourceChoice::kRasterizedVectors;
  // Only data type 1 gets an elevation source here, and a TIN layer that is also a feature layer
  // gets the feature variant. For data type 0 the layer is drawn.
  if (AnswersAny(layer, {IID_TinLayer, IID_TinLayer2})) {
    if (dataType == 1)
      return Answers(layer, IFeatureLayer::kIID) ? SourceChoice::kFeatureElevation : SourceChoice::kTinElevation;
    return SourceChoice::kRasterizedVectors;
  }
  if (catalog) return SourceChoice::kRasterCatalog;
  if (Answers(layer, IRasterLayer::kIID))
    return Answers(layer, IID_ImageServiceLayer) ? SourceChoice::kImageServer : SourceChoice::kRaster;
  if (Answers(layer, IID_MapServiceLayer)) return SourceChoice::kMapServer;
  if (Answers(layer, IID_TileServiceLayer)) return SourceChoice::kInternetTiled;
  if (AnswersAny(layer, {IID_GraphicsLayer, IID_GraphicsLayer2, IID_GraphicsLayer3}))
    return SourceChoice::kRasterizedVectors;
  if (Answers(layer, IGroupLayerTag::kIID)) return SourceChoice::kGroup;
  // The bits are tested in the order 2, 1, 8, so flags of 3 choose the custom tile source, not the
  // map. Flags with none of these bits, such as 0 or 4, give kFail, for which CreateDataSource
  // builds nothing and returns false.
  if (Held<ILayerDrawingKind> kind(layer, ILayerDrawingKind::kIID); kind) {
    LONG flags = 0;
    kind->get_DrawingFlags(&flags);
    if (flags & 2) return SourceChoice::kCustomRasterTile;
    if (flags & 1) return SourceChoice::kRasterizedMap;
    if (flags & 8) return SourceChoice::kVector;
    return SourceChoice::kFail;
  }
  // A layer that answers none of the interfaces above is still drawn, through the map source.
  return SourceChoice::kRasterizedMap;
}

// Chooses, builds and registers the tile source of a layer for the given data set. True with a
// null output means that data type 6 needs no source; false means that nothing was built or that
// the source reported an error, and the output is then null too. Callers therefore test both the
// result and the pointer.
bool Skyvane::CreateDataSource(bool engineFlag, bool creationFlag, bool mapFlag, vozDataSet* dataSet,
                               IUnknown* layer, ZyrDataSource** out) {
  if (out == nullptr || dataSet == nullptr) return false;
  *out = nullptr;
  InstallDataSourceHostServices();
  if (engineManager != nullptr) engineManager->EnterDataLock();
  // The guard leaves the lock on each return path below. With a null manager the lock was not
  // entered, and the guard skips leaving it as well.
  struct Unlock {
    vozManager* manager;
    ~Unlock() {
      if (manager != nullptr) manager->LeaveDataLock();
    }
  } unlock{engineManager};

  const int T = dataSet->GetDataType();
  Held<IUnknown> D(static_cast<ISkyvane3*>(this), __uuidof(ISkyvane3));
  SourceChoice choice = ChooseDataSource(T, layer);
  if (choice == SourceChoice::kNone) return true;
  // A group is served by its own source unless its cache settings ask for it to be rasterized.
  // When the properties or settings cannot be had, the flag stays 0 and the group source is used.
  if (choice == SourceChoice::kGroup) {
    Held<ILayer> asLayer(layer, ILayer::kIID);
    Held<ILayerGlobeProperties> properties;
    if (asLayer) GetLayerGlobeProperties(asLayer.p, properties.put());
    Held<ILayerCacheSettings> settings(properties.p, ILayerCacheSettings::kIID);
    VARIANT_BOOL asMap = 0;
    if (settings) settings->get_RasterizeGroup(&asMap);
    if (asMap) choice = SourceChoice::kRasterizedMap;
  }

  ZyrDataSource* source = nullptr;
  // Taken from the choice before the switch runs, so a raster that falls back to the map source
  // still receives the layer's level limit afterwards.
  const bool ruleSix = choice == SourceChoice::kRaster || choice == SourceChoice::kImageServer;
  switch (choice) {
    case SourceChoice::kRaster: {
      auto* raster = new RasterSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      if (raster->GetErrorCode() != 0) {
        // A raster that cannot be read directly is drawn as a map instead.
        delete raster;
        source = new ZyrRasterizedMapSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T, mapFlag);
        break;
      }
      source = raster;
      break;
    }
    case SourceChoice::kRasterCatalog:
      // The maker is set before the constructor runs, so the catalog source can already find it
      // while it is being built.
      RasterCatalogSource::SetCoarseSourceMaker(MakeCatalogCoarseSource);
      source = new RasterCatalogSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kInternetTiled:
      source = new InternetTiledSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kImageServer:
      source = new ImageServerSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kMapServer:
      source = new MapServerSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kCustomRasterTile:
      source = new ZyrCustomRasterTileSource(engineFlag, creationFlag, D.p, layer);
      break;
    case SourceChoice::kGroup: {
      auto* group = new GroupSource(engineFlag, creationFlag, dataSourceManager, D.p, layer);
      group->SetCallbackContext(static_cast<SimpleSkyvane*>(this));
      source = group;
      break;
    }
    case SourceChoice::kVector:
      source = new ZyrVectorSource(engineFlag, creationFlag, D.p, layer, dataLibrary, dataSourceManager, T);
      break;
    case SourceChoice::kRasterizedVectors:
      source = new ZyrRasterizedVectorsSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T, mapFlag);
      break;
    case SourceChoice::kTinElevation:
      source = new ZyrRasterizedTinElevationSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kFeatureElevation:
      source = new ZyrRasterizedFeatureElevationSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T);
      break;
    case SourceChoice::kRasterizedMap:
      source = new ZyrRasterizedMapSource(engineFlag, creationFlag, dataSourceManager, D.p, layer, T, mapFlag);
      break;
    default:
      // The rasterized, elevation and service sources make
      // nothing yet: the layer shows nothing.
      break;
  }
  if (ruleSix && source != nullptr) {
    Held<ILayer> asLayer(layer, ILayer::kIID);
    Held<ILayerGlobeProperties> properties;
    if (asLayer) GetLayerGlobeProperties(asLayer.p, properties.put());
    LONG level = -1;
    if (properties) properties->get_SourceMaxLevel(&level);
    // The level starts at -1, so a layer without properties or without a known limit leaves the
    // data set's own maximum alone. A limit of 0 counts as a real one.
    if (level >= 0) dataSet->SetMaxLevel(level);
  }

  // The common tail.
  if (source == nullptr) return false;
  // The error text is read out of the source, so it has to be passed on before the source is
  // deleted. A source that failed is not registered with the manager.
  if (source->GetErrorCode() != 0) {
    PassOnSourceError(*source);
    delete source;
    return false;
  }
  source->SetEngineManager(engineManager);
  source->RegisterWith(dataSourceManager);
  // For the two drawing sources the extent flows from the source into the data set, with both
  // heights set to 0. For the others it is read from the data set instead. The argument orders
  // differ: GetGeographicExtent fills west, east, south, north, while SetExtent takes south,
  // north, west, east.
  double south = 0, north = 0, west = 0, east = 0, low = 0, high = 0;
  if (auto* drawn = dynamic_cast<ZyrRasterizedVectorsSource*>(source); drawn != nullptr) {
    // The drawn source knows its extent.
    drawn->GetGeographicExtent(&west, &east, &south, &north);
    dataSet->SetExtent(south, north, west, east, 0, 0);
    dataSet->PutIsGraphics(drawn->m_bIsGraphics);
  } else if (auto* map = dynamic_cast<ZyrRasterizedMapSource*>(source); map != nullptr) {
    map->GetGeographicExtent(&west, &east, &south, &north);
    dataSet->SetExtent(south, north, west, east, 0, 0);
    dataSet->PutIsGraphics(map->m_bIsGraphics);
  } else {
    dataSet->GetExtent(&south, &north, &west, &east, &low, &high);
  }
  // The origin is the south-west corner, with latitude given first.
  source->SetOrigin(south, west);
  int width = 0, height = 0;
  source->GetSourceSize(&width, &height);
  // Degrees per pixel, latitude first: 10 degrees over 1000 rows give 0.01. A source that reports
  // no size keeps its pixel size, which also avoids a division by zero.
  if (width > 0 && height > 0) source->SetPixelSize((north - south) / height, (east - west) / width);
  *out = source;
  return true;
}

// Fills the data set from the layer's properties in a fixed order: type first, then name and cache
// id, then the formats that depend on the type, then extent and levels. It also writes some
// properties back to the layer. A false return can come after several of these steps, so the data
// set may by then be partly filled.
bool Skyvane::ConfigureDataSet(vozDataSet* dataSet, IUnknown* layer) {
  if (dataSet == nullptr) return false;
  Held<ILayer> asLayer(layer, ILayer::kIID);
  Held<ILayerGlobeProperties> properties;
  if (!asLayer || GetLayerGlobeProperties(asLayer.p, properties.put()) != S_OK || !properties) return false;
  if (engineManager != nullptr) engineManager->EnterDataLock();
  struct Unlock {
    vozManager* manager;
    ~Unlock() {
      if (manager != nullptr) manager->LeaveDataLock();
    }
  } unlock{engineManager};
  Held<ILayerCacheSettings> settings(properties.p, ILayerCacheSettings::kIID);

  // The value stays -1 when the type cannot be read, which ends in the default case below and
  // returns false, unless the drawing flags make the data set type 6.
  LONG K = -1;
  properties->get_DataType(&K);
  Held<ILayerHeightProperties> heights;
  properties->get_HeightProperties(heights.put());
  bool F = false, R = false;
  LONG featureHeights = 0;
  // Feature heights win over draping: a nonzero mode also switches draping off in the layer
  // itself. F and R are therefore never both true in the type table below.
  if (heights && SUCCEEDED(heights->get_FeatureHeightMode(&featureHeights)) && featureHeights != 0) {
    F = true;
    properties->put_Draped(VARIANT_FALSE);
  } else {
    VARIANT_BOOL draped = 0;
    properties->get_Draped(&draped);
    R = draped != 0;
  }

  if (Held<ILayerSymbolRenderer> symbols(layer, ILayerSymbolRenderer::kIID); symbols) {
    Held<IUnknown> renderer;
    symbols->get_SymbolRenderer(renderer.put());
    Held<IRendererText> text(renderer.p, IRendererText::kIID);
    BSTR value = nullptr;
    // This must come before the texture format is read back for type 0, where the cleared property
    // then selects data format 1.
    if (text && SUCCEEDED(text->get_Text(&value)) && SysStringLen(value) > 0) properties->put_TextureFormat2(0);
    SysFreeString(value);
  }

  // The shape type matters only for K of 2 with feature heights. A layer without a feature class
  // keeps 5, which leads to type 4 there.
  LONG P = 5;
  if (Held<IFeatureLayer> feature(layer, IFeatureLayer::kIID); feature) {
    Held<IFeatureClass> featureClass;
    feature->get_FeatureClass(featureClass.put());
    if (featureClass) featureClass->get_ShapeType(&P);
  }

  bool openGL = false;
  int type = -1;
  if (Held<ILayerDrawingKind> kind(layer, ILayerDrawingKind::kIID); kind) {
    LONG flags = 0;
    kind->get_DrawingFlags(&flags);
    // The test is for exactly 4: flags of 4 make the data set type 6, while 12 keeps the type from
    // the table and only marks the data set as OpenGL.
    if (flags == 4) type = 6;
    else openGL = (flags & 4) != 0;
  }
  if (type == 6) {
    dataSet->SetDataType(6);
    dataSet->SetIsOpenGL(true);
  } else {
    // Turns the layer's data type into that of the data set. A K of 2 with feature heights becomes
    // 2 for shape types 1 and 2 and 4 for others; without them it becomes 0 when draped and 2 when
    // not. A draped layer of type 2, 3 or 5 is thus cached as type 0, with the tile settings of
    // that case.
    switch (K) {
      case 0: type = 0; break;
      case 1: type = 1; break;
      case 2: type = F ? ((P == 1 || P == 2) ? 2 : 4) : (R ? 0 : 2); break;
      case 3: type = F ? 3 : (R ? 0 : 3); break;
      case 4: type = 4; break;
      case 5: type = F ? 2 : (R ? 0 : 5); break;
      default: return false;  // the data set stays its owner's
    }
    dataSet->SetDataType(type);
    if (openGL) dataSet->SetIsOpenGL(true);
  }

  BSTR name = nullptr;
  asLayer->get_Name(&name);
  // A null name is treated as an empty one, and the length comes from the BSTR itself instead of a
  // search for a terminator.
  const std::u16string cleaned = SanitizeCacheName(name ? std::u16string(name, SysStringLen(name)) : std::u16string());
  SysFreeString(name);
  dataSet->SetName(cleaned.c_str());
  BSTR cacheId = nullptr;
  if (settings) settings->get_CacheId(&cacheId);
  const std::u16string id = cacheId ? std::u16string(cacheId, SysStringLen(cacheId)) : std::u16string();
  SysFreeString(cacheId);
  dataSet->SetCacheID(id.c_str());
  // Types 0 to 5 replace this in the switch below, so only type 6 keeps compression 0.
  dataSet->SetCompressionType(0);

  LONG N = 0;
  properties->get_MaxVertexCount(&N);
  switch (type) {
    case 0: {
      VARIANT_BOOL format2 = 0;
      properties->get_TextureFormat2(&format2);
      dataSet->SetDataFormat(format2 ? 2 : 1);
      dataSet->SetTileSize(512);
      LONG M = 3;
      // Any result but S_OK puts the mode back to 3, even if the call wrote to it. The mode only
      // matters for lossy layers, where 4 is the one value treated differently.
      if (!settings || settings->get_TextureCompressionMode(&M) != S_OK) M = 3;
      VARIANT_BOOL lossy = 0;
      SHORT quality = 0;
      properties->get_LossyCompression(&lossy, &quality);
      // Mode 4 also replaces the data format chosen above with 5 and clears the layer's format
      // property, so that the property no longer asks for format 2. Other lossy layers keep their
      // format and take compression 10, and the rest use 9 without a quality.
      if (lossy && M == 4) {
        dataSet->SetCompressionType(11);
        dataSet->SetDataFormat(5);
        properties->put_TextureFormat2(0);
        dataSet->SetCompressionQuality(static_cast<int16_t>(quality));
      } else if (lossy) {
        dataSet->SetCompressionType(10);
        dataSet->SetCompressionQuality(static_cast<int16_t>(quality));
      } else {
        dataSet->SetCompressionType(9);
      }
      // The page size is set on the manager, not on this data set. Types 0 and 1 both set the same
      // value, so the order in which layers are configured does not change it.
      if (dataSourceManager) dataSourceManager->SetPageSize(kPageSize);
      break;
    }
    case 1: {
      VARIANT_BOOL format6 = 0;
      properties->get_ElevationFormat6(&format6);
      dataSet->SetDataFormat(format6 ? 6 : 7);
      dataSet->SetTileSize(256);
      dataSet->SetCompressionType(9);
      if (dataSourceManager) dataSourceManager->SetPageSize(kPageSize);
      break;
    }
    case 2:
    case 5:
      dataSet->SetCompressionType(9);
      dataSet->SetMaxSegments(N);
      dataSet->SetMaxVertexes(N);
      dataSet->SetDataFormat(7);
      break;
    case 3:
    case 4:
      dataSet->SetMaxSegments(N);
      dataSet->SetMaxVertexes(N);
      // The character limit is sixteen times the vertex limit: 1000 vertices allow 16000
      // characters.
      dataSet->SetMaxCharacters(16 * N);
      dataSet->SetCompressionType(9);
      dataSet->SetDataFormat(7);
      break;
    default:
      break;
  }

  Held<IEnvelope> extent;
  properties->get_LayerExtent(layer, extent.put());
  if (!extent) return false;
  // Starting from true means that an extent which cannot say whether it is empty is treated as
  // empty.
  VARIANT_BOOL empty = VARIANT_TRUE;
  extent->get_IsEmpty(&empty);
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  if (!empty) {
    extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    // An extent with an unknown side counts as empty.
    if (std::isnan(xmin) || std::isnan(ymin) || std::isnan(xmax) || std::isnan(ymax)) empty = VARIANT_TRUE;
  }
  // Only a layer that declares its extent optional may go on without one. It gets a square of 0.01
  // degrees around latitude 0, longitude 0.
  if (empty) {
    if (!Answers(layer, IID_ExtentOptionalLayer)) return false;
    xmin = ymin = -kPointWidening;
    xmax = ymax = kPointWidening;
  } else {
    // Clamping comes before the equality tests because it can itself flatten an extent. Longitudes
    // 190 to 200 both become 180, are widened to 179.995 and 180.005, and the second clamp leaves
    // 179.995 to 180.
    auto clampX = [](double& v) { v = std::clamp(v, -180.0, 180.0); };
    auto clampY = [](double& v) { v = std::clamp(v, -90.0, 90.0); };
    clampX(xmin), clampX(xmax), clampY(ymin), clampY(ymax);
    if (xmax == xmin) {
      xmin -= kPointWidening, xmax += kPointWidening;
      clampX(xmin), clampX(xmax);
    }
    if (ymax == ymin) {
      ymin -= kPointWidening, ymax += kPointWidening;
      clampY(ymin), clampY(ymax);
    }
  }
  double low = 0.0, high = 0.0;
  extent->get_ZMin(&low);
  extent->get_ZMax(&high);
  if (std::isnan(low)) low = 0.0;
  if (std::isnan(high)) high = 0.0;
  // Elevation heights are divided by the layer's factor, so a factor of 2 turns 100 to 800 into 50
  // to 400. A factor that is zero, not finite or unreadable counts as 1, which keeps the division
  // defined.
  if (type == 1 && heights) {
    double factor = 1.0;
    if (FAILED(heights->get_HeightFactor(&factor)) || !(factor != 0.0) || !std::isfinite(factor)) factor = 1.0;
    low /= factor;
    high /= factor;
  }
  dataSet->SetExtent(ymin, ymax, xmin, xmax, low, high);

  double farDistance = 0.0, nearDistance = 0.0;
  properties->get_FarDistance(&farDistance);
  properties->get_NearDistance(&nearDistance);
  // This comes last, when the data set already has its type, tile size and extent. A distance that
  // could not be read is passed as 0.
  ComputeLevelRange(farDistance, nearDistance, dataSet);
  return true;
}
