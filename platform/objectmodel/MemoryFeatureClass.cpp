// The in-memory feature class.
#include "platform/objectmodel/MemoryFeatureClass.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Layer.h"

namespace nimbrel::om {
namespace {

constexpr IID kMemoryClassIid = MakeGuid("7C1E55B0-3D2A-4F61-9B0E-2A6F4C8D1E37");

// Holds no state, so get_Field can make a new one per call. The count starts at 1 and that
// reference passes to the caller, who releases it.
class OidField final : public IField {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == IField::kIID ? static_cast<IField*>(this) : nullptr; }
  HRESULT get_Name(BSTR* name) override { return name ? (*name = SysAllocString(u"OBJECTID"), S_OK) : E_POINTER; }
  HRESULT get_Type(LONG* type) override { return type ? (*type = 6, S_OK) : E_POINTER; }

 private:
  ~OidField() = default;
};

class OidFields final : public IFields {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == IFields::kIID ? static_cast<IFields*>(this) : nullptr; }
  HRESULT get_FieldCount(LONG* count) override { return count ? (*count = 1, S_OK) : E_POINTER; }
  HRESULT get_Field(LONG index, IField** field) override {
    if (!field) return E_POINTER;
    *field = nullptr;
    if (index != 0) return E_INVALIDARG;
    *field = new OidField();
    return S_OK;
  }
  // An unknown name is not an error: the result is S_OK with index -1. The comparison is exact, so
  // "objectid" gives -1, as does a null name.
  HRESULT FindField(BSTR name, LONG* index) override {
    if (!index) return E_POINTER;
    *index = name != nullptr && std::u16string_view(name) == u"OBJECTID" ? 0 : -1;
    return S_OK;
  }

 private:
  ~OidFields() = default;
};

// Clones through IClone and returns a pointer whose one reference the caller owns. Null comes back
// for a null shape, one that does not answer IClone, a failed clone, or a clone that is no
// IGeometry.
IGeometry* CopyOf(IGeometry* shape) {
  Ref<IClone> original = QueryAs<IClone>(shape);
  Ref<IClone> copy;
  if (!original || FAILED(original->Clone(copy.put())) || !copy) return nullptr;
  return copy.As<IGeometry>().detach();
}

// Pairs an id with a counted reference to the shape the class holds, so a feature stays usable
// after its class or cursor is released. Making one copies no geometry; that waits until
// get_Shape.
class MemoryFeature final : public IFeature {
 public:
  MemoryFeature(LONGLONG id, IGeometry* shape) : m_id(id), m_shape(shape) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == IFeature::kIID ? static_cast<IFeature*>(this) : nullptr; }
  HRESULT get_Fields(IFields** fields) override { return fields ? (*fields = new OidFields(), S_OK) : E_POINTER; }
  HRESULT get_OID(LONGLONG* id) override { return id ? (*id = m_id, S_OK) : E_POINTER; }
  HRESULT get_Value(LONG index, VARIANT* value) override {
    if (!value) return E_POINTER;
    // Initialised before the index is checked, so a refused index still leaves the caller a valid
    // empty variant.
    VariantInit(value);
    if (index != 0) return E_INVALIDARG;
    value->vt = VT_I8;
    value->llVal = m_id;
    return S_OK;
  }
  // Each call clones anew, so a caller may change the result without altering the stored shape or
  // what other features hand out. A shape that cannot be cloned gives E_FAIL and null.
  HRESULT get_Shape(IGeometry** shape) override {
    if (!shape) return E_POINTER;
    *shape = CopyOf(m_shape.get());
    return *shape ? S_OK : E_FAIL;
  }
  HRESULT get_Extent(IEnvelope** extent) override { return extent ? m_shape->get_Envelope(extent) : E_POINTER; }

 private:
  ~MemoryFeature() = default;
  LONGLONG m_id;
  Ref<IGeometry> m_shape;
};

// Bounds are worked out once, when the shape is added. XMin greater than XMax marks a shape
// without bounds.
struct Entry {
  Ref<IGeometry> shape;
  WKSEnvelope bounds;
};

// Compares closed intervals on both axes, so boxes that only touch still meet: x ranges 0 to 10
// and 10 to 20 pass because 10 <= 10.
bool Meets(const WKSEnvelope& a, const WKSEnvelope& b) {
  return a.XMin <= b.XMax && b.XMin <= a.XMax && a.YMin <= b.YMax && b.YMin <= a.YMax;
}

