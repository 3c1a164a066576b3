/*
 * Draws a map's layers onto a device context and keeps the state that drawing needs. A Map and its
 * MapView share one MapContents, so a view that outlives its map still has layers and a reference
 * to draw with. Drawing copies these under the lock, sets up the display's transformation, and
 * then draws the visible layers in order between StartDrawing and FinishDrawing.
 * LevelAwareRenderer puts itself in place of a feature layer's renderer on Attach, forwards symbol
 * requests to the wrapped one, and restores it on Detach.
 */
#include "platform/objectmodel/MapDrawing.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/DrawingDisplay.h"
#include "platform/objectmodel/Globe.h"
#include "platform/objectmodel/Renderers.h"
#include "platform/objectmodel/SpatialReference.h"

namespace nimbrel::om {
namespace {

// What a map and its view share: the layers, the reference and the objects.
struct MapContents {
  // Guards both fields below, which the map changes and the view reads.
  std::mutex mutex;
  std::vector<Ref<ILayer>> layers;
  Ref<ISpatialReference> reference;
};

// Holds the shared contents but not the Map, so map and view form no reference cycle.
class MapView final : public IMapView, public IMapViewAltOutput, public IMapTimeDisplay {
 public:
  explicit MapView(std::shared_ptr<MapContents> contents) : contents_(std::move(contents)) {
    // The result is not kept: if creation fails, display_ stays null, and get_ScreenDisplay and
    // Draw answer E_FAIL.
    PlinCreateInstance(CLSID_DrawingDisplay, nullptr, CLSCTX_ALL, IID_IUnknown, display_.put_void());
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMapView::kIID) return static_cast<IMapView*>(this);
    if (riid == IMapViewAltOutput::kIID) return static_cast<IMapViewAltOutput*>(this);
    if (riid == IMapTimeDisplay::kIID) return static_cast<IMapTimeDisplay*>(this);
    return nullptr;
  }

  HRESULT get_ScreenDisplay(IUnknown** display) override {
    if (!display) return E_POINTER;
    display_.CopyTo(display);
    return display_ ? S_OK : E_FAIL;
  }
  HRESULT Output(LONG kind, ILayer*, LONG dc, LONG dpi, const RECT* frame, IEnvelope* visibleBounds,
                 IUnknown* cancelTracker) override {
    // Only kind 2 is drawn, and the layer argument is ignored: the whole map is output, as with
    // OutputAlt.
    if (kind != 2) return E_INVALIDARG;
    return Draw(dc, dpi, frame, visibleBounds, cancelTracker);
  }
  HRESULT OutputAlt(LONG dc, LONG dpi, const RECT* frame, IEnvelope* visibleBounds, IUnknown* cancelTracker) override {
    return Draw(dc, dpi, frame, visibleBounds, cancelTracker);
  }
  HRESULT get_TimeObject(IUnknown** time) override {
    if (!time) return E_POINTER;
    // The time object has its own lock, so access to it never waits for the map contents.
    std::lock_guard<std::mutex> lock(timeMutex_);
    time_.CopyTo(time);
    return time_ ? S_OK : S_FALSE;
  }
  HRESULT putref_TimeObject(IUnknown* time) override {
    std::lock_guard<std::mutex> lock(timeMutex_);
    time_ = time;
    return S_OK;
  }

 private:
  HRESULT Draw(LONG dc, LONG dpi, const RECT* frame, IEnvelope* visibleBounds, IUnknown* cancelTracker) {
    if (!frame) return E_INVALIDARG;
    Ref<IDrawingDisplay> display = QueryAs<IDrawingDisplay>(display_.get());
    if (!display) return E_FAIL;
    Ref<IUnknown> t;
    display->get_DisplayTransformation(t.put());
    // Both are interfaces of the same transformation object: one takes the device settings, the
    // other the visible extent. Drawing needs both.
    Ref<IDrawingTransformation> transform = QueryAs<IDrawingTransformation>(t.get());
    Ref<IDisplayTransformation> visible = QueryAs<IDisplayTransformation>(t.get());
    if (!transform || !visible) return E_FAIL;
    // The copied references keep the layers alive while the lock is free during drawing, so a
    // layer may call back into the map. A layer added meanwhile appears in the next drawing.
    std::vector<Ref<ILayer>> layers;
    Ref<ISpatialReference> reference;
    {
      std::lock_guard<std::mutex> lock(contents_->mutex);
      layers = contents_->layers;
      reference = contents_->reference;
    }
    transform->put_DeviceFrame(frame);
    // A dpi of zero or less leaves the transformation's present resolution in place.
    if (dpi > 0) transform->put_Resolution(static_cast<double>(dpi));
    if (reference) transform->putref_SpatialReference(reference.get());
    if (visibleBounds) visible->put_VisibleBounds(visibleBounds);
    HRESULT hr = display->StartDrawing(dc, 0);
    // Drawing has not started at this point, so FinishDrawing is not called.
    if (FAILED(hr)) return hr;
    for (const Ref<ILayer>& layer : layers) {
      // Preset to true, so a layer that fails to report its visibility without writing a value is
      // still drawn.
      VARIANT_BOOL on = VARIANT_TRUE;
      layer->get_Visible(&on);
      if (!on) continue;
      // This sets the map's reference on the layer itself, and it is not restored after drawing.
      if (reference) layer->putref_SpatialReference(reference.get());
      const HRESULT drawn = layer->Draw(1, display_.get(), cancelTracker);
      if (FAILED(drawn)) {
        hr = drawn;
        // Leaves only the loop, so FinishDrawing still closes the drawing before the error is
        // returned. Later layers are not drawn.
        break;
      }
    }
    display->FinishDrawing();
    // Other success codes, such as an S_FALSE from StartDrawing, become S_OK.
    return FAILED(hr) ? hr : S_OK;
  }

