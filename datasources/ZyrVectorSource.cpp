// ZyrVectorSource: construction, whole-layer runs, per-tile loading, clean-up.
#include "datasources/ZyrVectorSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "datasources/ComQuery.h"
#include "datasources/CubeWkt.h"
#include "datasources/DataSourceHost.h"
#include "datasources/TablePath.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ProgressObjects.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/com/Persist.h"
#include "platform/orbicon/CubeFaces.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Messages.h"

namespace {

// ReadFeatureCount returns this for a count outside 0 to 2147483647. ProcessFeatures passes it on
// unchanged as its int result, where it shows up as a negative value beside the small codes.
constexpr HRESULT kCountDoesNotFit = static_cast<HRESULT>(0x80040959);

// Leaves the pointer null, so a repeated call does nothing. CleanUp needs that, because it can be
// called early and the destructor asks for it again.
template <class I>
void Release(I*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// A short-lived interface of an object (released at the end of its scope).
template <class I>
class Query {
 public:
  // Holds the one reference QueryFrom hands back. An object that does not answer the interface
  // leaves this null, so test it before using the arrow.
  explicit Query(IUnknown* object) : p_(QueryFrom<I>(object)) {}
  ~Query() {
    if (p_) p_->Release();
  }
  // A copy would release the same reference twice.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  I* operator->() const { return p_; }
  I* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  I* p_;
};

// Two interface pointers to one COM object may differ, but its IUnknown pointer is the same on
// every query, so only those are compared. Two nulls do not count as the same object.
bool IsSameObject(IUnknown* a, IUnknown* b) {
  IUnknown* ia = QueryFrom<IUnknown>(a);
  IUnknown* ib = QueryFrom<IUnknown>(b);
  const bool same = ia != nullptr && ia == ib;
  if (ia != nullptr) ia->Release();
  if (ib != nullptr) ib->Release();
  return same;
}

// The caller owns the returned reference. A failed call gives null, whatever it left in the
// pointer.
ISpatialReference* ReferenceFromText(const char16_t* text) {
  ISpatialReference* sr = nullptr;
  if (FAILED(nimbrel::om::CreateSpatialReferenceFromText(text, &sr))) sr = nullptr;
  return sr;
}

// The engine's run of this source, with its manager's data-source lock and
// the display's render lock taken in that order and released in reverse.
class TileLocks {
 public:
  TileLocks() = default;
  // Undoes only what was really taken, so every return in LoadTile, early or late, leaves both
  // locks balanced.
  ~TileLocks() {
    if (renderLock_) GetDataSourceHostServices().putRenderLock(display_, false);
    if (dataLock_) dataLock_->LeaveDataLock();
  }
  TileLocks(const TileLocks&) = delete;
  TileLocks& operator=(const TileLocks&) = delete;
  void EnterDataLock(vozManager* m) {
    dataLock_ = m;
    m->EnterDataLock();
  }
  // Without a host service, or when it refuses, the run goes on without the lock and the
  // destructor has nothing to give back.
  void EnterRenderLock(IUnknown* display) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    if (host.putRenderLock != nullptr && SUCCEEDED(host.putRenderLock(display, true))) {
      renderLock_ = true;
      display_ = display;
    }
  }

 private:
  vozManager* dataLock_ = nullptr;
  bool renderLock_ = false;
  IUnknown* display_ = nullptr;
};

// The display's current feature source while a layer draws.
class CurrentSourceScope {
 public:
  // Remembers the source that was current before, so a draw nested inside another one puts the
  // outer source back when it ends.
  CurrentSourceScope(IUnknown* display, ZyrVectorSource* source) : display_(display) {
    const DataSourceHostServices host = GetDataSourceHostServices();
    if (host.exchangeVectorSource != nullptr && display != nullptr) {
      previous_ = host.exchangeVectorSource(display, source);
      set_ = true;
    }
  }
  ~CurrentSourceScope() {
    if (set_) GetDataSourceHostServices().exchangeVectorSource(display_, previous_);
  }
  CurrentSourceScope(const CurrentSourceScope&) = delete;
  CurrentSourceScope& operator=(const CurrentSourceScope&) = delete;

