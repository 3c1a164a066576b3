/*
 * Draws one layer, or just its selected features, into four-byte pixels for globe tiles and source
 * pages. The constructor does the lasting preparation: a private copy of the layer where one can
 * be made, the spatial references, the extents, the way of drawing and the page grid. Tiles and
 * pages then meet in RenderPage, which goes to DrawArea directly or hands the source to the
 * transformer. DrawArea wraps DrawOnce, which picks reference and bounds for the area, sets the
 * layer up and puts back what it changed for that drawing. A failed drawing is repeated with a new
 * copy of the layer, under a failure count shared by the whole process.
 */
#include "datasources/rasterized/ZyrRasterizedVectorsSource.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/SourceReferences.h"
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/TileExtent.h"
#include "datasources/rasterized/AreaDrawing.h"
#include "datasources/rasterized/ProjectedExtent.h"
#include "datasources/rasterized/DataSourceTransformer.h"
#include "datasources/rasterized/GenericRasterization.h"
#include "datasources/rasterized/RasterizedLayerSupport.h"
#include "framework/ComHelpers.h"
#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/LayerKinds.h"
#include "platform/objectmodel/PersistenceService.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/ServiceDescription.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/ObjectStream.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;
using namespace velmar::rasterized;

namespace {

// Consecutive failed drawings of every rasterized vectors source of the process.
std::atomic<int> g_failedDrawings{0};

}  // namespace

int ZyrRasterizedVectorsSource::FailedDrawingCount() { return g_failedDrawings.load(); }

// The order of the steps matters. The working layer comes before everything that asks it
// questions, the references before the extents projected into them, and the extents and the layer
// kind before the page size, resolution and reference scale that depend on them.
ZyrRasterizedVectorsSource::ZyrRasterizedVectorsSource(bool engineFlag, bool creationFlag, gmxtManager* manager,
                                                       IUnknown* display, IUnknown* layer, int /*dataType*/,
                                                       bool selectionOnly)
    : ZyrDataSource(engineFlag, creationFlag, display, layer, kRasterizedVectors) {
  // 1
  PlinCreateInstance(CLSID_DrawingDisplay, nullptr, 0x17, IID_IUnknown, drawingDisplay_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, fullBounds_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, visibleBounds_.put_void());
  PlinCreateInstance(CLSID_DrawingSwitch, nullptr, 0x17, IID_IUnknown, drawingSwitch_.put_void());
  // Must be set before MakeWorkingLayer and ComputeExtents, which both read it to decide whether
  // the selection is carried over and measured.
  selectionOnly_ = selectionOnly;
  bytesPerPixel_ = 4;
  // A re-selection fills the first slot: the selection drawn.
  if (selectionOnly_) selectionMode_ = 1;

  // 2
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.getLayerGlobeProperties != nullptr && display != nullptr && layer != nullptr)
    host.getLayerGlobeProperties(display, layer, globeProperties_.put());
  // fullRange_ is kept for the first tile, where RenderTile passes it to the level rules as an
  // exemption.
  if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(globeProperties_.get())) {
    VARIANT_BOOL on = VARIANT_FALSE;
    loading->get_FullRange(&on);
    fullRange_ = on != VARIANT_FALSE;
  }

  MakeWorkingLayer(layer);  // 3
  // Has to name the same object as workingLayer_; ReplaceWorkingLayer sets it again when it swaps
  // the layer.
  selectionLayer_ = workingLayer_.get();
  ReadCatalogSwitch();       // 4
  drawingOption_ = DrawingOptionOf(workingLayer_.get());  // 5

  // 6
  if (Ref<IDrawingDisplay> d = QueryAs<IDrawingDisplay>(drawingDisplay_.get()))
    d->get_DisplayTransformation(transformation_.put());
  // Starting values: MakeSpatialReferences changes currentScale_ once the world cube exists, and
  // ComputeExtents changes geographicScale_ for a layer that is already in that cube.
  geographicScale_ = currentScale_ = 1.0;

  MakeSpatialReferences();  // 7
  ComputeExtents(layer);    // 8 to 14

  // 15
  Ref<IDrawingTransformation> transform = QueryAs<IDrawingTransformation>(transformation_.get());
  if (transform) transform->put_Option(VARIANT_TRUE);

  // 16
  if (Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(workingLayer_.get());
      drawing && Answers(workingLayer_.get(), IFeatureLayer::kIID)) {
    // A renderer that takes transparency from a field asks for two passes. The field name must not
    // be empty; a null BSTR has length 0 and so counts as none, and SysFreeString accepts it too.
    Ref<IUnknown> renderer;
    drawing->get_Renderer(renderer.put());
    if (Ref<IRendererTransparency> t = QueryAs<IRendererTransparency>(renderer.get())) {
      BSTR field = nullptr;
      if (SUCCEEDED(t->get_TransparencyField(&field)) && SysStringLen(field) > 0) twoPass_ = true;
      SysFreeString(field);
    }
  }
  if (Answers(workingLayer_.get(), ILayerEffects::kIID)) twoPass_ = true;

  // 17
  double resolution = 150;
  // Has to run before the resolution is put on the transformation, because it may set keyColour_,
  // which turns the 150 into 0 and leaves the reference scale unset.
  DecideLayerKind(layer);
  if (keyColour_) resolution = 0;

  // 18
  int pageSize = manager != nullptr ? manager->GetPageSize() : 0;
  int page[3] = {0, 0, 3};
  double scale = 0;
  ComputeRenderPageSize(layer, display, geographicExtent_[1] - geographicExtent_[0],
                        geographicExtent_[3] - geographicExtent_[2], page, &scale);
  // The sign is kept: RenderTile tests for a negative value, while the transformation below gets
  // the absolute one.
  scaleValue_ = scale * geographicScale_;

  // 19
  if (transform) {
    transform->put_Resolution(resolution);
    transform->put_Units(11);
    if (!keyColour_) transform->put_ReferenceScale(std::fabs(scaleValue_));
  }
  // Matches the units just put on the transformation. DrawOnce passes the address of this member
  // to the drawing, so the code lives on from one drawing to the next.
  unitsCode_ = 11;

  // 20: a page size of 0 or less would divide by zero; the map source's own
  // page size stands in for it.
  int width = page[0], height = page[1];
  // A selection is rendered at half the size in both directions, and no side goes below 32: a
  // selection page 50 wide becomes 25 and then 32.
  if (selectionOnly_) width /= 2, height /= 2;
  width = std::max(width, 32);
  height = std::max(height, 32);
  if (pageSize <= 0) pageSize = kDefaultPageSize;
  // GetPage needs the last column and row with their sizes, since pages at the right and bottom
  // edges can be smaller than the rest.
  const PageGrid grid = MakePageGrid(width, height, pageSize);
  lastColumn_ = grid.lastColumn, lastColumnWidth_ = grid.lastColumnWidth;
  lastRow_ = grid.lastRow, lastRowHeight_ = grid.lastRowHeight;

  // 21
  SetSourceSize(width, height, 3);
  SetHasAlpha(true);
}