// False means there are no usable bounds: a null geometry, no envelope, an empty one, or corners
// that could not be read. Callers must then not rely on *e.
bool BoundsOf(IGeometry* g, WKSEnvelope* e) {
  Ref<IEnvelope> env;
  if (!g || FAILED(g->get_Envelope(env.put())) || !env) return false;
  // Starts as true because the result of get_IsEmpty is not checked: if the call fails without
  // writing, the envelope counts as empty.
  VARIANT_BOOL empty = VARIANT_TRUE;
  env->get_IsEmpty(&empty);
  return !empty && SUCCEEDED(env->QueryCoords(&e->XMin, &e->YMin, &e->XMax, &e->YMax));
}

// Walks forward over a list fixed at the time of the search. It holds its own references to the
// shapes, so features added later do not appear and the class may go away first.
class MemoryCursor final : public IFeatureCursor {
 public:
  MemoryCursor(std::vector<std::pair<LONGLONG, Ref<IGeometry>>> rows) : m_rows(std::move(rows)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IFeatureCursor::kIID ? static_cast<IFeatureCursor*>(this) : nullptr;
  }
  HRESULT NextFeature(IFeature** feature) override {
    if (!feature) return E_POINTER;
    *feature = nullptr;
    // The end is S_FALSE with a null feature, and further calls repeat it, since m_next no longer
    // moves.
    if (m_next >= m_rows.size()) return S_FALSE;
    const auto& row = m_rows[m_next++];
    *feature = new MemoryFeature(row.first, row.second.get());
    return S_OK;
  }

 private:
  ~MemoryCursor() = default;
  std::vector<std::pair<LONGLONG, Ref<IGeometry>>> m_rows;
  size_t m_next = 0;
};

// The marker interface by which AddMemoryFeature knows its classes.
struct IMemoryFeatureClass : IUnknown {
  static constexpr IID kIID = kMemoryClassIid;
  virtual void Add(IGeometry* shape, LONGLONG* id) = 0;
};

