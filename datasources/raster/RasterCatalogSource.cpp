/*
 * Serves tiles from a raster catalog, a collection of many rasters, by splitting the levels at
 * thresholdLevel_. GetTile sends levels up to the threshold to the coarse source rasterized_, or
 * answers them with zeros when there is none; deeper levels go to the base's GetTile. For textures
 * ReadArea selects the catalog items that touch the area and paints them one by one into the
 * buffer. The constructor loads the stored levels first, since SetupCatalogRaster derives the
 * threshold from them and writes it back to the layer's properties.
 */
#include "datasources/raster/RasterCatalogSource.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "datasources/ComQuery.h"
#include "datasources/DataSourceHost.h"
#include "datasources/raster/RasterExtents.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/CatalogRaster.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/RasterCatalog.h"
#include "platform/objectmodel/RasterCatalogLayer.h"
#include "platform/orbicon/DataSet.h"

namespace {

// Shared by all sources and null until set. The constructor loads it once, so a change affects
// sources built later, not those that already have their coarse source.
std::atomic<RasterCatalogSource::CoarseSourceMaker> coarseSourceMaker{nullptr};

template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Compared with the error text the base constructor leaves. The two must stay identical: with
// another wording the error would no longer be cleared and the constructor would give up on
// catalog layers.
constexpr char kMissingRaster[] = "RasterSource: Bad data source";

}  // namespace

void RasterCatalogSource::SetCoarseSourceMaker(CoarseSourceMaker maker) { coarseSourceMaker.store(maker); }

RasterCatalogSource::RasterCatalogSource(bool engineFlag, bool creationFlag, gmxtManager* manager, IUnknown* display,
                                         IUnknown* layer, int dataType)
    : RasterSource(engineFlag, creationFlag, manager, display, layer, dataType) {
  // A catalog layer has no raster of its own: only that error is cleared. A
  // copy that failed to marshal, bad arguments or data types stay, so that
  // the creator discards the source.
  if (GetErrorCode() != 0) {
    // Tested before the text is compared, so a failed marshal is reported as such and is not taken
    // for the expected missing raster.
    if (MarshalFailed()) {
      SetError(1, "Failed to marshall");
      return;
    }
    if (layer_ == nullptr || GetErrorText() != kMissingRaster) return;
    ClearError();
  }
  rasterized_ = nullptr;
  levelSpan_ = 0;
  thresholdLevel_ = 0;
  baseLevel_ = 9;
  useRasterized_ = false;
  displayCount_ = 0;

  const DataSourceHostServices host = GetDataSourceHostServices();
  IUnknown* properties = nullptr;
  if (host.getLayerGlobeProperties != nullptr) host.getLayerGlobeProperties(display, layer, &properties);
  layerProperties_ = QueryFrom<ILayerCatalogLevels>(properties);
  // Takes over the reference that the host returned, so properties is not released here; the
  // destructor releases distances_. layerProperties_ holds a separate reference to the same
  // object.
  distances_ = properties;
  if (layerProperties_ != nullptr) {
    // The defaults stand when a call fails. With base 9 and threshold 0 the span is -9, and a
    // negative span rules out the coarse source below unless SetupCatalogRaster finds a better
    // one.
    LONG base = 9, threshold = 0;
    layerProperties_->get_BaseLevel(&base);
    layerProperties_->get_ThresholdLevel(&threshold);
    baseLevel_ = base;
    thresholdLevel_ = threshold;
  }
  levelSpan_ = thresholdLevel_ - baseLevel_;

  SetupCatalogRaster();
  // SetupCatalogRaster returns nothing; a null raster_ is how it tells that the catalog cannot be
  // used.
  if (raster_ == nullptr) {
    SetError(1, "RasterCatalogSource: Bad data source");
    return;
  }
  auto* props = QueryFrom<IRasterProps>(raster_);
  SetupPageFromProps(this, props, display, layer, manager->GetPageSize());
  // These settings come after SetupCatalogRaster, so for elevation the display setting 1 replaces
  // the one taken from the layer. The pixel type is changed to 8 only when it reads as 5.
  if (dataKind_ == kElevation) {
    if (auto* catalog = QueryFrom<ICatalogRaster>(raster_)) {
      LONG type = -1;
      if (props != nullptr && SUCCEEDED(props->get_PixelType(&type)) && type == 5) catalog->put_PixelType(8);
      catalog->put_DisplaySetting(1);
      catalog->put_MosaicSetting(4);
      catalog->Release();
    }
  }
  Release(props);

  // SetupCatalogRaster may have stored another level, so it is read back; a failed call leaves the
  // member's own value. The span is then computed again from it.
  if (layerProperties_ != nullptr) {
    LONG threshold = thresholdLevel_;
    layerProperties_->get_ThresholdLevel(&threshold);
    thresholdLevel_ = threshold;
  }
  levelSpan_ = thresholdLevel_ - baseLevel_;
  useRasterized_ = false;
  // displayCount_ is 0 for a layer that shows footprints only, so such a layer gets no coarse
  // source.
  if (levelSpan_ >= 0 && displayCount_ >= 1) {
    // Without a coarse source the coarse tiles come back empty but present.
    if (CoarseSourceMaker maker = coarseSourceMaker.load()) rasterized_ = maker(creationFlag, manager, display, layer, dataType);
    // A coarse source in error is dropped. GetTile then fills the coarse tiles with zeros, and the
    // catalog source itself stays usable.
    if (rasterized_ != nullptr && rasterized_->GetErrorCode() != 0) {
      delete rasterized_;
      rasterized_ = nullptr;
    }
    useRasterized_ = rasterized_ != nullptr;
  }
}