// Chooses the layer that will be drawn. The host's own layer is the starting choice and stays in
// place for whole-globe layers, for layers that cannot be persisted and when copying fails;
// privateCopy_ tells later code which case holds. For a selection-only source the selected ids are
// read from the host's layer and added again to the layer chosen.
void ZyrRasterizedVectorsSource::MakeWorkingLayer(IUnknown* layer) {
  Ref<ILayer> asLayer = QueryAs<ILayer>(layer);
  workingLayer_ = asLayer;
  wholeGlobe_ = Answers(layer, IID_WholeGlobeLayer);
  if (!asLayer || wholeGlobe_ || !Answers(layer, IPersistStream::kIID)) return;

  Ref<IPersistenceService> persistence = PersistenceService();
  selectedIds_.clear();
  Ref<IUnknown> persistenceSwitch;
  bool switchedOff = false;
  // Reads the selected ids from the host's layer, then turns the selection persistence switch off
  // if it was on, so that the ids travel through selectedIds_. Without a selection it leaves the
  // switch alone.
  auto beforeSave = [&] {
    if (!selectionOnly_) return;
    Ref<ISelectionSet> set = SelectionOf(layer);
    if (!set) return;
    const LONGLONG count = SelectionCount(set.get());
    // The count is used as a 32-bit number further on. One outside that range leaves selectedIds_
    // empty, so the restoring step below is skipped.
    if (count < INT32_MIN || count > INT32_MAX) {
      LogCountConversionError(count);  // 0x80040959: no selection is carried over
      return;
    }
    if (count <= 0) return;
    Ref<IEnumIDs> ids;
    if (SUCCEEDED(set->get_IDs(ids.put())) && ids) {
      // The count taken earlier also caps the list, in case the enumeration yields more ids than
      // the set reported.
      LONGLONG id = -1;
      while (ids->Next(&id) == S_OK && selectedIds_.size() < static_cast<size_t>(count)) selectedIds_.push_back(id);
    }
    PlinCreateInstance(CLSID_SelectionPersistenceSwitch, nullptr, 0x17, IID_IUnknown, persistenceSwitch.put_void());
    if (persistenceSwitch && DrawingSwitchOn(persistenceSwitch.get())) {
      PutDrawingSwitch(persistenceSwitch.get(), false);
      switchedOff = true;
    }
  };
  // Turns the switch back on only if beforeSave turned it off; a switch that the user had off
  // stays off.
  auto afterSave = [&] {
    if (switchedOff) PutDrawingSwitch(persistenceSwitch.get(), true);
  };
  Ref<ILayer> copy = CopyLayer(asLayer.get(), persistence.get(), beforeSave, afterSave);
  if (copy) {
    // The copy is made visible even if the host has the layer hidden; the host's own layer keeps
    // its state.
    copy->put_Visible(VARIANT_TRUE);
    if (persistence) persistence->FinishLoad(copy.get());
    workingLayer_ = copy;
    privateCopy_ = true;
  }
  // Non-empty only for a selection-only source. The old selection is cleared first so that exactly
  // the remembered ids are drawn; ComputeExtents later fills the slot again with the count the
  // layer itself reports.
  if (!selectedIds_.empty()) {
    if (Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(workingLayer_.get())) {
      selection->Clear();
      Ref<ISelectionSet> set;
      selection->get_SelectionSet(set.put());
      HoldSelection(selectionSlots_[0], set.get(), static_cast<int32_t>(selectedIds_.size()));
      if (set) set->AddList(static_cast<LONG>(selectedIds_.size()), selectedIds_.data());
    }
  }
  // The mark goes on the globe properties found for the copy, and is left out when the host's own
  // layer is being drawn.
  if (privateCopy_) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    Ref<IUnknown> properties;
    if (host.getLayerGlobeProperties != nullptr && display_ != nullptr)
      host.getLayerGlobeProperties(display_, workingLayer_.get(), properties.put());
    if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(properties.get()))
      loading->put_CopyMark(VARIANT_TRUE);
  }
}

