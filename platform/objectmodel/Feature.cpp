// Feature classes over OGR layers.
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/DataStore.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/SpatialReference.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/MultiPatchFields.h"
#include "platform/objectmodel/SourceTable.h"
#include "platform/objectmodel/SpatialReferenceData.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {

// Walks the text once, tracking the open parentheses and the quote it is inside; characters within
// quotes are not counted. A closing parenthesis with none open fails at once, because equal totals
// are not enough: "A = 1) OR (B = 2" has one of each, yet it would break out of the parentheses
// CombineWhereClauses puts around it. "NAME = 'x)'" passes, and so does an empty clause.
bool IsBalancedWhereClause(const std::string& where) {
  int depth = 0;
  char quote = 0;
  for (char c : where) {
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: still balanced
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth < 0) return false;
  }
  return depth == 0 && quote == 0;
}

// Each side is wrapped before joining so that an OR inside it cannot bind across the AND: "A = 1
// OR B = 2" with "C = 3" gives "(A = 1 OR B = 2) AND (C = 3)". An empty side adds nothing and the
// other is taken as it stands. On false, out is left untouched.
bool CombineWhereClauses(const std::string& a, const std::string& b, std::string& out) {
  if (!IsBalancedWhereClause(a) || !IsBalancedWhereClause(b)) return false;
  if (a.empty()) out = b;
  else if (b.empty()) out = a;
  else out = "(" + a + ") AND (" + b + ")";
  return true;
}

namespace {

// The length comes from the BSTR itself, not from a terminator, and a null BSTR reads as an empty
// string.
std::string Utf8(BSTR s) { return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string(); }
// Returns a newly allocated BSTR that the receiver must free with SysFreeString.
BSTR Alloc(const std::string& s) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(s);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// One opened data set and the layer read from it, shared by the code that opens it and the feature
// class built on it. The layer belongs to ds, so it must not be used once ds is closed.
struct Dataset {
  // The lock also covers the filters and the reading position, which are state of the layer
  // itself: two searches at once would overwrite each other's. It is not recursive, so code
  // holding it must not call another method that takes it.
  std::mutex mutex;  // one OGR layer reads for one caller at a time
  GDALDataset* ds = nullptr;
  OGRLayer* layer = nullptr;
  std::string path;
  Ref<ISpatialReference> sr;
  // Also closes the data set when opening stops half way, for instance when the named layer does
  // not exist.
  ~Dataset() {
    if (ds) GDALClose(ds);
  }
};

// A field domain as the data set stores it. Coded values keep the stored
// code text and, where it reads as a number of the field's type, that number.
struct DomainDesc {
  // The member that matches vt holds the number; text is filled for each code, and is the value
  // when vt stays VT_BSTR.
  struct Code {
    std::string name;
    std::string text;
    VARTYPE vt = VT_BSTR;  // VT_I4, VT_I8, VT_R8 or VT_BSTR
    LONGLONG integer = 0;
    double real = 0;
  };
  std::string name;
  std::string description;
  // 1 is a range, 2 a list of coded values, 3 anything else; codes is filled for type 2 only.
  LONG type = 3;
  std::vector<Code> codes;
};

// A COM face over a shared, read-only description. Several Domain objects can stand on the same
// DomainDesc, and each keeps it alive after the field or feature class it came from is gone.
class Domain final : public IDomain, public ICodedValueDomain {
 public:
  explicit Domain(std::shared_ptr<const DomainDesc> d) : m_d(std::move(d)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IDomain::kIID) return static_cast<IDomain*>(this);
    // The coded value interface is answered for a coded domain only, so callers can tell the kinds
    // apart by asking for it.
    if (riid == ICodedValueDomain::kIID && m_d->type == 2) return static_cast<ICodedValueDomain*>(this);
    return nullptr;
  }
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(m_d->name), S_OK) : E_POINTER; }
  HRESULT get_Description(BSTR* d) override { return d ? (*d = Alloc(m_d->description), S_OK) : E_POINTER; }
  HRESULT get_Type(LONG* t) override { return t ? (*t = m_d->type, S_OK) : E_POINTER; }
  HRESULT get_CodeCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_d->codes.size()), S_OK) : E_POINTER; }
  HRESULT get_Name(LONG i, BSTR* n) override {
    if (!n) return E_POINTER;
    *n = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_d->codes.size()) return E_INVALIDARG;
    *n = Alloc(m_d->codes[static_cast<size_t>(i)].name);
    return S_OK;
  }
  HRESULT get_Value(LONG i, VARIANT* v) override {
    if (!v) return E_POINTER;
    VariantInit(v);
    if (i < 0 || static_cast<size_t>(i) >= m_d->codes.size()) return E_INVALIDARG;
    const DomainDesc::Code& c = m_d->codes[static_cast<size_t>(i)];
    // The variant takes the type ReadDomain chose for this code, so one domain can hand out
    // numbers for some codes and text for others.
    v->vt = c.vt;
    if (c.vt == VT_I4) v->lVal = static_cast<LONG>(c.integer);
    else if (c.vt == VT_I8) v->llVal = c.integer;
    else if (c.vt == VT_R8) v->dblVal = c.real;
    else v->bstrVal = Alloc(c.text);
    return S_OK;
  }

 private:
  ~Domain() = default;
  std::shared_ptr<const DomainDesc> m_d;
};

// The domain an OGR field is bound to, read once from the data set; null
// when the field has none or the data set does not know the name.
std::shared_ptr<const DomainDesc> ReadDomain(GDALDataset* ds, const OGRFieldDefn* fd) {
  const std::string& name = fd->GetDomainName();
  if (ds == nullptr || name.empty()) return nullptr;
  const OGRFieldDomain* domain = ds->GetFieldDomain(name);
  if (domain == nullptr) return nullptr;
  // Names, description and codes are copied out of OGR's domain, so the result does not depend on
  // the data set staying open.
  auto d = std::make_shared<DomainDesc>();
  d->name = domain->GetName();
  d->description = domain->GetDescription();
  switch (domain->GetDomainType()) {
    case OFDT_RANGE: d->type = 1; break;
    case OFDT_CODED: d->type = 2; break;
    default: d->type = 3; break;
  }
  if (d->type != 2) return d;
  const OGRFieldType fieldType = fd->GetType();
  for (const OGRCodedValue* cv = static_cast<const OGRCodedFieldDomain*>(domain)->GetEnumeration();
       cv != nullptr && cv->pszCode != nullptr; ++cv) {
    DomainDesc::Code c;
    c.text = cv->pszCode;
    // A code without a label is shown by its own text.
    c.name = cv->pszValue != nullptr ? cv->pszValue : cv->pszCode;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not reset it on success, so an earlier
    // error would otherwise spoil this test.
    errno = 0;
    if (fieldType == OFTInteger || fieldType == OFTInteger64) {
      const long long v = std::strtoll(c.text.c_str(), &end, 10);
      // The whole text must be a number: "12" qualifies, while "12a" stops at the "a" and an empty
      // code has no digits, so both stay text.
      const bool whole = !c.text.empty() && end != nullptr && *end == 0 && errno == 0;
      // A 32-bit field takes a number only within the 32-bit range: "3000000000" stays text there,
      // but becomes VT_I8 for a 64-bit field.
      if (whole && fieldType == OFTInteger && v >= INT32_MIN && v <= INT32_MAX) c.vt = VT_I4, c.integer = v;
      else if (whole && fieldType == OFTInteger64) c.vt = VT_I8, c.integer = v;
    } else if (fieldType == OFTReal) {
      const double v = std::strtod(c.text.c_str(), &end);
      if (!c.text.empty() && end != nullptr && *end == 0) c.vt = VT_R8, c.real = v;
    }
    d->codes.push_back(std::move(c));
  }
  return d;
}

