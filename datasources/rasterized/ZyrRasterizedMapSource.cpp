/*
 * Draws a map layer into texture tiles for the faces of a globe and into pages of one flat image.
 * The constructor prepares the layer, preferably as a private copy, its references, the covered
 * area, the drawing mode and the page grid. GetTile then passes through RenderTile, which may
 * refuse the tile, while GetPage goes straight to RenderPage; from there DrawArea or the
 * transformer takes over. DrawArea chooses the reference by latitude, and DrawLayerArea gets
 * callbacks that lead to DrawPass and DrawOnce. Face, level, scale and device context travel in
 * members, so drawings of one source must not overlap.
 */
#include "datasources/rasterized/ZyrRasterizedMapSource.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/TileExtent.h"
#include "datasources/SourceReferences.h"
#include "datasources/rasterized/AreaDrawing.h"
#include "datasources/rasterized/ProjectedExtent.h"
#include "datasources/rasterized/DataSourceTransformer.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "datasources/rasterized/GenericRasterization.h"
#include "datasources/rasterized/RasterizedLayerSupport.h"
#include "datasources/rasterized/TileCookRequest.h"
#include "framework/ComHelpers.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/MapDrawing.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/ServiceDescription.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ConversionErrors.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using namespace velmar::rasterized;

namespace {

Ref<IDrawingTransformation> TransformOf(IUnknown* t) { return QueryAs<IDrawingTransformation>(t); }

void PutDrawOptions(IUnknown* options, bool on) {
  if (Ref<IMapDrawOptions> o = QueryAs<IMapDrawOptions>(options)) o->put_Switch(on ? VARIANT_TRUE : VARIANT_FALSE);
}

bool DrawOptionsOn(IUnknown* options) {
  VARIANT_BOOL on = VARIANT_FALSE;
  if (Ref<IMapDrawOptions> o = QueryAs<IMapDrawOptions>(options)) o->get_Switch(&on);
  return on != VARIANT_FALSE;
}

void PutMapOption(IUnknown* map) {
  if (Ref<IMapOption> o = QueryAs<IMapOption>(map)) o->put_Switch(VARIANT_TRUE);
}

LONG ShapeTypeOf(IUnknown* layer) {
  LONG type = 0;
  if (Ref<IFeatureLayer> feature = QueryAs<IFeatureLayer>(layer)) {
    Ref<IFeatureClass> fc;
    if (SUCCEEDED(feature->get_FeatureClass(fc.put())) && fc) fc->get_ShapeType(&type);
  }
  return type;
}

bool NeverCopied(IUnknown* layer) {
  Ref<IFeatureLayer> feature = QueryAs<IFeatureLayer>(layer);
  Ref<IFeatureClass> fc;
  return feature && SUCCEEDED(feature->get_FeatureClass(fc.put())) && fc &&
         Answers(fc.get(), IID_NeverCopiedFeatureClass);
}

}  // namespace

// Selection drawings keep the plain marker even with two-pass alpha on, matching DrawArea, which
// turns the second pass off for them. The flat background goes with either noResolution or
// offscreenAlpha, but ownAlpha follows the latter alone.
DrawnPixelRules ZyrRasterizedMapSource::PixelRules(bool noResolution, bool offscreenAlpha, bool twoPassAlpha,
                                                   bool selectionOnly) {
  DrawnPixelRules rules;
  rules.background = noResolution || offscreenAlpha ? kFlatBackground : kPlainBackground;
  rules.marker = twoPassAlpha && !selectionOnly ? kTwoPassMarker : kMarker;
  rules.backgroundInTwoPass = false;
  rules.ownAlpha = offscreenAlpha;
  return rules;
}

HRESULT ZyrRasterizedMapSource::AnswerTileCook(std::u16string_view requestPath, ZyrRasterizedMapSource* source) {
  if (source == nullptr) return AnswerTileCookRequest(requestPath, TileCookDrawing());
  return AnswerTileCookRequest(requestPath, [source](const TileCookRequest& r, uint8_t* pixels, bool* hasData,
                                                     bool* uniform) {
    // Face and level have to be set first, since RenderPage takes neither as an argument: the
    // date-line repeat in DrawPass reads the face, and AroundThunk turns the level into the
    // renderer's factor. The call skips RenderTile, so the cut level does not refuse a cooked
    // tile.
    source->SetFace(r.face);
    source->SetLevel(r.level);
    source->RenderPage(pixels, true, kTileCookSide, kTileCookSide, kTileCookSide, r.ymin, r.ymax, r.xmin, r.xmax,
                       hasData, uniform);
  });
}

double ZyrRasterizedMapSource::LevelFactor(int level) {
  // Up to level 9 the factor is 2 and each further level halves it: level 10 gives 1, level 12
  // gives 0.25. The bound of 1100 keeps the exponent small; the result has reached 0 by then.
  return level <= 9 ? 2.0 : std::ldexp(2.0, -std::min(level - 9, 1100));
}

