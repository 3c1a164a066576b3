/*
 * Turns feature coverage into elevation samples by drawing the layer into a bitmap and replacing
 * each covered pixel with one height value. The constructor settles what requests rely on: the
 * working copy of the layer, the references, the extents and the source grid. GetTile and GetPage
 * work out the area and pass it to SampleArea, which leaves the drawing to RasterizeArea. That
 * method changes members on the way, namely the working layer's reference and the bounds, and may
 * replace the working layer after a failed drawing.
 */
#include "datasources/elevation/ZyrRasterizedFeatureElevationSource.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "datasources/CubeWkt.h"
#include "datasources/SourceReferences.h"
#include "datasources/SpatialReferenceSupport.h"
#include "datasources/TileExtent.h"
#include "datasources/rasterized/AreaDrawing.h"
#include "datasources/rasterized/DataSourceTransformer.h"
#include "datasources/rasterized/DrawnPixels.h"
#include "datasources/rasterized/ProjectedExtent.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/DrawingSwitches.h"
#include "platform/objectmodel/Legend.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/orbicon/DataSet.h"
#include "platform/orbicon/Manager.h"
#include "platform/windows/Messages.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Consecutive failed drawings of every feature elevation source of the process.
std::atomic<int> g_failedDrawings{0};

// Null when the layer has no such option. The flag belongs to one layer object, so
// ReplaceWorkingLayer repeats this for its new copy.
Ref<IUnknown> DrawingOptionOff(ILayer* layer) {
  Ref<IDrawingOption> option = QueryAs<IDrawingOption>(layer);
  if (option) option->put_Flag(VARIANT_FALSE);
  return Ref<IUnknown>(option.get());
}

// The legend of a layer: its own, or its renderer's.
Ref<ILegendInfo> LegendOf(ILayer* layer) {
  Ref<ILegendInfo> legend = QueryAs<ILegendInfo>(layer);
  if (legend) return legend;
  if (Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(layer)) {
    Ref<IUnknown> renderer;
    drawing->get_Renderer(renderer.put());
    legend = QueryAs<ILegendInfo>(renderer.get());
  }
  return legend;
}

void Recolor(IFillSymbol* fill) {
  Ref<IColor> colour;
  if (FAILED(fill->get_Color(colour.put())) || !colour) return;
  colour->put_RGB(255);
  fill->put_Color(colour.get());
  Ref<ILineSymbol> outline;
  if (SUCCEEDED(fill->get_Outline(outline.put())) && outline) {
    outline->put_Color(colour.get());
    outline->put_Width(5.0);
    fill->put_Outline(outline.get());
  }
}

}  // namespace

int ZyrRasterizedFeatureElevationSource::FailedDrawingCount() { return g_failedDrawings.load(); }