 private:
  IUnknown* display_;
  ZyrVectorSource* previous_ = nullptr;
  bool set_ = false;
};

void PutDrawFlags(IUnknown* display, LONG flags) {
  const DataSourceHostServices host = GetDataSourceHostServices();
  if (host.putDrawFlags != nullptr && display != nullptr) host.putDrawFlags(display, flags);
}

// The globe's drawing extent interface of the display's globe (null when none).
IGlobeDrawingExtent* GlobeDrawing(IUnknown* display) {
  // The caller must release the returned interface. The globe's own reference is dropped here,
  // since the queried interface keeps the object alive.
  const DataSourceHostServices host = GetDataSourceHostServices();
  IUnknown* globe = nullptr;
  if (host.getGlobe == nullptr || display == nullptr || FAILED(host.getGlobe(display, &globe)) || !globe) return nullptr;
  IGlobeDrawingExtent* drawing = QueryFrom<IGlobeDrawingExtent>(globe);
  globe->Release();
  return drawing;
}

}  // namespace

// With factor 2 and offset 10, a NaN height gives 0 x 2 + 10 = 10, and a constant of 5 gives 20
// whatever z is. Null settings only turn missing heights into 0, with no scaling.
double TransformZ(double z, const DisplayZSettings* s) {
  if (s == nullptr) return (std::isnan(z) || z <= -1e38) ? 0.0 : z;
  double v = s->constantZ;
  if (!s->useConstant) v = (std::isnan(z) || z <= -1e38) ? 0.0 : z;
  return v * s->factor + s->offset;
}