ZyrRasterizedMapSource::ZyrRasterizedMapSource(bool engineFlag, bool secondFlag, gmxtManager* manager,
                                               IUnknown* display, IUnknown* layer, int /*dataType*/,
                                               bool selectionOnly)
    : ZyrDataSource(engineFlag, secondFlag, display, layer, kRasterizedMap) {
  // 2
  PlinCreateInstance(CLSID_DrawingDisplay, nullptr, 0x17, IID_IUnknown, display2d_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, fullExtent_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, visibleBounds_.put_void());
  PlinCreateInstance(CLSID_MapDrawOptions, nullptr, 0x17, IID_IUnknown, drawOptions_.put_void());
  bytesPerPixel_ = 4;
  levelFactorBase_ = 2.0;
  selectionOnly_ = selectionOnly;

  // 3
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties != nullptr && display != nullptr && layer != nullptr)
    host.getLayerGlobeProperties(display, layer, globeProperties_.put());
  if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(globeProperties_.get())) {
    VARIANT_BOOL on = VARIANT_FALSE;
    loading->get_FullRange(&on);
    fullLevelRange_ = on != VARIANT_FALSE;
  }
  if (Ref<ILayerDrawnAlpha> alpha = QueryAs<ILayerDrawnAlpha>(globeProperties_.get())) alpha->get_DrawnAlpha(&offscreenAlpha_);
  customProvider_ = Answers(layer, ILayerDrawingKind::kIID) || Answers(layer, IID_CoarseLevelExemptLayer);
  levels_.SetCoverageRules(true, selectionOnly);

  // The copy comes before the steps that read layer_. References, area and drawing mode have to
  // describe the layer that is really drawn, and step 24 needs privateCopy_ to know whose scale
  // limits it may change.
  MakePrivateCopy(layer);  // 4
  ReadRegistrySwitches();  // 5
  layerDrawingOption_ = DrawingOptionOf(layer_.get());  // 6

  // 7
  if (Ref<IDrawingDisplay> d = QueryAs<IDrawingDisplay>(display2d_.get()))
    d->get_DisplayTransformation(displayTransform_.put());
  // A scale of 1 holds until MakeReferences finds a layer in the cube reference; ComputeArea tests
  // unitScale_ against exactly 1.0, so it has to run after MakeReferences.
  unitScale_ = currentScale_ = 1.0;

  MakeReferences();    // 8 to 11
  ComputeArea(layer);  // 12 to 17

  // 18
  Ref<IDrawingTransformation> transform = TransformOf(displayTransform_.get());
  if (transform) transform->put_Option(VARIANT_TRUE);

  // 19, 20
  if (SUCCEEDED(PlinCreateInstance(CLSID_Map, nullptr, 0x17, IID_IUnknown, map_.put_void())) && map_) {
    Ref<IPrivateMap> map = QueryAs<IPrivateMap>(map_.get());
    if (map) {
      map->putref_SpatialReference(directSR_.get());
      if (layer_) map->AddLayer(layer_.get());
      map->get_View(mapView_.put());
    }
    Ref<IUnknown> screen;
    if (Ref<IMapView> view = QueryAs<IMapView>(mapView_.get())) view->get_ScreenDisplay(screen.put());
    if (Ref<IDrawingDisplay> d = QueryAs<IDrawingDisplay>(screen.get())) d->get_DisplayTransformation(mapTransform_.put());
  }
  SetEnvelope(fullExtent_.get(), -180, -90, 180, 90, directSR_.get());
  if (Ref<IDrawingTransformation> t = TransformOf(mapTransform_.get())) {
    t->put_Bounds(fullExtent_.get());
    t->putref_SpatialReference(directSR_.get());
  }

  // 21: the display's time object onto the view's screen display.
  if (host.getTimeObject != nullptr && display != nullptr) {
    Ref<IUnknown> time;
    if (host.getTimeObject(display, time.put()) == S_OK && time)
      if (Ref<IMapTimeDisplay> screen = QueryAs<IMapTimeDisplay>(mapView_.get())) screen->putref_TimeObject(time.get());
  }

  // 22
  twoPassAlpha_ = LayerTreeHasFlaggedRenderer(layer_.get());
  needsRenderLock_ = LayerTreeHasFlaggedSymbols(layer_.get());

  // 23
  bool directGroup = false;
  if (Answers(layer_.get(), IID_CollectionGroupLayer)) {
    if (fullLevelRange_) twoPassAlpha_ = true;
    if (Ref<ILayerGroupMembers> members = QueryAs<ILayerGroupMembers>(layer_.get())) {
      LONG n = 0;
      members->get_Count(&n);
      // One member that does not answer as directly drawable ends the loop and clears the flag; a
      // group with no members keeps it. With the flag set, DecideDrawingMode does not look at the
      // members' shape types.
      directGroup = true;
      for (LONG i = 0; i < n && directGroup; ++i) {
        Ref<ILayer> member;
        members->get_Layer(i, member.put());
        directGroup = Answers(member.get(), IID_DirectlyDrawableLayer);
      }
    }
  }

  // 24: the display-scale limits must not hide the layer at the drawing's
  // scales; the host's own layer gets its limits back after every drawing.
  if (layer_) {
    if (privateCopy_) {
      layer_->put_MinimumScale(0.0);
      layer_->put_MaximumScale(0.0);
    } else {
      hostScaleLimits_ = true;
    }
  }

  DecideDrawingMode(layer, directGroup);  // 25, 26

  // 27: a page size of 0 or less would divide by zero.
  int pageSize = manager != nullptr ? manager->GetPageSize() : kDefaultPageSize;
  if (pageSize <= 0) pageSize = kDefaultPageSize;

  // 28
  int page[3] = {0, 0, 3};
  double scale = 0;
  ComputeRenderPageSize(layer, display, geoExtent_[1] - geoExtent_[0], geoExtent_[3] - geoExtent_[2], page, &scale);
  resolution_ = scale * unitScale_;

  // 29
  if (offscreenAlpha_ && !kmlOffscreen_) {
    // Without off-screen rendering for KML, the alpha value is given up for a two-pass drawing at
    // a third of the resolution: 150 becomes 50, and 0 stays 0. This has to happen before step 30
    // hands dpi_ and resolution_ to both transformations.
    resolution_ = 0;
    dpi_ /= 3;
    offscreenAlpha_ = 0;
    twoPassAlpha_ = true;
  }

  // 30
  for (IUnknown* t : {displayTransform_.get(), mapTransform_.get()}) {
    if (Ref<IDrawingTransformation> d = TransformOf(t)) {
      d->put_Resolution(static_cast<double>(dpi_));
      d->put_Units(11);
      if (!noResolution_) d->put_ReferenceScale(std::fabs(resolution_));
    }
  }
  unitsCode_ = 11;

  // 31
  RefreshLayerState();
  if (Ref<IKeyedObjectSet> from = QueryAs<IKeyedObjectSet>(keyedObjectSet_)) {
    if (Ref<IKeyedObjectSet> to = QueryAs<IKeyedObjectSet>(map_.get())) {
      from->Reset();
      LONG key = 0;
      for (;;) {
        Ref<IUnknown> object;
        if (from->Next(&key, object.put()) != S_OK) break;
        to->Add(key, object.get());
      }
    }
  }

  // 32
  int width = page[0], height = page[1];
  // A selection is drawn at half the size in each direction, and no side goes below 32 pixels:
  // 1000 x 50 becomes 500 x 25 and then 500 x 32. The grid is made from the final numbers, so the
  // last page's size fits what SetSourceSize is told.
  if (selectionOnly_) width >>= 1, height >>= 1;
  width = std::max(width, 32);
  height = std::max(height, 32);
  const PageGrid grid = MakePageGrid(width, height, pageSize);
  lastPageColumn_ = grid.lastColumn, lastPageWidth_ = grid.lastColumnWidth;
  lastPageRow_ = grid.lastRow, lastPageHeight_ = grid.lastRowHeight;
  SetSourceSize(width, height, 3);
  SetHasAlpha(true);

  // 33
  if (!useTransformer_ && layer_) {
    // The wrapper is kept only when it attached to the current renderer; AroundThunk gives it a
    // factor before a pass, and CleanUp detaches it. Transformer drawings go without it.
    if (Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(layer_.get())) {
      Ref<IUnknown> current;
      drawing->get_Renderer(current.put());
      Ref<ILevelAwareRenderer> wrapper;
      if (current &&
          SUCCEEDED(PlinCreateInstance(CLSID_LevelAwareRenderer, nullptr, 0x17, ILevelAwareRenderer::kIID,
                                       wrapper.put_void())) &&
          wrapper && SUCCEEDED(wrapper->Attach(current.get(), layer_.get())))
        levelRenderer_ = Ref<IUnknown>(wrapper.get());
    }
  }
}

