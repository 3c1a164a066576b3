// The host's globe object, its keyed object set and its layer enumeration.
#include "platform/objectmodel/Globe.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/ConnectionPoints.h"
#include "platform/com/Persist.h"
#include "platform/objectmodel/Display.h"
#include "platform/objectmodel/GlobeDocumentParts.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {
namespace {

// Appends the layers of `layers` (and of their groups when recursive) that
// answer `type` (every layer for null).
void CollectLayers(const std::vector<Ref<ILayer>>& layers, const IID* type, bool recursive,
                   std::vector<Ref<ILayer>>* out) {
  // The walk is depth first and keeps list order, with a group placed before its members. For a
  // list of A, a group G holding B and C, then D, a null type gives A, G, B, C, D when recursive
  // and A, G, D when not.
  for (const Ref<ILayer>& layer : layers) {
    if (!layer) continue;
    bool matches = type == nullptr;
    if (!matches) {
      IUnknown* asType = nullptr;
      // The query serves only as a test. Its success adds a reference, which is released at once;
      // the output keeps the layer through its own ILayer reference instead.
      if (SUCCEEDED(layer->QueryInterface(*type, reinterpret_cast<void**>(&asType))) && asType) {
        asType->Release();
        matches = true;
      }
    }
    if (matches) out->push_back(layer);
    // This comes after the match test and does not depend on it, so a group that does not answer
    // the type is still opened and its matching members are found.
    if (!recursive) continue;
    Ref<ILayerGroupMembers> group = layer.As<ILayerGroupMembers>();
    if (!group) continue;
    // The count starts at zero so that a group whose get_Count fails adds no members.
    LONG count = 0;
    group->get_Count(&count);
    std::vector<Ref<ILayer>> members;
    for (LONG i = 0; i < count; ++i) {
      Ref<ILayer> member;
      // A member that cannot be fetched is passed over and the walk goes on with the next index.
      if (SUCCEEDED(group->get_Layer(i, member.put())) && member) members.push_back(member);
    }
    CollectLayers(members, type, true, out);
  }
}

// Walks a list of layers picked beforehand. It owns that list with counted references, so adding
// to or clearing the globe's layers does not disturb a walk in progress, and each enumerator has
// its own position.
class LayerEnumerator final : public IEnumLayer {
 public:
  explicit LayerEnumerator(std::vector<Ref<ILayer>> layers) : layers_(std::move(layers)) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IEnumLayer::kIID) return static_cast<IEnumLayer*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT Next(ILayer** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = nullptr;
    // The end is reported with a null layer, and the position stays put, so further calls give
    // S_FALSE again until Reset.
    if (next_ >= layers_.size()) return S_FALSE;
    layers_[next_++].CopyTo(layer);
    return S_OK;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  std::vector<Ref<ILayer>> layers_;
  size_t next_ = 0;
};

// Does the work of get_Layers: the matching is done in full here, before the enumerator exists.
// When no layer matches, the caller gets an enumerator that is already at its end, not an error.
HRESULT EnumerateLayers(const std::vector<Ref<ILayer>>& layers, const IID* type, VARIANT_BOOL recursive,
                        IEnumLayer** out) {
  if (out == nullptr) return E_POINTER;
  std::vector<Ref<ILayer>> picked;
  // VARIANT_TRUE is -1, so the flag is compared with zero and not with 1.
  CollectLayers(layers, type, recursive != 0, &picked);
  return HandOut(new (std::nothrow) LayerEnumerator(std::move(picked)), IEnumLayer::kIID,
                 reinterpret_cast<void**>(out));
}

// Keeps the pairs in a vector searched from the front, because the order of adding is also the
// order of the walk. One mutex guards both the entries and the position, and the position belongs
// to the set, so all holders of the set share one walk.
class KeyedObjectSet final : public IKeyedObjectSet {
 public:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IKeyedObjectSet::kIID) return static_cast<IKeyedObjectSet*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT Add(LONG key, IUnknown* object) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.first == key) {
        // Replacing keeps the entry's place: adding keys 5, 7 and 5 again leaves a count of 2 with
        // 5 still first. A walk that has already passed 5 meets the new object only after a Reset.
        entry.second = Ref<IUnknown>(object);
        return S_OK;
      }
    }
    // A new key goes to the back, so a walk that had reached the end finds it on its next call to
    // Next.
    entries_.emplace_back(key, Ref<IUnknown>(object));
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *count = static_cast<LONG>(entries_.size());
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    return S_OK;
  }
  HRESULT Next(LONG* key, IUnknown** object) override {
    if (key == nullptr || object == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *key = 0;
    *object = nullptr;
    if (next_ >= entries_.size()) return S_FALSE;
    *key = entries_[next_].first;
    entries_[next_].second.CopyTo(object);
    ++next_;
    return S_OK;
  }
  HRESULT RemoveAll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    // The position must go back together with the entries. Left at 3, it would make Next report
    // the end after two new entries were added.
    next_ = 0;
    return S_OK;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LONG, Ref<IUnknown>>> entries_;
  size_t next_ = 0;
};