// Width of a field: bytes for numbers, characters for text.
struct FieldDesc {
  std::string name;
  LONG type = 4;
  LONG width = 0;
  std::string alias;
  std::shared_ptr<const DomainDesc> domain;
};

// Describes one column from its own copy of the FieldDesc, so a field stays usable after the list
// it came from is released. The domain is shared rather than copied.
class Field final : public IField, public IFieldInfo, public IFieldDomain {
 public:
  explicit Field(FieldDesc d) : m_d(std::move(d)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IField::kIID) return static_cast<IField*>(this);
    if (riid == IFieldInfo::kIID) return static_cast<IFieldInfo*>(this);
    if (riid == IFieldDomain::kIID) return static_cast<IFieldDomain*>(this);
    return nullptr;
  }
  // Each call makes a new Domain object over the same description. A field without a domain gives
  // null with S_OK, so callers must test the pointer as well as the result.
  HRESULT get_Domain(IDomain** d) override {
    if (!d) return E_POINTER;
    *d = m_d.domain ? static_cast<IDomain*>(new Domain(m_d.domain)) : nullptr;
    return S_OK;
  }
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(m_d.name), S_OK) : E_POINTER; }
  HRESULT get_Type(LONG* t) override { return t ? (*t = m_d.type, S_OK) : E_POINTER; }
  HRESULT get_Length(LONG* w) override { return w ? (*w = m_d.width, S_OK) : E_POINTER; }
  HRESULT get_AliasName(BSTR* a) override {
    // A field without an alias answers with its name, the same rule FindFieldByAliasName compares
    // by.
    return a ? (*a = Alloc(m_d.alias.empty() ? m_d.name : m_d.alias), S_OK) : E_POINTER;
  }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }

 private:
  ~Field() = default;
  FieldDesc m_d;
};

// Field list: the object id, the shape, then the attributes (index in
// the OGR definition + 2).
class Fields final : public IFields, public IFieldsAlias {
 public:
  explicit Fields(std::vector<FieldDesc> f) : m_f(std::move(f)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFields::kIID) return static_cast<IFields*>(this);
    if (riid == IFieldsAlias::kIID) return static_cast<IFieldsAlias*>(this);
    return nullptr;
  }
  // Compares without regard to case against the alias, or the name where there is no alias, and
  // stops at the first match. No match is index -1 with S_OK, not an error.
  HRESULT FindFieldByAliasName(BSTR alias, LONG* index) override {
    if (!index) return E_POINTER;
    *index = -1;
    const std::string n = Utf8(alias);
    for (size_t i = 0; i < m_f.size() && *index < 0; ++i)
      if (EQUAL((m_f[i].alias.empty() ? m_f[i].name : m_f[i].alias).c_str(), n.c_str())) *index = static_cast<LONG>(i);
    return S_OK;
  }
  HRESULT get_FieldCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_f.size()), S_OK) : E_POINTER; }
  HRESULT get_Field(LONG i, IField** f) override {
    if (!f) return E_POINTER;
    *f = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_f.size()) return E_INVALIDARG;
    *f = new Field(m_f[i]);
    return S_OK;
  }
  // Matches the name without regard to case; -1 with S_OK means that no field has it.
  HRESULT FindField(BSTR name, LONG* index) override {
    if (!index) return E_POINTER;
    *index = -1;
    const std::string n = Utf8(name);
    for (size_t i = 0; i < m_f.size(); ++i)
      if (EQUAL(m_f[i].name.c_str(), n.c_str())) *index = static_cast<LONG>(i);
    return S_OK;
  }

 private:
  ~Fields() = default;
  std::vector<FieldDesc> m_f;
};

// The field list's type numbers: 1 for 32-bit integers, 3 for numbers handed out as doubles, 5 for
// dates, 4 for everything else. 64-bit integers share 3 with reals because Feature::get_Value
// returns both as VT_R8. The object id (6) and the shape (7) are no OGR fields; the FeatureClass
// constructor sets theirs.
LONG FieldType(OGRFieldType t) {
  switch (t) {
    case OFTInteger: return 1;
    case OFTInteger64: return 3;
    case OFTReal: return 3;
    case OFTDate: case OFTDateTime: return 5;
    default: return 4;
  }
}

// Flattening drops the Z and M variants, so a 3D polygon is 4 just as a flat one is. Single and
// multi forms of lines and of polygons share a number. A kind not listed is 0, for which ShapeOf
// gives no shape.
LONG ShapeTypeOf(OGRwkbGeometryType t) {
  switch (wkbFlatten(t)) {
    case wkbPoint: return 1;
    case wkbMultiPoint: return 2;
    case wkbLineString: case wkbMultiLineString: return 3;
    case wkbPolygon: case wkbMultiPolygon: return 4;
    case wkbTIN: case wkbPolyhedralSurface: return 9;
    default: return 0;
  }
}

// Flattens a geometry into lists of points by calling itself on its members, in their order. A
// polygon adds its outer ring and then its holes as separate parts, and a collection adds the
// parts of its members one after another, so the parts no longer say which ring belongs to which
// polygon. A polygon with one hole gives two parts. Points without a height get NaN as Z, which
// keeps them apart from a real height of 0.
void AddRings(const OGRGeometry* g, std::vector<std::vector<WKSPointZ>>& parts) {
  if (!g) return;
  const OGRwkbGeometryType t = wkbFlatten(g->getGeometryType());
  const bool z = g->Is3D();
  if (t == wkbPoint) {
    const auto* p = g->toPoint();
    parts.push_back({{p->getX(), p->getY(), z ? p->getZ() : std::nan("")}});
  } else if (t == wkbLineString || t == wkbLinearRing) {
    const auto* l = g->toSimpleCurve();
    std::vector<WKSPointZ> part;
    for (int i = 0; i < l->getNumPoints(); ++i) part.push_back({l->getX(i), l->getY(i), z ? l->getZ(i) : std::nan("")});
    parts.push_back(std::move(part));
  } else if (t == wkbPolygon) {
    const auto* p = g->toPolygon();
    for (const auto* ring : *p) AddRings(ring, parts);
  } else if (OGR_GT_IsSubClassOf(t, wkbGeometryCollection)) {
    for (const auto* sub : *g->toGeometryCollection()) AddRings(sub, parts);
  } else if (t == wkbPolyhedralSurface || t == wkbTIN) {
    for (const auto* sub : *g->toPolyhedralSurface()) AddRings(sub, parts);
  }
}