// The steps depend on their order: the drawing copy comes before the feature class, the layer
// range before the renderer wrapper, the labels before the buffers. An early return leaves a
// destructible object with its error set and the later members at their defaults.
ZyrVectorSource::ZyrVectorSource(bool engineFlag, bool secondFlag, IUnknown* display, IUnknown* layer,
                                 DataLibrary* codec, gmxtManager* manager, int dataType)
    : ZyrDataSource(engineFlag, secondFlag, display, layer, 0), codec_(codec) {
  // 1. Base, members, status.
  capacity_ = kInitialCapacity;
  internalSelection_ = 0;
  surfaceFlag_ = 1;
  ClearError();
  // The manager's current target stands in only when the base found no data set for the layer.
  if (dataSet_ == nullptr && manager != nullptr) dataSet_ = manager->GetTargetDataSet();
  if (layer != nullptr) (layer_ = layer)->AddRef();

  // 2. Drawing copy: a feature layer over a feature class of ours is drawn
  // itself; any other layer that persists is drawn as a loaded copy.
  if (layer_ != nullptr) {
    // Only the presence of a feature class matters here, so it is released at once. Step 6 asks
    // the drawing copy for its own and keeps that reference.
    Query<IFeatureLayer> featureLayer(layer_);
    IFeatureClass* fc = nullptr;
    if (featureLayer) featureLayer->get_FeatureClass(&fc);
    if (fc != nullptr) {
      fc->Release();
      (drawingCopy_ = layer_)->AddRef();
    } else if (Query<IPersistStream> persist{layer_}) {
      IStream* stream = nullptr;
      if (SUCCEEDED(CreateMemoryStream(&stream)) && SUCCEEDED(SaveObject(stream, layer_, FALSE))) {
        LARGE_INTEGER zero{};
        // Saving leaves the stream at its end; without the rewind the load would find no data.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ILayer* copy = nullptr;
        if (SUCCEEDED(LoadObject(stream, ILayer::kIID, reinterpret_cast<void**>(&copy))) && copy != nullptr) {
          // The copy has to be visible to draw, even if the layer was hidden when it was saved.
          // The layer itself keeps its own setting.
          copy->put_Visible(VARIANT_TRUE);
          drawingCopy_ = copy;
        }
      }
      if (stream != nullptr) stream->Release();
    }
    // Covers a layer that cannot persist as well as a failed save or load: the layer itself is
    // then drawn, with a second reference so that layer_ and drawingCopy_ can be released
    // separately.
    if (drawingCopy_ == nullptr) (drawingCopy_ = layer_)->AddRef();
  }
  // 3.
  if (drawingCopy_ == nullptr) {
    // Reached only with a null layer, because the fallback above fills the drawing copy in every
    // other case.
    SetError(1, "ZyrVectorSource: No feature layer");
    return;
  }
  // 4.
  dataType_ = dataType;
  if (dataType < 2 || dataType > 5) {
    SetError(1, "ZyrVectorSource: Wrong type");
    return;
  }
  // 5. Heights.
  const DataSourceHostServices host = GetDataSourceHostServices();
  IUnknown* extension = nullptr;
  if (host.getLayerGlobeProperties != nullptr && display_ != nullptr)
    host.getLayerGlobeProperties(display_, layer_, &extension);
  ILayerHeightProperties* heights = nullptr;
  if (Query<ILayerGlobeProperties> properties{extension}) properties->get_HeightProperties(&heights);
  if (heights != nullptr) {
    // Feature heights are used only when the class carries Z and the layer asks for them. The
    // second question is skipped when the first says no, which leaves the flag at 0.
    VARIANT_BOOL has = VARIANT_FALSE, use = VARIANT_FALSE;
    heights->get_FeatureZAware(&has);
    if (has) heights->get_UseFeatureZ(&use);
    useFeatureZ_ = use ? 1 : 0;
  }
  // 6. Feature class and count.
  featureCount_ = 0;
  // The reference from get_FeatureClass is kept as featureClass_ and lives until the destructor;
  // CleanUp does not touch it.
  if (Query<IFeatureLayer> featureLayer{drawingCopy_}) {
    IFeatureClass* fc = nullptr;
    featureLayer->get_FeatureClass(&fc);
    featureClass_ = fc;
  }
  if (featureClass_ != nullptr && FAILED(ReadFeatureCount())) {
    SetError(1, "ZyrVectorSource: Non-32-bit OID value");
    Release(heights);
    Release(extension);
    return;
  }
  // 7. Points, render lock, surface flag.
  if ((dataType_ == 2 || dataType_ == 4) && featureClass_ != nullptr) {
    // A shape type outside 1 to 4, or one that could not be read and stays 0, sets neither the
    // points flag nor the render lock flag.
    LONG shape = 0;
    if (Query<IFeatureClass> fc{featureClass_}) fc->get_ShapeType(&shape);
    points_ = (shape == 1 || shape == 2) ? 1 : 0;
    if (shape >= 1 && shape <= 4) {
      LONG mode = 0, subMode = 0;
      if (heights != nullptr) {
        heights->get_HeightMode(&mode);
        heights->get_FeatureHeightMode(&subMode);
      }
      // Height mode 3 needs the lock by itself, mode 4 only with sub-mode 0 or 2. Mode 4 with
      // sub-mode 1 gives 0, and so does a layer without height properties, whose modes stay 0.
      needsRenderLock_ = (mode == 3 || (mode == 4 && (subMode == 0 || subMode == 2))) ? 1 : 0;
    } else {
      needsRenderLock_ = 0;
    }
    // For type 4 the surface flag follows the lock flag; types 2, 3 and 5 keep the 1 set at the
    // start.
    if (dataType_ == 4) surfaceFlag_ = needsRenderLock_;
  }
  Release(heights);
  Release(extension);
  // 8.
  manager_ = manager;
  SetSourceSize(1, 1, 0);
  // 9. References.
  geographicReference_ = ReferenceFromText(kGcsWgs84WktW);
  // The numeric code is a second way to the geographic reference when the text is not accepted.
  if (geographicReference_ == nullptr) nimbrel::om::CreateSpatialReferenceFromCode(kGcsWgs84Code, &geographicReference_);
  if (geographicReference_ != nullptr) PrepareSpatialReference(geographicReference_);
  cubeReference_ = ReferenceFromText(kWorldCubeWktW);
  if (cubeReference_ != nullptr) PrepareSpatialReference(cubeReference_);
  // 10. Layer west and east, in geographic degrees when the extent can be projected.
  if (Query<ILayerExtentSource> extentSource{drawingCopy_}) {
    IEnvelope* e = nullptr;
    if (SUCCEEDED(extentSource->get_Extent(&e)) && e != nullptr) {
      // The raw values are stored first and overwritten only after a successful projection. If
      // that fails, west and east stay in the units of the layer's own extent.
      e->get_XMin(&layerWest_);
      e->get_XMax(&layerEast_);
      ISpatialReference* sr = nullptr;
      e->get_SpatialReference(&sr);
      if (sr != nullptr && geographicReference_ != nullptr && SUCCEEDED(e->Project(geographicReference_))) {
        e->get_XMin(&layerWest_);
        e->get_XMax(&layerEast_);
      }
      if (sr != nullptr) sr->Release();
      e->Release();
    }
  }
  // 11.
  SetTagGroup(1);
  // Unlike the extension fetched in step 5, this reference is kept, because the runs read and
  // write feature levels through it.
  if (host.getLayerGlobeProperties != nullptr && display_ != nullptr)
    host.getLayerGlobeProperties(display_, layer_, &globeExtension_);
  // 12. Renderer wrapper and labels.
  if (Query<IFeatureLayerDrawing> drawing{drawingCopy_}) {
    // The wrapper takes the layer's present renderer inside it and then replaces it on the drawing
    // copy. The reference is kept only if the layer accepts the wrapper; CleanUp later reverses
    // the exchange.
    IUnknown* renderer = nullptr;
    drawing->get_Renderer(&renderer);
    IRendererWrapper* wrapper = nullptr;
    if (renderer != nullptr &&
        SUCCEEDED(PlinCreateInstance(CLSID_RendererWrapper, nullptr, CLSCTX_ALL, IRendererWrapper::kIID,
                                     reinterpret_cast<void**>(&wrapper)))) {
      wrapper->putref_Renderer(renderer);
      wrapper->putref_Layer(drawingCopy_);
      wrapper->put_LayerRange(layerWest_, layerEast_);
      if (SUCCEEDED(drawing->putref_Renderer(wrapper))) rendererWrapper_ = wrapper;
      else wrapper->Release();
    }
    if (renderer != nullptr) renderer->Release();
    // Labels built into the data set belong to it, and labelClasses_ only points at its list. In
    // the other branch the source makes its own list, and ownsLabelList_ tells FreeBuffers to
    // delete it along with its labels.
    if (!secondFlag && dataSet_ != nullptr) {
      labelsOn_ = BuildLabels(dataSet_, false, nullptr) != 0 ? 1 : 0;
      if (labelsOn_) labelClasses_ = dataSet_->GetLabels();
    } else {
      VARIANT_BOOL on = VARIANT_FALSE;
      if (Query<ILayerOverlaySource> settings{globeExtension_}) settings->get_ShowLabels(&on);
      labelsOn_ = on ? 1 : 0;
      if (labelsOn_) {
        labelClasses_ = new std::vector<vozLabel*>();
        ownsLabelList_ = true;
        BuildLabels(dataSet_, false, labelClasses_);
      }
    }
  }
  // 13. Buffers.
  allLabelBlocks_ = dataType_ == 3 || dataType_ == 4 || labelsOn_ != 0;
  // allLabelBlocks_ must be set before this call, since it decides whether every entry gets a
  // label block or only entry 0.
  if (!GrowVertexBuffers(0, kInitialCapacity)) SetError(1, "ZyrVectorSource: Out of memory");
}