ZyrRasterizedFeatureElevationSource::ZyrRasterizedFeatureElevationSource(bool engineFlag, bool creationFlag,
                                                                         gmxtManager* manager, IUnknown* display,
                                                                         IUnknown* layer, int /*dataType*/)
    : ZyrDataSource(engineFlag, creationFlag, display, layer, kReadsDirectly) {
  // 1
  PlinCreateInstance(CLSID_DrawingDisplay, nullptr, 0x17, IID_IUnknown, drawingDisplay_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, fullBounds_.put_void());
  PlinCreateInstance(CLSID_Envelope, nullptr, 0x17, IEnvelope::kIID, visibleBounds_.put_void());
  PlinCreateInstance(CLSID_DrawingSwitch, nullptr, 0x17, IID_IUnknown, drawingSwitch_.put_void());
  shape_.bytesPerSample = 4;

  // 2
  const elevation::DrawingSettings settings = elevation::ReadDrawingSettings(display, layer);
  sixteenBit_ = settings.sixteenBit;

  // 3
  Ref<ILayer> asLayer = QueryAs<ILayer>(layer);
  workingLayer_ = elevation::CopyLayer(asLayer.get());
  privateCopy_ = static_cast<bool>(workingLayer_);
  // Without a copy the host's own layer is drawn. privateCopy_ records which case holds, and
  // RecolorFillSymbols refuses to run when it is false.
  if (!workingLayer_) workingLayer_ = asLayer;
  drawingOption_ = DrawingOptionOff(workingLayer_.get());

  // 4
  if (Ref<IDrawingDisplay> d = QueryAs<IDrawingDisplay>(drawingDisplay_.get()))
    d->get_DisplayTransformation(transformation_.put());
  geographicScale_ = currentScale_ = 1.0;

  // 5, 6
  geographic_ = MakeGeographicSourceReference(spatialReferenceFactory_, display_);
  // Keeps the degree reference for ComputeCubeExtents, since step 7 may replace geographic_ with
  // the cube reference.
  degree_ = geographic_;
  cube_ = MakeSourceReference(spatialReferenceFactory_, kWorldCubeWkt);
  north_ = MakeSourceReference(spatialReferenceFactory_, kCube901Wkt);
  south_ = MakeSourceReference(spatialReferenceFactory_, kCube902Wkt);
  if (cube_) cubeScale_ = currentScale_ = kCubeScale;

  // 7
  elevation::TakeLayerExtent(workingLayer_.get(), geographic_.get(), &layerExtent_, &layerReference_);
  // For a layer already in the cube projection the equatorial band is drawn in that projection as
  // well. From here on a geographicScale_ other than 1.0 marks this case.
  if (layerReference_ && cube_ && SameNameAs(layerReference_.get(), cube_.get())) {
    geographicScale_ = currentScale_ = cubeScale_;
    geographic_ = cube_;
  }

  // 8: a layer in the cube projection has its extent taken in the cube
  // projection itself, so that dividing by the cube scale gives cube-frame
  // units (degrees divided by metres per unit would be no extent at all).
  elevation::ComputeSourceExtent(display_, layer, workingLayer_.get(), geographic_.get(), geographicScale_,
                                 layerReference_.get(), &layerExtent_, sourceExtent_);

  // 9 to 11
  ComputeCubeExtents();

  // 12
  const double w = sourceExtent_[1] - sourceExtent_[0], h = sourceExtent_[3] - sourceExtent_[2];
  int page[3] = {0, 0, 3};
  double scale = 0;
  ComputeRenderPageSize(layer, display, w, h, page, &scale);
  scaleValue_ = scale * geographicScale_;
  if (Ref<IDrawingTransformation> t = QueryAs<IDrawingTransformation>(transformation_.get())) {
    t->put_Resolution(150.0);
    t->put_Units(11);
    t->put_ReferenceScale(std::fabs(scaleValue_));
  }
  unitsCode_ = 11;

  // 13
  const int pageSize = manager != nullptr ? manager->GetPageSize() : 0;
  // A page size of 0, as without a manager, makes SizeSourceGrid use kDefaultPageSize. GetPage
  // later takes the size of the last row and column of pages from this grid.
  sourceGrid_ = elevation::SizeSourceGrid(settings.properties.get(), GetGlobeRadius(), sourceExtent_, pageSize);
  SetSourceSize(sourceGrid_.width, sourceGrid_.height, 1);

  // 14
  if (GetCreationFlag()) RecolorFillSymbols();
}

ZyrRasterizedFeatureElevationSource::~ZyrRasterizedFeatureElevationSource() { CleanUpOnOwnerThread(); }

void ZyrRasterizedFeatureElevationSource::CleanUp() {
  workingLayer_ = Ref<ILayer>();
  ReleaseMember(overlayObject_);
  geographic_ = Ref<ISpatialReference>();
  cube_ = Ref<ISpatialReference>();
  visibleBounds_ = Ref<IEnvelope>();
  layerExtent_ = Ref<IEnvelope>();
  layerReference_ = Ref<ISpatialReference>();
  fullBounds_ = Ref<IEnvelope>();
  transformation_ = Ref<IUnknown>();
  drawingSwitch_ = Ref<IUnknown>();
  deviceContext_ = nullptr;
  // Borrowed from one of the references, so it is dropped along with them instead of being left to
  // dangle.
  lastReference_ = nullptr;
}

