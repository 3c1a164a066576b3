// The layer globe properties and height settings classes: plain values
// behind a lock, persisted in a fixed order (version 1).
//
// Globe properties, persisted: u16 version 1; i32 data type, removal mode,
// held state, drawing priority, max vertex count, max level, tile size,
// source max level, cache flag (i32, then u8 set), compression mode (i32,
// then u8 set), cached from, cached to; u8 flags in a fixed order (see
// Flags()); i16 quality; f64 near, far, resolution; the cache folder, cache
// id and cache name (u32 count of UTF-16 units, then the units); the stored
// extent and the height settings as objects (SaveObject, null when none);
// the overlay parameters (u32 byte count, 0xFFFFFFFF when not a byte array,
// then the bytes). Version 2 appends the drawing settings: i32 minimum page
// size, page value, surface kind, drawing mode; f64 resolution in units,
// reference value, fallback reference value, z factor. Version 1 streams
// still load (the drawing settings keep their defaults).
//
// Height settings, persisted: u16 version 1; i32 mode, feature height mode;
// u8 z aware, use z; f64 base height, factor; u32 value count and the
// values; the surface layer as an object (null when none).
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/PickResolution.h"

#include <atomic>
#include <limits>
#include <array>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/objectmodel/LayerCookKind.h"
#include "platform/objectmodel/MapDrawing.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Persist.h"
#include "platform/com/SafeArray.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/FileSystemHelpers.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/StreamIo.h"
#include "platform/plinthos/ObjectStream.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {

// Turns a layer name into a single folder name. Slashes, backslashes and colons become
// underscores, so a name cannot add further levels to the path Prepare builds. The length stays
// the same: "Roads (2.1)" gives "Roads__2_1_". Different names can meet in one result, as "a-b"
// and "a.b" both give "a_b".
std::u16string SanitizeCacheName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) {
    switch (c) {
      case u' ': case u'(': case u')': case u'-': case u'.': case u'/': case u':': case u'\\':
        c = u'_';
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {

using Lock = std::lock_guard<std::mutex>;

// VARIANT_TRUE is -1, so a bool has to be mapped and not just cast, which would give 1.
VARIANT_BOOL VB(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// The caller owns the returned BSTR and frees it with SysFreeString. An empty text yields an
// allocated BSTR of length zero, so a null result means that memory ran out.
HRESULT CopyText(const std::u16string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}
// Takes the length from the BSTR itself, so embedded nulls survive; a null BSTR is the same as an
// empty text.
std::u16string TextOf(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// The prefix counts UTF-16 units, not bytes: "ab" is written as 2 and then 4 bytes. ReadText
// relies on this.
bool WriteText(IStream* s, const std::u16string& t) {
  return io::Write<uint32_t>(s, static_cast<uint32_t>(t.size())) &&
         io::WriteBytes(s, t.data(), static_cast<ULONG>(t.size() * sizeof(char16_t)));
}
bool ReadText(IStream* s, std::u16string& t) {
  uint32_t n = 0;
  // The limit of 1,048,576 units is tested before the resize, so a damaged count cannot ask for
  // gigabytes.
  if (!io::Read(s, n) || n > (1u << 20)) return false;
  t.resize(n);
  return io::ReadBytes(s, t.data(), n * static_cast<ULONG>(sizeof(char16_t)));
}

// A null object is passed on as well, so that an absent part still takes its place in the stream
// and the reader stays aligned.
template <class I>
bool SaveOptional(IStream* s, const Ref<I>& obj) {
  return SUCCEEDED(SaveObject(s, obj.get()));
}
// Counterpart of SaveOptional; it asks for the object under the interface id of the Ref it fills.
template <class I>
bool LoadOptional(IStream* s, Ref<I>& obj) {
  return SUCCEEDED(LoadObject(s, I::kIID, obj.put_void()));
}

// ---------------------------------------------------------------- heights

class HeightValues final : public IHeightValues {
 public:
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IHeightValues::kIID) ? static_cast<IHeightValues*>(this) : nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HRESULT get_Count(LONG* count) override {
    if (count == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *count = static_cast<LONG>(m_values.size());
    return S_OK;
  }
  HRESULT Add(double value) override {
    Lock lock(m_mutex);
    m_values.push_back(value);
    return S_OK;
  }
  HRESULT get_Element(LONG index, double* value) override {
    if (value == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    // The sign test has to come before the cast, because -1 as a size_t would be a very large
    // number. put_Element uses the same order.
    if (index < 0 || static_cast<size_t>(index) >= m_values.size()) return E_INVALIDARG;
    *value = m_values[index];
    return S_OK;
  }
  HRESULT put_Element(LONG index, double value) override {
    Lock lock(m_mutex);
    if (index < 0 || static_cast<size_t>(index) >= m_values.size()) return E_INVALIDARG;
    m_values[index] = value;
    return S_OK;
  }

  // Returns a copy made under the lock, so callers can write or clone the values without holding
  // it.
  std::vector<double> Values() {
    Lock lock(m_mutex);
    return m_values;
  }
  // Keeps the list from becoming empty: an empty input becomes a single 0.0. Together with the
  // initial value, and with no method that removes an element, this means index 0 always exists.
  void SetValues(std::vector<double> v) {
    if (v.empty()) v.push_back(0.0);
    Lock lock(m_mutex);
    m_values = std::move(v);
  }

 private:
  std::mutex m_mutex;
  std::vector<double> m_values{0.0};
};

// Height settings of a layer. Plain fields are guarded by m_mutex; the height list is an object of
// its own with its own lock, created with the settings and never exchanged, so callers may keep
// the pointer across Load.
class HeightProperties final : public ILayerHeightProperties, public IPersistStream, public IClone {
 public:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayerHeightProperties::kIID) return static_cast<ILayerHeightProperties*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    return nullptr;
  }
  NIMBREL_OM_UNKNOWN

  HeightProperties() : m_values(new HeightValues(), false) {}

  HRESULT get_HeightMode(LONG* mode) override { return Get(mode, m_mode); }
  HRESULT put_HeightMode(LONG mode) override { return Put(m_mode, mode); }
  HRESULT get_HeightValues(IHeightValues** values) override {
    if (values == nullptr) return E_POINTER;
    m_values.CopyTo(values);
    return S_OK;
  }
  // The constant height is element 0 of the height list. It is always there, because SetValues
  // refuses to leave the list empty, so this cannot fail for its index.
  HRESULT put_ConstantHeight(double height) override { return m_values->put_Element(0, height); }
  HRESULT get_BaseHeight(double* v) override { return Get(v, m_baseHeight); }
  HRESULT put_BaseHeight(double v) override { return Put(m_baseHeight, v); }
  HRESULT get_SurfaceLayer(IUnknown** layer) override {
    if (layer == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    m_surface.CopyTo(layer);
    // A missing surface layer is reported as S_FALSE with a null pointer, not as an error.
    return *layer != nullptr ? S_OK : S_FALSE;
  }
  HRESULT putref_SurfaceLayer(IUnknown* layer) override {
    Lock lock(m_mutex);
    m_surface = Ref<IUnknown>(layer);
    return S_OK;
  }
  HRESULT get_HeightFactor(double* v) override { return Get(v, m_factor); }
  HRESULT put_HeightFactor(double v) override { return Put(m_factor, v); }
  HRESULT get_FeatureZAware(VARIANT_BOOL* on) override { return GetBool(on, m_zAware); }
  HRESULT put_FeatureZAware(VARIANT_BOOL on) override { return Put(m_zAware, on != 0); }
  HRESULT get_UseFeatureZ(VARIANT_BOOL* on) override { return GetBool(on, m_useZ); }
  HRESULT get_FeatureHeightMode(LONG* mode) override { return Get(mode, m_featureHeightMode); }
  HRESULT put_UseFeatureZ(VARIANT_BOOL on) override { return Put(m_useZ, on != 0); }
  HRESULT put_FeatureHeightMode(LONG mode) override { return Put(m_featureHeightMode, mode); }

  // ---- IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_LayerHeightProperties, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  // Copies the fields under the lock and writes afterwards, so a slow stream or the surface
  // layer's own saving does not run while the lock is held.
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    LONG mode, fmode;
    bool z, useZ;
    double base, factor;
    Ref<IUnknown> surface;
    {
      Lock lock(m_mutex);
      mode = m_mode, fmode = m_featureHeightMode, z = m_zAware, useZ = m_useZ;
      base = m_baseHeight, factor = m_factor, surface = m_surface;
    }
    // The list has its own lock and is copied in a separate step. The cast holds because m_values
    // is only ever set to a HeightValues, by the constructor.
    const std::vector<double> values = static_cast<HeightValues*>(m_values.get())->Values();
    // This fixed part is 32 bytes: 2 for the version, 4 and 4 for the modes, 1 and 1 for the
    // flags, 8 and 8 for the doubles and 4 for the count. Each height adds 8, and the surface
    // layer comes last.
    bool ok = io::Write<uint16_t>(s, 1) && io::Write<int32_t>(s, mode) && io::Write<int32_t>(s, fmode) &&
              io::Write<uint8_t>(s, z) && io::Write<uint8_t>(s, useZ) && io::Write(s, base) && io::Write(s, factor) &&
              io::Write<uint32_t>(s, static_cast<uint32_t>(values.size()));
    // Once ok is false the short circuit skips the remaining writes, and the loop ends without
    // touching the stream.
    for (double v : values) ok = ok && io::Write(s, v);
    if (!ok) return STG_E_WRITEFAULT;
    return SaveObject(s, surface.get());
  }
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    uint16_t version = 0;
    int32_t mode = 0, fmode = 0;
    uint8_t z = 0, useZ = 0;
    double base = 0, factor = 1;
    uint32_t n = 0;
    // The chain reads from left to right and stops at the first failure. The value count is
    // limited to 1,048,576 before the vector is allocated from it.
    if (!io::Read(s, version) || version != 1 || !io::Read(s, mode) || !io::Read(s, fmode) || !io::Read(s, z) ||
        !io::Read(s, useZ) || !io::Read(s, base) || !io::Read(s, factor) || !io::Read(s, n) || n > (1u << 20))
      return E_FAIL;
    std::vector<double> values(n);
    for (double& v : values)
      if (!io::Read(s, v)) return E_FAIL;
    Ref<IUnknown> surface;
    // The surface layer is the last thing read; from here on nothing can fail for lack of data, so
    // the members may be changed.
    if (FAILED(LoadObject(s, IID_IUnknown, surface.put_void()))) return E_FAIL;
    // Done before m_mutex is taken, so the list's lock and this lock are not held together. A
    // stream with zero heights ends up with the single value 0.0.
    static_cast<HeightValues*>(m_values.get())->SetValues(std::move(values));
    Lock lock(m_mutex);
    m_mode = mode, m_featureHeightMode = fmode, m_zAware = z != 0, m_useZ = useZ != 0;
    m_baseHeight = base, m_factor = factor, m_surface = surface;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 4096;
    return S_OK;
  }

  // ---- IClone: a copy with its own height values; the surface layer is shared.
  HRESULT Clone(IClone** clone) override {
    if (clone == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) HeightProperties();
    if (copy == nullptr) return E_OUTOFMEMORY;
    {
      Lock lock(m_mutex);
      // Writes the copy's fields without taking its lock, since no other caller has seen the copy
      // yet.
      copy->m_mode = m_mode, copy->m_featureHeightMode = m_featureHeightMode;
      copy->m_zAware = m_zAware, copy->m_useZ = m_useZ;
      copy->m_baseHeight = m_baseHeight, copy->m_factor = m_factor, copy->m_surface = m_surface;
    }
    // Moves the numbers into the list the copy was built with, so a later change in one object's
    // heights does not show in the other.
    static_cast<HeightValues*>(copy->m_values.get())->SetValues(static_cast<HeightValues*>(m_values.get())->Values());
    *clone = static_cast<IClone*>(copy);
    return S_OK;
  }

 private:
  ~HeightProperties() = default;
  // Shared body of the plain getters: tests the output pointer first, then copies the field under
  // the lock. The field is passed by reference and read after the lock is taken.
  template <class T>
  HRESULT Get(T* out, const T& field) {
    if (out == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *out = field;
    return S_OK;
  }
  // Separate from Get because the flags are kept as bool while the interface hands out
  // VARIANT_BOOL.
  HRESULT GetBool(VARIANT_BOOL* out, const bool& field) {
    if (out == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *out = VB(field);
    return S_OK;
  }
  // Stores any value as given; the height settings apply no range checks. Callers turn a
  // VARIANT_BOOL into a bool with "!= 0" so that both arguments deduce the same T.
  template <class T>
  HRESULT Put(T& field, T value) {
    Lock lock(m_mutex);
    field = value;
    return S_OK;
  }

  // Guards the fields below except m_values, whose pointer does not change after construction.
  std::mutex m_mutex;
  LONG m_mode = 0;
  LONG m_featureHeightMode = 0;
  bool m_zAware = false;
  bool m_useZ = false;
  double m_baseHeight = 0.0;
  double m_factor = 1.0;
  Ref<IUnknown> m_surface;
  Ref<IHeightValues> m_values;  // the object itself is fixed; its values change
};

// ---------------------------------------------------------------- globe properties

// Every value of the globe properties, copied whole for saving and cloning.
struct GlobeValues {
  // The fields from here down to copyMark are in none of the lists Save and Load walk, so they
  // last as long as the object and return to these defaults on Load.
  bool cacheOnDisk = true;
  bool gating[3] = {false, false, false};
  bool blocking = false;
  bool serviceSuppressed = false;
  double visibilityDistance = 0.0;
  double levelZeroDistance = 0.0;
  bool ready = true;
  // edgeMode and edgeFlag are set and read together under one lock, so a reader cannot see the
  // mode of one call with the flag of another.
  LONG edgeMode = 0;
  bool edgeFlag = false;
  SHORT recording[2] = {0, 0};
  double textureReduction = 1.0;
  bool fullRange = false;
  bool copyMark = false;
  LONG dataType = -1;
  LONG removalMode = 0;
  LONG heldState = 0;
  LONG drawingPriority = 0;
  LONG maxVertexCount = 2048;
  LONG maxLevel = -1;
  LONG tileSize = 0;
  LONG sourceMaxLevel = -1;
  // The value and its "set" mark go together: until put_CacheFlag is called the getter hands out
  // this default with S_FALSE. compressionMode works the same way.
  LONG cacheFlag = 1;
  bool cacheFlagSet = false;
  LONG compressionMode = 3;
  bool compressionModeSet = false;
  LONG cachedFrom = -1;
  LONG cachedTo = -1;
  // Not listed in Ints(), so it is not written to the stream.
  LONG pendingRefresh = 0;
  SHORT quality = 75;
  bool textureFormat2 = false, elevationFormat6 = false, lossy = false, cacheFully = false, fullyCached = false;
  // writingLayerFile is the one flag in this group that Flags() leaves out; it is neither saved
  // nor loaded.
  bool validWithoutData = false, writingLayerFile = false, textureMode = false, draped = false;
  bool vectorServesAny = false, cacheStateCarried = false, noCacheUpdate = false, refreshesParent = false;
  bool combinesMembers = false, rasterizeGroup = false, excludeFromGlobe = false, keepCache = true;
  bool rasterizeCollection = false, requestFlag = false, showLabels = false, freshTree = false;
  bool deleteOnRemove = false, deleteOnRefresh = false;
  bool rasterize = false, caching = false;  // not persisted
  bool handBackFirst = false, handBackSecond = false, alpha = false;  // not persisted
  LONG rasterizationLevel = -1;             // not persisted
  // These two, outputCode and outputWkt are not persisted either; a loaded object starts with the
  // defaults.
  SHORT unitSphereOption = 0, cookPath = 1;
  LONG outputCode = 0;
  std::u16string outputWkt;
  double nearDistance = 0.0, farDistance = 0.0, resolution = 0.0;
  std::u16string cacheFolder, cacheId, cacheName;
  Ref<IEnvelope> extent;
  Ref<ILayerHeightProperties> heights;
  // Filled by Snapshot from the VARIANT in m_overlay, which is the real store. In the live m_v
  // these two are not consulted, so read m_overlay instead.
  bool hasOverlay = false;  // overlay holds a byte array
  std::vector<uint8_t> overlay;
  LONG minimumPageSize = 0, pageValue = 0, surfaceKind = 0, drawingMode = 0;
  double resolutionUnits = 0.0, referenceValue = -1.0, fallbackReferenceValue = 0.0, zFactor = 1.0;
  // Order of the drawing settings in the stream, integers before reals: 4 x 4 + 4 x 8 = 48 bytes.
  // Save and Load both walk these lists, so a change here changes both sides and breaks streams
  // already written.
  std::vector<LONG*> DrawingInts() { return {&minimumPageSize, &pageValue, &surfaceKind, &drawingMode}; }
  std::vector<double*> DrawingReals() {
    return {&resolutionUnits, &referenceValue, &fallbackReferenceValue, &zFactor};
  }

  // The persisted flags, in their persisted order (appending keeps old
  // streams readable only with a version change: keep the order).
  std::vector<bool*> Flags() {
    // The pointers refer to this very object; use them while it lives and before it is moved from.
    // There are 24 flags, one byte each in the stream.
    return {&textureFormat2, &elevationFormat6,    &lossy,           &cacheFully,       &fullyCached,
            &validWithoutData, &textureMode,       &draped,          &vectorServesAny,  &cacheStateCarried,
            &noCacheUpdate,  &refreshesParent,     &combinesMembers, &rasterizeGroup,   &excludeFromGlobe,
            &keepCache,      &rasterizeCollection, &requestFlag,     &showLabels,       &freshTree,
            &deleteOnRemove, &deleteOnRefresh,     &cacheFlagSet,    &compressionModeSet};
  }
  // The twelve integers in their persisted order, 48 bytes. An entry added or moved here shifts
  // everything after it, so it needs a new version number.
  std::vector<LONG*> Ints() {
    return {&dataType, &removalMode, &heldState, &drawingPriority, &maxVertexCount, &maxLevel,
            &tileSize, &sourceMaxLevel, &cacheFlag, &compressionMode, &cachedFrom, &cachedTo};
  }
};

// Returns an independent copy, or null for null input. It tries IClone first and falls back to
// get_Envelope when the object has no IClone or its clone fails. Callers run it without holding
// their lock, since it calls into another object.
Ref<IEnvelope> CopyEnvelope(IEnvelope* e) {
  Ref<IEnvelope> out;
  if (e == nullptr) return out;
  Ref<IClone> c = QueryAs<IClone>(e), dup;
  if (c && SUCCEEDED(c->Clone(dup.put())) && dup) out = dup.As<IEnvelope>();
  if (!out) e->get_Envelope(out.put());
  return out;
}

// Settings of one layer on the globe, offered through many interfaces. Most values sit in m_v
// under m_mutex and are reached through member pointers by Get, Put, GetB and PutB. What a layer
// analysis delivers has its own lock, and single independent values are atomics. The two locks are
// never held at the same time, so there is no order between them to keep.
class GlobeProperties final : public ILayerOverlaySource,
                              public ILayerCacheLifetime,
                              public ILayerTileLoading,
                              public ILayerFeatureLevels,
                              public ILayerCatalogLevels,
                              public IPersistStream,
                              public IClone,
                              public ILayerCookKind,
                              public ILayerDrawnAlpha,
                              public ILayerPickResolution {
 public:
  void* Find(REFIID riid) {
    if (riid == ILayerPickResolution::kIID) return static_cast<ILayerPickResolution*>(this);
    if (riid == ILayerCookKind::kIID) return static_cast<ILayerCookKind*>(this);
    if (riid == ILayerDrawnAlpha::kIID) return static_cast<ILayerDrawnAlpha*>(this);
    // IUnknown goes through one fixed base, because the class inherits it many times and COM
    // compares the IUnknown pointers to decide whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == ILayerGlobeProperties::kIID || riid == ILayerCacheSettings::kIID ||
        riid == ILayerRasterizeSetting::kIID || riid == ILayerOverlaySource::kIID)
      return static_cast<ILayerOverlaySource*>(this);
    if (riid == ILayerCacheLifetime::kIID) return static_cast<ILayerCacheLifetime*>(this);
    if (riid == ILayerTileLoading::kIID) return static_cast<ILayerTileLoading*>(this);
    if (riid == ILayerFeatureLevels::kIID) return static_cast<ILayerFeatureLevels*>(this);
    if (riid == ILayerCatalogLevels::kIID) return static_cast<ILayerCatalogLevels*>(this);
    if (riid == IID_IPersistStream || riid == IID_IPersist) return static_cast<IPersistStream*>(this);
    if (riid == IClone::kIID) return static_cast<IClone*>(this);
    return nullptr;
  }

  // ILayerCookKind
  HRESULT get_CookKind(LONG* v) override { return v ? (*v = cookKind_, S_OK) : E_POINTER; }
  // The comma expression stores the value and then yields S_OK. The field is an atomic, so no lock
  // is needed; the other one-line setters here follow the same pattern.
  HRESULT put_CookKind(LONG v) override { return cookKind_ = v, S_OK; }
  // ILayerPickResolution
  HRESULT get_NoResolution(VARIANT_BOOL* v) override { return v ? (*v = noResolution_.load(), S_OK) : E_POINTER; }
  // Normalises any nonzero input to VARIANT_TRUE, so the getter can return the stored value
  // unchanged.
  HRESULT put_NoResolution(VARIANT_BOOL v) override { return noResolution_ = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_ResolveByObjectId(VARIANT_BOOL* v) override {
    return v ? (*v = resolveByObjectId_.load(), S_OK) : E_POINTER;
  }
  HRESULT put_ResolveByObjectId(VARIANT_BOOL v) override {
    return resolveByObjectId_ = v ? VARIANT_TRUE : VARIANT_FALSE, S_OK;
  }
  HRESULT get_SceneCooked(VARIANT_BOOL* v) override { return v ? (*v = sceneCooked_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_SceneCooked(VARIANT_BOOL v) override { return sceneCooked_ = v != VARIANT_FALSE, S_OK; }
  HRESULT get_ObjectLayerType(VARIANT_BOOL* v) override { return v ? (*v = objectLayerType_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER; }
  HRESULT put_ObjectLayerType(VARIANT_BOOL v) override { return objectLayerType_ = v != VARIANT_FALSE, S_OK; }
  // ILayerDrawnAlpha
  HRESULT get_DrawnAlpha(SHORT* v) override { return v ? (*v = drawnAlpha_.load(), S_OK) : E_POINTER; }
  HRESULT put_DrawnAlpha(SHORT v) override { return drawnAlpha_.store(v), S_OK; }
  // ILayerCatalogLevels
  HRESULT get_ThresholdLevel(LONG* v) override { return v ? (*v = thresholdLevel_, S_OK) : E_POINTER; }
  HRESULT put_ThresholdLevel(LONG v) override { return thresholdLevel_ = v, S_OK; }
  HRESULT get_ThresholdDistance(double* v) override { return v ? (*v = thresholdDistance_, S_OK) : E_POINTER; }
  HRESULT put_ThresholdDistance(double v) override { return thresholdDistance_ = v, S_OK; }
  HRESULT get_BaseLevel(LONG* v) override { return v ? (*v = baseLevel_, S_OK) : E_POINTER; }
  HRESULT put_BaseLevel(LONG v) override { return baseLevel_ = v, S_OK; }
  // Each accessor touches one of these values alone, so atomics are enough. They are kept outside
  // m_v and are not written to the stream.
  std::atomic<LONG> thresholdLevel_{0}, baseLevel_{9};
  std::atomic<double> thresholdDistance_{0.0};

  // ILayerFeatureLevels
  HRESULT get_FeatureLevel(LONG* v) override { return v ? (*v = featureLevel_, S_OK) : E_POINTER; }
  HRESULT put_FeatureLevel(LONG v) override { return featureLevel_ = v, S_OK; }
  HRESULT get_OverflowLevel(LONG* v) override { return v ? (*v = overflowLevel_, S_OK) : E_POINTER; }
  HRESULT put_OverflowLevel(LONG v) override { return overflowLevel_ = v, S_OK; }
  HRESULT get_SuggestedLevel(LONG* v) override { return v ? (*v = suggestedLevel_, S_OK) : E_POINTER; }
  HRESULT put_SuggestedLevel(LONG v) override { return suggestedLevel_ = v, S_OK; }
  // Does no work on the features itself; it raises a counter. Whoever reads get_RefreshCount can
  // compare it with the number seen before to notice a request.
  HRESULT RefreshFeatures() override { return ++refreshCount_, S_OK; }
  HRESULT get_ComputedLevel(LONG* v) override {
    if (v == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(featureLock_);
    return *v = computedLevel_, S_OK;
  }
  HRESULT get_ComputedDistance(double* v) override {
    if (v == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(featureLock_);
    return *v = computedDistance_, S_OK;
  }
  // Computes nothing here: it reports whether a usable result has been handed in through
  // put_ComputedLevels. Level -1 or distance 0, the initial state, gives S_FALSE; level 5 with
  // 1200.0 gives S_OK.
  HRESULT ComputeLevels() override {
    std::lock_guard<std::mutex> lock(featureLock_);
    return computedLevel_ >= 0 && computedDistance_ > 0 ? S_OK : S_FALSE;
  }
  // Stores level and distance under one lock, so ComputeLevels judges a pair that belongs
  // together.
  HRESULT put_ComputedLevels(LONG level, double metres) override {
    std::lock_guard<std::mutex> lock(featureLock_);
    return computedLevel_ = level, computedDistance_ = metres, S_OK;
  }
  HRESULT get_RefreshCount(LONG* v) override { return v ? (*v = refreshCount_, S_OK) : E_POINTER; }
  HRESULT get_FaceExtent(LONG face, double* c0, double* c1, double* r0, double* r1) override {
    if (!c0 || !c1 || !r0 || !r1) return E_POINTER;
    // Faces are numbered 0 to 5, one for each entry of faceExtents_; any other number is refused
    // before the array is indexed.
    if (face < 0 || face > 5) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(featureLock_);
    const auto& e = faceExtents_[face];
    *c0 = e[0], *c1 = e[1], *r0 = e[2], *r1 = e[3];
    return S_OK;
  }
  HRESULT put_FaceExtent(LONG face, double c0, double c1, double r0, double r1) override {
    if (face < 0 || face > 5) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(featureLock_);
    // Stored in the order c0, c1, r0, r1, which is also the order in the stream. The values are
    // not compared with each other.
    faceExtents_[face] = {c0, c1, r0, r1};
    return S_OK;
  }
  HRESULT get_TexturedFeatureCount(LONG* n) override {
    if (!n) return E_POINTER;
    std::lock_guard<std::mutex> lock(featureLock_);
    *n = static_cast<LONG>(textured_.size());
    return S_OK;
  }
  HRESULT get_TexturedFeature(LONG i, LONG* id) override {
    if (!id) return E_POINTER;
    std::lock_guard<std::mutex> lock(featureLock_);
    if (i < 0 || static_cast<size_t>(i) >= textured_.size()) return E_INVALIDARG;
    *id = textured_[i];
    return S_OK;
  }
  HRESULT put_TexturedFeatures(LONG n, const LONG* ids) override {
    // A null list is accepted when n is 0, which empties the stored list. The upper limit of
    // 16,777,216 is the one LoadFeatureLevels applies, so a list taken here can be read back.
    if (n < 0 || (n > 0 && !ids) || n > (1 << 24)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(featureLock_);
    // Copies the ids, so the caller may free its array after the call.
    textured_.assign(ids, ids + n);
    return S_OK;
  }
  // -1 is the starting value of the three levels. featureLevel_ is the one that travels in version
  // 3 streams.
  std::atomic<LONG> featureLevel_{-1}, overflowLevel_{-1}, suggestedLevel_{-1}, refreshCount_{0};
  std::atomic<LONG> cookKind_{0};
  std::atomic<bool> sceneCooked_{false}, objectLayerType_{false};
  std::atomic<SHORT> drawnAlpha_{0};
  std::atomic<VARIANT_BOOL> noResolution_{VARIANT_FALSE}, resolveByObjectId_{VARIANT_FALSE};
  LONG computedLevel_ = -1;       // under featureLock_
  double computedDistance_ = 0;  // under featureLock_
  // Guards the computed pair, the face extents and the textured feature list. It is separate from
  // m_mutex, so a save that streams a long feature list does not block the plain getters.
  std::mutex featureLock_;
  std::array<std::array<double, 4>, 6> faceExtents_ = [] {
    std::array<std::array<double, 4>, 6> a{};
    const double big = std::numeric_limits<double>::max();
    // Both ranges start inverted, from the largest double down to its negative, so a face that was
    // never set reads as an empty range and not as a point at zero.
    for (auto& e : a) e = {big, -big, big, -big};
    return a;
  }();
  std::vector<LONG> textured_;
  NIMBREL_OM_UNKNOWN

  // ---- ILayerGlobeProperties
  HRESULT get_DataType(LONG* v) override { return Get(v, &GlobeValues::dataType); }
  HRESULT put_DataType(LONG v) override { return Put(&GlobeValues::dataType, v); }
  HRESULT Refresh() override { return S_OK; }
  // Makes sure that the layer has a cache folder setting and tries to create that folder. With no
  // folder set, it derives one from the cache root and the layer's name. It returns S_OK also when
  // no folder could be derived, so success here does not prove that a folder exists.
  HRESULT Prepare(IUnknown*, IUnknown* layer, VARIANT_BOOL) override {
    std::u16string folder;
    {
      // Copies the folder and lets the lock go, since the steps below call the layer and the
      // directory helper and touch the disk.
      Lock lock(m_mutex);
      folder = m_v.cacheFolder;
    }
    if (folder.empty()) {
      Ref<ILayer> l = QueryAs<ILayer>(layer);
      if (!l) return S_OK;
      BSTR name = nullptr;
      l->get_Name(&name);
      // The result may be empty when the layer has no name; the path below then uses "layer".
      const std::u16string sanitized = SanitizeCacheName(TextOf(name));
      SysFreeString(name);
      Ref<IDirectoryHelper> dirs;
      BSTR root = nullptr;
      if (FAILED(PlinCreateInstance(CLSID_DirectoryHelper, nullptr, CLSCTX_ALL, IDirectoryHelper::kIID,
                                    dirs.put_void())) ||
          !dirs || FAILED(dirs->GetFolderPath(kDirectoryKindGlobeCache, &root)))
        return S_OK;  // no default location: the layer keeps no folder
      // With the root "/cache" and a layer named "My Roads" this gives "/cache/My_Roads".
      folder = TextOf(root) + u"/" + (sanitized.empty() ? std::u16string(u"layer") : sanitized);
      SysFreeString(root);
      Lock lock(m_mutex);
      // Tested again because the lock was released in between: a folder that another caller set
      // meanwhile is kept.
      if (m_v.cacheFolder.empty()) m_v.cacheFolder = folder;
    }
    std::string path = nimbrel::win::Utf16ToUtf8(folder);
    // Uses forward slashes for creating the directories; the stored folder keeps the spelling it
    // was given.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing, so no exception leaves
    // this COM method.
    std::filesystem::create_directories(path, ec);  // a folder that cannot be made is left to the cache's gate
    return S_OK;
  }
  HRESULT get_HeightProperties(ILayerHeightProperties** h) override {
    if (h == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    m_v.heights.CopyTo(h);
    // No height settings is a normal state, answered with null and S_FALSE; a new object starts
    // without them.
    return *h != nullptr ? S_OK : S_FALSE;
  }
  HRESULT putref_HeightProperties(ILayerHeightProperties* h) override {
    Lock lock(m_mutex);
    m_v.heights = Ref<ILayerHeightProperties>(h);
    return S_OK;
  }
  HRESULT get_CacheFolder(BSTR* v) override { return GetText(v, &GlobeValues::cacheFolder); }
  HRESULT put_CacheFolder(BSTR v) override { return PutText(&GlobeValues::cacheFolder, v); }
  HRESULT get_HeldState(LONG* v) override { return Get(v, &GlobeValues::heldState); }
  HRESULT put_HeldState(LONG v) override { return Put(&GlobeValues::heldState, v); }
  HRESULT putref_Display(IUnknown*) override { return S_OK; }
  HRESULT get_RemovalMode(LONG* v) override { return Get(v, &GlobeValues::removalMode); }
  HRESULT put_RemovalMode(LONG v) override { return Put(&GlobeValues::removalMode, v); }
  HRESULT get_TextureFormat2(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::textureFormat2); }
  HRESULT put_TextureFormat2(VARIANT_BOOL v) override { return PutB(&GlobeValues::textureFormat2, v); }
  HRESULT get_ElevationFormat6(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::elevationFormat6); }
  HRESULT put_ElevationFormat6(VARIANT_BOOL v) override { return PutB(&GlobeValues::elevationFormat6, v); }
  // Reads the flag and the quality under one lock, matching put_LossyCompression, so the two
  // always come from the same call.
  HRESULT get_LossyCompression(VARIANT_BOOL* on, SHORT* quality) override {
    if (on == nullptr || quality == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *on = VB(m_v.lossy);
    *quality = m_v.quality;
    return S_OK;
  }
  HRESULT put_LossyCompression(VARIANT_BOOL on, SHORT quality) override {
    Lock lock(m_mutex);
    m_v.lossy = on != 0;
    m_v.quality = quality;
    return S_OK;
  }
  HRESULT get_CacheFully(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::cacheFully); }
  HRESULT put_CacheFully(VARIANT_BOOL v) override { return PutB(&GlobeValues::cacheFully, v); }
  HRESULT get_FullyCached(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::fullyCached); }
  HRESULT put_FullyCached(VARIANT_BOOL v) override { return PutB(&GlobeValues::fullyCached, v); }
  HRESULT put_PendingRefresh(LONG v) override { return Put(&GlobeValues::pendingRefresh, v); }
  HRESULT put_ValidWithoutData(VARIANT_BOOL v) override { return PutB(&GlobeValues::validWithoutData, v); }
  HRESULT get_ValidWithoutData(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::validWithoutData); }
  HRESULT put_WritingLayerFile(VARIANT_BOOL v) override { return PutB(&GlobeValues::writingLayerFile, v); }
  // An extent set through put_LayerExtent wins over the layer's own. The caller gets a copy of a
  // stored extent, so editing it does not change the setting. With neither available the result is
  // null and S_FALSE.
  HRESULT get_LayerExtent(IUnknown* layer, IEnvelope** extent) override {
    if (extent == nullptr) return E_POINTER;
    *extent = nullptr;
    Ref<IEnvelope> stored;
    {
      Lock lock(m_mutex);
      // Takes a reference under the lock and copies the envelope after releasing it, because the
      // copy calls into the envelope object.
      stored = m_v.extent;
    }
    Ref<IEnvelope> e = stored ? CopyEnvelope(stored.get()) : LayerOwnExtent(layer);
    if (!e) return S_FALSE;
    *extent = e.detach();
    return S_OK;
  }
  // Stores a copy, so later edits to the caller's envelope have no effect. Null removes the stored
  // extent, after which get_LayerExtent asks the layer itself again.
  HRESULT put_LayerExtent(IEnvelope* extent) override {
    Ref<IEnvelope> copy = CopyEnvelope(extent);
    // Tells a failed copy from a null argument; on failure the former extent stays in place.
    if (extent != nullptr && !copy) return E_FAIL;
    Lock lock(m_mutex);
    m_v.extent = copy;
    return S_OK;
  }
  HRESULT putref_Layer(IUnknown*) override { return S_OK; }
  HRESULT LayerRemoved(IUnknown*) override { return S_OK; }
  HRESULT get_NearDistance(double* v) override { return Get(v, &GlobeValues::nearDistance); }
  HRESULT put_NearDistance(double v) override { return Put(&GlobeValues::nearDistance, v); }
  HRESULT get_FarDistance(double* v) override { return Get(v, &GlobeValues::farDistance); }
  HRESULT put_FarDistance(double v) override { return Put(&GlobeValues::farDistance, v); }
  HRESULT get_DrawingPriority(LONG* v) override { return Get(v, &GlobeValues::drawingPriority); }
  HRESULT put_DrawingPriority(LONG v) override { return Put(&GlobeValues::drawingPriority, v); }
  HRESULT get_TextureMode(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::textureMode); }
  HRESULT put_TextureMode(VARIANT_BOOL v) override { return PutB(&GlobeValues::textureMode, v); }
  HRESULT get_Resolution(double* v) override { return Get(v, &GlobeValues::resolution); }
  HRESULT put_Resolution(double v) override { return Put(&GlobeValues::resolution, v); }
  HRESULT get_MaxVertexCount(LONG* v) override { return Get(v, &GlobeValues::maxVertexCount); }
  HRESULT put_MaxVertexCount(LONG v) override { return Put(&GlobeValues::maxVertexCount, v); }
  HRESULT put_Draped(VARIANT_BOOL v) override { return PutB(&GlobeValues::draped, v); }
  HRESULT get_Draped(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::draped); }
  HRESULT put_VectorCacheServesAnyType(VARIANT_BOOL v) override { return PutB(&GlobeValues::vectorServesAny, v); }
  HRESULT get_VectorCacheServesAnyType(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::vectorServesAny); }
  HRESULT LayerAdded(IUnknown*) override { return S_OK; }
  HRESULT put_CacheStateCarried(VARIANT_BOOL v) override { return PutB(&GlobeValues::cacheStateCarried, v); }
  HRESULT get_NoCacheUpdate(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::noCacheUpdate); }
  // The base surface is held next to m_v and not inside it; Save does not write it, and Clone
  // shares the same object.
  HRESULT putref_BaseSurface(IUnknown* layer) override {
    Lock lock(m_mutex);
    m_baseSurface = Ref<IUnknown>(layer);
    return S_OK;
  }
  HRESULT get_BaseSurface(IUnknown** layer) override {
    if (layer == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    m_baseSurface.CopyTo(layer);
    return *layer != nullptr ? S_OK : S_FALSE;
  }
  HRESULT get_MaxLevel(LONG* v) override { return Get(v, &GlobeValues::maxLevel); }
  HRESULT put_MaxLevel(LONG v) override { return Put(&GlobeValues::maxLevel, v); }
  HRESULT put_RefreshesParent(VARIANT_BOOL v) override { return PutB(&GlobeValues::refreshesParent, v); }
  HRESULT get_RefreshesParent(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::refreshesParent); }
  HRESULT put_CombinesMembers(VARIANT_BOOL v) override { return PutB(&GlobeValues::combinesMembers, v); }
  HRESULT get_CombinesMembers(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::combinesMembers); }
  HRESULT put_NoCacheUpdate(VARIANT_BOOL v) override { return PutB(&GlobeValues::noCacheUpdate, v); }
  // Estimates a cache level from the size of the stored extent. Only the level output is required;
  // the other pointers may be null and are then skipped. The layer's own extent is not consulted,
  // so without a stored one the answer is the fixed level 10.
  HRESULT ComputeCacheLevel(LONG* firstLevel, LONG* level, LONG* tileSize, LONG* vertexLimit,
                            LONG* reserved) override {
    if (level == nullptr) return E_POINTER;
    Ref<IEnvelope> extent;
    LONG limit;
    {
      Lock lock(m_mutex);
      extent = m_v.extent;
      limit = m_v.maxVertexCount;
    }
    // The fallback for a missing or empty extent, or one whose size cannot be read.
    LONG l = 10;
    VARIANT_BOOL empty = VARIANT_TRUE;
    double w = 0, h = 0;
    if (extent && SUCCEEDED(extent->get_IsEmpty(&empty)) && !empty && SUCCEEDED(extent->get_Width(&w)) &&
        SUCCEEDED(extent->get_Height(&h))) {
      // Takes the longer side and finds the first level at which 90 halved l times is no more than
      // an eighth of it. For a side of 10 the target is 1.25: level 6 gives 1.406, still too
      // large, and level 7 gives 0.703, so the result is 7. A side of 360 gives level 1. The cap
      // of 20 ends the loop for an extent of zero size, where the condition would otherwise hold
      // for far longer.
      const double side = std::max(w, h);
      l = 0;
      while (l < 20 && 90.0 / std::ldexp(1.0, l) > side / 8.0) ++l;
    }
    *level = l;
    if (firstLevel) *firstLevel = 0;
    if (tileSize) *tileSize = 256;
    // This is the layer's maxVertexCount, read under the same lock as the extent.
    if (vertexLimit) *vertexLimit = limit;
    if (reserved) *reserved = 0;
    return S_OK;
  }
  HRESULT get_TileSize(LONG* v) override { return Get(v, &GlobeValues::tileSize); }
  HRESULT put_TileSize(LONG v) override { return Put(&GlobeValues::tileSize, v); }
  HRESULT put_SourceMaxLevel(LONG v) override { return Put(&GlobeValues::sourceMaxLevel, v); }
  HRESULT get_Rasterize(VARIANT_BOOL* on, LONG* level) override {
    if (on == nullptr || level == nullptr) return E_POINTER;
    *on = m_v.rasterize ? VARIANT_TRUE : VARIANT_FALSE;
    *level = m_v.rasterizationLevel;
    return S_OK;
  }
  HRESULT put_Rasterize(VARIANT_BOOL on, LONG level) override {
    m_v.rasterize = on != 0;
    m_v.rasterizationLevel = level;
    return S_OK;
  }
  HRESULT NotifyCaching(LONG state) override {
    m_v.caching = state != 0;
    return S_OK;
  }
  HRESULT CheckCacheWritable(LONG) override { return S_OK; }
  HRESULT get_Alpha(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::alpha); }
  HRESULT put_Alpha(VARIANT_BOOL v) override { return PutB(&GlobeValues::alpha, v); }
  HRESULT get_HandBackFlags(VARIANT_BOOL* first, VARIANT_BOOL* second) override {
    if (first == nullptr || second == nullptr) return E_POINTER;
    *first = m_v.handBackFirst ? VARIANT_TRUE : VARIANT_FALSE;
    *second = m_v.handBackSecond ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_HandBackFlags(VARIANT_BOOL first, VARIANT_BOOL second) override {
    m_v.handBackFirst = first != 0;
    m_v.handBackSecond = second != 0;
    return S_OK;
  }
  HRESULT get_SourceMaxLevel(LONG* v) override { return Get(v, &GlobeValues::sourceMaxLevel); }

  // ---- ILayerCacheSettings
  HRESULT put_RasterizeGroup(VARIANT_BOOL v) override { return PutB(&GlobeValues::rasterizeGroup, v); }
  HRESULT get_RasterizeGroup(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::rasterizeGroup); }
  HRESULT put_ExcludeFromGlobe(VARIANT_BOOL v) override { return PutB(&GlobeValues::excludeFromGlobe, v); }
  HRESULT get_ExcludeFromGlobe(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::excludeFromGlobe); }
  // Also marks the value as set, even when it equals the default, so the getter answers S_OK from
  // now on. The mark is persisted with the flags.
  HRESULT put_CacheFlag(LONG v) override {
    Lock lock(m_mutex);
    m_v.cacheFlag = v;
    m_v.cacheFlagSet = true;
    return S_OK;
  }
  // The value is filled in either way; S_FALSE tells the caller that it is the default and nobody
  // chose it.
  HRESULT get_CacheFlag(LONG* v) override {
    if (v == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *v = m_v.cacheFlag;
    return m_v.cacheFlagSet ? S_OK : S_FALSE;
  }
  HRESULT get_CacheId(BSTR* v) override { return GetText(v, &GlobeValues::cacheId); }
  HRESULT get_KeepCache(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::keepCache); }
  HRESULT put_KeepCache(VARIANT_BOOL v) override { return PutB(&GlobeValues::keepCache, v); }
  HRESULT put_CacheId(BSTR v) override { return PutText(&GlobeValues::cacheId, v); }
  // Writes the same field as put_CacheFolder; the second argument is ignored.
  HRESULT put_CachePath(BSTR path, LONG) override { return PutText(&GlobeValues::cacheFolder, path); }
  // Both ends are stored in one step, without a check that from is below to. -1 for both is the
  // starting state.
  HRESULT put_CachedLevels(LONG from, LONG to) override {
    Lock lock(m_mutex);
    m_v.cachedFrom = from;
    m_v.cachedTo = to;
    return S_OK;
  }
  HRESULT get_CachedLevels(LONG* from, LONG* to) override {
    if (from == nullptr || to == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *from = m_v.cachedFrom;
    *to = m_v.cachedTo;
    return S_OK;
  }
  HRESULT PrepareRebuild() override { return S_OK; }
  HRESULT put_TextureCompressionMode(LONG v) override {
    Lock lock(m_mutex);
    m_v.compressionMode = v;
    m_v.compressionModeSet = true;
    return S_OK;
  }
  // Like get_CacheFlag: S_FALSE comes with the default of 3 until a mode is set.
  HRESULT get_TextureCompressionMode(LONG* v) override {
    if (v == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *v = m_v.compressionMode;
    return m_v.compressionModeSet ? S_OK : S_FALSE;
  }

  // ---- ILayerRasterizeSetting
  HRESULT put_RasterizeCollection(VARIANT_BOOL v) override { return PutB(&GlobeValues::rasterizeCollection, v); }
  HRESULT get_RasterizeCollection(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::rasterizeCollection); }

  // ---- ILayerOverlaySource
  HRESULT get_OverlayParameters(VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // The output is initialised and not cleared, so whatever the caller's VARIANT held before is
    // not released here.
    VariantInit(value);
    Lock lock(m_mutex);
    if (m_overlay.vt == VT_EMPTY) return S_OK;
    // VariantCopy duplicates an array, so the caller owns its result and clears it with
    // VariantClear.
    return VariantCopy(value, &m_overlay);
  }
  // Accepts a VARIANT of any type, but Save writes the content only when it is a byte array. Null
  // resets the parameters to empty.
  HRESULT put_OverlayParameters(const VARIANT* value) override {
    VARIANT copy;
    VariantInit(&copy);
    if (value != nullptr) {
      // The copy is made before the old value is touched, so a failed copy leaves the current
      // parameters in force.
      const HRESULT hr = VariantCopy(&copy, value);
      if (FAILED(hr)) return hr;
    }
    Lock lock(m_mutex);
    VariantClear(&m_overlay);
    m_overlay = copy;  // moved: copy is not cleared
    return S_OK;
  }
  HRESULT get_RequestFlag(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::requestFlag); }
  // Sorts the five arguments by type: a, c and e go into the byte array, b and d into the number
  // array. GetDrawingSettings puts them back in the same places. These are not the drawing
  // settings of version 2 streams and are not written by Save.
  HRESULT SetDrawingSettings(BYTE a, double b, BYTE c, double d, BYTE e) override {
    Lock lock(m_mutex);
    m_drawingBytes[0] = a, m_drawingBytes[1] = c, m_drawingBytes[2] = e;
    m_drawingNumbers[0] = b, m_drawingNumbers[1] = d;
    return S_OK;
  }
  HRESULT GetDrawingSettings(BYTE* a, double* b, BYTE* c, double* d, BYTE* e) override {
    if (!a || !b || !c || !d || !e) return E_POINTER;
    Lock lock(m_mutex);
    *a = m_drawingBytes[0], *c = m_drawingBytes[1], *e = m_drawingBytes[2];
    *b = m_drawingNumbers[0], *d = m_drawingNumbers[1];
    return S_OK;
  }
  HRESULT put_ShowLabels(VARIANT_BOOL v) override { return PutB(&GlobeValues::showLabels, v); }
  HRESULT get_ShowLabels(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::showLabels); }
  HRESULT put_RequestFlag(VARIANT_BOOL v) override { return PutB(&GlobeValues::requestFlag, v); }
  HRESULT CacheFolderUnchanged() override { return S_OK; }
  HRESULT put_FreshTree(VARIANT_BOOL v) override { return PutB(&GlobeValues::freshTree, v); }
  HRESULT get_FreshTree(VARIANT_BOOL* v) override { return GetB(v, &GlobeValues::freshTree); }
  HRESULT get_UnitSphereOption(SHORT* v) override { return GetValue(v, &GlobeValues::unitSphereOption); }
  HRESULT put_UnitSphereOption(SHORT v) override { return PutValue(&GlobeValues::unitSphereOption, v); }
  HRESULT get_OutputSpatialReferenceCode(LONG* v) override { return GetValue(v, &GlobeValues::outputCode); }
  HRESULT put_OutputSpatialReferenceCode(LONG v) override { return PutValue(&GlobeValues::outputCode, v); }
  HRESULT get_OutputWKT(BSTR* v) override {
    if (v == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *v = SysAllocString(m_v.outputWkt.c_str());
    return S_OK;
  }
  HRESULT put_OutputWKT(BSTR v) override {
    Lock lock(m_mutex);
    m_v.outputWkt = v != nullptr ? std::u16string(v) : std::u16string();
    return S_OK;
  }
  HRESULT get_CookPath(SHORT* v) override { return GetValue(v, &GlobeValues::cookPath); }
  HRESULT put_CookPath(SHORT v) override { return PutValue(&GlobeValues::cookPath, v); }
  template <class T>
  HRESULT GetValue(T* v, T GlobeValues::*field) {
    if (v == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *v = m_v.*field;
    return S_OK;
  }
  template <class T>
  HRESULT PutValue(T GlobeValues::*field, T v) {
    Lock lock(m_mutex);
    m_v.*field = v;
    return S_OK;
  }

  // ---- ILayerCacheLifetime
  HRESULT get_DeleteOnRemove(VARIANT_BOOL* v) override { return GetLifetime(v, &GlobeValues::deleteOnRemove); }
  HRESULT get_DeleteOnRefresh(VARIANT_BOOL* v) override { return GetLifetime(v, &GlobeValues::deleteOnRefresh); }
  HRESULT put_DeleteOnRemove(VARIANT_BOOL v) override { return PutB(&GlobeValues::deleteOnRemove, v); }
  HRESULT put_DeleteOnRefresh(VARIANT_BOOL v) override { return PutB(&GlobeValues::deleteOnRefresh, v); }
  // Closes one bracket opened by BeginLayerFileSave. An extra call at zero is ignored, so the
  // counter cannot become negative and hide a later bracket.
  HRESULT EndLayerFileSave() override {
    Lock lock(m_mutex);
    if (m_savingLayerFile > 0) --m_savingLayerFile;
    return S_OK;
  }
  // Counts instead of setting a flag, so brackets may nest: after two calls the state lasts until
  // the second EndLayerFileSave.
  HRESULT BeginLayerFileSave() override {
    Lock lock(m_mutex);
    ++m_savingLayerFile;
    return S_OK;
  }
  HRESULT get_CacheName(BSTR* v) override { return GetText(v, &GlobeValues::cacheName); }

  // ---- drawing settings
  HRESULT get_ResolutionUnits(double* v) override { return Get(v, &GlobeValues::resolutionUnits); }
  HRESULT put_ResolutionUnits(double v) override { return Put(&GlobeValues::resolutionUnits, v); }
  HRESULT get_MinimumPageSize(LONG* v) override { return Get(v, &GlobeValues::minimumPageSize); }
  HRESULT put_MinimumPageSize(LONG v) override { return Put(&GlobeValues::minimumPageSize, v); }
  HRESULT get_PageValue(LONG* v) override { return Get(v, &GlobeValues::pageValue); }
  HRESULT put_PageValue(LONG v) override { return Put(&GlobeValues::pageValue, v); }
  HRESULT get_ReferenceValue(double* v) override { return Get(v, &GlobeValues::referenceValue); }
  HRESULT put_ReferenceValue(double v) override { return Put(&GlobeValues::referenceValue, v); }
  HRESULT get_FallbackReferenceValue(double* v) override { return Get(v, &GlobeValues::fallbackReferenceValue); }
  HRESULT put_FallbackReferenceValue(double v) override { return Put(&GlobeValues::fallbackReferenceValue, v); }
  HRESULT get_SurfaceKind(LONG* v) override { return Get(v, &GlobeValues::surfaceKind); }
  HRESULT put_SurfaceKind(LONG v) override { return Put(&GlobeValues::surfaceKind, v); }
  HRESULT get_ZFactor(double* v) override { return Get(v, &GlobeValues::zFactor); }
  HRESULT put_ZFactor(double v) override { return Put(&GlobeValues::zFactor, v); }
  HRESULT get_DrawingMode(LONG* v) override { return Get(v, &GlobeValues::drawingMode); }
  HRESULT put_DrawingMode(LONG v) override { return Put(&GlobeValues::drawingMode, v); }
  HRESULT get_SurfaceObject(IUnknown** object) override {
    if (object == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    m_surfaceObject.CopyTo(object);
    // Null with S_FALSE when no surface object has been linked.
    return *object != nullptr ? S_OK : S_FALSE;
  }
  HRESULT putref_SurfaceObject(IUnknown* object) override {
    Lock lock(m_mutex);
    m_surfaceObject = Ref<IUnknown>(object);
    return S_OK;
  }
  HRESULT put_CacheName(BSTR v) override { return PutText(&GlobeValues::cacheName, v); }

  // ---- IPersistStream
  HRESULT GetClassID(CLSID* id) override { return id ? (*id = CLSID_LayerGlobeProperties, S_OK) : E_POINTER; }
  HRESULT IsDirty() override { return S_OK; }
  // Works on a snapshot, so m_mutex is not held while the stream, the extent and the height
  // settings are written. The parts follow each other without tags or lengths, so Load must read
  // exactly this sequence.
  HRESULT Save(IStream* s, BOOL) override {
    if (s == nullptr) return E_POINTER;
    bool savingLayerFile = false;
    GlobeValues v = Snapshot(&savingLayerFile);
    // While a layer file save is open, the two delete marks are written as false, as GetLifetime
    // also reports them. Only the snapshot is changed; the live object keeps its marks.
    if (savingLayerFile) v.deleteOnRemove = v.deleteOnRefresh = false;
    // New streams carry version 3: the version 2 content followed by the feature levels.
    bool ok = io::Write<uint16_t>(s, 3);
    for (LONG* i : v.Ints()) ok = ok && io::Write<int32_t>(s, *i);
    // After the version, the 12 integers and the 24 flags, the quality starts at byte 2 + 48 + 24
    // = 74.
    for (bool* b : v.Flags()) ok = ok && io::Write<uint8_t>(s, *b ? 1 : 0);
    ok = ok && io::Write<int16_t>(s, v.quality) && io::Write(s, v.nearDistance) && io::Write(s, v.farDistance) &&
         io::Write(s, v.resolution) && WriteText(s, v.cacheFolder) && WriteText(s, v.cacheId) &&
         WriteText(s, v.cacheName);
    // Tested before the objects are saved, so nothing is added after a failed write.
    if (!ok) return STG_E_WRITEFAULT;
    HRESULT hr = SaveObject(s, v.extent.get());
    if (SUCCEEDED(hr)) hr = SaveObject(s, v.heights.get());
    if (FAILED(hr)) return hr;
    // The marker 0xFFFFFFFF keeps "no byte array" apart from an empty one, which is written as
    // count 0. Load treats the two differently.
    ok = v.hasOverlay ? io::Write<uint32_t>(s, static_cast<uint32_t>(v.overlay.size())) &&
                            io::WriteBytes(s, v.overlay.data(), static_cast<ULONG>(v.overlay.size()))
                      : io::Write<uint32_t>(s, 0xFFFFFFFFu);
    for (LONG* i : v.DrawingInts()) ok = ok && io::Write<int32_t>(s, *i);
    for (double* d : v.DrawingReals()) ok = ok && io::Write(s, *d);
    // The feature levels come from the live object and not from the snapshot, under their own
    // lock.
    return ok && SaveFeatureLevels(s) ? S_OK : STG_E_WRITEFAULT;
  }
  // Version 3: what a layer analysis handed the layer (its feature level,
  // the per-face extents and the features too big for the tiles) travels
  // with the layer file back to the caller of the analysis.
  bool SaveFeatureLevels(IStream* s) {
    std::lock_guard<std::mutex> lock(featureLock_);
    // The block takes 4 bytes for the level, 6 x 4 x 8 = 192 for the extents and 4 for the count,
    // then 4 for each id: 208 bytes with two ids.
    bool ok = io::Write<int32_t>(s, featureLevel_);
    for (const auto& e : faceExtents_)
      for (double d : e) ok = ok && io::Write(s, d);
    ok = ok && io::Write<uint32_t>(s, static_cast<uint32_t>(textured_.size()));
    for (LONG id : textured_) ok = ok && io::Write<int32_t>(s, id);
    return ok;
  }
  // Reads the whole block into locals and changes the members at the end, so false means that
  // nothing was changed. Load counts on this, since this is the one part it does not go through v
  // for.
  bool LoadFeatureLevels(IStream* s) {
    int32_t level = -1;
    std::array<std::array<double, 4>, 6> extents{};
    uint32_t n = 0;
    if (!io::Read(s, level)) return false;
    for (auto& e : extents)
      for (double& d : e)
        if (!io::Read(s, d)) return false;
    // Limits the count before the loop, to the same maximum as put_TexturedFeatures.
    if (!io::Read(s, n) || n > (1u << 24)) return false;
    std::vector<LONG> ids;
    for (uint32_t k = 0; k < n; ++k) {
      int32_t id = 0;
      if (!io::Read(s, id)) return false;
      // The list grows as ids really arrive, so a false count in a short stream does not reserve
      // memory for all of them.
      ids.push_back(id);
    }
    std::lock_guard<std::mutex> lock(featureLock_);
    featureLevel_ = level;
    faceExtents_ = extents;
    textured_ = std::move(ids);
    return true;
  }
  // Accepts versions 1 to 3 and replaces the object's values in one go after the last read.
  // Whatever an older version lacks keeps the defaults of a new GlobeValues; the feature levels,
  // stored elsewhere, are left as they are for versions 1 and 2.
  HRESULT Load(IStream* s) override {
    if (s == nullptr) return E_POINTER;
    GlobeValues v;
    uint16_t version = 0;
    if (!io::Read(s, version) || version < 1 || version > 3) return E_FAIL;
    // Ints() points into the local v, so the loop fills it in the same order in which Save wrote
    // it.
    for (LONG* i : v.Ints()) {
      int32_t x = 0;
      if (!io::Read(s, x)) return E_FAIL;
      *i = x;
    }
    // Any nonzero byte counts as true.
    for (bool* b : v.Flags()) {
      uint8_t x = 0;
      if (!io::Read(s, x)) return E_FAIL;
      *b = x != 0;
    }
    int16_t quality = 0;
    if (!io::Read(s, quality) || !io::Read(s, v.nearDistance) || !io::Read(s, v.farDistance) ||
        !io::Read(s, v.resolution) || !ReadText(s, v.cacheFolder) || !ReadText(s, v.cacheId) ||
        !ReadText(s, v.cacheName))
      return E_FAIL;
    v.quality = quality;
    // A saved null comes back as an empty Ref, so a layer without a stored extent or height
    // settings loads as one without them.
    if (FAILED(LoadObject(s, IEnvelope::kIID, v.extent.put_void())) ||
        FAILED(LoadObject(s, ILayerHeightProperties::kIID, v.heights.put_void())))
      return E_FAIL;
    uint32_t n = 0;
    if (!io::Read(s, n)) return E_FAIL;
    VARIANT overlay;
    VariantInit(&overlay);
    if (n != 0xFFFFFFFFu) {
      // At most 16,777,216 bytes, tested before the buffer is allocated. The marker for "no array"
      // is far above this and has been handled already.
      if (n > (1u << 24)) return E_FAIL;
      std::vector<uint8_t> bytes(n);
      // The bytes are read into a vector first, so a short stream returns before a SAFEARRAY
      // exists that would have to be freed.
      if (!io::ReadBytes(s, bytes.data(), n)) return E_FAIL;
      SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, n);
      if (sa == nullptr) return E_OUTOFMEMORY;
      void* data = nullptr;
      // An empty array has nothing to copy, but it is still stored as an array, so an empty
      // overlay stays different from none.
      if (n > 0 && SUCCEEDED(SafeArrayAccessData(sa, &data))) {
        std::memcpy(data, bytes.data(), n);
        SafeArrayUnaccessData(sa);
      }
      // From here the VARIANT owns the array; each way out must either clear overlay or hand it to
      // m_overlay.
      overlay.vt = VT_ARRAY | VT_UI1;
      overlay.parray = sa;
    }
    if (version >= 2) {
      bool ok = true;
      // After a failed read ok stays false and the remaining reads are skipped; v is then thrown
      // away as a whole.
      for (LONG* i : v.DrawingInts()) {
        int32_t x = 0;
        ok = ok && io::Read(s, x);
        *i = x;
      }
      for (double* d : v.DrawingReals()) ok = ok && io::Read(s, *d);
      // Must stay the last read: it changes the live object when it succeeds, so a failure after
      // it would leave the object half loaded.
      if (ok && version >= 3) ok = LoadFeatureLevels(s);
      if (!ok) {
        VariantClear(&overlay);
        return E_FAIL;
      }
    }
    Lock lock(m_mutex);
    // Replaces the whole set, so values that the stream does not carry, such as the gating flags
    // or the output reference, go back to their defaults.
    m_v = std::move(v);
    VariantClear(&m_overlay);
    // Hands the array over by plain assignment; clearing the local afterwards would free what
    // m_overlay now points to.
    m_overlay = overlay;
    return S_OK;
  }
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
    if (size == nullptr) return E_POINTER;
    size->QuadPart = 65536;
    return S_OK;
  }

  // ---- IClone: a copy of every value; the height settings and the extent
  // are copied too, the base surface link is shared.
  HRESULT Clone(IClone** clone) override {
    if (clone == nullptr) return E_POINTER;
    *clone = nullptr;
    auto* copy = new (std::nothrow) GlobeProperties();
    if (copy == nullptr) return E_OUTOFMEMORY;
    // Holds the new object until detach, so it is released if a later step leaves the method
    // early.
    Ref<IClone> owner(static_cast<IClone*>(copy), false);
    GlobeValues v = Snapshot();
    // The snapshot shares the extent object with the original; this replaces it by a copy, so that
    // changing one layer's extent does not reach the other.
    v.extent = CopyEnvelope(v.extent.get());
    if (v.heights) {
      // If the height settings cannot be cloned, v keeps the reference to the original's object
      // and both then share it.
      Ref<IClone> hc = v.heights.As<IClone>(), dup;
      if (hc && SUCCEEDED(hc->Clone(dup.put())) && dup) v.heights = dup.As<ILayerHeightProperties>();
    }
    {
      Lock lock(m_mutex);
      // VariantCopy makes a second array, so each object clears its own in its destructor.
      VariantCopy(&copy->m_overlay, &m_overlay);
      copy->m_baseSurface = m_baseSurface;
    }
    // No lock on the copy is needed, because nobody else has its pointer yet.
    copy->m_v = std::move(v);
    *clone = owner.detach();
    return S_OK;
  }

 private:
  // Frees the overlay array. Being private, it keeps the object from living on the stack or being
  // deleted from outside; its life ends through its reference count.
  ~GlobeProperties() { VariantClear(&m_overlay); }

  // Copies the values, the state of the save bracket and the overlay bytes under a single lock, so
  // they belong to the same moment. Extent and height settings are copied as references, not as
  // new objects.
  GlobeValues Snapshot(bool* savingLayerFile = nullptr) {
    Lock lock(m_mutex);
    GlobeValues v = m_v;
    if (savingLayerFile) *savingLayerFile = m_savingLayerFile > 0;
    v.hasOverlay = false;
    v.overlay.clear();
    // Other types of content, such as a string, leave hasOverlay false and are saved as "no byte
    // array".
    if (m_overlay.vt == (VT_ARRAY | VT_UI1) && m_overlay.parray != nullptr) {
      // Starting with hi below lo makes the array count as empty if the bounds cannot be read.
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(m_overlay.parray, 1, &lo);
      SafeArrayGetUBound(m_overlay.parray, 1, &hi);
      void* data = nullptr;
      if (hi >= lo && SUCCEEDED(SafeArrayAccessData(m_overlay.parray, &data))) {
        const auto* p = static_cast<const uint8_t*>(data);
        // SAFEARRAY bounds include both ends, hence the + 1: bounds 0 and 3 mean 4 bytes.
        v.overlay.assign(p, p + (hi - lo + 1));
        SafeArrayUnaccessData(m_overlay.parray);
      }
      v.hasOverlay = true;
    }
    return v;
  }

  // The layer's own extent, in geographic degrees when it has a reference.
  static Ref<IEnvelope> LayerOwnExtent(IUnknown* layer) {
    Ref<IEnvelope> e;
    if (layer == nullptr) return e;
    if (Ref<ILayerExtentSource> src = QueryAs<ILayerExtentSource>(layer)) src->get_Extent(e.put());
    // The area of interest is the second choice, for layers that do not offer an extent or whose
    // extent call yields nothing.
    if (!e) {
      if (Ref<ILayer> l = QueryAs<ILayer>(layer)) l->get_AreaOfInterest(e.put());
    }
    if (!e) return e;
    Ref<ISpatialReference> sr;
    e->get_SpatialReference(sr.put());
    // An extent without a reference, or already in a geographic one, is returned unprojected; a
    // projected one is converted to WGS 84, which is code 4326.
    if (sr && !QueryAs<IGeographicCoordinateSystem>(sr.get())) {
      Ref<ISpatialReference> wgs84;
      if (SUCCEEDED(CreateSpatialReferenceFromCode(4326, wgs84.put())) && wgs84) e->Project(wgs84.get());
    }
    return e;
  }

  // ---- ILayerTileLoading
  HRESULT get_CacheOnDisk(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::cacheOnDisk); }
  // The methods of this interface are in the private section, yet callers reach them through the
  // ILayerTileLoading pointer from Find, because access is checked against the interface.
  HRESULT put_CacheOnDisk(VARIANT_BOOL on) override { return PutB(&GlobeValues::cacheOnDisk, on); }
  HRESULT get_GatingFlags(VARIANT_BOOL* first, VARIANT_BOOL* second, VARIANT_BOOL* third) override {
    if (first == nullptr || second == nullptr || third == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *first = VB(m_v.gating[0]), *second = VB(m_v.gating[1]), *third = VB(m_v.gating[2]);
    return S_OK;
  }
  HRESULT put_GatingFlags(VARIANT_BOOL first, VARIANT_BOOL second, VARIANT_BOOL third) override {
    Lock lock(m_mutex);
    // The three flags change in one step, so get_GatingFlags cannot return a mix of two calls.
    m_v.gating[0] = first != 0, m_v.gating[1] = second != 0, m_v.gating[2] = third != 0;
    return S_OK;
  }
  HRESULT get_Blocking(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::blocking); }
  HRESULT put_Blocking(VARIANT_BOOL on) override { return PutB(&GlobeValues::blocking, on); }
  HRESULT get_ServiceSuppressed(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::serviceSuppressed); }
  HRESULT put_ServiceSuppressed(VARIANT_BOOL on) override { return PutB(&GlobeValues::serviceSuppressed, on); }
  HRESULT get_VisibilityDistance(double* v) override { return Get(v, &GlobeValues::visibilityDistance); }
  HRESULT put_VisibilityDistance(double v) override { return Put(&GlobeValues::visibilityDistance, v); }
  // Each level halves the distance of level 0: with 1000 stored, level 3 gives 125. Levels are
  // clamped to 0 to 64, so a negative level gives the full distance.
  HRESULT get_LevelDistance(LONG level, double* metres) override {
    if (metres == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *metres = std::ldexp(m_v.levelZeroDistance, -static_cast<int>(std::clamp<LONG>(level, 0, 64)));
    return S_OK;
  }
  // Sets the distance of level 0, from which get_LevelDistance derives the others.
  HRESULT put_LevelDistance(double v) override { return Put(&GlobeValues::levelZeroDistance, v); }
  HRESULT get_Ready(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::ready); }
  HRESULT put_Ready(VARIANT_BOOL on) override { return PutB(&GlobeValues::ready, on); }
  HRESULT get_EdgeMode(LONG* mode, VARIANT_BOOL* flag) override {
    if (mode == nullptr || flag == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *mode = m_v.edgeMode, *flag = VB(m_v.edgeFlag);
    return S_OK;
  }
  HRESULT put_EdgeMode(LONG mode, VARIANT_BOOL flag) override {
    Lock lock(m_mutex);
    m_v.edgeMode = mode, m_v.edgeFlag = flag != 0;
    return S_OK;
  }
  HRESULT get_RecordingSettings(SHORT* first, SHORT* second) override {
    if (first == nullptr || second == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *first = m_v.recording[0], *second = m_v.recording[1];
    return S_OK;
  }
  HRESULT put_RecordingSettings(SHORT first, SHORT second) override {
    Lock lock(m_mutex);
    m_v.recording[0] = first, m_v.recording[1] = second;
    return S_OK;
  }
  HRESULT get_TextureReduction(double* v) override { return Get(v, &GlobeValues::textureReduction); }
  HRESULT put_TextureReduction(double v) override { return Put(&GlobeValues::textureReduction, v); }
  HRESULT get_FullRange(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::fullRange); }
  HRESULT put_FullRange(VARIANT_BOOL on) override { return PutB(&GlobeValues::fullRange, on); }
  HRESULT get_CopyMark(VARIANT_BOOL* on) override { return GetB(on, &GlobeValues::copyMark); }
  HRESULT put_CopyMark(VARIANT_BOOL on) override { return PutB(&GlobeValues::copyMark, on); }

  // The field is named by a member pointer, so one body serves many properties and the lock is
  // always taken here. It does the same as GetValue, which sits in the public part.
  template <class T>
  HRESULT Get(T* out, T GlobeValues::*field) {
    if (out == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *out = m_v.*field;
    return S_OK;
  }
  template <class T>
  HRESULT Put(T GlobeValues::*field, T value) {
    Lock lock(m_mutex);
    m_v.*field = value;
    return S_OK;
  }
  // Bridges the bool in GlobeValues and the VARIANT_BOOL of the interface; PutB is the way back
  // and takes any nonzero value as true.
  HRESULT GetB(VARIANT_BOOL* out, bool GlobeValues::*field) {
    if (out == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *out = VB(m_v.*field);
    return S_OK;
  }
  HRESULT PutB(bool GlobeValues::*field, VARIANT_BOOL value) {
    Lock lock(m_mutex);
    m_v.*field = value != 0;
    return S_OK;
  }
  // Reports false while a layer file save is open and the stored mark otherwise. The setters still
  // work during that time, and their value shows once the last bracket is closed.
  HRESULT GetLifetime(VARIANT_BOOL* out, bool GlobeValues::*field) {
    if (out == nullptr) return E_POINTER;
    Lock lock(m_mutex);
    *out = VB(m_savingLayerFile == 0 && m_v.*field);
    return S_OK;
  }
  // The null test for out is made in CopyText, which also allocates the string while the lock
  // keeps the text from changing.
  HRESULT GetText(BSTR* out, std::u16string GlobeValues::*field) {
    Lock lock(m_mutex);
    return CopyText(m_v.*field, out);
  }
  HRESULT PutText(std::u16string GlobeValues::*field, BSTR value) {
    // Converts the text before the lock is taken, which keeps the allocation out of the locked
    // section.
    std::u16string t = TextOf(value);
    Lock lock(m_mutex);
    m_v.*field = std::move(t);
    return S_OK;
  }

  // Guards m_v, the overlay, the drawing arrays, the two linked objects and the save counter. It
  // is not recursive, so a method holding it must not call Get, Put or Snapshot.
  std::mutex m_mutex;
  GlobeValues m_v;
  // Owned by this object: put_OverlayParameters and Load clear the old content before replacing
  // it, and the destructor clears the last.
  VARIANT m_overlay{};  // VT_EMPTY (zero) by default
  BYTE m_drawingBytes[3] = {};
  double m_drawingNumbers[2] = {};
  Ref<IUnknown> m_baseSurface;
  Ref<IUnknown> m_surfaceObject;  // a link, as the base surface
  // Above zero between BeginLayerFileSave and its matching end; it affects GetLifetime and the
  // delete marks that Save writes.
  int m_savingLayerFile = 0;  // open layer file save brackets
};

}  // namespace

// Can be called repeatedly; call_once runs the registration a single time. HeightValues is not
// registered, as it is created by HeightProperties itself.
void RegisterGlobePropertiesClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<GlobeProperties>(CLSID_LayerGlobeProperties);
    RegisterCreatable<HeightProperties>(CLSID_LayerHeightProperties);
  });
}

}  // namespace nimbrel::om