  std::shared_ptr<MapContents> contents_;
  Ref<IUnknown> display_;
  std::mutex timeMutex_;
  Ref<IUnknown> time_;
};

class Map final : public IPrivateMap, public IMapOption, public IKeyedObjectSet {
 public:
  Map() : contents_(std::make_shared<MapContents>()) {
    // The cast picks one of the view's several interface bases, since the conversion to IUnknown
    // would otherwise be ambiguous.
    view_ = Ref<IUnknown>(static_cast<IMapView*>(new MapView(contents_)), false);
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IPrivateMap::kIID) return static_cast<IPrivateMap*>(this);
    if (riid == IMapOption::kIID) return static_cast<IMapOption*>(this);
    if (riid == IKeyedObjectSet::kIID) return static_cast<IKeyedObjectSet*>(this);
    return nullptr;
  }

  // IPrivateMap
  HRESULT putref_SpatialReference(ISpatialReference* sr) override {
    std::lock_guard<std::mutex> lock(contents_->mutex);
    contents_->reference = sr;
    return S_OK;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    std::lock_guard<std::mutex> lock(contents_->mutex);
    contents_->reference.CopyTo(sr);
    // S_OK does not mean that a reference is set, so callers must test the pointer.
    return S_OK;
  }
  HRESULT AddLayer(ILayer* layer) override {
    if (!layer) return E_POINTER;
    std::lock_guard<std::mutex> lock(contents_->mutex);
    // The order of adding is the drawing order, and a layer added twice is drawn twice.
    contents_->layers.emplace_back(layer);
    return S_OK;
  }
  HRESULT get_LayerCount(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard<std::mutex> lock(contents_->mutex);
    *count = static_cast<LONG>(contents_->layers.size());
    return S_OK;
  }
  HRESULT get_Layer(LONG index, ILayer** layer) override {
    if (!layer) return E_POINTER;
    *layer = nullptr;
    std::lock_guard<std::mutex> lock(contents_->mutex);
    if (index < 0 || static_cast<size_t>(index) >= contents_->layers.size()) return E_INVALIDARG;
    contents_->layers[static_cast<size_t>(index)].CopyTo(layer);
    return S_OK;
  }
  HRESULT get_View(IUnknown** view) override {
    if (!view) return E_POINTER;
    view_.CopyTo(view);
    return S_OK;
  }
  HRESULT ClearLayers() override {
    // Declared before the lock, so it is destroyed after the unlock. The layers are thus released
    // outside the mutex, and one that calls the map while being destroyed cannot deadlock.
    std::vector<Ref<ILayer>> gone;
    std::lock_guard<std::mutex> lock(contents_->mutex);
    gone.swap(contents_->layers);
    return S_OK;
  }