// Entries are only appended, never removed or reordered, which keeps every id valid for the life
// of the class: an id is the entry's position plus one. Each base brings its own IUnknown, so Find
// settles on the IFeatureClass one to give the object a single identity.
class MemoryFeatureClass final : public IFeatureClass, public ILayerExtentSource, public IDataset, public IMemoryFeatureClass {
 public:
  MemoryFeatureClass(LONG type, ISpatialReference* sr, const char16_t* name)
      : m_type(type), m_sr(sr), m_name(name != nullptr ? name : u"") {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFeatureClass::kIID) return static_cast<IFeatureClass*>(this);
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == IDataset::kIID) return static_cast<IDataset*>(this);
    if (riid == kMemoryClassIid) return static_cast<IMemoryFeatureClass*>(this);
    return nullptr;
  }

  void Add(IGeometry* shape, LONGLONG* id) override {
    Entry e{Ref<IGeometry>(shape), WKSEnvelope{0, 0, -1, -1}};
    // Puts the no-bounds marker back, whatever a failed read of the corners left behind.
    if (!BoundsOf(shape, &e.bounds)) e.bounds = WKSEnvelope{0, 0, -1, -1};
    m_entries.push_back(std::move(e));
    // Read after the append, so the size is already the new id: the third shape sits at index 2
    // and gets 3.
    if (id) *id = static_cast<LONGLONG>(m_entries.size());
  }

  // ---- IFeatureClass
  HRESULT get_Fields(IFields** fields) override { return fields ? (*fields = new OidFields(), S_OK) : E_POINTER; }
  HRESULT get_HasOID(VARIANT_BOOL* has) override { return has ? (*has = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_OIDFieldName(BSTR* name) override { return name ? (*name = SysAllocString(u"OBJECTID"), S_OK) : E_POINTER; }
  HRESULT get_ShapeType(LONG* type) override { return type ? (*type = m_type, S_OK) : E_POINTER; }
  HRESULT get_FeatureType(LONG* type) override { return type ? (*type = 1, S_OK) : E_POINTER; }
  HRESULT get_ShapeFieldName(BSTR* name) override { return name ? (*name = SysAllocString(u"Shape"), S_OK) : E_POINTER; }
  // Uses the same selection as Search, so for one filter the count equals the number of features
  // the cursor would give.
  HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) override {
    if (!count) return E_POINTER;
    std::vector<std::pair<LONGLONG, Ref<IGeometry>>> rows;
    Select(filter, &rows);
    *count = static_cast<LONGLONG>(rows.size());
    return S_OK;
  }
  HRESULT GetFeature(LONGLONG id, IFeature** feature) override {
    if (!feature) return E_POINTER;
    *feature = nullptr;
    // Ids start at 1. Without the lower bound, id 0 would turn into a huge index after the
    // subtraction and cast.
    if (id < 1 || id > static_cast<LONGLONG>(m_entries.size())) return E_INVALIDARG;
    *feature = new MemoryFeature(id, m_entries[static_cast<size_t>(id - 1)].shape.get());
    return S_OK;
  }
  // The whole selection is made here, before the first NextFeature. The flag is ignored: the
  // cursor makes a new object for each feature.
  HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, IFeatureCursor** cursor) override {
    if (!cursor) return E_POINTER;
    std::vector<std::pair<LONGLONG, Ref<IGeometry>>> rows;
    Select(filter, &rows);
    *cursor = new MemoryCursor(std::move(rows));
    return S_OK;
  }
  HRESULT CreateSelectionSet(ISelectionSet** set) override {
    if (set) *set = nullptr;
    return E_NOTIMPL;
  }

  // ---- ILayerExtentSource
  HRESULT get_SpatialReference(ISpatialReference** sr) override { return sr ? (m_sr.CopyTo(sr), S_OK) : E_POINTER; }
  HRESULT get_Extent(IEnvelope** extent) override {
    if (!extent) return E_POINTER;
    *extent = nullptr;
    bool any = false;
    WKSEnvelope all{0, 0, -1, -1};
    for (const Entry& e : m_entries) {
      // The marker's corners are not real coordinates; merging them would pull the extent towards
      // the origin.
      if (e.bounds.XMin > e.bounds.XMax) continue;
      // The first real bounds seed the union, so the starting values never enter it. X ranges 10
      // to 20 and 15 to 30 give 10 to 30.
      if (!any) all = e.bounds;
      all.XMin = std::min(all.XMin, e.bounds.XMin), all.YMin = std::min(all.YMin, e.bounds.YMin);
      all.XMax = std::max(all.XMax, e.bounds.XMax), all.YMax = std::max(all.YMax, e.bounds.YMax);
      any = true;
    }
    if (!any) return E_FAIL;
    return CreateEnvelope(all.XMin, all.YMin, all.XMax, all.YMax, m_sr.get(), extent);
  }

  // ---- IDataset
  HRESULT get_Name(BSTR* name) override {
    return name ? (*name = SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size())), S_OK) : E_POINTER;
  }
  HRESULT get_Workspace(IUnknown** workspace) override {
    if (workspace) *workspace = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~MemoryFeatureClass() = default;
  // Appends matching rows in id order. A null filter, one that is not spatial, or one whose
  // geometry has no bounds leaves `spatial` false, and every entry is taken.
  void Select(IQueryFilter* filter, std::vector<std::pair<LONGLONG, Ref<IGeometry>>>* rows) {
    WKSEnvelope within{0, 0, -1, -1};
    bool spatial = false;
    if (Ref<ISpatialFilter> s = QueryAs<ISpatialFilter>(filter)) {
      Ref<IGeometry> g;
      if (SUCCEEDED(s->get_Geometry(g.put())) && g) spatial = BoundsOf(g.get(), &within);
    }
    rows->reserve(m_entries.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
      // Only boxes are compared, so a shape can be selected although its outline does not touch
      // the filter geometry.
      if (spatial && !Meets(m_entries[i].bounds, within)) continue;
      rows->emplace_back(static_cast<LONGLONG>(i + 1), m_entries[i].shape);
    }
  }
  LONG m_type;
  Ref<ISpatialReference> m_sr;
  std::u16string m_name;
  std::vector<Entry> m_entries;
};

}  // namespace

// The object is born with one reference, which goes straight to the caller. A failed allocation
// leaves *out null.
HRESULT CreateMemoryFeatureClass(LONG shapeType, ISpatialReference* sr, const char16_t* name, IFeatureClass** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) MemoryFeatureClass(shapeType, sr, name);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT AddMemoryFeature(IFeatureClass* featureClass, IGeometry* shape, LONGLONG* id) {
  // A null class or one from elsewhere yields an empty Ref here, so both are refused before
  // anything is added.
  Ref<IMemoryFeatureClass> ours = QueryAs<IMemoryFeatureClass>(featureClass);
  if (!ours || !shape) return E_INVALIDARG;
  ours->Add(shape, id);
  return S_OK;
}

}  // namespace nimbrel::om