// Where a feature's values are: the OGR field of each attribute (field list
// index - 2) and the skin columns of a textured multipatch (-1 when none).
struct Columns {
  // Needed because skin columns are left out of the field list: with OGR fields 0 name, 1 texture,
  // 2 uv, 3 height, this holds {0, 3}, and field list index 3 (height) reads attributes[1], which
  // is OGR field 3.
  std::vector<int> attributes;
  int texture = -1, uv = -1;
};

// The shape's skin from its feature's skin columns (MultiPatchFields.h).
void AttachSkin(OGRFeature* f, const Columns& c, const std::vector<std::vector<WKSPointZ>>& parts, IGeometry* shape) {
  // A skin needs both columns present and filled. When one is missing the shape simply stays
  // without a skin, which is not an error.
  if (c.texture < 0 || c.uv < 0 || !f->IsFieldSetAndNotNull(c.texture) || !f->IsFieldSetAndNotNull(c.uv)) return;
  int textureSize = 0, uvSize = 0;
  const GByte* texture = f->GetFieldAsBinary(c.texture, &textureSize);
  const GByte* uv = f->GetFieldAsBinary(c.uv, &uvSize);
  std::vector<size_t> points;
  // The skin is matched to the shape by the number of points in each part, so parts must be the
  // same list, in the same order, that the shape was made from.
  for (const auto& part : parts) points.push_back(part.size());
  auto skin = SkinFromColumns(texture, static_cast<size_t>(std::max(textureSize, 0)), uv,
                              static_cast<size_t>(std::max(uvSize, 0)), points);
  if (skin) SetMultiPatchSkin(shape, std::move(skin));
}

HRESULT ShapeOf(const OGRGeometry* g, ISpatialReference* sr, IGeometry** out, OGRFeature* row = nullptr,
                const Columns* columns = nullptr) {
  *out = nullptr;
  // A feature without a geometry is valid: the result is a null shape with S_OK, which callers
  // have to expect.
  if (!g) return S_OK;
  const LONG type = ShapeTypeOf(g->getGeometryType());
  std::vector<std::vector<WKSPointZ>> parts;
  AddRings(g, parts);
  if (type == 1) {
    Ref<IPoint> p;
    // Indexing the first part is sound here because AddRings adds exactly one part with one point
    // for a point geometry. CreatePoint takes only X and Y, so Z is set afterwards and is NaN for
    // a flat point.
    const HRESULT hr = CreatePoint(parts[0][0].X, parts[0][0].Y, sr, p.put());
    if (SUCCEEDED(hr)) p->put_Z(parts[0][0].Z);
    *out = p.detach();
    return hr;
  }
  // Kinds without a shape type are treated like a missing geometry: null and S_OK.
  if (type == 0) return S_OK;
  const HRESULT hr = CreateGeometry(type, parts, g->Is3D(), sr, out);
  if (SUCCEEDED(hr) && type == 9 && row != nullptr && columns != nullptr && *out != nullptr)
    AttachSkin(row, *columns, parts, *out);
  return hr;
}

// One row of a layer. It owns the OGR feature it is given and destroys it with itself, so the row
// must not be freed or handed to a second Feature. Its values are already in memory, which is why
// reading them takes no data set lock.
class Feature final : public IFeature {
 public:
  Feature(OGRFeature* f, Ref<IFields> fields, std::shared_ptr<const Columns> columns, ISpatialReference* sr)
      : m_f(f), m_fields(std::move(fields)), m_columns(std::move(columns)), m_sr(sr) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IFeature::kIID) ? static_cast<IFeature*>(this) : nullptr; }
  HRESULT get_Fields(IFields** f) override { return f ? (m_fields.CopyTo(f), S_OK) : E_POINTER; }
  HRESULT get_OID(LONGLONG* id) override { return id ? (*id = m_f->GetFID(), S_OK) : E_POINTER; }
  // The index is that of the field list: 0 the object id, 1 the shape, from 2 on the attributes.
  // Index 4, for example, reads attributes[2] and from there the OGR field.
  HRESULT get_Value(LONG index, VARIANT* v) override {
    if (!v) return E_POINTER;
    // Clearing first means that each later return leaves a valid variant.
    VariantInit(v);
    if (index == 0) {
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(m_f->GetFID());
      return S_OK;
    }
    if (index == 1) {
      Ref<IGeometry> g;
      get_Shape(g.put());
      v->vt = VT_UNKNOWN;
      // detach passes the shape's reference to the variant, whose owner must clear it. The pointer
      // is null for a feature without a shape, although the type is still VT_UNKNOWN.
      v->punkVal = g.detach();
      return S_OK;
    }
    const int at = index - 2;
    if (at < 0 || static_cast<size_t>(at) >= m_columns->attributes.size()) return E_INVALIDARG;
    const int i = m_columns->attributes[static_cast<size_t>(at)];
    if (i < 0 || i >= m_f->GetFieldCount()) return E_INVALIDARG;
    // An unset or null attribute is an empty variant with S_OK, so it can be told from 0 or an
    // empty string.
    if (!m_f->IsFieldSetAndNotNull(i)) return S_OK;
    switch (m_f->GetFieldDefnRef(i)->GetType()) {
      case OFTInteger: v->vt = VT_I4, v->lVal = m_f->GetFieldAsInteger(i); break;
      case OFTInteger64: case OFTReal: v->vt = VT_R8, v->dblVal = m_f->GetFieldAsDouble(i); break;
      // Everything that is not a number goes out as OGR's text form, dates included, although the
      // field list calls those type 5.
      default: v->vt = VT_BSTR, v->bstrVal = Alloc(m_f->GetFieldAsString(i)); break;
    }
    return S_OK;
  }
  HRESULT get_Shape(IGeometry** g) override {
    return g ? ShapeOf(m_f->GetGeometryRef(), m_sr.get(), g, m_f, m_columns.get()) : E_POINTER;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    Ref<IGeometry> g;
    get_Shape(g.put());
    // Without a shape the caller still gets an envelope object, with NaN in all four bounds,
    // instead of a null pointer.
    if (!g) return CreateEnvelope(std::nan(""), std::nan(""), std::nan(""), std::nan(""), m_sr.get(), e);
    return g->get_Envelope(e);
  }

 private:
  ~Feature() { OGRFeature::DestroyFeature(m_f); }
  OGRFeature* m_f;
  Ref<IFields> m_fields;
  std::shared_ptr<const Columns> m_columns;
  Ref<ISpatialReference> m_sr;
};