// The clean-up has to start here, while this class's CleanUp override is still in force; in the
// base destructor the call would no longer reach it. The references released afterwards are the
// ones CleanUp leaves alone.
ZyrVectorSource::~ZyrVectorSource() {
  CleanUpOnOwnerThread();
  Release(layer_);
  Release(globeExtension_);
  Release(featureClass_);
  FreeBuffers();
}

// May run twice, from CleanUp and from the destructor: the first run leaves empty vectors and a
// null list.
void ZyrVectorSource::FreeBuffers() {
  for (void*& block : labelBlocks_) {
    ::operator delete(block);
    block = nullptr;
  }
  labelBlocks_.clear();
  // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
  std::vector<double>().swap(vertices_);
  if (ownsLabelList_ && labelClasses_ != nullptr) {
    for (vozLabel* l : *labelClasses_) delete l;
    delete labelClasses_;
  }
  labelClasses_ = nullptr;
  ownsLabelList_ = false;
}

void ZyrVectorSource::CleanUp() {
  if (rendererWrapper_ != nullptr) {
    if (Query<IRendererWrapper> wrapper{rendererWrapper_}) {
      // The layer drawn is often the user's own layer: it gets its renderer
      // back rather than keep a wrapper that wraps nothing.
      IUnknown* wrapped = nullptr;
      wrapper->get_Renderer(&wrapped);
      if (Query<IFeatureLayerDrawing> drawing{drawingCopy_}) {
        IUnknown* current = nullptr;
        drawing->get_Renderer(&current);
        // The old renderer goes back only while the layer still uses our wrapper. If another
        // renderer was set in the meantime, that one stays.
        if (current != nullptr && wrapped != nullptr && IsSameObject(current, rendererWrapper_))
          drawing->putref_Renderer(wrapped);
        if (current != nullptr) current->Release();
      }
      if (wrapped != nullptr) wrapped->Release();
      // Done after the layer has its renderer back, so the layer is not left drawing through an
      // emptied wrapper.
      wrapper->putref_Renderer(nullptr);
    }
    Release(rendererWrapper_);
  }
  FreeBuffers();
  ReleaseMember(display_);
  ReleaseMember(overlayObject_);
  Release(exportSupport_);
  Release(drawingCopy_);
  Release(globeExtent_);
  Release(cubeReference_);
  Release(geographicReference_);
  // A LoadTile call that gets as far as the manager check now returns -1, and ProcessFeatures
  // returns 3 there.
  manager_ = nullptr;
}