// Makes a second copy of the layer by saving and loading it, so that selection, scale limits and
// visibility can be changed without touching the host's layer. After an early return or a failed
// copy, layer_ stays the given layer and privateCopy_ is not set; the rest of the class must then
// treat the layer as shared.
void ZyrRasterizedMapSource::MakePrivateCopy(IUnknown* layer) {
  Ref<ILayer> given = QueryAs<ILayer>(layer);
  layer_ = given;
  if (!given || Answers(layer, IID_InPlaceLayer) || Answers(layer, IID_WholeGlobeLayer) || NeverCopied(layer) ||
      !Answers(layer, IPersistStream::kIID))
    return;
  Ref<IPersistenceService> persistence = PersistenceService();
  std::vector<LONGLONG> ids;
  Ref<IUnknown> idListSettings;
  bool switchedOff = false;
  // The selected IDs are read from the given layer into ids, because the copy gets its selection
  // from that list. The list switch is turned off only if it was on; switchedOff lets afterSave
  // turn back on just what was changed here.
  auto beforeSave = [&] {
    if (selectionOnly_) {
      Ref<ISelectionSet> set = SelectionOf(layer);
      const LONGLONG count = SelectionCount(set.get());
      if (count < INT32_MIN || count > INT32_MAX) {
        LogCountConversionError(count);  // no selection is carried over
      } else if (set && count > 0) {
        Ref<IEnumIDs> e;
        if (SUCCEEDED(set->get_IDs(e.put())) && e) {
          LONGLONG id = -1;
          while (ids.size() < static_cast<size_t>(count) && e->Next(&id) == S_OK) ids.push_back(id);
        }
        PlinCreateInstance(CLSID_SelectionPersistenceSwitch, nullptr, 0x17, IID_IUnknown, idListSettings.put_void());
      }
    }
    if (idListSettings && DrawingSwitchOn(idListSettings.get())) {
      PutDrawingSwitch(idListSettings.get(), false);
      switchedOff = true;
    }
  };
  auto afterSave = [&] {
    if (switchedOff) PutDrawingSwitch(idListSettings.get(), true);
  };
  Ref<ILayer> copy = CopyLayer(given.get(), persistence.get(), beforeSave, afterSave);
  if (copy) {
    copy->put_Visible(VARIANT_TRUE);
    if (persistence) persistence->FinishLoad(copy.get());
    layer_ = copy;
    privateCopy_ = true;
  }
  // Without a private copy the IDs are not needed: layer_ is then the host's layer, from which
  // they were read.
  if (!ids.empty() && privateCopy_) {
    if (Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(layer_.get())) {
      selection->Clear();
      selection->get_SelectionSet(selectionSet_.put());
      selectionCount_ = static_cast<int>(ids.size());
      if (selectionSet_) selectionSet_->AddList(static_cast<LONG>(ids.size()), ids.data());
    }
  }
  if (privateCopy_) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    Ref<IUnknown> properties;
    if (host.getLayerGlobeProperties != nullptr && display_ != nullptr)
      host.getLayerGlobeProperties(display_, layer_.get(), properties.put());
    if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(properties.get()))
      loading->put_CopyMark(VARIANT_TRUE);
  }
}

void ZyrRasterizedMapSource::ReadRegistrySwitches() {
  Ref<IRasterCatalogRasterization> own = QueryAs<IRasterCatalogRasterization>(layer_.get());
  if (!own) return;
  // The first setting works as three cases. Above 0 the layer keeps its own rasterization and the
  // KML setting is read; 0, the default, reads the KML setting too but turns own rasterization
  // off; a negative value turns it off and leaves kmlOffscreen_ alone.
  const long generic = SettingsDwordValue(u"Use Generic Rasterization for RasterCatalogs", 0);
  if (generic >= 0) {
    const long kml = SettingsDwordValue(u"Use off-screen rendering for KML rasterization", kmlOffscreen_ ? 1 : 0);
    kmlOffscreen_ = kml > 0;
  }
  if (generic <= 0) own->put_OwnRasterization(VARIANT_FALSE);
}