// The filter's parts: where clause, spatial bounds (in the class's reference).
struct Query {
  // ReadFilter fills this and Collect applies it. The defaults, an empty clause and no spatial
  // part, let every feature through, which is what a null filter means.
  std::string where;
  bool spatial = false;
  // Meaningful only while spatial is true. They are filled even when shape is set, but shape is
  // then the one that decides.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // A polygon filter tests the features against the polygon itself, not
  // its bounds (null for envelopes and other shapes).
  std::shared_ptr<OGRGeometry> shape;
};

// The polygon of our own polygon geometry in OGR's form (rings sorted into
// outer rings and holes), null for any other geometry.
std::shared_ptr<OGRGeometry> OgrPolygonOf(IGeometry* g) {
  LONG type = 0;
  // Only shape type 4 is converted; for the rest the caller falls back to the bounds.
  if (g == nullptr || FAILED(g->get_GeometryType(&type)) || type != 4) return nullptr;
  std::vector<std::vector<WKSPointZ>> parts;
  if (FAILED(GetGeometryParts(g, parts)) || parts.empty()) return nullptr;
  std::vector<OGRGeometry*> rings;
  // Each ring first becomes a polygon of its own, because that is the form organizePolygons takes.
  // Z is dropped, so the filter works in the plane.
  for (const auto& part : parts) {
    auto* ring = new OGRLinearRing();
    for (const WKSPointZ& p : part) ring->addPoint(p.X, p.Y);
    // Adds the first point again at the end where a ring was left open, since a polygon ring must
    // end where it starts.
    ring->closeRings();
    auto* polygon = new OGRPolygon();
    // The ring now belongs to the polygon and must not be deleted separately.
    polygon->addRingDirectly(ring);
    rings.push_back(polygon);
  }
  OGRGeometry* organised = nullptr;
  if (rings.size() == 1) {
    // A lone ring can only be an outer ring, so there is nothing to sort.
    organised = rings[0];
  } else {
    int valid = 0;
    // Takes over the polygons in the array and works out which ring lies in which. A square from 0
    // to 10 and another from 2 to 4 come in as two polygons and come out as one polygon with a
    // hole.
    organised = OGRGeometryFactory::organizePolygons(rings.data(), static_cast<int>(rings.size()), &valid, nullptr);
  }
  return std::shared_ptr<OGRGeometry>(organised, [](OGRGeometry* p) { OGRGeometryFactory::destroyGeometry(p); });
}

// Hands out rows that were all read before it was made, so walking it takes no lock and is not
// disturbed by later searches on the same layer. It owns the rows that have not been handed out
// yet.
class Cursor final : public IFeatureCursor {
 public:
  Cursor(std::vector<OGRFeature*> rows, Ref<IFields> fields, std::shared_ptr<const Columns> columns, ISpatialReference* sr)
      : m_rows(std::move(rows)), m_fields(std::move(fields)), m_columns(std::move(columns)), m_sr(sr) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IFeatureCursor::kIID) ? static_cast<IFeatureCursor*>(this) : nullptr;
  }
  // The end of the rows is S_FALSE with a null feature, which SUCCEEDED does not tell from a row;
  // callers must compare with S_OK or test the pointer.
  HRESULT NextFeature(IFeature** f) override {
    if (!f) return E_POINTER;
    *f = nullptr;
    if (m_next >= m_rows.size()) return S_FALSE;
    *f = new Feature(m_rows[m_next], m_fields, m_columns, m_sr.get());
    // The new Feature owns the row now. Emptying the slot keeps the destructor from destroying the
    // row a second time.
    m_rows[m_next++] = nullptr;
    return S_OK;
  }

 private:
  ~Cursor() {
    // Destroys the rows no one asked for; slots already handed out are null, and destroying null
    // does nothing.
    for (auto* r : m_rows) OGRFeature::DestroyFeature(r);
  }
  std::vector<OGRFeature*> m_rows;
  size_t m_next = 0;
  Ref<IFields> m_fields;
  std::shared_ptr<const Columns> m_columns;
  Ref<ISpatialReference> m_sr;
};

// One class serves both the plain and the spatial filter, chosen by m_spatial when it is made. A
// plain one does not answer ISpatialFilter, and since ReadFilter looks for the geometry through
// that interface, a plain filter never limits a search by place.
class QueryFilter final : public IQueryFilterDefinition {
 public:
  explicit QueryFilter(bool spatial = true) : m_spatial(spatial) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IQueryFilter::kIID) return static_cast<IQueryFilter*>(this);
    if ((riid == ISpatialFilter::kIID || riid == IQueryFilterDefinition::kIID) && m_spatial)
      return static_cast<IQueryFilterDefinition*>(this);
    return nullptr;
  }
  HRESULT get_SubFields(BSTR* f) override { return f ? (*f = Alloc(m_sub), S_OK) : E_POINTER; }
  HRESULT put_SubFields(BSTR f) override { return m_sub = Utf8(f), S_OK; }
  HRESULT AddField(BSTR f) override {
    // The first added field replaces the default "*", and later ones are appended: adding A and
    // then B gives "A,B".
    if (m_sub == "*" || m_sub.empty()) m_sub = Utf8(f);
    else m_sub += "," + Utf8(f);
    return S_OK;
  }
  HRESULT get_WhereClause(BSTR* w) override { return w ? (*w = Alloc(m_where), S_OK) : E_POINTER; }
  HRESULT put_WhereClause(BSTR w) override { return m_where = Utf8(w), S_OK; }
  HRESULT get_Geometry(IGeometry** g) override { return g ? (m_geometry.CopyTo(g), S_OK) : E_POINTER; }
  HRESULT putref_Geometry(IGeometry* g) override { return m_geometry = Ref<IGeometry>(g), S_OK; }
  HRESULT get_SpatialRel(LONG* r) override { return r ? (*r = m_rel, S_OK) : E_POINTER; }
  HRESULT put_SpatialRel(LONG r) override { return m_rel = r, S_OK; }
  // Unlike put_SpatialRel, this refuses a plain filter.
  HRESULT put_SpatialRelation(LONG r) override { return m_spatial ? (m_rel = r, S_OK) : E_NOTIMPL; }
  HRESULT get_GeometryField(BSTR* n) override { return n ? (*n = Alloc(m_field), S_OK) : E_POINTER; }
  HRESULT put_GeometryField(BSTR n) override { return m_field = Utf8(n), S_OK; }
  // Each call appends, so values are kept in call order and repeated ones are kept too; get_Option
  // reads them back by position.
  HRESULT put_Option(LONG value) override {
    m_options.push_back(value);
    return S_OK;
  }
  HRESULT get_OptionCount(LONG* count) override {
    return count ? (*count = static_cast<LONG>(m_options.size()), S_OK) : E_POINTER;
  }
  HRESULT get_Option(LONG index, LONG* value) override {
    if (!value) return E_POINTER;
    if (index < 0 || static_cast<size_t>(index) >= m_options.size()) return E_INVALIDARG;
    *value = m_options[static_cast<size_t>(index)];
    return S_OK;
  }
  HRESULT putref_OutputSpatialReference(BSTR field, ISpatialReference* sr) override {
    // One field and reference pair is remembered; setting another replaces it.
    m_outputField = Utf8(field);
    m_output = Ref<ISpatialReference>(sr);
    return S_OK;
  }
  HRESULT get_OutputSpatialReference(BSTR field, ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    // The field name must match exactly, case included. For any other field the answer is a null
    // reference with S_OK.
    if (m_output && Utf8(field) == m_outputField) m_output.CopyTo(sr);
    return S_OK;
  }

  std::string m_where;
  Ref<IGeometry> m_geometry;

 private:
  ~QueryFilter() = default;
  bool m_spatial;
  std::string m_sub = "*", m_field = "Shape", m_outputField;
  LONG m_rel = 1;
  std::vector<LONG> m_options;
  Ref<ISpatialReference> m_output;
};