class Globe;

// The globe's view-event connection point: a list of sinks by cookie.
class ViewEventPoint final : public IConnectionPoint {
 public:
  explicit ViewEventPoint(IConnectionPointContainer* container) : container_(container) {}
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) return static_cast<IConnectionPoint*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN
  HRESULT GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = IID_IActiveViewEvents;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (out == nullptr) return E_POINTER;
    *out = container_;
    // After Detach the container is null, and the caller then receives a null pointer with S_OK.
    if (container_) container_->AddRef();
    return S_OK;
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter is raised before use, so the first cookie is 1, and Unadvise does not lower it:
    // connecting, disconnecting and connecting again gives 1 and then 2. An old cookie therefore
    // does not come to mean a newer sink.
    sinks_.emplace_back(++lastCookie_, Ref<IUnknown>(sink));
    *cookie = lastCookie_;
    return S_OK;
  }
  // Drops the sink held under the cookie. An unknown cookie, or one already given back, answers
  // CONNECT_E_NOCONNECTION.
  HRESULT Unadvise(DWORD cookie) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->first == cookie) {
        sinks_.erase(it);
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
  HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sinks_.size());
  }
  // The container goes first: the point must not reach it afterwards.
  void Detach() { container_ = nullptr; }

 private:
  IConnectionPointContainer* container_;  // not counted (the container owns the point)
  std::mutex mutex_;
  std::vector<std::pair<DWORD, Ref<IUnknown>>> sinks_;
  DWORD lastCookie_ = 0;
};