// Owns rasterized_, which came from the maker function, and the two references taken in the
// constructor.
RasterCatalogSource::~RasterCatalogSource() {
  delete rasterized_;
  rasterized_ = nullptr;
  Release(layerProperties_);
  Release(distances_);
}

// Returns 0 when the properties offer no level distances. The search in SetupCatalogRaster looks
// for a distance of at least a positive value, so a 0 does not match there.
double RasterCatalogSource::DistanceOfLevel(int level) {
  double metres = 0.0;
  if (auto* loading = QueryFrom<ILayerTileLoading>(distances_)) {
    loading->get_LevelDistance(level, &metres);
    loading->Release();
  }
  return metres;
}

void RasterCatalogSource::StoreThresholdLevel() {
  if (layerProperties_ != nullptr) layerProperties_->put_ThresholdLevel(thresholdLevel_);
}

// Copies the layer's current definition expression to the catalog raster. It runs at setup and at
// the start of each ReadArea, so a changed expression takes effect with the next read.
void RasterCatalogSource::RefreshFilter() {
  auto* definition = QueryFrom<IRasterCatalogDefinition>(layer_);
  auto* catalog = QueryFrom<ICatalogRaster>(raster_);
  if (definition != nullptr && catalog != nullptr) {
    BSTR where = nullptr;
    // Only ever the catalog's where clause; an unbalanced one is refused
    // there and the filter stays as it was.
    if (SUCCEEDED(definition->get_DefinitionExpression(&where))) catalog->put_FilterText(where);
    // Freed whether or not the call succeeded; SysFreeString accepts null.
    SysFreeString(where);
  }
  Release(catalog);
  Release(definition);
}