void ZyrRasterizedMapSource::MakeReferences() {
  // 8, 9
  geographicSR_ = MakeGeographicSourceReference(spatialReferenceFactory_, display_);
  directSR_ = geographicSR_;
  cubeSR_ = MakeSourceReference(spatialReferenceFactory_, kWorldCubeWkt);
  if (cubeSR_) metresPerDegree_ = currentScale_ = kMetresPerDegree;
  northSR_ = MakeSourceReference(spatialReferenceFactory_, kCube901Wkt);
  southSR_ = MakeSourceReference(spatialReferenceFactory_, kCube902Wkt);

  // 10
  if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer_.get())) {
    Ref<IEnvelope> extent;
    if (SUCCEEDED(source->get_Extent(extent.put())) && extent) velmar::GetObjectExtent(extent.get(), layerExtent_.put());
    source->get_SpatialReference(layerSR_.put());
  }
  // A layer that names no reference is taken to be in geographic coordinates. Its extent is
  // projected if it carries a reference of its own; otherwise it is only labelled, because there
  // is nothing to project from.
  if (!layerSR_) {
    layerSR_ = geographicSR_;
    if (layerExtent_ && layerSR_) {
      Ref<ISpatialReference> own;
      layerExtent_->get_SpatialReference(own.put());
      if (own) layerExtent_->Project(layerSR_.get());
      else layerExtent_->putref_SpatialReference(layerSR_.get());
    }
  }
  // 11
  if (layerSR_ && SameNameAs(layerSR_.get(), cubeSR_.get())) {
    // A layer already in the cube reference is drawn in metres at every latitude. With the north
    // and south references dropped, DrawArea's branch beyond 45 degrees falls through to cubeSR_,
    // and ComputeArea can fill four extents from one projection.
    unitScale_ = currentScale_ = metresPerDegree_;
    directSR_ = cubeSR_;
    northSR_ = Ref<ISpatialReference>();
    southSR_ = Ref<ISpatialReference>();
  }
}

// Works out geoExtent_, the area in degrees that the source covers, and its projections. The order
// matters: the extent is snapped, then clamped, then widened if it is still a point or a line, and
// the wrap flags and projections are taken from the finished numbers.
void ZyrRasterizedMapSource::ComputeArea(IUnknown* layer) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  Ref<IEnvelope> area;
  auto fromDisplay = [&] {
    Ref<IUnknown> e;
    if (host.getLayerExtent != nullptr && display_ != nullptr && layer != nullptr)
      host.getLayerExtent(display_, layer, e.put());
    area = QueryAs<IEnvelope>(e.get());
  };
  // 12
  if (!selectionOnly_) {
    if (Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(layer_.get());
        selection && !Answers(layer_.get(), IID_SelectionExemptLayer)) {
      // Only a private copy loses its selection: the host's own layer keeps
      // the user's.
      if (privateCopy_ && !NeverCopied(layer_.get())) selection->Clear();
      selection->get_SelectionSet(selectionSet_.put());
      selectionCount_ = 0;
    }
    fromDisplay();
  } else {
    // MakePrivateCopy may have filled the set already; otherwise it is read from the layer. A
    // count that is negative or does not fit an int becomes 0, and RenderPage then answers with a
    // cleared area. If the selected shapes give no extent, the host's extent for the layer is
    // used.
    if (!selectionSet_) selectionSet_ = SelectionOf(layer_.get());
    const LONGLONG count = SelectionCount(selectionSet_.get());
    selectionCount_ = count > INT32_MAX || count < 0 ? 0 : static_cast<int>(count);
    area = SelectedShapesExtent(layer_.get(), selectionSet_.get(), selectionCount_);
    if (!area) fromDisplay();
  }
  if (!layerExtent_ && area) {
    velmar::GetObjectExtent(area.get(), layerExtent_.put());
    if (layerExtent_ && layerSR_) layerExtent_->Project(layerSR_.get());
  }

  // 13
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  if (area) {
    Ref<IEnvelope> geographic;
    velmar::GetObjectExtent(area.get(), geographic.put());
    if (geographic) {
      Ref<ISpatialReference> sr;
      geographic->get_SpatialReference(sr.put());
      if (sr && geographicSR_) geographic->Project(geographicSR_.get());
      VARIANT_BOOL empty = VARIANT_TRUE;
      geographic->get_IsEmpty(&empty);
      if (!empty) geographic->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    }
  }
  // One NaN or infinite bound discards all four, because the clamp further down would let a NaN
  // through.
  if (!std::isfinite(xmin) || !std::isfinite(ymin) || !std::isfinite(xmax) || !std::isfinite(ymax))
    xmin = ymin = xmax = ymax = 0;
  SnapGeographicExtent(xmin, ymin, xmax, ymax);

  // 14
  m_bIsGraphics = Answers(layer, IID_WholeGlobeLayer);
  if (m_bIsGraphics) xmin = -180, xmax = 180, ymin = -90, ymax = 90;

  // 15
  xmin = std::clamp(xmin, -180.0, 180.0), xmax = std::clamp(xmax, -180.0, 180.0);
  ymin = std::clamp(ymin, -90.0, 90.0), ymax = std::clamp(ymax, -90.0, 90.0);
  // A point or line gets a width of 0.01 degree, so the area does not collapse to zero: 10 to 10
  // becomes 9.995 to 10.005. As this follows the clamp, a point at 180 reaches to 180.005.
  if (xmin == xmax) xmin -= 0.005, xmax += 0.005;
  if (ymin == ymax) ymin -= 0.005, ymax += 0.005;
  // The array runs xmin, xmax, ymin, ymax, unlike the envelopes' xmin, ymin, xmax, ymax; the
  // projected extents keep the array's order.
  geoExtent_[0] = xmin, geoExtent_[1] = xmax, geoExtent_[2] = ymin, geoExtent_[3] = ymax;

  // 16
  m_bWestWrap = m_bEastWrap = false;
  if (layerExtent_ && geographicSR_) {
    Ref<IEnvelope> copy;
    velmar::GetObjectExtent(layerExtent_.get(), copy.put());
    if (copy) {
      copy->Project(geographicSR_.get());
      double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
      VARIANT_BOOL empty = VARIANT_TRUE;
      copy->get_IsEmpty(&empty);
      if (!empty) {
        copy->QueryCoords(&cx0, &cy0, &cx1, &cy1);
        // The comparison with -180 can be exact because clamp returns the bound itself. A layer
        // that reaches -190 while its area was cut at -180 sets m_bWestWrap, and DrawPass then
        // repeats the drawing on face 3 to show the part beyond the date line.
        m_bWestWrap = cx0 < geoExtent_[0] && geoExtent_[0] == -180;
        m_bEastWrap = cx1 > geoExtent_[1] && geoExtent_[1] == 180;
      }
    }
  }

  // 17
  auto toArray = [this](ISpatialReference* target, double out[4]) {
    double x0, y0, x1, y1;
    ProjectGeoExtent(nullptr, target, &x0, &y0, &x1, &y1);
    out[0] = x0, out[1] = x1, out[2] = y0, out[3] = y1;
  };
  if (unitScale_ == 1.0) {
    toArray(cubeSR_.get(), cubeExtent_);
    toArray(northSR_.get(), northExtent_);
    toArray(southSR_.get(), southExtent_);
    toArray(directSR_.get(), directExtent_);
  } else {
    toArray(cubeSR_.get(), cubeExtent_);
    std::copy(cubeExtent_, cubeExtent_ + 4, northExtent_);
    std::copy(cubeExtent_, cubeExtent_ + 4, southExtent_);
    std::copy(cubeExtent_, cubeExtent_ + 4, directExtent_);
  }
}