// Reads a filter of any origin through its interfaces; false for a where
// clause that is not balanced (it is never combined or passed on then).
bool ReadFilter(IQueryFilter* filter, ISpatialReference* classSr, Query& q) {
  // No filter leaves q at its defaults, so everything passes.
  if (!filter) return true;
  BSTR w = nullptr;
  filter->get_WhereClause(&w);
  q.where = Utf8(w);
  SysFreeString(w);
  // Refused before the geometry is looked at, so q may be half filled on false and must not be
  // used then.
  if (!IsBalancedWhereClause(q.where)) return false;
  Ref<ISpatialFilter> sf = QueryAs<ISpatialFilter>(filter);
  Ref<IGeometry> g;
  if (sf) sf->get_Geometry(g.put());
  if (g) {
    Ref<IClone> c = g.As<IClone>();
    Ref<IClone> copy;
    Ref<IGeometry> gg = g;
    // Project changes a geometry in place, and this one belongs to the caller's filter, so the
    // work is done on a copy. Where the geometry cannot be cloned, the original is used.
    if (c && SUCCEEDED(c->Clone(copy.put()))) gg = copy.As<IGeometry>();
    Ref<ISpatialReference> gsr;
    gg->get_SpatialReference(gsr.put());
    // Bounds and polygon are compared with raw layer coordinates, so both must be in the layer's
    // reference. A filter without a reference is taken to be in it already.
    if (gsr && classSr && !SameSpatialReference(gsr.get(), classSr)) gg->Project(classSr);
    // Data without a reference are geographic degrees (as the drawing
    // takes them): a filter in another reference is brought into those.
    if (gsr && !classSr) {
      // Made on first use and then kept for the whole process; the language guarantees that
      // concurrent first calls initialize it once.
      static Ref<ISpatialReference> geographic = [] {
        Ref<ISpatialReference> sr;
        CreateSpatialReferenceFromCode(4326, sr.put());
        return sr;
      }();
      if (geographic && !SameSpatialReference(gsr.get(), geographic.get())) gg->Project(geographic.get());
    }
    Ref<IEnvelope> e;
    gg->get_Envelope(e.put());
    VARIANT_BOOL empty = VARIANT_TRUE;
    if (e) e->get_IsEmpty(&empty);
    q.spatial = true;
    LONG relation = 1;
    if (sf) sf->get_SpatialRel(&relation);
    // Only relations 0 and 1 are tested against the polygon itself; any other relation leaves
    // shape null and uses the bounds. For a triangular filter, relation 1 drops a feature that
    // lies in a corner of the bounds outside the triangle.
    if (!empty && (relation == 1 || relation == 0)) q.shape = OgrPolygonOf(gg.get());
    if (!empty) e->QueryCoords(&q.x0, &q.y0, &q.x1, &q.y1);
    else q.x0 = q.y0 = 1, q.x1 = q.y1 = 0;  // nothing meets an empty geometry
  }
  return true;
}

class SelectionSet;