void ZyrRasterizedVectorsSource::ReadCatalogSwitch() {
  if (!Answers(workingLayer_.get(), IID_RasterCatalogLayer) && !Answers(workingLayer_.get(), IID_RasterCatalogLayer2))
    return;
  if (GenericRasterizationValue() > 0) return;  // 0, or a key that cannot be opened: the catalog's own is off
  if (Ref<IRasterCatalogRasterization> own = QueryAs<IRasterCatalogRasterization>(workingLayer_.get()))
    own->put_OwnRasterization(VARIANT_FALSE);
}

// The reference is detached, so the caller owns it; MakeSpatialReferences passes it to a Ref with
// false to take over that ownership.
ISpatialReference* ZyrRasterizedVectorsSource::MakeReference(const char* wkt) {
  return MakeSourceReference(spatialReferenceFactory_, wkt).detach();
}

// geographicDrawing_ and projecting_ begin as the same reference but have separate uses: extents
// are projected into projecting_, while the equatorial band is drawn in geographicDrawing_, which
// ComputeExtents may replace by the world cube.
void ZyrRasterizedVectorsSource::MakeSpatialReferences() {
  Ref<ISpatialReference> gcs = MakeGeographicSourceReference(spatialReferenceFactory_, display_);
  geographicDrawing_ = gcs;
  projecting_ = gcs;
  worldCube_ = Ref<ISpatialReference>(MakeReference(kWorldCubeWkt), false);
  if (worldCube_) cubeScale_ = currentScale_ = kCubeScale;
  cube901_ = Ref<ISpatialReference>(MakeReference(kCube901Wkt), false);
  cube902_ = Ref<ISpatialReference>(MakeReference(kCube902Wkt), false);
}