void ZyrRasterizedMapSource::ProjectGeoExtent(IUnknown*, ISpatialReference* target, double* xmin, double* ymin,
                                              double* xmax, double* ymax) {
  double out[4];
  ComputeProjectedExtent(geoExtent_, geographicSR_.get(), target, out);
  if (xmin) *xmin = out[0];
  if (xmax) *xmax = out[1];
  if (ymin) *ymin = out[2];
  if (ymax) *ymax = out[3];
}

bool ZyrRasterizedMapSource::ServiceTestPasses() {
  // A layer that is no service keeps code 0 and passes. A service that gives no description fails,
  // and so does one whose check sets the code to 4326, even when the check itself succeeds; unless
  // it is one of the tiled kinds, the layer then goes through the transformer.
  int code = 0;
  bool passed = true;
  if (Answers(layer_.get(), IGroupLayerTag::kIID) && Answers(layer_.get(), IServiceLayer::kIID)) {
    passed = LayerTreeSupportsSpatialReference(layer_.get(), layerSR_.get(), &code);
  } else if (Ref<IServiceLayer> service = QueryAs<IServiceLayer>(layer_.get())) {
    Ref<IServiceDescription> description;
    service->get_ServiceDescription(description.put());
    passed = description && ServiceSupportsSpatialReference(description.get(), layerSR_.get(), &code);
  }
  return passed && code != 4326;
}

void ZyrRasterizedMapSource::DecideDrawingMode(IUnknown* layer, bool directGroup) {
  const bool passed = ServiceTestPasses();  // 25
  dpi_ = 150;
  // These kinds are tested first, so they stay with direct drawing even when the service test
  // failed. dpi_ 0 and noResolution_ belong together: DrawOnce passes 0 to the view, and the
  // constructor sets no reference scale.
  if (Answers(layer_.get(), IID_MapServiceLayer) || Answers(layer_.get(), IID_TileServiceLayer) ||
      Answers(layer_.get(), IID_TiledLayer) || Answers(layer_.get(), IID_TiledLayer2)) {
    noResolution_ = true;  // 26.1, 26.2
    useTransformer_ = false;
    dpi_ = 0;
    return;
  }
  if (!passed || Answers(layer, IID_InPlaceLayer) || Answers(layer_.get(), IID_TinLayer) || Answers(layer_.get(), IID_TinLayer2)) {
    useTransformer_ = true;  // 26.3
    return;
  }
  if (directGroup) return;
  // 26.4: the feature content, of the layer itself or of its members.
  std::vector<Ref<IUnknown>> examined;
  if (Answers(layer_.get(), IFeatureLayer::kIID)) {
    examined.emplace_back(layer_.get());
  } else if (Ref<ILayerGroupMembers> members = QueryAs<ILayerGroupMembers>(layer_.get())) {
    LONG n = 0;
    members->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      Ref<ILayer> member;
      if (SUCCEEDED(members->get_Layer(i, member.put())) && member) examined.emplace_back(member.get());
    }
  }
  for (const Ref<IUnknown>& l : examined) {
    // Both flags reach beyond this method: in RenderTile either of them makes an empty or uniform
    // tile count as one with data. flagBytes_[0] is written anew for each feature layer, so it
    // ends with the value of the last one examined.
    if (Answers(l.get(), IGroupLayerTag::kIID)) flagBytes_[1] = 1;
    if (!Answers(l.get(), IFeatureLayer::kIID)) continue;
    const LONG type = ShapeTypeOf(l.get());
    flagBytes_[0] = (type == 1 || type == 2) ? 1 : 0;
    altDraw_ = false;
    if (flagBytes_[0] || altDraw_) {
      const double xmin = geoExtent_[0], xmax = geoExtent_[1], ymin = geoExtent_[2], ymax = geoExtent_[3];
      // An area beyond 45 degrees leads to the transformer only at certain longitudes, and only if
      // the layer is not drawn in metres. An area of 50 to 60 north and -120 to -100 stays direct,
      // because xmax is not above -90; from -120 to -80 it uses the transformer.
      useTransformer_ = unitScale_ == 1.0 && ((ymax > 45 && xmax > -90) || (ymin < -45 && (xmin < -90 || xmax > 0)));
      if (useTransformer_) break;
    }
  }
}

ZyrRasterizedMapSource::~ZyrRasterizedMapSource() { CleanUpOnOwnerThread(); }