// The store of a file data set: a GeoPackage is its own store, any other
// file lies in the folder that holds it.
std::string StorePath(const std::string& path) {
  const std::filesystem::path p(path);
  std::string ext = p.extension().string();
  // tolower is undefined for negative values, which plain char can hold for bytes outside ASCII,
  // hence the cast through unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".gpkg") return path;
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// Ties a layer to its field list and answers every search on it. Searches, row fetches and
// selection sets all run through SearchIds and Collect, which do the filtering and locking in one
// place. Rows are copied out of the layer as they are read, so cursors and features do not hold
// the data set.
class FeatureClass final : public IFeatureClass,
                           public ILayerExtentSource,
                           public IRowFetch,
                           public IDataset,
                           public IFeatureClassExtentUpdate,
                           public IFeatureClassStoredExtent {
 public:
  // Builds the field list and the column map together, since a position in one must fit the other:
  // each field pushed from the loop has exactly one entry in attributes. The data set must already
  // have a layer.
  explicit FeatureClass(std::shared_ptr<Dataset> d) : m_d(std::move(d)) {
    std::vector<FieldDesc> f;
    const char* fid = m_d->layer->GetFIDColumn();
    // Formats that do not name an id or geometry column report an empty name, so a fixed one
    // stands in.
    m_oid = (fid && *fid) ? fid : "FID";
    const char* geom = m_d->layer->GetGeometryColumn();
    m_shape = (geom && *geom) ? geom : "Shape";
    f.push_back({m_oid, 6, 4, {}, nullptr});
    f.push_back({m_shape, 7, 0, {}, nullptr});
    OGRFeatureDefn* defn = m_d->layer->GetLayerDefn();
    auto columns = std::make_shared<Columns>();
    // Skin columns are looked for only in layers of type 9; elsewhere binary columns of those
    // names are ordinary attributes.
    const bool multipatch = ShapeTypeOf(m_d->layer->GetGeomType()) == 9;
    for (int i = 0; i < defn->GetFieldCount(); ++i) {
      const OGRFieldDefn* fd = defn->GetFieldDefn(i);
      if (multipatch && fd->GetType() == OFTBinary) {
        // Only the first match becomes the skin column. It is kept out of the field list, so
        // callers do not see it as an attribute.
        if (EQUAL(fd->GetNameRef(), kMultiPatchTextureColumn) && columns->texture < 0) {
          columns->texture = i;
          continue;
        }
        if (EQUAL(fd->GetNameRef(), kMultiPatchUvColumn) && columns->uv < 0) {
          columns->uv = i;
          continue;
        }
      }
      columns->attributes.push_back(i);
      const LONG type = FieldType(fd->GetType());
      // Numbers have their size in bytes: 4 for type 1, 8 for types 3 and 5. Text has the declared
      // width, or 255 when the format declares none.
      const LONG width = type == 1 ? 4 : (type == 3 || type == 5) ? 8 : (fd->GetWidth() > 0 ? fd->GetWidth() : 255);
      f.push_back({fd->GetNameRef(), type, width, fd->GetAlternativeNameRef() ? fd->GetAlternativeNameRef() : "",
                   ReadDomain(m_d->ds, fd)});
    }
    // The false makes m_fields take over the reference the new object starts with, rather than
    // adding one.
    m_fields = Ref<IFields>(new Fields(std::move(f)), false);
    m_columns = std::move(columns);
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFeatureClass::kIID) return static_cast<IFeatureClass*>(this);
    if (riid == ILayerExtentSource::kIID) return static_cast<ILayerExtentSource*>(this);
    if (riid == IRowFetch::kIID) return static_cast<IRowFetch*>(this);
    if (riid == IDataset::kIID) return static_cast<IDataset*>(this);
    if (riid == IFeatureClassExtentUpdate::kIID) return static_cast<IFeatureClassExtentUpdate*>(this);
    if (riid == IFeatureClassStoredExtent::kIID) return static_cast<IFeatureClassStoredExtent*>(this);
    return nullptr;
  }
  // Ids that do not exist are left out without an error and a repeated id yields one row. Rows do
  // not follow the order of ids, so callers must match them by object id.
  HRESULT GetRows(LONG count, const LONGLONG* ids, VARIANT_BOOL, IFeatureCursor** cursor) override {
    if (count < 0 || (count > 0 && !ids)) return E_INVALIDARG;
    const std::vector<LONGLONG> wanted(ids, ids + count);
    return SearchIds(nullptr, &wanted, cursor);
  }
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(m_d->layer->GetName()), S_OK) : E_POINTER; }
  HRESULT get_Workspace(IUnknown** w) override {
    if (!w) return E_POINTER;
    *w = nullptr;
    IDataStore* store = nullptr;
    const HRESULT hr = CreateDataStore(StorePath(m_d->path).c_str(), &store);
    *w = store;
    return hr;
  }
  const std::string& Path() const { return m_d->path; }


  HRESULT get_Fields(IFields** f) override { return f ? (m_fields.CopyTo(f), S_OK) : E_POINTER; }
  HRESULT get_HasOID(VARIANT_BOOL* h) override { return h ? (*h = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_OIDFieldName(BSTR* n) override { return n ? (*n = Alloc(m_oid), S_OK) : E_POINTER; }
  HRESULT get_ShapeType(LONG* t) override {
    return t ? (*t = ShapeTypeOf(m_d->layer->GetGeomType()), S_OK) : E_POINTER;
  }
  HRESULT get_FeatureType(LONG* t) override { return t ? (*t = 1, S_OK) : E_POINTER; }
  HRESULT get_ShapeFieldName(BSTR* n) override { return n ? (*n = Alloc(m_shape), S_OK) : E_POINTER; }

  // Every feature passing q (and, when ids is given, in it).
  // Id lists up to this size are fetched row by row rather than scanned for.
  static constexpr size_t kFetchedIdsAtMost = 64;
  // Shapefiles evaluate an attribute filter as OGR SQL, which can be tested on
  // one row with the same result; other formats may hand it to their own SQL.
  bool EvaluatesFiltersAsOgrSql() const {
    // The driver's description is its short name, which is what the comparison relies on.
    GDALDriver* driver = m_d->ds != nullptr ? m_d->ds->GetDriver() : nullptr;
    return driver != nullptr && EQUAL(driver->GetDescription(), "ESRI Shapefile");
  }
  // Either collects rows, which the caller then owns, or, when count is given, only counts and
  // destroys each row it reads. The filters are set on the shared layer, so they are cleared on
  // each way out; one left behind would silently narrow the next read.
  HRESULT Collect(const Query& q, const std::vector<LONGLONG>* ids, std::vector<OGRFeature*>& rows, LONGLONG* count) {
    std::lock_guard lock(m_d->mutex);
    OGRLayer* l = m_d->layer;
    // OGR rejects a clause it cannot parse or whose fields it does not know. The spatial filter
    // has not been set yet at this point, so only the attribute filter needs clearing.
    if (l->SetAttributeFilter(q.where.empty() ? nullptr : q.where.c_str()) != OGRERR_NONE) {
      l->SetAttributeFilter(nullptr);
      return E_INVALIDARG;
    }
    // OGR tests a polygon filter against each feature's geometry (through
    // GEOS); a feature whose geometry GEOS refuses is not selected.
    if (q.shape) l->SetSpatialFilter(q.shape.get());
    else if (q.spatial) l->SetSpatialFilterRect(q.x0, q.y0, q.x1, q.y1);
    else l->SetSpatialFilter(nullptr);
    LONGLONG n = 0;
    if (count && !ids && !rows.capacity()) {
      // With no id list the layer counts by itself under the filters just set, often without
      // reading each row.
      n = l->GetFeatureCount(TRUE);
    } else if (ids && ids->size() <= kFetchedIdsAtMost && EvaluatesFiltersAsOgrSql()) {
      // A few wanted rows are fetched by id and tested one by one: a scan of
      // the whole layer for each of them makes callers that test features
      // singly (labels with a where clause) grow with the square of the layer.
      OGRFeatureQuery attributes;
      if (!q.where.empty() && attributes.Compile(l, q.where.c_str()) != OGRERR_NONE) {
        l->SetAttributeFilter(nullptr);
        l->SetSpatialFilter(nullptr);
        return E_INVALIDARG;
      }
      // The bounds as a polygon, for the test of single rows; it is used only when the filter
      // brings no polygon of its own.
      OGRLinearRing ring;
      ring.addPoint(q.x0, q.y0), ring.addPoint(q.x1, q.y0), ring.addPoint(q.x1, q.y1), ring.addPoint(q.x0, q.y1);
      ring.closeRings();
      OGRPolygon box;
      box.addRing(&ring);
      // In id order, as a scan of the file meets them.
      std::vector<LONGLONG> wanted(*ids);
      std::sort(wanted.begin(), wanted.end());
      // Removing repeats keeps this path in step with the scan, which meets each row once: ids 7,
      // 3, 7 are fetched as 3, 7.
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      for (LONGLONG id : wanted) {
        // Fetching by id ignores the layer's filters, so the clause and the area are tested by
        // hand below.
        OGRFeature* f = l->GetFeature(id);
        if (!f) continue;
        bool passes = q.where.empty() || attributes.Evaluate(f);
        if (passes && q.spatial) {
          const OGRGeometry* g = f->GetGeometryRef();
          // A row without a geometry never passes a spatial filter, though it does pass when there
          // is none.
          passes = g != nullptr && !g->IsEmpty() && (q.shape ? q.shape->Intersects(g) : box.Intersects(g));
        }
        if (!passes) {
          OGRFeature::DestroyFeature(f);
          continue;
        }
        ++n;
        if (count) OGRFeature::DestroyFeature(f);
        else rows.push_back(f);
      }
    } else {
      l->ResetReading();
      // A set makes the test per row independent of the length of the id list. An id list that is
      // given but empty matches nothing, while a null one lets all rows through.
      const std::unordered_set<LONGLONG> wanted = ids ? std::unordered_set<LONGLONG>(ids->begin(), ids->end())
                                                      : std::unordered_set<LONGLONG>();
      while (OGRFeature* f = l->GetNextFeature()) {
        if (ids && wanted.find(f->GetFID()) == wanted.end()) {
          OGRFeature::DestroyFeature(f);
          continue;
        }
        ++n;
        if (count) OGRFeature::DestroyFeature(f);
        else rows.push_back(f);
      }
    }
    l->SetAttributeFilter(nullptr);
    l->SetSpatialFilter(nullptr);
    if (count) *count = n;
    return S_OK;
  }
  HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    Query q;
    if (!ReadFilter(filter, m_d->sr.get(), q)) return E_INVALIDARG;
    // Stays empty: with count given, Collect adds no rows.
    std::vector<OGRFeature*> none;
    return Collect(q, nullptr, none, count);
  }
  HRESULT GetFeature(LONGLONG id, IFeature** f) override {
    if (!f) return E_POINTER;
    *f = nullptr;
    // The id lookup uses the same layer as the searches, so it takes the same lock.
    std::lock_guard lock(m_d->mutex);
    OGRFeature* row = m_d->layer->GetFeature(id);
    if (!row) return E_INVALIDARG;
    *f = new Feature(row, m_fields, m_columns, m_d->sr.get());
    return S_OK;
  }
  // The shared way to a cursor: ids limits the result to a selection or a row list, and null means
  // the whole class. All matching rows are read before the cursor is returned, so memory grows
  // with the result.
  HRESULT SearchIds(IQueryFilter* filter, const std::vector<LONGLONG>* ids, IFeatureCursor** cursor) {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    Query q;
    if (!ReadFilter(filter, m_d->sr.get(), q)) return E_INVALIDARG;
    std::vector<OGRFeature*> rows;
    rows.reserve(1);
    const HRESULT hr = Collect(q, ids, rows, nullptr);
    if (FAILED(hr)) return hr;
    *cursor = new Cursor(std::move(rows), m_fields, m_columns, m_d->sr.get());
    return S_OK;
  }
  HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, IFeatureCursor** cursor) override {
    return SearchIds(filter, nullptr, cursor);
  }
  HRESULT CreateSelectionSet(ISelectionSet** set) override;

  HRESULT get_SpatialReference(ISpatialReference** sr) override { return sr ? (m_d->sr.CopyTo(sr), S_OK) : E_POINTER; }
  HRESULT UpdateExtent() override {
    std::lock_guard lock(m_d->mutex);
    OGRLayer* l = m_d->layer;
    // A filter would leave features out of the extent, so both are cleared before reading from the
    // start.
    l->SetAttributeFilter(nullptr);
    l->SetSpatialFilter(nullptr);
    l->ResetReading();
    Stored stored;
    while (OGRFeature* f = l->GetNextFeature()) {
      const OGRGeometry* g = f->GetGeometryRef();
      if (g != nullptr && !g->IsEmpty()) {
        OGREnvelope3D env;
        g->getEnvelope(&env);
        // fmin and fmax ignore a NaN when the other value is a number, so the NaN start values
        // vanish at the first feature: NaN and 5 give 5. If nothing is found the bounds stay NaN.
        stored.x0 = std::fmin(stored.x0, env.MinX), stored.x1 = std::fmax(stored.x1, env.MaxX);
        stored.y0 = std::fmin(stored.y0, env.MinY), stored.y1 = std::fmax(stored.y1, env.MaxY);
        // A flat feature has no height to offer; counting it would pull the Z range towards 0.
        if (g->Is3D()) stored.z0 = std::fmin(stored.z0, env.MinZ), stored.z1 = std::fmax(stored.z1, env.MaxZ);
      }
      OGRFeature::DestroyFeature(f);
    }
    // Replaces the result in one step once all rows are read. From here on get_Extent answers with
    // it, even if the bounds are NaN.
    m_stored = stored;
    return S_OK;
  }
  HRESULT put_StoredExtent(IEnvelope* e) override {
    if (!e) return E_POINTER;
    Stored stored;
    e->get_XMin(&stored.x0), e->get_YMin(&stored.y0), e->get_XMax(&stored.x1), e->get_YMax(&stored.y1);
    e->get_ZMin(&stored.z0), e->get_ZMax(&stored.z1);
    // Written as a negated test so that NaN is refused too, since comparisons with NaN are false.
    // The Z range is not checked and may be NaN.
    if (!(stored.x0 <= stored.x1 && stored.y0 <= stored.y1)) return E_INVALIDARG;
    std::lock_guard lock(m_d->mutex);
    m_stored = stored;
    return S_OK;
  }
  HRESULT get_Extent(IEnvelope** e) override {
    if (!e) return E_POINTER;
    OGREnvelope env;
    std::lock_guard lock(m_d->mutex);
    // An extent set by put_StoredExtent or UpdateExtent comes before the layer's own and is the
    // only one that carries a Z range.
    if (m_stored) {
      const HRESULT hr = CreateEnvelope(m_stored->x0, m_stored->y0, m_stored->x1, m_stored->y1, m_d->sr.get(), e);
      if (SUCCEEDED(hr)) (*e)->put_ZMin(m_stored->z0), (*e)->put_ZMax(m_stored->z1);
      return hr;
    }
    // A layer that cannot give an extent, such as an empty one, yields an envelope of NaN bounds
    // and not an error.
    if (m_d->layer->GetExtent(&env, TRUE) != OGRERR_NONE)
      return CreateEnvelope(std::nan(""), std::nan(""), std::nan(""), std::nan(""), m_d->sr.get(), e);
    return CreateEnvelope(env.MinX, env.MinY, env.MaxX, env.MaxY, m_d->sr.get(), e);
  }

 private:
  ~FeatureClass() = default;
  std::shared_ptr<Dataset> m_d;
  Ref<IFields> m_fields;
  std::shared_ptr<const Columns> m_columns;
  std::string m_oid, m_shape;
  // The extent made by UpdateExtent (NaN where no feature gave a value).
  struct Stored {
    double x0 = std::nan(""), y0 = std::nan(""), x1 = std::nan(""), y1 = std::nan(""), z0 = std::nan(""),
           z1 = std::nan("");
  };
  // Guarded by the data set's mutex, like the layer.
  std::optional<Stored> m_stored;
};