// Builds raster_, the extents and the levels, in that order. Each early return before the extents
// leaves raster_ null; the returns after them leave a usable raster and whatever levels were set
// by then.
void RasterCatalogSource::SetupCatalogRaster() {
  // 1. The catalog raster over the layer's catalog (never a raster the
  // layer may have of its own).
  Release(raster_);
  IFeatureClass* catalog = nullptr;
  if (auto* feature = QueryFrom<IFeatureLayer>(layer_)) {
    feature->get_FeatureClass(&catalog);
    feature->Release();
  } else if (auto* catalogLayer = QueryFrom<IRasterCatalogLayer>(layer_)) {
    catalogLayer->get_RasterCatalog(&catalog);
    catalogLayer->Release();
  } else {
    return;
  }
  ICatalogRaster* catalogRaster = nullptr;
  PlinCreateInstance(CLSID_CatalogRaster, nullptr, 0x17, __uuidof(ICatalogRaster),
                     reinterpret_cast<void**>(&catalogRaster));
  if (catalogRaster == nullptr) {
    Release(catalog);
    return;
  }
  catalogRaster->putref_Catalog(catalog);
  Release(catalog);
  // 2., 3. Filter and display setting.
  raster_ = QueryFrom<IRaster>(catalogRaster);
  // RefreshFilter gets the catalog from raster_, so raster_ must be assigned before this call.
  RefreshFilter();
  auto* display = QueryFrom<IRasterCatalogDisplay>(layer_);
  if (display != nullptr) {
    LONG setting = 0;
    display->get_DisplaySetting(&setting);
    catalogRaster->put_DisplaySetting(setting);
  }
  // 4. The settings object's flag.
  IRasterCatalogSettings* settings = nullptr;
  PlinCreateInstance(CLSID_RasterCatalogSettings, nullptr, 0x17, __uuidof(IRasterCatalogSettings),
                     reinterpret_cast<void**>(&settings));
  // The flag starts as false, so option 1 is also switched on when the settings object cannot be
  // created.
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (settings != nullptr) settings->get_Flag(&flag);
  if (!flag) catalogRaster->put_Option(1, VARIANT_TRUE);
  Release(settings);

  // 5. The extents.
  IEnvelope* extent = nullptr;
  if (auto* props = QueryFrom<IRasterProps>(catalogRaster)) {
    props->get_Extent(&extent);
    props->Release();
  }
  // Starts as true, so an extent whose get_IsEmpty fails is treated as empty. An empty catalog
  // drops raster_, which the constructor turns into an error.
  VARIANT_BOOL empty = VARIANT_TRUE;
  if (extent != nullptr) extent->get_IsEmpty(&empty);
  if (extent == nullptr || empty) {
    Release(extent);
    Release(raster_);
    Release(display);
    catalogRaster->Release();
    return;
  }
  equatorialExtent_ = ProjectedExtent(extent, equatorialProjection_);
  // The equality serves as a marker for a layer whose equatorial projection is already the read
  // projection: one projected extent then does for both, and no polar extents are computed.
  if (unitFactor_ == metresPerUnit_) {
    readExtent_ = equatorialExtent_;
  } else {
    readExtent_ = ProjectedExtent(extent, readProjection_);
    // The base's polar path reads these for a layer in geographic
    // coordinates: they are computed as for a single raster.
    southernExtent_ = ProjectedExtent(extent, southernProjection_);
    northernExtent_ = ProjectedExtent(extent, northernProjection_);
  }
  Release(extent);

  // 6. Display count and flag.
  displayCount_ = 0;
  // Without the display interface the layer counts as footprints only, with a display count of 0
  // and no rasterized levels.
  bool footprintsOnly = true;
  if (display != nullptr) {
    VARIANT_BOOL on = VARIANT_FALSE;
    LONG count = 0;
    display->get_FootprintsOnly(&on);
    display->get_DisplayCount(&count);
    footprintsOnly = on != 0;
    displayCount_ = footprintsOnly ? 0 : count;
  }
  Release(display);
  const bool rasterized = !footprintsOnly && displayCount_ > 0;

  // 7., 8. The threshold distance; a stored level is kept.
  double distance = 0.0;
  if (layerProperties_ != nullptr) layerProperties_->get_ThresholdDistance(&distance);
  // The stored level is kept here and only its missing distance is filled in. With base 9 and
  // threshold 12 the span is 3, the level stays 12, and the distance of level 12 is stored.
  if (levelSpan_ > 0 && !rasterized && distance <= 0) {
    thresholdLevel_ = baseLevel_ + levelSpan_;
    if (layerProperties_ != nullptr) layerProperties_->put_ThresholdDistance(DistanceOfLevel(thresholdLevel_));
    StoreThresholdLevel();
    catalogRaster->Release();
    return;
  }

  // 9. The level from the size of the first item.
  IRasterCatalogItemCollection* items = nullptr;
  IRasterCatalogItem* first = nullptr;
  LONG count = 0;
  if (SUCCEEDED(catalogRaster->get_Items(&items)) && items != nullptr && SUCCEEDED(items->get_Count(&count)) &&
      count > 0)
    items->get_Item(0, &first);
  Release(items);
  catalogRaster->Release();
  // Without a first item there is no size to go by, and the levels loaded by the constructor stay.
  if (first == nullptr) return;
  IEnvelope* itemExtent = nullptr;
  first->get_Extent(&itemExtent);
  first->Release();
  const RasterExtent e = ProjectedExtent(itemExtent, equatorialProjection_);
  Release(itemExtent);
  // In degrees also for a layer in the world cube.
  const double size = std::max(e.xmax - e.xmin, e.ymax - e.ymin) / unitFactor_;
  // Written as negations so that NaN is refused too. A size below 90 also makes the loop run at
  // least once, so L is not negative.
  if (!(size > 0) || !(size < 90)) return;
  int halvings = 0;
  // Counts the halvings of 90 degrees until the span is no larger than the item; L is the last
  // level at which it still is larger. For an item of 1 degree the spans 90, 45 and so on down to
  // 1.40625 give 7 halvings, then 0.703 stops the loop, so L is 6. The limit of 40 ends it for
  // tiny items.
  for (double span = 90.0; span > size && halvings < 40; span /= 2) ++halvings;
  const int L = halvings - 1;
  levelSpan_ = L;
  if (rasterized) {
    // Takes off one level for each factor of 4 in the display count: up to 4 none, 5 to 16 one, 17
    // to 64 two. With L = 6, base 9 and a count of 20 the span is 4 and the threshold 13. The
    // 64-bit counter cannot overflow before it passes a 32-bit count.
    for (int64_t counter = 4; displayCount_ > 4 && counter < displayCount_; counter *= 4) --levelSpan_;
    thresholdLevel_ = baseLevel_ + levelSpan_;
  } else if (distance > 0) {
    // A given distance is turned into a level by searching from the deepest: the first level
    // between 31 and 8 whose distance is at least that large wins, and 7 remains if none is.
    thresholdLevel_ = 7;
    for (int level = 31; level >= 8; --level) {
      if (DistanceOfLevel(level) >= distance) {
        thresholdLevel_ = level;
        break;
      }
    }
    levelSpan_ = thresholdLevel_ - baseLevel_;
  } else {
    // With neither a rasterized display nor a distance, the item size alone sets the level, and
    // the matching distance is stored for later.
    thresholdLevel_ = baseLevel_ + L;
    if (layerProperties_ != nullptr) layerProperties_->put_ThresholdDistance(DistanceOfLevel(thresholdLevel_));
  }
  // The constructor reads the level back from the properties, so it has to be stored before this
  // method returns.
  StoreThresholdLevel();
}