// Needs sourceExtent_, geographicScale_ and layerExtent_ to be set. Multiplying by the scale
// brings cube-frame units back to those of the drawing reference: degrees stay as they are, while
// 10 units of a cube layer become 1113194.9 metres.
void ZyrRasterizedFeatureElevationSource::ComputeCubeExtents() {
  for (int i = 0; i < 4; ++i) scaledExtent_[i] = sourceExtent_[i] * geographicScale_;
  baseHeight_ = 0;
  if (layerExtent_) {
    double z = 0;
    if (SUCCEEDED(layerExtent_->get_ZMin(&z))) baseHeight_ = z;
  }
  if (geographicScale_ != 1.0) {
    // A cube layer's extent is already in cube metres and serves for all three references; the
    // projections below start from degrees and would misread it.
    for (auto& e : cubeExtents_) std::copy(scaledExtent_, scaledExtent_ + 4, e);
    return;
  }
  ComputeProjectedExtent(scaledExtent_, degree_.get(), cube_.get(), cubeExtents_[0]);
  ComputeProjectedExtent(scaledExtent_, degree_.get(), north_.get(), cubeExtents_[1]);
  ComputeProjectedExtent(scaledExtent_, degree_.get(), south_.get(), cubeExtents_[2]);
}

// False means only that there is no private copy; a layer without a legend or fill symbols still
// answers true. Groups and classes that cannot be read are skipped.
bool ZyrRasterizedFeatureElevationSource::RecolorFillSymbols() {
  // Only ever a private copy: the host's own layer keeps the user's symbols.
  if (!privateCopy_) return false;
  Ref<ILegendInfo> legend = LegendOf(workingLayer_.get());
  if (!legend) return true;
  LONG groups = 0;
  legend->get_LegendGroupCount(&groups);
  for (LONG g = 0; g < groups; ++g) {
    Ref<ILegendGroup> group;
    if (FAILED(legend->get_LegendGroup(g, group.put())) || !group) continue;
    LONG classes = 0;
    group->get_ClassCount(&classes);
    for (LONG c = 0; c < classes; ++c) {
      Ref<ILegendClass> item;
      if (FAILED(group->get_Class(c, item.put())) || !item) continue;
      Ref<IUnknown> symbol;
      item->get_Symbol(symbol.put());
      if (Ref<IFillSymbol> fill = QueryAs<IFillSymbol>(symbol.get())) Recolor(fill.get());
    }
  }
  return true;
}

int32_t ZyrRasterizedFeatureElevationSource::CoverageValue() const {
  // trunc(NaN) has no value: a missing height counts as 0 (v = 1).
  double z = std::isnan(baseHeight_) ? 0.0 : baseHeight_;
  z = std::clamp(z, -16384.0, 16383.0);
  // Always odd, so a covered sample never equals the 0 of an uncovered one. A z of 100.7 gives
  // 201, or 201 x 65536 = 13172736 in 32 bits. The clamp keeps v within -32767 .. 32767, so that
  // product fits int32_t too.
  const int32_t v = 2 * static_cast<int32_t>(std::trunc(z)) + 1;
  return (sixteenBit_ ? 2 : 4) == 2 ? v : v * 65536;
}

// Zero is the value of an uncovered sample, so a cleared area reads as no coverage and overwrites
// the 0x80 fill of a tile. The buffer must hold rows x pitch samples, not just rows x columns.
void ZyrRasterizedFeatureElevationSource::Clear(uint8_t* buffer, int rows, int pitch) const {
  if (buffer != nullptr && rows > 0 && pitch > 0)
    std::memset(buffer, 0, static_cast<size_t>(rows) * static_cast<size_t>(sixteenBit_ ? 2 : 4) * static_cast<size_t>(pitch));
}