// Walks its own copy of the ids, so changes to the selection while it is being read do not show.
class EnumIds final : public IEnumIDs {
 public:
  explicit EnumIds(std::vector<LONGLONG> ids) : m_ids(std::move(ids)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IEnumIDs::kIID) ? static_cast<IEnumIDs*>(this) : nullptr; }
  HRESULT Next(LONGLONG* id) override {
    if (!id) return E_POINTER;
    // The end is S_FALSE with the id set to -1.
    if (m_next >= m_ids.size()) return *id = -1, S_FALSE;
    *id = m_ids[m_next++];
    return S_OK;
  }
  HRESULT Reset() override { return m_next = 0, S_OK; }

 private:
  ~EnumIds() = default;
  std::vector<LONGLONG> m_ids;
  size_t m_next = 0;
};

// A list of object ids in the order they were added, without repeats. It holds no rows: Search
// reads them from the feature class, which the set keeps alive.
class SelectionSet final : public ISelectionSet, public ISelectionOnly {
 public:
  explicit SelectionSet(FeatureClass* fc) : m_fc(fc) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == ISelectionOnly::kIID) return static_cast<ISelectionOnly*>(this);
    return (riid == IID_IUnknown || riid == ISelectionSet::kIID) ? static_cast<ISelectionSet*>(this) : nullptr;
  }
  HRESULT get_SelectionOnly(VARIANT_BOOL* on) override { return on ? (*on = m_only, S_OK) : E_POINTER; }
  HRESULT put_SelectionOnly(VARIANT_BOOL on) override { return m_only = on ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_Count(LONG* n) override { return n ? (*n = static_cast<LONG>(m_ids.size()), S_OK) : E_POINTER; }
  HRESULT Add(LONGLONG id) override {
    // The check for repeats looks through the whole list, so adding many ids one after another
    // takes time with the square of their number.
    if (std::find(m_ids.begin(), m_ids.end(), id) == m_ids.end()) m_ids.push_back(id);
    return S_OK;
  }
  HRESULT AddList(LONG count, const LONGLONG* ids) override {
    if (count < 0 || (count > 0 && !ids)) return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i) Add(ids[i]);
    return S_OK;
  }
  HRESULT RemoveList(LONG count, const LONGLONG* ids) override {
    if (count < 0 || (count > 0 && !ids)) return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i) m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), ids[i]), m_ids.end());
    return S_OK;
  }
  HRESULT Clear() override { return m_ids.clear(), S_OK; }
  HRESULT get_IDs(IEnumIDs** e) override { return e ? (*e = new EnumIds(m_ids), S_OK) : E_POINTER; }
  HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, IFeatureCursor** cursor) override {
    if (!m_fc) return E_FAIL;
    // The ids are passed even when there are none, so searching an empty selection finds nothing
    // rather than the whole class.
    return m_fc->SearchIds(filter, &m_ids, cursor);
  }

 private:
  ~SelectionSet() = default;
  Ref<FeatureClass> m_fc;
  std::vector<LONGLONG> m_ids;
  VARIANT_BOOL m_only = VARIANT_FALSE;
};