// Elevation tiles and calls without a data set go straight to the base, with no split by level.
int RasterCatalogSource::GetTile(bool lockFlag, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face,
                                 int level, int row, int column, bool* hasData, bool* uniform) {
  if (dataKind_ == kElevation || dataSet == nullptr)
    return RasterDataSource::GetTile(lockFlag, buffer, byteCount, dataSet, face, level, row, column, hasData,
                                     uniform);
  // The sample layout first: a coarse tile may be the first request.
  GetLevelShift(dataSet, level);
  const int maxLevel = dataSet->GetMaxLevel();
  // Keeps the threshold below the deepest level of the data set, so that at least this level is
  // read from the catalog: with a maximum of 12 a threshold of 15 becomes 11. The lowered value is
  // also written to the layer's properties.
  if (maxLevel >= 0 && thresholdLevel_ >= maxLevel) {
    thresholdLevel_ = maxLevel - 1;
    StoreThresholdLevel();
  }
  if (level > thresholdLevel_)
    return RasterDataSource::GetTile(lockFlag, buffer, byteCount, dataSet, face, level, row, column, hasData,
                                     uniform);
  // Coarse tiles are reported as present even when they are filled with zeros below. A coarse
  // source gets the same pointers and may overwrite both flags.
  if (hasData != nullptr) *hasData = true;
  if (uniform != nullptr) *uniform = false;
  if (useRasterized_ && rasterized_ != nullptr)
    return rasterized_->GetTile(lockFlag, buffer, byteCount, dataSet, face, level, row, column, hasData, uniform);
  const int n = GetSamplesPerSide();
  const int bytes = n * GetBytesPerSample() * n;
  // The byte count is set even without a buffer, so a caller may pass null to ask for the size.
  if (byteCount != nullptr) *byteCount = bytes;
  if (buffer != nullptr && bytes > 0) std::memset(buffer, 0, static_cast<size_t>(bytes));
  return 0;
}