int ZyrRasterizedFeatureElevationSource::GetTile(bool, uint8_t* buffer, int* byteCount, vozDataSet* dataSet, int face,
                                                 int level, int row, int col, bool* hasData, bool* uniform) {
  if (hasData) *hasData = false;
  if (uniform) *uniform = true;
  // 1
  if (maximumLevel_ == 0 && dataSet != nullptr) {
    // Zero stands for not yet read, so the first data set with another maximum level fixes the
    // level and shape for later calls. Before any data set, shape_ has no samples and
    // BeginElevationTile answers false with a byte count of 0.
    maximumLevel_ = dataSet->GetMaxLevel();
    shape_ = elevation::ElevationTileShape(dataSet->GetTileSize(), sixteenBit_);
  }
  // 2, 3
  double e[4];
  if (!elevation::BeginElevationTile(shape_, buffer, byteCount, face, level, row, col, e)) return 0;
  const int n = shape_.samples;
  // 4, 5
  RefreshLayerState();
  // Set before SampleArea because the drawing callback in RasterizeArea reads it. With a shift of
  // 9 and a maximum level of 20, levels from 12 up are deep; with a maximum of 15 the shift
  // decides and they start at 10.
  deepLevel_ = level > shape_.levelShift && level >= maximumLevel_ - 8;
  // 6: has data and uniform as the disk cache needs them.
  uint8_t flags = 0;
  SampleArea(buffer, n, n, n, e[0], e[1], e[2], e[3], &flags);
  if (hasData) *hasData = (flags & velmar::rasterized::kFlagHasData) != 0;
  if (uniform) *uniform = elevation::SamplesUniform(buffer, static_cast<size_t>(n) * n, shape_.bytesPerSample);
  return 0;
}

int ZyrRasterizedFeatureElevationSource::GetPage(uint8_t* buffer, int pageRow, int pageColumn, int P) {
  if (buffer == nullptr || P <= 0) return 0;
  const elevation::PageArea a = elevation::PageOf(*this, sourceGrid_, pageRow, pageColumn, P);
  SampleArea(buffer, a.rows, a.columns, P, a.yMin, a.yMax, a.xMin, a.xMax);
  return 0;
}

bool ZyrRasterizedFeatureElevationSource::SampleArea(uint8_t* buffer, int rows, int columns, int pitch, double yMin,
                                                     double yMax, double xMin, double xMax, uint8_t* flags) {
  uint8_t ignored = 0;
  if (flags == nullptr) flags = &ignored;
  *flags = 0;
  // Leaves before any drawing, so there is no beep and the buffer keeps its content, which for a
  // tile is the no-data fill.
  if ((yMin < -45 || yMin >= 45) && !cube_) return false;
  const bool drawn = RasterizeArea(buffer, flags, rows, columns, pitch, yMin, yMax, xMin, xMax);
  if (!drawn) MessageBeep(0);
  return drawn;
}