// Defined down here because it needs the full SelectionSet, which in turn calls into FeatureClass.
HRESULT FeatureClass::CreateSelectionSet(ISelectionSet** set) {
  if (!set) return E_POINTER;
  *set = new SelectionSet(this);
  return S_OK;
}

}  // namespace

// Opens read-only and takes the named layer, or the first one without a name. The Dataset is built
// up step by step and handed to the feature class at the end; on an early return its destructor
// closes what was opened.
HRESULT OpenFeatureClass(const char* path, const char* layerName, IFeatureClass** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  QuietGdalErrors();
  GDALAllRegister();
  auto d = std::make_shared<Dataset>();
  d->ds = GDALDataset::Open(path, GDAL_OF_VECTOR | GDAL_OF_READONLY);
  if (!d->ds) return E_FAIL;
  d->layer = layerName ? d->ds->GetLayerByName(layerName) : d->ds->GetLayer(0);
  if (!d->layer) return E_FAIL;
  d->path = path;
  if (const OGRSpatialReference* sr = d->layer->GetSpatialRef()) {
    SpatialReferenceData data;
    // The layer's reference belongs to the data set, so a copy is made that can outlive it and be
    // changed.
    data.ogr.reset(sr->Clone());
    // Keeps x as longitude and y as latitude. Without this, transformations would follow the
    // authority's axis order, which for EPSG 4326 is latitude first.
    data.ogr->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    data.name = sr->GetName() ? sr->GetName() : "";
    const char* code = sr->GetAuthorityCode(nullptr);
    // A reference that carries no authority code gets 0.
    data.code = code ? std::atoi(code) : 0;
    // A compound system: the horizontal part's code, and its vertical part
    // as the reference's vertical system.
    int verticalCode = -1;
    if (sr->IsCompound()) {
      // The path depends on the kind of horizontal part. For EPSG 7415 the code becomes 28992 and
      // the vertical code 5709, in place of 7415 itself.
      const char* horizontal = sr->GetAuthorityCode(sr->IsProjected() ? "COMPD_CS|PROJCS" : "COMPD_CS|GEOGCS");
      data.code = horizontal ? std::atoi(horizontal) : 0;
      const char* vertical = sr->GetAuthorityCode("COMPD_CS|VERT_CS");
      verticalCode = vertical ? std::atoi(vertical) : -1;
    }
    WrapSpatialReference(data, d->sr.put());
    // The vertical system is an addition: if any step fails, the class still opens with its
    // horizontal reference alone.
    if (verticalCode >= 0 && d->sr) {
      Ref<ISpatialReferenceFactory3> factory;
      PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_ALL, ISpatialReferenceFactory3::kIID,
                         reinterpret_cast<void**>(factory.put()));
      Ref<IVerticalCoordinateSystem> vcs;
      Ref<IPCSVertical> pv = d->sr.As<IPCSVertical>();
      if (factory && pv && SUCCEEDED(factory->CreateVerticalCoordinateSystem(verticalCode, vcs.put())) && vcs)
        pv->putref_VerticalCoordinateSystem(vcs.get());
    }
  }
  *out = static_cast<IFeatureClass*>(new FeatureClass(std::move(d)));
  return S_OK;
}


// Makes the filter classes creatable by class id. One creates the plain form, and both spatial ids
// create the same spatial form.
void RegisterFeatureClasses() {
  nimbrel::com::RegisterClassCreator(CLSID_QueryFilter, [](IUnknown* outer, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The filters cannot be part of another COM object, so an outer object is refused before
    // anything is made.
    if (outer) return CLASS_E_NOAGGREGATION;
    return HandOut(static_cast<IQueryFilter*>(new QueryFilter(false)), iid, ppv);
  });
  for (const CLSID& id : {CLSID_SpatialFilter, CLSID_SpatialFilterClassic})
    nimbrel::com::RegisterClassCreator(id, [](IUnknown* outer, REFIID iid, void** ppv) {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (outer) return CLASS_E_NOAGGREGATION;
      return HandOut(static_cast<IQueryFilter*>(new QueryFilter(true)), iid, ppv);
    });
}

}  // namespace nimbrel::om