// Puts all its interfaces over one set of members: IGlobeLayers, IMap and the stream methods work
// on the same layers_, while parts_ answers for the display and for interfaces not handled here.
// extentLock_ guards the drawing extent and its flag, and nothing else.
class Globe final : public IGlobeObject,
                    public IPersistStream,
                    public IGlobeScene,
                    public IGlobeLayers,
                    public IMap,
                    public IKeyedObjectSetSource,
                    public IGlobeLayerRefresh,
                    public IGlobeDrawingExtent,
                    public IConnectionPointContainer {
 public:
  Globe() : viewEvents_(new ViewEventPoint(this)), keyedObjects_(new KeyedObjectSet(), false) {}
  ~Globe() {
    // Detach has to come before Release. A client may still hold the connection point, so Release
    // need not destroy it, and the point would otherwise keep a pointer to a destroyed globe.
    viewEvents_->Detach();
    viewEvents_->Release();
  }
  void* Find(REFIID riid) {
    // The class has several IUnknown bases, and COM identity needs one fixed answer for
    // IID_IUnknown, so it is always the IGlobeObject one. The casts matter, since each interface
    // sits at its own address within the object.
    if (riid == IID_IUnknown || riid == IGlobeObject::kIID || riid == IGlobe::kIID)
      return static_cast<IGlobeObject*>(this);
    if (riid == IGlobeScene::kIID) return static_cast<IGlobeScene*>(this);
    if (riid == IGlobeLayers::kIID) return static_cast<IGlobeLayers*>(this);
    if (riid == IMap::kIID) return static_cast<IMap*>(this);
    if (riid == IKeyedObjectSetSource::kIID) return static_cast<IKeyedObjectSetSource*>(this);
    if (riid == IGlobeLayerRefresh::kIID) return static_cast<IGlobeLayerRefresh*>(this);
    if (riid == IGlobeDrawingExtent::kIID) return static_cast<IGlobeDrawingExtent*>(this);
    if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    // The parts are asked last, so the globe's own interfaces take precedence.
    return parts_.Find(riid);
  }
  NIMBREL_OM_UNKNOWN

  // IGlobe: the display and the reset before a document is read
  HRESULT get_Display(IUnknown** display) override { return parts_.GetDisplay(display); }
  HRESULT get_ScreenDisplay(IUnknown** display) override {
    if (display == nullptr) return E_POINTER;
    *display = nullptr;
    // This display pointer is not released here; the only reference passed to the caller is the
    // one QueryInterface adds.
    IUnknown* current = parts_.CurrentDisplay();
    if (current == nullptr) return S_FALSE;
    return current->QueryInterface(IScreenDisplay::kIID, reinterpret_cast<void**>(display));
  }
  // Units, spatial reference and drawing extent are left as they are.
  HRESULT ResetGlobe() override {
    layers_.clear();
    parts_.ResetDocument();
    return S_OK;
  }

  // IPersistStream (the form is described in Globe.h)
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_Globe, S_OK) : E_POINTER; }
  // S_OK means changed. No changes are tracked, so a caller that asks before saving will always
  // save.
  HRESULT IsDirty() override { return S_OK; }
  // Writes the fields in exactly the order Load reads them, so the two must change together. After
  // the first failure the remaining steps are skipped and that error is returned, with the stream
  // possibly written in part.
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    HRESULT hr = PlinStreamWrite(s, static_cast<uint16_t>(1));
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<int32_t>(units_));
    // The member is written directly, because get_SpatialReference would create the default and a
    // reference that was not set could not be saved as null.
    if (SUCCEEDED(hr)) hr = SaveObject(s, reference_.get());
    if (SUCCEEDED(hr)) hr = PlinStreamWrite(s, static_cast<uint32_t>(layers_.size()));
    for (const auto& layer : layers_)
      if (SUCCEEDED(hr)) hr = SaveObject(s, layer.get());
    return hr;
  }
  // Reads everything into locals and touches the members only once the whole document has been
  // read, which is what keeps the globe unchanged on failure.
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    int32_t units = 0;
    uint32_t count = 0;
    Ref<ISpatialReference> reference;
    std::vector<Ref<ILayer>> layers;
    HRESULT hr = PlinStreamRead(s, &version);
    if (SUCCEEDED(hr) && version != 1) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &units);
    if (SUCCEEDED(hr)) hr = LoadObject(s, ISpatialReference::kIID, reference.put_void());
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &count);
    // The count is checked before the loop so that a damaged stream cannot ask for billions of
    // layers: 100000 passes, 100001 fails.
    if (SUCCEEDED(hr) && count > kMaxPersistedLayers) hr = E_FAIL;
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
      Ref<ILayer> layer;
      hr = LoadObject(s, ILayer::kIID, layer.put_void());
      if (SUCCEEDED(hr) && !layer) hr = E_FAIL;  // a globe holds no empty layer slots
      if (SUCCEEDED(hr)) layers.push_back(std::move(layer));
    }
    if (FAILED(hr)) return hr;
    units_ = units;
    reference_ = reference;
    layers_ = std::move(layers);
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

  // IGlobe
  HRESULT get_DistanceUnits(LONG* units) override {
    if (units == nullptr) return E_POINTER;
    *units = units_;
    return S_OK;
  }
  HRESULT put_DistanceUnits(LONG units) override {
    units_ = units;
    return S_OK;
  }

  // IGlobeScene
  HRESULT get_SpatialReference(ISpatialReference** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The default is made on first request and then kept, so later callers share the same object
    // and a later Save writes it as a set reference.
    if (!reference_) {
      const HRESULT hr = CreateSpatialReferenceFromCode(4326, reference_.put());
      if (FAILED(hr)) return hr;
    }
    reference_.CopyTo(out);
    return S_OK;
  }
  HRESULT putref_SpatialReference(ISpatialReference* reference) override {
    reference_ = Ref<ISpatialReference>(reference);
    return S_OK;
  }
  HRESULT get_Extent(IEnvelope** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Ref<ISpatialReference> reference;
    HRESULT hr = get_SpatialReference(reference.put());
    if (FAILED(hr)) return hr;
    double box[4] = {-180, -90, 180, 90};
    {
      // The four numbers are copied under the lock, so a box half replaced by another thread is
      // not seen. The lock is released before the envelope is created.
      std::lock_guard<std::mutex> lock(extentLock_);
      if (drawingExtentSet_) std::copy(drawingExtent_, drawingExtent_ + 4, box);
    }
    return CreateEnvelope(box[0], box[1], box[2], box[3], reference.get(), out);
  }

  // IGlobeDrawingExtent (loader workers set it while the display draws: one lock)
  HRESULT QueryCurrentExtent(IEnvelope* into) override {
    if (into == nullptr) return E_POINTER;
    Ref<IEnvelope> extent;
    HRESULT hr = get_Extent(extent.put());
    if (FAILED(hr)) return hr;
    double box[4];
    extent->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
    // Only the coordinates are passed on; the caller's envelope is not given the scene's spatial
    // reference here.
    return into->PutCoords(box[0], box[1], box[2], box[3]);
  }
  HRESULT SetDrawingExtent(IEnvelope* extent) override {
    double box[4] = {0, 0, 0, 0};
    bool set = false;
    if (extent != nullptr) {
      VARIANT_BOOL empty = VARIANT_FALSE;
      extent->get_IsEmpty(&empty);
      if (!empty) {
        HRESULT hr = extent->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
        // A failed read returns before any member is touched, so the previous drawing extent stays
        // in force.
        if (FAILED(hr)) return hr;
        set = true;
      }
    }
    // The caller's envelope has been read by now, so the lock covers only the flag and the
    // numbers, which must change together. Setting 10, 20, 30, 40 makes get_Extent report that
    // box; a later null brings back -180, -90, 180, 90.
    std::lock_guard<std::mutex> lock(extentLock_);
    drawingExtentSet_ = set;
    std::copy(box, box + 4, drawingExtent_);
    return S_OK;
  }

  // IGlobeLayers and IMap (one list)
  HRESULT get_LayerCount(LONG* count) override {
    // IGlobeLayers and IMap declare this method alike, so one body overrides both; the same holds
    // for get_Layers.
    if (count == nullptr) return E_POINTER;
    *count = static_cast<LONG>(layers_.size());
    return S_OK;
  }
  HRESULT get_Layers(const IID* type, VARIANT_BOOL recursive, IEnumLayer** out) override {
    return EnumerateLayers(layers_, type, recursive, out);
  }
  // Empties the list alone, whereas ResetGlobe also resets what parts_ keeps.
  HRESULT ClearLayers() override {
    layers_.clear();
    return S_OK;
  }
  HRESULT get_GlobeLayer(IUnknown** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = nullptr;
    if (layers_.empty() || !layers_.front()) return S_FALSE;
    return layers_.front()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(layer));
  }
  HRESULT AddLayer(ILayer* layer) override {
    if (layer == nullptr) return E_INVALIDARG;
    // Duplicates are not looked for: a layer added twice is listed and counted twice.
    layers_.emplace_back(layer);
    parts_.HandLayerToDisplay(layer);
    return S_OK;
  }
  HRESULT get_Layer(LONG index, ILayer** layer) override {
    if (layer == nullptr) return E_POINTER;
    *layer = nullptr;
    // With three layers the valid indexes are 0 to 2; both -1 and 3 are refused, with the output
    // already null.
    if (index < 0 || static_cast<size_t>(index) >= layers_.size()) return E_INVALIDARG;
    layers_[static_cast<size_t>(index)].CopyTo(layer);
    return S_OK;
  }

  // IKeyedObjectSetSource
  HRESULT get_KeyedObjects(IKeyedObjectSet** set) override {
    if (set == nullptr) return E_POINTER;
    // Each call gives the same set, so what one caller adds, or how far it has walked, shows to
    // the others.
    keyedObjects_.CopyTo(set);
    return S_OK;
  }

  // IGlobeLayerRefresh
  HRESULT RefreshLayer(ILayer*) override { return S_FALSE; }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    if (riid != IID_IActiveViewEvents) return CONNECT_E_NOCONNECTION;
    // This reference is for the caller; the globe keeps its own until its destructor.
    viewEvents_->AddRef();
    *point = viewEvents_;
    return S_OK;
  }
  int CountSinks() { return viewEvents_->Count(); }

 private:
  LONG units_ = 9;  // metres
  Ref<ISpatialReference> reference_;
  std::mutex extentLock_;
  // The four numbers below count only while this is true.
  bool drawingExtentSet_ = false;
  double drawingExtent_[4] = {0, 0, 0, 0};
  std::vector<Ref<ILayer>> layers_;
  // A plain pointer that carries one reference, given back in the destructor.
  ViewEventPoint* viewEvents_;
  Ref<IKeyedObjectSet> keyedObjects_;
  static constexpr uint32_t kMaxPersistedLayers = 100000;
  // Declared last, so it is destroyed first, while the layers and the other members still exist.
  GlobeDocumentParts parts_{static_cast<IGlobeObject*>(this)};
};

}  // namespace

HRESULT CreateGlobe(IGlobeObject** globe) {
  return HandOut(new (std::nothrow) Globe(), IGlobeObject::kIID, reinterpret_cast<void**>(globe));
}

// Goes through the public interfaces, so it accepts any object and answers 0 for one that offers
// no view events.
int CountGlobeViewEventSinks(IUnknown* globe) {
  Ref<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(globe);
  if (!container) return 0;
  Ref<IConnectionPoint> point;
  if (FAILED(container->FindConnectionPoint(IID_IActiveViewEvents, point.put())) || !point) return 0;
  // Only this file's own connection point can be counted; a point of another class gives 0 even if
  // it has sinks.
  auto* own = dynamic_cast<ViewEventPoint*>(point.get());
  return own ? own->Count() : 0;
}

void RegisterGlobeClasses() {
  static std::once_flag once;
  // Repeated or simultaneous calls register the classes once, and a caller that arrives during the
  // registration waits for it to finish.
  std::call_once(once, [] {
    RegisterCreatable<Globe>(CLSID_Globe);
    RegisterCreatable<KeyedObjectSet>(CLSID_KeyedObjectSet);
  });
}

}  // namespace nimbrel::om