// Works from the layer's own extent to the ones used for drawing: layerExtent_ in the layer's
// reference, then the covered area projected into projecting_ and snapped, then the clamped
// drawing extent, and last one extent for each cube reference.
void ZyrRasterizedVectorsSource::ComputeExtents(IUnknown* layer) {
  // 8
  Ref<ISpatialReference> layerSr;
  if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(workingLayer_.get())) {
    Ref<IEnvelope> extent;
    if (SUCCEEDED(source->get_Extent(extent.put())) && extent) velmar::GetObjectExtent(extent.get(), layerExtent_.put());
    source->get_SpatialReference(layerSr.put());
  }
  // A layer without a reference is treated as being in projecting_. Its extent is projected if it
  // carries a reference of its own; otherwise the coordinates stay as they are and are only
  // labelled.
  if (!layerSr && projecting_) {
    if (workingLayer_) workingLayer_->putref_SpatialReference(projecting_.get());
    if (layerExtent_) {
      Ref<ISpatialReference> own;
      layerExtent_->get_SpatialReference(own.put());
      if (own) layerExtent_->Project(projecting_.get());
      else layerExtent_->putref_SpatialReference(projecting_.get());
    }
    layerSr = projecting_;
  }
  // 9
  if (layerSr && SameNameAs(layerSr.get(), worldCube_.get())) {
    // The layer is already in the world cube, so the band is drawn there as well. Dropping the two
    // polar references makes DrawOnce fall back to the world cube for the polar faces.
    geographicScale_ = currentScale_ = cubeScale_;
    geographicDrawing_ = worldCube_;
    cube901_ = Ref<ISpatialReference>();
    cube902_ = Ref<ISpatialReference>();
  }

  // 10
  const DataSourceHostServices host = GetDataSourceHostServices();
  Ref<IEnvelope> cover;
  auto fromDisplay = [&] {
    Ref<IUnknown> e;
    if (host.getLayerExtent != nullptr && display_ != nullptr && layer != nullptr)
      host.getLayerExtent(display_, layer, e.put());
    cover = QueryAs<IEnvelope>(e.get());
  };
  if (selectionOnly_) {
    // The selected shapes give a tighter area than the whole layer; the display's extent stands in
    // when they give none.
    Ref<ISelectionSet> set = SelectionOf(workingLayer_.get());
    const LONGLONG count = SelectionCount(set.get());
    // A count that does not fit in 32 bits is held as INT32_MAX. RenderPage only asks whether it
    // is zero, so such a selection still draws.
    HoldSelection(selectionSlots_[0], set.get(),
                  count > INT32_MAX || count < INT32_MIN ? INT32_MAX : static_cast<int32_t>(count));
    cover = SelectedShapesExtent(workingLayer_.get(), set.get(), selectionSlots_[0].count);
    if (!cover) fromDisplay();
  } else {
    fromDisplay();
  }

  // 11
  if (!layerExtent_ && cover) {
    // A layer that reports no extent borrows the covered area, brought into the layer's reference,
    // because GetExtentSource hands out this member and the reprojected drawing takes its full
    // bounds from it.
    velmar::GetObjectExtent(cover.get(), layerExtent_.put());
    if (layerExtent_ && layerSr) layerExtent_->Project(layerSr.get());
  }

  // 12
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  if (cover) {
    Ref<IEnvelope> geographic;
    velmar::GetObjectExtent(cover.get(), geographic.put());
    if (geographic) {
      Ref<ISpatialReference> sr;
      geographic->get_SpatialReference(sr.put());
      if (sr && projecting_) geographic->Project(projecting_.get());
      // Preset to true, so if the call leaves the value unset the extent counts as empty and the
      // coordinates stay 0.
      VARIANT_BOOL empty = VARIANT_TRUE;
      geographic->get_IsEmpty(&empty);
      if (!empty) geographic->QueryCoords(&xmin, &ymin, &xmax, &ymax);
    }
  }
  // One NaN or infinite coordinate discards all four, before the snapping and clamping below can
  // work with it.
  if (!std::isfinite(xmin) || !std::isfinite(ymin) || !std::isfinite(xmax) || !std::isfinite(ymax))
    xmin = ymin = xmax = ymax = 0;
  SnapGeographicExtent(xmin, ymin, xmax, ymax);
  if (wholeGlobe_) xmin = -180, ymin = -90, xmax = 180, ymax = 90;
  // Stored as xmin, xmax, ymin, ymax, unlike the xmin, ymin, xmax, ymax order of QueryCoords. The
  // other four-value extents here follow the same order, which is why SetEnvelope is later given
  // elements 0, 2, 1, 3.
  geographicExtent_[0] = xmin, geographicExtent_[1] = xmax, geographicExtent_[2] = ymin, geographicExtent_[3] = ymax;

  // 13
  const double g = geographicScale_;
  double x0 = std::clamp(xmin / g, -180.0, 180.0), x1 = std::clamp(xmax / g, -180.0, 180.0);
  double y0 = std::clamp(ymin / g, -90.0, 90.0), y1 = std::clamp(ymax / g, -90.0, 90.0);
  // A single point or a straight line would have no area. With g = 1, x = 10 becomes 9.995 to
  // 10.005; the height is widened in the same way.
  if (x0 == x1) x0 -= 0.005, x1 += 0.005;
  if (y0 == y1) y0 -= 0.005, y1 += 0.005;
  drawingExtent_[0] = x0 * g, drawingExtent_[1] = x1 * g, drawingExtent_[2] = y0 * g, drawingExtent_[3] = y1 * g;

  // 14
  if (geographicScale_ == 1.0) {
    // Slot 0 belongs to the world cube, 1 to cube901_ and 2 to cube902_; DrawOnce indexes the
    // array with the same numbers.
    ComputeCubeExtent(worldCube_.get(), cubeExtents_[0]);
    ComputeCubeExtent(cube901_.get(), cubeExtents_[1]);
    ComputeCubeExtent(cube902_.get(), cubeExtents_[2]);
  } else {
    for (auto& e : cubeExtents_) std::copy(drawingExtent_, drawingExtent_ + 4, e);
  }
}

void ZyrRasterizedVectorsSource::ComputeCubeExtent(ISpatialReference* target, double out[4]) {
  ComputeProjectedExtent(drawingExtent_, projecting_.get(), target, out);
}