HRESULT ZyrVectorSource::ReadFeatureCount() {
  Query<IFeatureClass> fc(featureClass_);
  if (!fc) return E_FAIL;
  LONGLONG count = 0;
  HRESULT hr = fc->FeatureCount(nullptr, &count);
  if (FAILED(hr)) return hr;
  // 2147483647 is accepted and 2147483648 is refused. On any failure featureCount_ keeps its
  // former value.
  if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
    LogCountConversionError(count);
    return kCountDoesNotFit;
  }
  featureCount_ = static_cast<int32_t>(count);
  return S_OK;
}

// A layer without the switch, or one whose state cannot be read, is reported as already on, so
// RestoreDrawing leaves it alone.
bool ZyrVectorSource::SwitchDrawingOn() {
  Query<ILayerDrawingSwitch> sw(drawingCopy_);
  VARIANT_BOOL on = VARIANT_TRUE;
  if (!sw) return true;
  sw->get_DrawingOn(&on);
  if (!on) sw->put_DrawingOn(VARIANT_TRUE);
  return on != VARIANT_FALSE;
}

void ZyrVectorSource::RestoreDrawing(bool wasOn) {
  if (wasOn) return;
  if (Query<ILayerDrawingSwitch> sw{drawingCopy_}) sw->put_DrawingOn(VARIANT_FALSE);
}

HRESULT ZyrVectorSource::DrawLayer(IUnknown* cancel) {
  Query<ILayer> layer(drawingCopy_);
  if (!layer) return E_FAIL;
  // The source must be current before the draw starts, because the drawn geometries come back to
  // it through the display. The scope also ends this after a failed draw.
  CurrentSourceScope current(display_, this);
  return layer->Draw(internalSelection_ ? 4 : 1, display_, cancel);
}