// Paints the selected items in turn, each one filling only pixels that are still 0. The buffer
// must therefore arrive zeroed, as nothing here clears it. An item that cannot be drawn is
// skipped, and the method still returns true.
bool RasterCatalogSource::ReadArea(uint8_t* buffer, int width, int height, int samplesPerSide, double xMin,
                                   double yMin, double xMax, double yMax, bool tileMode, bool* hasData) {
  RefreshFilter();
  if (dataKind_ == kElevation)
    return RasterSource::ReadArea(buffer, width, height, samplesPerSide, xMin, yMin, xMax, yMax, tileMode, hasData);
  if (hasData != nullptr) *hasData = false;
  // The width and height limits keep the writes inside the buffer, whose rows are samplesPerSide
  // pixels apart.
  if (buffer == nullptr || hasData == nullptr || raster_ == nullptr || width > samplesPerSide ||
      height > samplesPerSide)
    return false;
  int columnOffset = 0, rowOffset = 0, w = width, h = height;
  if (!PrepareAreaRead(xMin, yMin, xMax, yMax, &columnOffset, &rowOffset, &w, &h, tileMode)) return false;

  // The pixel size and the top-left corner of the whole buffer.
  double cellWidth = 0, cellHeight = 0;
  if (auto* props = QueryFrom<IRasterProps>(raster_)) {
    IPoint* cell = nullptr;
    if (SUCCEEDED(props->get_MeanCellSize(&cell)) && cell != nullptr) cell->QueryCoords(&cellWidth, &cellHeight);
    Release(cell);
    props->Release();
  }
  // The cell sizes are divisors below, so zero, negative, infinite and NaN values are refused
  // first.
  if (!std::isfinite(cellWidth) || !std::isfinite(cellHeight) || !(cellWidth > 0) || !(cellHeight > 0)) return false;
  double ax0 = 0, ay0 = 0, ax1 = 0, ay1 = 0;
  areaEnvelope_->QueryCoords(&ax0, &ay0, &ax1, &ay1);
  // areaEnvelope_ covers the part that is read, while the offsets count from the corner of the
  // whole buffer. With a left edge of 100, an offset of 10 columns and cells of 0.5, west is 95.
  const double west = ax0 - columnOffset * cellWidth;
  const double north = ay1 + rowOffset * cellHeight;
  const double east = ax1, south = ay0;
  ISpatialReference* areaSr = nullptr;
  areaEnvelope_->get_SpatialReference(&areaSr);

  auto* catalog = QueryFrom<ICatalogRaster>(raster_);
  IRasterCatalogItemCollection* all = nullptr;
  IRasterCatalogItemCollection* selected = nullptr;
  // The chain stops at the first failure, and all and catalog are released either way. A selection
  // with no items is still a success: the loop does not run and hasData stays false.
  const bool found = catalog != nullptr && SUCCEEDED(catalog->get_Items(&all)) && all != nullptr &&
                     SUCCEEDED(all->SelectByExtent(areaEnvelope_, &selected)) && selected != nullptr;
  Release(all);
  Release(catalog);
  if (!found) {
    Release(areaSr);
    return false;
  }
  auto* perItem = QueryFrom<IRasterCatalogItemRenderer>(layer_);
  auto* catalogLayer = QueryFrom<IRasterCatalogLayer>(layer_);
  LONG count = 0;
  selected->get_Count(&count);
  auto* target = reinterpret_cast<uint32_t*>(buffer);
  for (LONG index = 0; index < count; ++index) {
    IRasterCatalogItem* item = nullptr;
    IEnvelope* itemExtent = nullptr;
    IRaster* itemRaster = nullptr;
    IRasterRenderer* renderer = nullptr;
    IPixelBlock* block = nullptr;
    IEnvelope* window = nullptr;
    // The interfaces are declared outside the lambda so that it can return at any point and the
    // releases after the call still free whatever it had obtained.
    auto drawOne = [&]() -> bool {
      if (FAILED(selected->get_Item(index, &item)) || item == nullptr) return false;
      if (FAILED(item->get_Extent(&itemExtent)) || itemExtent == nullptr) return false;
      const RasterExtent e = ProjectedExtent(itemExtent, areaSr);
      // Clips the item to the buffer's area in map units. An item that merely touches an edge has
      // no width or height left and is skipped.
      const double cx0 = std::max(e.xmin, west), cx1 = std::min(e.xmax, east);
      const double cy0 = std::max(e.ymin, south), cy1 = std::min(e.ymax, north);
      if (!(cx1 > cx0) || !(cy1 > cy0)) return false;
      // Adding 0.5 makes the later cast to int round to the nearest cell: an item starting 3.7
      // cells from the west gives 4.2 and so column 4. One narrower than half a cell gives a value
      // below 1 and is dropped.
      const double fc = (cx0 - west) / cellWidth + 0.5, fr = (north - cy1) / cellHeight + 0.5;
      const double fw = (cx1 - cx0) / cellWidth + 0.5, fh = (cy1 - cy0) / cellHeight + 0.5;
      // Tested while still double, because converting a value out of int's range is undefined. The
      // negated form also rejects NaN.
      if (!(fc < width) || !(fr < height) || !(fw >= 1) || !(fh >= 1)) return false;
      const int column = static_cast<int>(fc), row = static_cast<int>(fr);
      // The rounding may reach one row or column past the buffer: every
      // item is clipped to it.
      const int itemWidth = std::min(static_cast<int>(std::min(fw, 1e9)), width - column);
      const int itemHeight = std::min(static_cast<int>(std::min(fh, 1e9)), height - row);
      if (column < 0 || row < 0 || itemWidth < 1 || itemHeight < 1) return false;
      // The window starts at the rounded column and row, not at the item's true edge, so its
      // pixels line up with those of the buffer. Its size is a whole number of cells for the same
      // reason.
      const double sx0 = west + column * cellWidth, sy1 = north - row * cellHeight;
      if (FAILED(item->get_Raster(&itemRaster)) || itemRaster == nullptr) return false;
      auto* props = QueryFrom<IRasterProps>(itemRaster);
      if (props == nullptr) return false;
      nimbrel::om::CreateEnvelope(sx0, sy1 - itemHeight * cellHeight, sx0 + itemWidth * cellWidth, sy1, areaSr,
                                  &window);
      // Each setter must succeed, otherwise the item would be drawn for another area or size than
      // its place in the buffer.
      const bool windowed = window != nullptr && SUCCEEDED(props->put_SpatialReference(areaSr)) &&
                            SUCCEEDED(props->put_Width(itemWidth)) && SUCCEEDED(props->put_Height(itemHeight)) &&
                            SUCCEEDED(props->put_Extent(window));
      props->Release();
      if (!windowed) return false;
      // The pixel type is set before drawing, and band 0 is read below as one 32-bit word per
      // pixel.
      if (FAILED(itemRaster->CreatePixelBlock(itemWidth, itemHeight, &block)) || block == nullptr ||
          FAILED(block->put_PixelType(0, 7)))
        return false;
      // A layer that can give a renderer for each item is asked first, otherwise the layer's one
      // renderer is used. Without a renderer the item is skipped.
      if (perItem != nullptr) perItem->GetItemRenderer(itemRaster, &renderer);
      else if (catalogLayer != nullptr) catalogLayer->get_Renderer(&renderer);
      if (renderer == nullptr || FAILED(renderer->Draw(itemRaster, blockOrigin_, block))) return false;
      void* data = nullptr;
      if (FAILED(block->get_PixelData(0, &data, nullptr)) || data == nullptr) return false;
      const auto* pixels = static_cast<const uint32_t*>(data);
      for (int r = 0; r < itemHeight; ++r) {
        // The block has its northern row first, the buffer its southern one. With 256 samples per
        // side, row 10 of the picture goes to buffer row 245.
        uint32_t* line = target + static_cast<size_t>(samplesPerSide - 1 - row - r) * samplesPerSide + column;
        const uint32_t* from = pixels + static_cast<size_t>(r) * itemWidth;
        for (int c = 0; c < itemWidth; ++c) {
          // Earlier items lie on top: a pixel that is not 0 is kept, and a later item shows only
          // through the gaps.
          if (line[c] != 0) continue;
          uint32_t p = from[c];
          // Tiles have the lowest and third bytes exchanged, with alpha and the middle colour left
          // in place: 0xFF112233 becomes 0xFF332211. Outside tile mode the word is copied as it
          // is.
          if (tileMode) p = (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
          line[c] = p;
        }
      }
      return true;
    };
    // An item that was drawn counts as data even if its pixels are all 0 or were covered by
    // earlier items.
    if (drawOne()) *hasData = true;
    Release(window);
    Release(block);
    Release(renderer);
    Release(itemRaster);
    Release(itemExtent);
    Release(item);
  }
  Release(catalogLayer);
  Release(perItem);
  selected->Release();
  Release(areaSr);
  return true;
}