// Decides between direct and reprojected drawing; the first matching group of tests wins. Most
// questions go to the host's layer, but the feature tests use workingLayer_, whose scale limits
// may have to change.
void ZyrRasterizedVectorsSource::DecideLayerKind(IUnknown* layer) {
  if (Answers(layer, IID_MapServiceLayer) || Answers(layer, IID_TileServiceLayer) || Answers(layer, IID_TiledLayer) ||
      Answers(layer, IID_TiledLayer2)) {
    // Service and tiled layers are drawn directly with a key colour and skip the reference tests
    // below.
    keyColour_ = true;
    reproject_ = false;
    return;
  }
  Ref<ISpatialReference> sr;
  if (Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(layer)) source->get_SpatialReference(sr.put());
  // Layers that are neither a group nor a service keep passed true and code 0 and go on to the
  // later tests. A group or service that fails, or that passes with code 4326, is drawn through
  // the transformer.
  int code = 0;
  bool passed = true;
  if (Answers(layer, IGroupLayerTag::kIID)) {
    passed = LayerTreeSupportsSpatialReference(layer, sr.get(), &code);
  } else if (Ref<IServiceLayer> service = QueryAs<IServiceLayer>(layer)) {
    Ref<IServiceDescription> description;
    service->get_ServiceDescription(description.put());
    passed = description && ServiceSupportsSpatialReference(description.get(), sr.get(), &code);
  }
  if (passed && code == 4326) passed = false;
  if (!passed) {
    reproject_ = true;
    return;
  }
  if (Answers(layer, IID_TinLayer) || Answers(layer, IID_TinLayer2)) {
    reproject_ = true;
    return;
  }
  if (Ref<IFeatureLayer> feature = QueryAs<IFeatureLayer>(workingLayer_.get())) {
    // The scale range must not hide the layer at the drawing's scales; the
    // host's own layer gets it back after every drawing.
    if (privateCopy_) {
      feature->put_MinimumScale(0);
      feature->put_MaximumScale(0);
    } else {
      hostScaleLimits_ = true;
    }
    Ref<IFeatureClass> fc;
    // Stays 0 when the feature class cannot be had, so such a layer is drawn directly.
    LONG type = 0;
    if (SUCCEEDED(feature->get_FeatureClass(fc.put())) && fc) fc->get_ShapeType(&type);
    if (type == 1 || type == 2) {
      reproject_ = true;
      // Makes RenderTile report data even for a tile that came out empty or uniform.
      flagBytes_[0] = 1;
    }
  }
}

ZyrRasterizedVectorsSource::~ZyrRasterizedVectorsSource() { CleanUpOnOwnerThread(); }

// Raw members go through ReleaseMember, while Ref members are emptied by assignment. The device
// context is only forgotten here, not freed.
void ZyrRasterizedVectorsSource::CleanUp() {
  ReleaseMember(display_);
  ReleaseMember(overlayObject_);
  workingLayer_ = Ref<ILayer>();
  selectionLayer_ = nullptr;
  ReleaseSelectionSlots();
  ReleaseMember(spatialReferenceFactory_);
  ReleaseMember(keyedObjectSet_);
  drawingOption_ = Ref<IUnknown>();
  drawingDisplay_ = Ref<IUnknown>();
  geographicDrawing_ = Ref<ISpatialReference>();
  projecting_ = Ref<ISpatialReference>();
  worldCube_ = Ref<ISpatialReference>();
  cube901_ = Ref<ISpatialReference>();
  cube902_ = Ref<ISpatialReference>();
  fullBounds_ = Ref<IEnvelope>();
  visibleBounds_ = Ref<IEnvelope>();
  transformation_ = Ref<IUnknown>();
  drawingSwitch_ = Ref<IUnknown>();
  globeProperties_ = Ref<IUnknown>();
  layerExtent_ = Ref<IEnvelope>();
  deviceContext_ = nullptr;
}

// Any pointer may be null. Both bounds of x come before those of y, as in the member array.
void ZyrRasterizedVectorsSource::GetGeographicExtent(double* xmin, double* xmax, double* ymin, double* ymax) const {
  if (xmin) *xmin = geographicExtent_[0];
  if (xmax) *xmax = geographicExtent_[1];
  if (ymin) *ymin = geographicExtent_[2];
  if (ymax) *ymax = geographicExtent_[3];
}

void ZyrRasterizedVectorsSource::GetLastPage(int* column, int* columnWidth, int* row, int* rowHeight) const {
  if (column) *column = lastColumn_;
  if (columnWidth) *columnWidth = lastColumnWidth_;
  if (row) *row = lastRow_;
  if (rowHeight) *rowHeight = lastRowHeight_;
}