bool ZyrRasterizedFeatureElevationSource::RasterizeArea(uint8_t* buffer, uint8_t* flags, int rows, int columns,
                                                        int pitch, double yMin, double yMax, double xMin,
                                                        double xMax) {
  if (flags) *flags = 0;
  if (buffer == nullptr || rows <= 0 || columns <= 0 || pitch < columns) return false;
  // 2
  ISpatialReference* reference = nullptr;
  const double* full = scaledExtent_;
  if (yMin >= -45 && yMax <= 45) {
    reference = geographic_.get();
    currentScale_ = geographicScale_;
  } else {
    if (!cube_) {
      Clear(buffer, rows, pitch);
      return false;
    }
    currentScale_ = cubeScale_;
    // An area reaching past the band on either side comes here: y from 40 to 50 takes the north
    // reference. The index also selects the matching row of cubeExtents_, so a missing polar
    // reference falls back to index 0 for both.
    int which = yMin < -45 ? 2 : 1;
    if ((which == 2 && !south_) || (which == 1 && !north_)) which = 0;
    reference = which == 2 ? south_.get() : which == 1 ? north_.get() : cube_.get();
    full = cubeExtents_[which];
  }
  lastReference_ = reference;
  if (workingLayer_ && reference != nullptr) workingLayer_->putref_SpatialReference(reference);
  if (fullBounds_) {
    if (reference != nullptr) fullBounds_->putref_SpatialReference(reference);
    // The extent is stored as xmin, xmax, ymin, ymax, while PutCoords takes both minima first,
    // hence the order 0, 2, 1, 3.
    fullBounds_->PutCoords(full[0], full[2], full[1], full[3]);
  }
  if (visibleBounds_ && reference != nullptr) visibleBounds_->putref_SpatialReference(reference);

  // 3 to 8: the drawing, with the switch set to the deep-level flag.
  struct Around {
    // remembered takes the switch's state before the drawing so that the callback can put it back
    // afterwards. The callback reaches this struct through the context pointer, so the struct must
    // outlive the DrawLayerArea call.
    ZyrRasterizedFeatureElevationSource* self;
    bool remembered;
  } around{this, DrawingSwitchOn(drawingSwitch_.get())};
  AreaDrawing how;
  how.layer = workingLayer_.get();
  how.display = drawingDisplay_.get();
  how.fullBounds = fullBounds_.get();
  how.reference = reference;
  how.phase = 1;
  how.scale = currentScale_;
  how.lastUnits = &unitsCode_;
  how.context = &around;
  how.around = [](void* context, bool before, bool) {
    auto* a = static_cast<Around*>(context);
    if (before) {
      PutDrawingSwitch(a->self->drawingSwitch_.get(), a->self->deepLevel_);
      a->self->ResetOverlayObject();
    } else {
      PutDrawingSwitch(a->self->drawingSwitch_.get(), a->remembered);
    }
  };
  if (!overlayObject_) ResetOverlayObject();
  how.cancel = overlayObject_;
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(static_cast<size_t>(rows) * static_cast<size_t>(columns) * 4);
  } catch (const std::bad_alloc&) {
    Clear(buffer, rows, pitch);
    return false;
  }
  uint8_t drawnFlags = 0;
  const AreaDrawingResult result =
      DrawLayerArea(how, pixels.data(), &drawnFlags, false, rows, columns, columns, yMin, yMax, xMin, xMax);

  // This result is neither counted as a failed drawing nor retried.
  if (result == AreaDrawingResult::kCleared) {
    Clear(buffer, rows, pitch);
    return false;
  }
  // fetch_add returns the old count, hence the + 1: the first and second failure in a row retry,
  // and the third gives up before another copy is made.
  if (result == AreaDrawingResult::kDrawingFailed) {
    // 9: retried with a fresh copy at most twice in a row; a copy that
    // cannot be made gives up as the third failure does (the bitmap of a
    // failed drawing is no coverage).
    if (g_failedDrawings.fetch_add(1) + 1 > 2 || !ReplaceWorkingLayer()) {
      // Reset on giving up, so that the next failure may be retried again.
      g_failedDrawings.store(0);
      Clear(buffer, rows, pitch);
      return false;
    }
    // Starts over from the choice of reference, because the new copy has to be given that
    // reference as well.
    return RasterizeArea(buffer, flags, rows, columns, pitch, yMin, yMax, xMin, xMax);
  }

  // 10: covered samples get v, the others 0, the southern row first.
  g_failedDrawings.store(0);
  const int bps = sixteenBit_ ? 2 : 4;
  const int32_t v = CoverageValue();
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  for (size_t i = 0; i < count; ++i) elevation::PutSample(buffer, i, bps, pixels[i * 4 + 3] != 0 ? v : 0);
  // Set on success only; after a failure the flags stay 0 and GetTile reports no data.
  if (flags) *flags = drawnFlags;
  return true;
}

// Copies the working layer rather than the host's, so whatever the save keeps of earlier changes
// carries over. Members change only once the copy exists.
bool ZyrRasterizedFeatureElevationSource::ReplaceWorkingLayer() {
  Ref<ILayer> copy = elevation::CopyLayer(workingLayer_.get());
  if (!copy) return false;
  drawingOption_ = DrawingOptionOff(copy.get());
  workingLayer_ = copy;
  privateCopy_ = true;
  return true;
}