int ZyrVectorSource::ProcessFeatures(bool wholeLayer, IUnknown* cancel) {
  wholeLayerRun_ = wholeLayer ? 1 : 0;
  // -1 means no feature level is set. An internal selection is drawn all the same, at level 0.
  LONG level = -1;
  if (Query<ILayerFeatureLevels> levels{globeExtension_}) levels->get_FeatureLevel(&level);
  if (level == -1) {
    if (!internalSelection_) return -1;
    level = 0;
  }
  // A count of 0 is read again on each run, so features added to an empty layer since construction
  // are noticed.
  if (featureCount_ == 0 && featureClass_ != nullptr) {
    const HRESULT hr = ReadFeatureCount();
    if (FAILED(hr)) return hr;
  }
  if (manager_ == nullptr) return 3;
  if (dataSet_ != nullptr) manager_->SetTargetDataSet(dataSet_);
  // An overflow left by an earlier run would otherwise be taken for one of this run in the tests
  // below.
  manager_->ResetTileOverflow();
  manager_->ResetSuggestedLODOffset();
  // Type 4 leaves before a feature run is opened here, as its tiles are generated one by one.
  if (wholeLayer && dataType_ == 4) return GenerateLayerTiles(level, cancel);
  manager_->ProcessFeaturesInit(surfaceFlag_ != 0, wholeLayer, level, level, featureCount_,
                                wholeLayerRun_ != 0 || labelsByDisplay_ != 0);
  Query<ILayerFeatureLevels> levels(globeExtension_);
  if (manager_->GetTileOverflow()) {
    // A tile that overflows at level 5 records 6 as the overflow level. The layer is not drawn in
    // this case.
    if (levels) levels->put_OverflowLevel(level + 1);
    return 2;
  }
  // The run stays open on purpose: the caller adds the features itself.
  if (!wholeLayer) return 0;
  // 8. Drawing.
  const bool wasOn = SwitchDrawingOn();
  if (Query<ILayer> copy{drawingCopy_}) copy->putref_SpatialReference(geographicReference_);
  PutDrawFlags(display_, 4);
  IGlobeDrawingExtent* globe = GlobeDrawing(display_);
  if (globe != nullptr) {
    // The whole-world envelope is made once and kept for later runs. It then takes the globe's
    // current extent, and the drawing is limited to it only if that query succeeds.
    if (globeExtent_ == nullptr) nimbrel::om::CreateEnvelope(-180, -90, 180, 90, geographicReference_, &globeExtent_);
    if (globeExtent_ != nullptr && SUCCEEDED(globe->QueryCurrentExtent(globeExtent_)))
      globe->SetDrawingExtent(globeExtent_);
  }
  // The result of the draw is not used; whether the run worked is judged by ProcessFeaturesEnd.
  DrawLayer(cancel);
  RestoreDrawing(wasOn);
  // 9. Counts.
  LONG count = featureCount_, second = 0;
  // The wrapper's own counts replace the layer's total when there is a wrapper; otherwise the
  // total and 0 are reported.
  if (Query<IRendererWrapper> wrapper{rendererWrapper_}) wrapper->GetCounts(&count, &second);
  const bool ended = manager_->ProcessFeaturesEnd(count, second);
  int result = 3;
  if (ended) {
    if (globe != nullptr) globe->SetDrawingExtent(nullptr);
    if (manager_->GetTileOverflow()) {
      if (levels) levels->put_OverflowLevel(level + 1);
      result = 1;
    } else {
      result = 0;
      // Cancelling is asked about only after a run that ended without overflow, so an overflow
      // returns 1 even if the user also cancelled.
      if (Query<ICancelTracker> tracker{cancel}) {
        VARIANT_BOOL goOn = VARIANT_TRUE;
        if (SUCCEEDED(tracker->Continue(&goOn)) && !goOn) result = 3;
      }
    }
  } else if (globe != nullptr) {
    // The drawing extent is cleared after a failed run too, or it would go on limiting the globe's
    // later draws.
    globe->SetDrawingExtent(nullptr);
  }
  if (globe != nullptr) globe->Release();
  return result;
}

int ZyrVectorSource::GetTile(bool lockFlag, uint8_t* buffer, int* size, vozDataSet* dataSet, int face, int level,
                             int row, int col, bool* hasData, bool* uniform) {
  // The engine sizes the buffer for the largest vector tile it accepts.
  if (size == nullptr) return -1;
  *size = 1;
  uint8_t* copy = buffer;
  return LoadTile(lockFlag, &copy, size, dataSet, face, level, row, col, hasData, uniform, nullptr);
}