// On failure *sr is left untouched, so callers should start from null; on success they own the
// reference.
void ZyrRasterizedVectorsSource::GetSpatialReferenceSource(ISpatialReference** sr) {
  if (sr == nullptr) return;
  Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(workingLayer_.get());
  Ref<ISpatialReference> own;
  if (!source || FAILED(source->get_SpatialReference(own.put())) || !own) return;
  PrepareSpatialReference(own.get());
  *sr = own.detach();
}

// Leaves *extent untouched when the layer has no known extent.
void ZyrRasterizedVectorsSource::GetExtentSource(IEnvelope** extent) {
  if (extent == nullptr || !layerExtent_) return;
  layerExtent_.CopyTo(extent);
}

// ---- tiles and pages

int ZyrRasterizedVectorsSource::GetTile(bool flag, uint8_t* pixels, int* byteCount, vozDataSet* dataSet, int face,
                                        int level, int row, int col, bool* hasData, bool* uniform) {
  Block block;
  // Without a data set the tile size is 0, and RenderTile then takes its nothing-to-draw path with
  // a byte count of 0.
  block.tileSize = dataSet != nullptr ? dataSet->GetTileSize() : 0;
  const int T = std::max(block.tileSize, 0);
  if (pixels != nullptr) block.Install(pixels, T * T * 4);
  RenderTile(flag, dataSet, face, level, row, col, &block);
  if (byteCount) *byteCount = block.bytesWritten;
  if (hasData) *hasData = block.hasData != 0;
  if (uniform) *uniform = block.uniform != 0;
  return 0;
}

// Lets the level rules decide whether and where the tile is drawn, then renders it with RenderPage
// and adjusts the answer. The result is in the block; the return value is 0 on every path.
int ZyrRasterizedVectorsSource::RenderTile(bool, vozDataSet* dataSet, int face, int level, int row, int col,
                                           Block* block) {
  if (block == nullptr) return 0;
  const int T = block->tileSize;
  levels_.SetTileSize(T);
  // The level rules are started once, from the first data set that arrives; cut and maximum level
  // of later data sets are not read.
  if (!levels_.Started() && dataSet != nullptr) {
    const bool exempt = fullRange_ || Answers(workingLayer_.get(), IID_CoarseLevelExemptLayer);
    const double area = (drawingExtent_[3] - drawingExtent_[2]) * (drawingExtent_[1] - drawingExtent_[0]);
    levels_.Start(dataSet->GetCutLevel(), dataSet->GetMaxLevel(), exempt, area);
  }
  block->bytesPerPixel = bytesPerPixel_;
  const int bytes = std::max(T, 0) * std::max(T, 0) * 4;
  block->bytesWritten = bytes;
  // Read again for each tile, so a changed visibility distance takes effect without a new source.
  if (Ref<ILayerTileLoading> loading = QueryAs<ILayerTileLoading>(globeProperties_.get())) {
    double v = 0;
    loading->get_VisibilityDistance(&v);
    levels_.ApplyVisibility(v, [&](int L) {
      double metres = 0;
      loading->get_LevelDistance(L, &metres);
      return metres;
    });
  }
  const RasterizedTileLevels::Tile tile = levels_.Decide(face, level, row, col);
  // Replaces a buffer only if the block owns it and it is missing or of another size; a buffer the
  // block does not own is left alone.
  auto holdBuffer = [&] {
    if (block->ownsBuffer && (block->buffer == nullptr || block->bufferCapacity != bytes)) block->Install(nullptr, bytes);
  };
  // A tile that is not drawn is zeroed but still reported as having data, with the byte count
  // negated: for a tile size of 256 that is -262144. Callers can tell it from a drawn tile by the
  // sign.
  if (!tile.draw || T <= 0) {
    holdBuffer();
    if (block->buffer != nullptr) std::memset(block->buffer, 0, static_cast<size_t>(bytes));
    block->hasData = 1;
    block->uniform = 0;
    block->bytesWritten = -bytes;
    return 0;
  }
  // Must be set before RenderPage, since the callback in DrawOnce reads it to set the drawing
  // switch.
  deepLevel_ = tile.deep;
  RefreshLayerState();
  holdBuffer();
  bool hasData = false, uniform = false;
  if (block->buffer != nullptr)
    RenderPage(block->buffer, true, T, T, T, tile.yMin, tile.yMax, tile.xMin, tile.xMax, &hasData, &uniform);
  // An empty or uniform result is not passed on as such in these cases; the tile is reported as
  // ordinary data instead.
  if ((uniform || !hasData) && (flagBytes_[0] || flagBytes_[1] || scaleValue_ < 0 || tile.ratio > 4.0)) {
    hasData = true;
    uniform = false;
  }
  block->hasData = hasData ? 1 : 0;
  block->uniform = uniform ? 1 : 0;
  return 0;
}