  // IMapOption
  HRESULT get_Switch(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    *on = switch_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Switch(VARIANT_BOOL on) override {
    // Any nonzero value counts as on, not just VARIANT_TRUE.
    switch_.store(on != VARIANT_FALSE);
    return S_OK;
  }

  // IKeyedObjectSet: the objects its layers may ask the map for.
  HRESULT Add(LONG key, IUnknown* object) override {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    // A known key has its object replaced in place, so positions and the cursor stay valid. Adding
    // keys 3, 5 and 3 again leaves two entries, the first with the new object.
    for (auto& entry : objects_)
      if (entry.first == key) {
        entry.second = object;
        return S_OK;
      }
    objects_.emplace_back(key, Ref<IUnknown>(object));
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard<std::mutex> lock(objectsMutex_);
    *count = static_cast<LONG>(objects_.size());
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    cursor_ = 0;
    return S_OK;
  }
  // The cursor belongs to the map, not to the caller, so two callers enumerating at once share its
  // progress. Call Reset first to start from the beginning.
  HRESULT Next(LONG* key, IUnknown** object) override {
    if (!key || !object) return E_POINTER;
    std::lock_guard<std::mutex> lock(objectsMutex_);
    *key = 0;
    *object = nullptr;
    // At the end the outputs are already 0 and null. An entry added later is appended, so a
    // further call returns it.
    if (cursor_ >= objects_.size()) return S_FALSE;
    *key = objects_[cursor_].first;
    objects_[cursor_].second.CopyTo(object);
    ++cursor_;
    return S_OK;
  }
  HRESULT RemoveAll() override {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    objects_.clear();
    // A stale cursor would skip new entries: left at 2, it would report the end at once after a
    // single Add.
    cursor_ = 0;
    return S_OK;
  }

 private:
  std::shared_ptr<MapContents> contents_;
  Ref<IUnknown> view_;
  std::atomic<bool> switch_{false};
  std::mutex objectsMutex_;
  std::vector<std::pair<LONG, Ref<IUnknown>>> objects_;
  size_t cursor_ = 0;
};

class LevelAwareRenderer final : public ILevelAwareRenderer, public IFeatureRenderer {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILevelAwareRenderer::kIID) return static_cast<ILevelAwareRenderer*>(this);
    if (riid == IFeatureRenderer::kIID) return static_cast<IFeatureRenderer*>(this);
    return nullptr;
  }
  HRESULT Attach(IUnknown* inner, IUnknown* featureLayer) override {
    Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(featureLayer);
    // Both objects are checked before any state changes, so a failed check leaves an earlier
    // attachment as it was.
    if (!QueryAs<IFeatureRenderer>(inner) || !drawing) return E_INVALIDARG;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inner_ = inner;
      layer_ = featureLayer;
    }
    // Called with the lock released, because the layer may call back into this object. From here
    // the layer and the wrapper hold each other until Detach breaks the cycle.
    return drawing->putref_Renderer(static_cast<IFeatureRenderer*>(this));
  }
  HRESULT put_Factor(double factor) override {
    std::lock_guard<std::mutex> lock(mutex_);
    factor_ = factor;
    return S_OK;
  }
  HRESULT get_Factor(double* factor) override {
    if (!factor) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *factor = factor_;
    return S_OK;
  }
  HRESULT Detach(IUnknown*) override {
    Ref<IUnknown> inner, layer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Emptying both members breaks the cycle and makes a second Detach do nothing. The argument
      // is not used.
      inner = std::move(inner_);
      layer = std::move(layer_);
    }
    if (Ref<IFeatureLayerDrawing> drawing = QueryAs<IFeatureLayerDrawing>(layer.get())) {
      Ref<IUnknown> current;
      drawing->get_Renderer(current.put());
      // The wrapped renderer is put back only while the layer still uses this wrapper, so a
      // renderer set in the meantime is kept.
      if (QueryAs<ILevelAwareRenderer>(current.get()).get() == static_cast<ILevelAwareRenderer*>(this) && inner)
        drawing->putref_Renderer(inner.get());
    }
    return S_OK;
  }
  HRESULT get_Inner(IUnknown** inner) override {
    if (!inner) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    inner_.CopyTo(inner);
    return S_OK;
  }
  HRESULT SymbolByFeature(IFeature* feature, IUnknown** symbol) override {
    if (!symbol) return E_POINTER;
    *symbol = nullptr;
    Ref<IFeatureRenderer> inner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The local reference keeps the wrapped renderer alive if Detach runs during the call, which
      // is made without the lock.
      inner = QueryAs<IFeatureRenderer>(inner_.get());
    }
    // Before Attach and after Detach there is nothing to forward to, so the answer is S_FALSE with
    // a null symbol.
    return inner ? inner->SymbolByFeature(feature, symbol) : S_FALSE;
  }

 private:
  std::mutex mutex_;
  Ref<IUnknown> inner_;
  Ref<IUnknown> layer_;  // released by Detach (the layer holds the wrapper)
  double factor_ = 1.0;
};

class MapDrawOptions final : public IMapDrawOptions {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IMapDrawOptions::kIID) return static_cast<IMapDrawOptions*>(this);
    return nullptr;
  }
  HRESULT get_Switch(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    *on = on_.load() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Switch(VARIANT_BOOL on) override {
    on_.store(on != VARIANT_FALSE);
    return S_OK;
  }

 private:
  // One independent flag, so an atomic is enough and no mutex is needed.
  std::atomic<bool> on_{false};
};

}  // namespace

// Must run before any of these classes is created by its class ID. MapView is absent because only
// Map creates it.
void RegisterMapDrawingClasses() {
  RegisterCreatable<Map>(CLSID_Map);
  RegisterCreatable<LevelAwareRenderer>(CLSID_LevelAwareRenderer);
  RegisterCreatable<MapDrawOptions>(CLSID_MapDrawOptions);
}

}  // namespace nimbrel::om