void ZyrRasterizedMapSource::CleanUp() {
  ReleaseMember(display_);
  ReleaseMember(overlayObject_);
  // The wrapper is detached while layer_ is still held, and further down the map is emptied before
  // it is released, so that neither keeps hold of the layer if something else still has a
  // reference to them.
  if (Ref<ILevelAwareRenderer> wrapper = QueryAs<ILevelAwareRenderer>(levelRenderer_.get())) wrapper->Detach(nullptr);
  levelRenderer_ = Ref<IUnknown>();
  layer_ = Ref<ILayer>();
  layerDrawingOption_ = Ref<IUnknown>();
  ReleaseMember(spatialReferenceFactory_);
  ReleaseMember(keyedObjectSet_);
  mapTransform_ = Ref<IUnknown>();
  if (Ref<IPrivateMap> map = QueryAs<IPrivateMap>(map_.get())) map->ClearLayers();
  map_ = Ref<IUnknown>();
  mapView_ = Ref<IUnknown>();
  directSR_ = Ref<ISpatialReference>();
  geographicSR_ = Ref<ISpatialReference>();
  cubeSR_ = Ref<ISpatialReference>();
  northSR_ = Ref<ISpatialReference>();
  southSR_ = Ref<ISpatialReference>();
  fullExtent_ = Ref<IEnvelope>();
  visibleBounds_ = Ref<IEnvelope>();
  displayTransform_ = Ref<IUnknown>();
  drawOptions_ = Ref<IUnknown>();
  globeProperties_ = Ref<IUnknown>();
  layerExtent_ = Ref<IEnvelope>();
  display2d_ = Ref<IUnknown>();
  layerSR_ = Ref<ISpatialReference>();
  selectionSet_ = Ref<ISelectionSet>();
  deviceContext_ = nullptr;
}

void ZyrRasterizedMapSource::GetGeographicExtent(double* xmin, double* xmax, double* ymin, double* ymax) const {
  if (xmin) *xmin = geoExtent_[0];
  if (xmax) *xmax = geoExtent_[1];
  if (ymin) *ymin = geoExtent_[2];
  if (ymax) *ymax = geoExtent_[3];
}

void ZyrRasterizedMapSource::GetLastPage(int* column, int* columnWidth, int* row, int* rowHeight) const {
  if (column) *column = lastPageColumn_;
  if (columnWidth) *columnWidth = lastPageWidth_;
  if (row) *row = lastPageRow_;
  if (rowHeight) *rowHeight = lastPageHeight_;
}

void ZyrRasterizedMapSource::GetSpatialReferenceSource(ISpatialReference** sr) {
  if (sr != nullptr && layerSR_) layerSR_.CopyTo(sr);
}

void ZyrRasterizedMapSource::GetExtentSource(IEnvelope** extent) {
  if (extent != nullptr && layerExtent_) layerExtent_.CopyTo(extent);
}

// ---- tiles and pages

int ZyrRasterizedMapSource::GetTile(bool flag, uint8_t* pixels, int* byteCount, vozDataSet* dataSet, int face,
                                    int level, int row, int col, bool* hasData, bool* uniform) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  const bool lock = (needsRenderLock_ || offscreenAlpha_) && engineManager_ != nullptr &&
                    host.putRenderLock != nullptr && display_ != nullptr;
  if (lock) host.putRenderLock(display_, true);
  {
    // The inner scope ends the block's life before the lock is given back. The caller's pixels are
    // installed as its buffer with a capacity of T * T * 4 bytes, 1048576 for a tile size of 512,
    // so the caller must provide that much.
    Block block;
    block.tileSize = dataSet != nullptr ? dataSet->GetTileSize() : 0;
    const int T = std::max(block.tileSize, 0);
    if (pixels != nullptr) block.Install(pixels, T * T * 4);
    level_ = level;
    RenderTile(flag, dataSet, face, level, row, col, &block);
    if (byteCount) *byteCount = block.bytesWritten;
    if (hasData) *hasData = block.hasData != 0;
    if (uniform) *uniform = block.uniform != 0;
  }
  if (lock) host.putRenderLock(display_, false);
  return 0;
}

int ZyrRasterizedMapSource::RenderTile(bool, vozDataSet* dataSet, int face, int level, int row, int col,
                                       Block* block) {
  if (block == nullptr) return 0;
  const int T = block->tileSize;
  // 1, 2
  levels_.SetTileSize(T);
  if (!levels_.Started() && dataSet != nullptr) {
    const double area = (geoExtent_[3] - geoExtent_[2]) * (geoExtent_[1] - geoExtent_[0]);
    levels_.Start(dataSet->GetCutLevel(), dataSet->GetMaxLevel(), fullLevelRange_ || customProvider_, area);
    bytesPerPixel_ = 4;
  }
  // 3
  const int side = std::max(T, 0);
  block->bytesPerPixel = 4;
  const int bytes = side * side * 4;
  block->bytesWritten = bytes;
  auto holdBuffer = [&] {  // 11
    if (block->ownsBuffer && (block->buffer == nullptr || block->bufferCapacity != bytes)) block->Install(nullptr, bytes);
  };
  // 4
  if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(globeProperties_.get())) {
    double v = 0;
    loading->get_VisibilityDistance(&v);
    levels_.ApplyVisibility(v, [&](int L) {
      double limit = 0;
      loading->get_LevelDistance(L, &limit);
      return limit;
    });
  }
  // 5 to 8
  const RasterizedTileLevels::Tile tile = levels_.Decide(face, level, row, col);
  // A refused tile is filled with zeros but reported as having data and not uniform, with the byte
  // count negated: -1048576 for 512-pixel tiles. Callers therefore have to read the sign as a mark
  // and the absolute value as the size.
  if (!tile.draw || T <= 0) {  // 10
    holdBuffer();
    if (block->buffer != nullptr && bytes > 0) std::memset(block->buffer, 0, static_cast<size_t>(bytes));
    block->hasData = 1;
    block->uniform = 0;
    block->bytesWritten = -bytes;
    return 0;
  }
  deepLevel_ = tile.deep;
  const double yMin = tile.yMin, yMax = tile.yMax, xMin = tile.xMin, xMax = tile.xMax, ratio = tile.ratio;
  // 9
  face_ = face;
  holdBuffer();
  bool hasData = false, uniform = false;
  if (block->buffer != nullptr) RenderPage(block->buffer, true, T, T, T, yMin, yMax, xMin, xMax, &hasData, &uniform);
  // A drawing without data or of one uniform content is still reported as data, with a negative
  // count, in four cases. The last is a tile more than four times as large as the drawing's area:
  // a 22.5 x 22.5 degree tile has 506.25 and a 10 x 10 degree layer 100, so the ratio is about
  // 5.06.
  if (!hasData || uniform) {
    if (flagBytes_[0] || flagBytes_[1] || resolution_ < 0 || ratio > 4.0) {
      hasData = true;
      uniform = false;
      block->bytesWritten = -bytes;
    }
  }
  block->hasData = hasData ? 1 : 0;
  block->uniform = uniform ? 1 : 0;
  return 0;
}