// Pages are not in RGBA order, unlike tiles. The stride stays P even where an edge page has fewer
// columns, so rows keep their place in the caller's buffer.
int ZyrRasterizedVectorsSource::GetPage(uint8_t* pixels, int r, int c, int P) {
  const PageArea a = AreaOfPage(*this, {lastColumn_, lastColumnWidth_, lastRow_, lastRowHeight_}, r, c, P);
  bool hasData = false, uniform = false;
  RenderPage(pixels, false, a.rows, a.cols, P, a.yMin, a.yMax, a.xMin, a.xMax, &hasData, &uniform);
  return 0;
}

bool ZyrRasterizedVectorsSource::RenderPage(uint8_t* pixels, bool rgbaOrder, int rows, int cols, int stride,
                                            double yMin, double yMax, double xMin, double xMax, bool* hasData,
                                            bool* uniform) {
  if (hasData) *hasData = false;
  if (uniform) *uniform = false;
  // With nothing selected the area is cleared and false returned before any drawing is set up.
  if (selectionOnly_ && selectionSlots_[0].count == 0) {
    ClearArea(pixels, rows, stride);
    return false;
  }
  uint8_t flags = 0;
  if (!reproject_) {
    DrawArea(pixels, &flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
  } else {
    // Beyond 45 degrees north or south the area lies on a polar face, so the transformer gets the
    // world cube and its scale in place of the band's reference and 1.0.
    const bool polar = yMin < -45 || yMax > 45;
    DataSourceTransformer::Create(this, pixels, &flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax,
                                  polar ? cubeScale_ : 1.0, polar ? worldCube_.get() : geographicDrawing_.get());
  }
  // Bit 1 means data were found, bit 2 that the pixels differ: flags 3 give data and not uniform,
  // 1 gives uniform data, and 0 gives no data and uniform.
  if (hasData) *hasData = (flags & 1) != 0;
  if (uniform) *uniform = (flags & 2) == 0;
  return true;
}

// Repeats itself after a failure. Starting from a count of 0, the first and second failures each
// lead to a new copy and another try; the third makes the count 3, which resets it, clears the
// pixels and returns false. The count is shared, so failures of other sources use up tries as
// well.
bool ZyrRasterizedVectorsSource::DrawArea(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols,
                                          int stride, double yMin, double yMax, double xMin, double xMax) {
  bool failed = false;
  const bool drawn = DrawOnce(pixels, flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax, &failed);
  if (!failed) return drawn;
  // A failed drawing: retried with a fresh copy of the layer, at most twice in a row.
  if (g_failedDrawings.fetch_add(1) + 1 > 2 || !ReplaceWorkingLayer()) {
    g_failedDrawings.store(0);
    ClearArea(pixels, rows, stride);
    return false;
  }
  return DrawArea(pixels, flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
}

// Draws the area once, without retrying. *drawingFailed is set only when the drawing itself
// failed; the other false returns do not lead DrawArea to try again.
bool ZyrRasterizedVectorsSource::DrawOnce(uint8_t* pixels, uint8_t* flags, bool rgbaOrder, int rows, int cols,
                                          int stride, double yMin, double yMax, double xMin, double xMax,
                                          bool* drawingFailed) {
  *drawingFailed = false;
  if (flags) *flags = 0;
  // The reference and the full bounds of the band.
  Ref<ISpatialReference> reference;
  if (reproject_) {
    GetSpatialReferenceSource(reference.put());
    // The layer's extent is fetched until it is found once and then reused. The envelope is shared
    // with layerExtent_, and the branches that write into fullBounds_ are not taken while
    // reproject_ is set.
    if (!fullBoundsFromLayer_) {
      Ref<IEnvelope> own;
      GetExtentSource(own.put());
      if (own) {
        fullBounds_ = own;
        fullBoundsFromLayer_ = true;
      }
    }
    currentScale_ = 1.0;
  } else if (yMin >= -45 && yMax <= 45) {
    // The reference is put on the layer for each drawing, because the previous area may have been
    // on a polar face and left another one there.
    currentScale_ = geographicScale_;
    reference = geographicDrawing_;
    if (workingLayer_ && reference) workingLayer_->putref_SpatialReference(reference.get());
    SetEnvelope(fullBounds_.get(), drawingExtent_[0], drawingExtent_[2], drawingExtent_[1], drawingExtent_[3],
                reference.get());
  } else {
    if (!worldCube_) {
      ClearArea(pixels, rows, stride);
      return false;
    }
    currentScale_ = cubeScale_;
    // An area of -90 to -45 picks slot 2 and one of 45 to 90 slot 1; if that reference is missing,
    // slot 0, the world cube, is used.
    int which = 0;
    if (yMin < -45) which = cube902_ ? 2 : 0;
    else which = cube901_ ? 1 : 0;
    reference = which == 2 ? cube902_ : which == 1 ? cube901_ : worldCube_;
    if (workingLayer_) workingLayer_->putref_SpatialReference(reference.get());
    const double* e = cubeExtents_[which];
    SetEnvelope(fullBounds_.get(), e[0], e[2], e[1], e[3], reference.get());
  }

  // The selection's colour, and the host's own layer's scale range set aside.
  if (selectionOnly_) {
    // Asked for at each drawing, so a new selection colour on the display shows up in the next
    // tile.
    const DataSourceHostServices host = GetDataSourceHostServices();
    Ref<IUnknown> colour;
    if (host.getSelectionColor != nullptr && display_ != nullptr) host.getSelectionColor(display_, colour.put());
    if (Ref<ILayerSelectionColor> s = QueryAs<ILayerSelectionColor>(workingLayer_.get()))
      s->putref_SelectionColor(QueryAs<IColor>(colour.get()).get());
  }
  double minScale = 0, maxScale = 0;
  // The limits are saved after the last early return above, so from here on the restoring code
  // below is reached.
  if (hostScaleLimits_ && workingLayer_) {
    workingLayer_->get_MinimumScale(&minScale);
    workingLayer_->get_MaximumScale(&maxScale);
    workingLayer_->put_MinimumScale(0);
    workingLayer_->put_MaximumScale(0);
  }

  struct Around {
    ZyrRasterizedVectorsSource* self;
    // State of the drawing switch before this drawing, put back after each pass.
    bool remembered;
  } around{this, DrawingSwitchOn(drawingSwitch_.get())};
  AreaDrawing how;
  how.layer = workingLayer_.get();
  how.display = drawingDisplay_.get();
  how.cancel = overlayObject_;
  how.fullBounds = fullBounds_.get();
  how.reference = reference.get();
  how.keyColour = keyColour_;
  how.twoPass = twoPass_ && !selectionOnly_;
  how.phase = selectionOnly_ ? 4 : 1;
  how.scale = currentScale_;
  how.lastUnits = &unitsCode_;
  how.context = &around;
  // Runs before and after a pass. The switch is on for a second pass or a deep level and off
  // otherwise, whatever its earlier state.
  how.around = [](void* context, bool before, bool secondPass) {
    auto* a = static_cast<Around*>(context);
    if (before) {
      PutDrawingSwitch(a->self->drawingSwitch_.get(), secondPass || a->self->deepLevel_);
      a->self->ResetOverlayObject();
      // The overlay object may have been made just now.
    } else {
      PutDrawingSwitch(a->self->drawingSwitch_.get(), a->remembered);
    }
  };
  // The pointer copied into how above is null if no overlay object existed yet, so it is read
  // again once one has been made.
  if (!overlayObject_) ResetOverlayObject();
  how.cancel = overlayObject_;
  const AreaDrawingResult result = DrawLayerArea(how, pixels, flags, rgbaOrder, rows, cols, stride, yMin, yMax, xMin, xMax);
  // Done before the result is looked at, so a failed drawing also gives the host its limits back,
  // and a retry copies the layer with its real range.
  if (hostScaleLimits_ && workingLayer_) {
    workingLayer_->put_MinimumScale(minScale);
    workingLayer_->put_MaximumScale(maxScale);
  }
  switch (result) {
    case AreaDrawingResult::kDrawn:
      // A success of one source ends the run of failures for the whole process.
      g_failedDrawings.store(0);
      return true;
    case AreaDrawingResult::kDrawingFailed:
      *drawingFailed = true;
      return false;
    default:
      return false;
  }
}

// Swaps in a new copy made from the current working layer. If no copy can be made it returns false
// and changes nothing, which ends the retries in DrawArea.
bool ZyrRasterizedVectorsSource::ReplaceWorkingLayer() {
  if (!workingLayer_ || !Answers(workingLayer_.get(), IPersistStream::kIID)) return false;
  Ref<IPersistenceService> persistence = PersistenceService();
  Ref<ILayer> copy = CopyLayer(workingLayer_.get(), persistence.get(), [] {}, [] {});
  if (!copy) return false;
  copy->put_Visible(VARIANT_TRUE);
  // The drawing option and selectionLayer_ belong to a particular layer object, so both have to
  // follow the new copy.
  drawingOption_ = DrawingOptionOf(copy.get());
  workingLayer_ = copy;
  selectionLayer_ = workingLayer_.get();
  privateCopy_ = true;
  if (hostScaleLimits_) {
    // A private copy from now on: its range is set aside for good.
    hostScaleLimits_ = false;
    workingLayer_->put_MinimumScale(0);
    workingLayer_->put_MaximumScale(0);
  }
  return true;
}