int ZyrVectorSource::LoadTile(bool lockFlag, uint8_t** buffer, int* size, vozDataSet* dataSet, int face, int level,
                              int row, int col, bool* hasData, bool* uniform, FILE* file) {
  if (buffer == nullptr || size == nullptr || hasData == nullptr || uniform == nullptr || dataSet == nullptr) return -1;
  // 1. The whole-layer byte is cleared for the call and restored on every exit.
  struct RestoreByte {
    uint8_t& byte;
    uint8_t saved;
    ~RestoreByte() { byte = saved; }
  } restore{wholeLayerRun_, wholeLayerRun_};
  // The saved value is still needed after the draw, where it decides how an overflow is reported.
  wholeLayerRun_ = 0;
  *hasData = true;
  *uniform = false;
  // Read before any exit path overwrites *size with the byte count.
  const int capacity = *size;
  // 2.
  const int C = dataSet->GetCutLevel();
  if (level < C) return -1;
  if (face < 0 || face > 5 || level > 30 || row < 0 || col < 0) return -1;
  // 3.
  if (tilesEmpty_) {
    *size = 0;
    *hasData = false;
    (dataSet_ != nullptr ? dataSet_ : dataSet)->SetVirtualTileAsEmpty(face, level, row, col);
    return 0;
  }
  if (manager_ == nullptr) return -1;
  // 4.
  const int shift = level - C;
  // Each level halves a tile, so the ancestor at the cut level comes from dropping bits: level 12
  // with cut level 9 shifts by 3, and row 45, column 18 become row 5, column 2. The guard avoids
  // shifts as wide as an int, which the language leaves undefined.
  const int pRow = shift >= 31 ? 0 : row >> shift, pCol = shift >= 31 ? 0 : col >> shift;
  // 5-7. Data-source lock, then the render lock.
  TileLocks locks;
  if (lockFlag && engineManager_ != nullptr && dataType_ != 4) locks.EnterDataLock(engineManager_);
  manager_->SetTargetDataSet(dataSet);
  manager_->SetTargetTile(col, row);
  manager_->ResetTileOverflow();
  manager_->ResetSuggestedLODOffset();
  if (lockFlag && needsRenderLock_ && engineManager_ != nullptr) locks.EnterRenderLock(display_);
  // 8.
  manager_->ProcessFeaturesInit(surfaceFlag_ != 0, true, C, 0, 0, labelsByDisplay_ != 0);
  const bool wasOn = SwitchDrawingOn();
  // 9. The processing tile's extent in degrees, at the cut level's grid
  // level (the engine level less the tile size's power of two; negative
  // counts as 0).
  const int gridLevel = std::max(0, C - dataSet->GetTileLogSize());
  const orbicon::FrameExtent frame = orbicon::TileFrameExtent(face, gridLevel, pRow, pCol);
  double x0 = frame.xMin, y0 = frame.yMin, x1 = frame.xMax, y1 = frame.yMax;
  if (face >= 4) {
    // A whole polar face reaches around the pole, so it spans all longitudes and its limits are
    // written out: 45 to 90 degrees for face 4, -90 to -45 for face 5.
    if (gridLevel <= 0) {
      x0 = -180, x1 = 180;
      y0 = face == 4 ? 45 : -90;
      y1 = face == 4 ? 90 : -45;
    } else {
      IEnvelope* e = nullptr;
      if (cubeReference_ != nullptr && geographicReference_ != nullptr &&
          SUCCEEDED(nimbrel::om::CreateEnvelope(x0 * kCubeMetresPerUnit, y0 * kCubeMetresPerUnit,
                                                x1 * kCubeMetresPerUnit, y1 * kCubeMetresPerUnit, cubeReference_,
                                                &e)) &&
          SUCCEEDED(e->Project(geographicReference_)))
        e->QueryCoords(&x0, &y0, &x1, &y1);
      if (e != nullptr) e->Release();
    }
  }
  // 10.
  if (Query<ILayer> copy{drawingCopy_}) copy->putref_SpatialReference(geographicReference_);
  // The same envelope serves the whole-layer runs, so its coordinates are set anew for each tile.
  if (globeExtent_ == nullptr) nimbrel::om::CreateEnvelope(x0, y0, x1, y1, geographicReference_, &globeExtent_);
  else globeExtent_->PutCoords(x0, y0, x1, y1);
  IGlobeDrawingExtent* globe = GlobeDrawing(display_);
  if (globe != nullptr) globe->SetDrawingExtent(globeExtent_);
  PutDrawFlags(display_, 4);
  RefreshLayerState();
  // Reset again right before drawing, so that the flag and the offset read afterwards come from
  // this draw and not from opening the run.
  manager_->ResetTileOverflow();
  manager_->ResetSuggestedLODOffset();
  ResetOverlayObject();
  // 11-12. The table path for the call; the drawing.
  {
    std::u16string tables = dataSet->GetDataPath();
    tables += u"\\Tables";
    TablePathScope scope(display_, String(tables));
    // The overlay object serves as the cancel object, so ResetOverlayObject has to come first. The
    // braces end the table path as soon as the draw returns.
    DrawLayer(overlayObject_);
  }
  RestoreDrawing(wasOn);
  if (globe != nullptr) {
    globe->SetDrawingExtent(nullptr);
    globe->Release();
  }
  // 13.
  manager_->ProcessFeaturesOnDemandEnd(face, C, pRow, pCol, *hasData);
  // 14.
  int result = 0;
  if (manager_->GetTileOverflow()) {
    result = 1;
    Query<ILayerFeatureLevels> levels(globeExtension_);
    // A request at level 12 with a suggested offset of 2 records level 14; an offset of 0 leaves
    // the layer's setting alone.
    const int offset = manager_->GetSuggestedLODOffset();
    if (offset != 0 && levels) levels->put_SuggestedLevel(level + offset);
    if (restore.saved) {
      if (levels) levels->RefreshFeatures();
    } else {
      MessageBeep(MB_ICONHAND);
    }
  }
  // 15. Read back the requested tile.
  const std::u16string path = orbicon::TilePath(dataSet->GetDataPath(), face, level, row, col);
  if (file != nullptr) {
    // With a file given, the path and the codec are not used: the bytes after the first four are
    // read as they are, up to the capacity, with no decoding or byte swapping.
    if (fseek(file, 4, SEEK_SET) != 0) {
      *size = 0;
      *hasData = false;
      return result;
    }
    const size_t want = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    const size_t got = want > 0 && *buffer != nullptr ? fread(*buffer, 1, want, file) : 0;
    *size = static_cast<int>(got);
    if (got == 0) *hasData = false;
    if (got == 1) result = -1;
    return result;
  }
  const std::string native = orbicon::PathToUtf8(path.c_str());
  struct stat st {};
  // No usable tile file after the run means the tile holds nothing. It is marked empty in the data
  // set, and the overflow result is still returned.
  if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 2 || codec_ == nullptr) {
    dataSet->SetVirtualTileAsEmpty(face, level, row, col);
    *hasData = false;
    *size = 0;
    return result;
  }
  void* data = nullptr;  // decoded into the codec's own buffer
  int decoded = 0;
  if (!codec_->ReadTileFile(path.c_str(), &data, &decoded, dataSet->GetCompressionType(), true) || data == nullptr ||
      decoded <= 0) {
    *hasData = false;
    *size = 0;
    return result;
  }
  // Swapped in place before the hand-over, so the caller gets the same bytes whether they are
  // copied or passed by pointer.
  Tile::SwapTileLN(data, decoded, dataSet);
  // Capacity 1 means "large enough" (the engine's buffer holds its largest
  // vector tile); a smaller buffer is never written past: the decoded
  // buffer is handed over instead.
  if (*buffer != nullptr && (capacity >= decoded || (capacity == 1 && decoded <= kMaxVectorTileBytes))) {
    // With a capacity of 4096, 3000 decoded bytes are copied; 5000 would instead leave *buffer
    // pointing into the codec's memory, which is not the caller's to free.
    std::memcpy(*buffer, data, static_cast<size_t>(decoded));
  } else {
    *buffer = static_cast<uint8_t*>(data);
  }
  *size = decoded;
  return result;
}