int ZyrRasterizedMapSource::GetPage(uint8_t* pixels, int r, int c, int P) {
  // AreaOfPage takes the last row's and column's own sizes into account, while the stride stays P,
  // so rows keep their distance in the buffer. face_ and level_ are not set here: the drawing uses
  // the values they already hold.
  const PageArea a = AreaOfPage(*this, {lastPageColumn_, lastPageWidth_, lastPageRow_, lastPageHeight_}, r, c, P);
  bool hasData = false, uniform = false;
  RenderPage(pixels, false, a.rows, a.cols, P, a.yMin, a.yMax, a.xMin, a.xMax, &hasData, &uniform);
  return 0;
}

bool ZyrRasterizedMapSource::RenderPage(uint8_t* pixels, bool rgbaOrder, int rows, int cols, int stride, double yMin,
                                        double yMax, double xMin, double xMax, bool* hasData, bool* uniform) {
  if (hasData) *hasData = false;
  if (uniform) *uniform = false;
  // A selection source with nothing selected leaves hasData and uniform both false and clears the
  // buffer without touching the map.
  if (selectionOnly_ && selectionCount_ == 0) {
    ClearArea(pixels, rows, stride);
    return false;
  }
  uint8_t status = 0;
  if (!useTransformer_) {
    DrawArea(pixels, &status, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
  } else {
    const bool polar = yMin < -45 || yMax > 45;
    DataSourceTransformer::Create(this, pixels, &status, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax,
                                  polar ? metresPerDegree_ : 1.0, polar ? cubeSR_.get() : directSR_.get());
  }
  // Bit 0 of the status stands for data and bit 1 for pixels that are not uniform; a status left
  // at 0 thus comes out as no data and uniform.
  if (hasData) *hasData = (status & 1) != 0;
  if (uniform) *uniform = (status & 2) == 0;
  return true;
}

bool ZyrRasterizedMapSource::DrawArea(uint8_t* pixels, uint8_t* status, bool rgbaOrder, int rows, int cols,
                                      int stride, double yMin, double yMax, double xMin, double xMax) {
  if (status) *status = 0;
  Ref<IPrivateMap> map = QueryAs<IPrivateMap>(map_.get());
  Ref<ISpatialReference> reference;
  // 2
  if (useTransformer_) {
    // In transformer mode the area is read in the layer's own reference, hence the scale of 1. The
    // layer's extent takes the place of fullExtent_ once, and the flag keeps later calls from
    // assigning it again.
    GetSpatialReferenceSource(reference.put());
    if (!fullExtentFromLayer_ && layerExtent_) {
      fullExtent_ = layerExtent_;
      fullExtentFromLayer_ = true;
    }
    currentScale_ = 1.0;
  } else if (yMin >= -45 && yMax <= 45) {
    currentScale_ = unitScale_;
    reference = directSR_;
    if (layer_ && reference) layer_->putref_SpatialReference(reference.get());
    SetEnvelope(fullExtent_.get(), directExtent_[0], directExtent_[2], directExtent_[1], directExtent_[3],
                reference.get());
  } else {
    if (!cubeSR_) {
      ClearArea(pixels, rows, stride);
      return false;
    }
    currentScale_ = metresPerDegree_;
    const double* e = cubeExtent_;
    // An area that starts below -45 uses the south reference and one that starts at or above it
    // the north one; an area from -45 to 60, for example, is north. Where the wanted reference is
    // missing, the cube reference steps in with its own extent.
    if (yMin < -45 && southSR_) reference = southSR_, e = southExtent_;
    else if (yMin >= -45 && northSR_) reference = northSR_, e = northExtent_;
    else reference = cubeSR_;
    if (layer_) layer_->putref_SpatialReference(reference.get());
    SetEnvelope(fullExtent_.get(), e[0], e[2], e[1], e[3], reference.get());
  }
  if (map && reference) map->putref_SpatialReference(reference.get());
  if (Ref<IDrawingTransformation> t = TransformOf(mapTransform_.get()); t && reference)
    t->putref_SpatialReference(reference.get());
  if (!layer_ || !display2d_ || !displayTransform_ || !fullExtent_ || !visibleBounds_ || !drawOptions_) {
    ClearArea(pixels, rows, stride);
    return false;
  }

  // The host's own layer's display-scale limits set aside for the drawing.
  double minScale = 0, maxScale = 0;
  // There is no return between here and the restoring lines below; a new one would leave the
  // host's layer without its limits.
  if (hostScaleLimits_) {
    layer_->get_MinimumScale(&minScale);
    layer_->get_MaximumScale(&maxScale);
    layer_->put_MinimumScale(0);
    layer_->put_MaximumScale(0);
  }
  // AroundThunk changes the switch before a pass and puts this value back after it; the further
  // reset below DrawLayerArea covers a drawing that ends between the two.
  rememberedSwitch_ = DrawOptionsOn(drawOptions_.get());
  if (!overlayObject_) ResetOverlayObject();

  const DrawnPixelRules rules = PixelRules(noResolution_, offscreenAlpha_ != 0, twoPassAlpha_, selectionOnly_);
  AreaDrawing how;
  how.layer = layer_.get();
  how.display = display2d_.get();
  how.cancel = overlayObject_;
  how.fullBounds = fullExtent_.get();
  how.reference = reference.get();
  how.twoPass = twoPassAlpha_ && !selectionOnly_;
  how.phase = selectionOnly_ ? 4 : 1;
  how.scale = currentScale_;
  how.lastUnits = &unitsCode_;
  how.rules = &rules;
  how.secondBackground = kSecondBackground;
  how.context = this;
  how.around = &AroundThunk;
  how.draw = &DrawThunk;
  const AreaDrawingResult result =
      DrawLayerArea(how, pixels, status, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
  PutDrawOptions(drawOptions_.get(), rememberedSwitch_);
  if (hostScaleLimits_) {
    layer_->put_MinimumScale(minScale);
    layer_->put_MaximumScale(maxScale);
  }
  deviceContext_ = nullptr;
  if (result == AreaDrawingResult::kDrawn) return true;
  // A failed drawing clears the area; there is no retry.
  ClearArea(pixels, rows, stride);
  if (status) *status = 0;
  return false;
}

void ZyrRasterizedMapSource::AroundThunk(void* context, bool before, bool secondPass) {
  auto* self = static_cast<ZyrRasterizedMapSource*>(context);
  if (before) {
    // Before a pass the switch goes on for the deepest levels and for a second pass. The factor is
    // set here and not in the constructor, because the level changes from tile to tile.
    PutDrawOptions(self->drawOptions_.get(), secondPass || self->deepLevel_);
    self->ResetOverlayObject();
    if (Ref<ILevelAwareRenderer> r = QueryAs<ILevelAwareRenderer>(self->levelRenderer_.get()))
      r->put_Factor(LevelFactor(self->level_));
  } else {
    PutDrawOptions(self->drawOptions_.get(), self->rememberedSwitch_);
  }
}

HRESULT ZyrRasterizedMapSource::DrawThunk(void* context, IUnknown* display, void* dc, IEnvelope* visibleBounds,
                                          bool) {
  return static_cast<ZyrRasterizedMapSource*>(context)->DrawPass(display, dc, visibleBounds);
}

HRESULT ZyrRasterizedMapSource::DrawPass(IUnknown* display, void* dc, IEnvelope* visibleBounds) {
  deviceContext_ = dc;
  // The bounds are copied into visibleBounds_, so the date-line shift below changes the source's
  // own envelope and not the caller's.
  if (visibleBounds && visibleBounds_) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    visibleBounds->QueryCoords(&x0, &y0, &x1, &y1);
    Ref<ISpatialReference> sr;
    visibleBounds->get_SpatialReference(sr.put());
    SetEnvelope(visibleBounds_.get(), x0, y0, x1, y1, sr.get());
  }
  // 9
  if (Ref<IDrawingTransformation> t = TransformOf(mapTransform_.get())) {
    // The map's transformation takes over the device frame of the display's one, so both describe
    // the same pixels. Without a display transformation the frame is all zeros.
    RECT frame{};
    if (Ref<IDrawingTransformation> own = TransformOf(displayTransform_.get())) own->get_DeviceFrame(&frame);
    t->put_Bounds(fullExtent_.get());
    t->put_DeviceFrame(&frame);
    if (Ref<IDisplayTransformation> v = QueryAs<IDisplayTransformation>(mapTransform_.get()))
      v->put_VisibleBounds(visibleBounds_.get());
  }
  if (selectionOnly_ || !mapView_) return DrawOnce(display, dc, visibleBounds_.get());
  PutMapOption(map_.get());
  HRESULT hr = DrawOnce(display, dc, visibleBounds_.get());
  // The date-line repeat: data continuing past 180 degrees east show again
  // on face 0, past 180 west on face 3.
  double shift = 0;
  // On face 0, bounds of -180 to -170 degrees are drawn again as 180 to 190. currentScale_ turns
  // the 360 degrees into metres when the drawing is in metres. The bounds are put back afterwards,
  // whether or not the repeat succeeded.
  if (m_bEastWrap && face_ == 0) shift = 360.0;
  else if (m_bWestWrap && face_ == 3) shift = -360.0;
  if (shift != 0 && !FAILED(hr)) {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    visibleBounds_->QueryCoords(&x0, &y0, &x1, &y1);
    visibleBounds_->PutCoords(x0 + shift * currentScale_, y0, x1 + shift * currentScale_, y1);
    PutMapOption(map_.get());
    hr = DrawOnce(display, dc, visibleBounds_.get());
    visibleBounds_->PutCoords(x0, y0, x1, y1);
  }
  return hr;
}

HRESULT ZyrRasterizedMapSource::DrawOnce(IUnknown* display, void* dc, IEnvelope* visibleBounds) {
  const LONG d = noResolution_ ? 0 : dpi_;
  const RECT* frame = nullptr;
  RECT own{};
  if (Ref<IDrawingTransformation> t = TransformOf(displayTransform_.get())) {
    t->get_DeviceFrame(&own);
    frame = &own;
  }
  const LONG hdc = static_cast<LONG>(reinterpret_cast<uintptr_t>(dc));
  if (selectionOnly_) {
    // The layer draws straight onto the display here, so the display itself needs the
    // transformation; the view's output gets resolution, frame and bounds as arguments instead.
    if (Ref<IDisplay> screen = QueryAs<IDisplay>(display)) screen->putref_Transform(displayTransform_.get());
    return layer_->Draw(4, display, overlayObject_);
  }
  Ref<IMapView> view = QueryAs<IMapView>(mapView_.get());
  if (!view) return layer_->Draw(1, display, overlayObject_);
  if (altDraw_) {
    Ref<IMapViewAltOutput> alt = QueryAs<IMapViewAltOutput>(mapView_.get());
    if (!alt) return E_FAIL;
    return alt->OutputAlt(hdc, d, frame, visibleBounds, overlayObject_);
  }
  return view->Output(2, layer_.get(), hdc, d, frame, visibleBounds, overlayObject_);
}
