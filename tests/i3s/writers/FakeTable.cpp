/*
 * Serves a small feature table from memory through the object model's interfaces, with switches
 * that make the count, the row ids or the workspace answer differently. Search and GetRows both
 * reduce to a list of row positions for Cursor, which copies those rows into counted objects, so a
 * cursor does not depend on the table's own values. A selection keeps a reference to the table and
 * passes its ids back to GetRows. Values have one owner each: the table clears those given to
 * AddRow, and a row object clears its copies.
 */
#include "FakeTable.h"

#include <algorithm>

namespace writertest {

using nimbrel::om::Ref;

VARIANT I4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
VARIANT I2(short v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I2;
  r.iVal = v;
  return r;
}
VARIANT R8(double v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}
VARIANT R4(float v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R4;
  r.fltVal = v;
  return r;
}
// The string is allocated here and belongs to whoever ends up with the VARIANT, which has to be
// cleared once.
VARIANT Text(const char16_t* s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocString(s);
  return r;
}
// VT_NULL is the null of a database and differs from the VT_EMPTY that VariantInit leaves.
VARIANT Null() {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_NULL;
  return r;
}

namespace {

class Field final : public IField, public IFieldInfo {
 public:
  explicit Field(FakeField f) : m_f(std::move(f)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Both bases lead to IUnknown, so one of them is chosen for good; the object then has a single
    // identity whichever interface is asked.
    if (riid == IID_IUnknown || riid == IField::kIID) return static_cast<IField*>(this);
    if (riid == IFieldInfo::kIID) return static_cast<IFieldInfo*>(this);
    return nullptr;
  }
  HRESULT get_Name(BSTR* n) override { return *n = SysAllocString(m_f.name.c_str()), S_OK; }
  HRESULT get_Type(LONG* t) override { return *t = m_f.type, S_OK; }
  HRESULT get_Length(LONG* w) override { return *w = m_f.width, S_OK; }
  // A field without an alias reports its name instead.
  HRESULT get_AliasName(BSTR* a) override {
    return *a = SysAllocString((m_f.alias.empty() ? m_f.name : m_f.alias).c_str()), S_OK;
  }
  HRESULT get_Visible(VARIANT_BOOL* v) override { return *v = m_f.visible ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }

 private:
  ~Field() = default;
  FakeField m_f;
};

// Only the letters A to Z are folded: OBJECTID equals objectid, but accented capitals differ from
// their small forms.
bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

class Fields final : public IFields, public IFieldsAlias {
 public:
  explicit Fields(std::vector<FakeField> f) : m_f(std::move(f)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IFields::kIID) return static_cast<IFields*>(this);
    if (riid == IFieldsAlias::kIID) return static_cast<IFieldsAlias*>(this);
    return nullptr;
  }
  HRESULT get_FieldCount(LONG* n) override { return *n = static_cast<LONG>(m_f.size()), S_OK; }
  HRESULT get_Field(LONG i, IField** f) override {
    *f = nullptr;
    // The sign is tested before the cast, which would turn -1 into a huge index. On failure the
    // caller gets a null pointer, and on success a new object that holds a copy of the
    // description.
    if (i < 0 || static_cast<size_t>(i) >= m_f.size()) return E_INVALIDARG;
    *f = new Field(m_f[static_cast<size_t>(i)]);
    return S_OK;
  }
  // A name that is not found is no error: the result is S_OK with an index of -1, so callers have
  // to test the index. A null name is searched as an empty one, and the first match wins.
  HRESULT FindField(BSTR name, LONG* index) override {
    *index = -1;
    for (size_t i = 0; i < m_f.size(); ++i)
      if (SameNoCase(m_f[i].name, name ? name : u"")) return *index = static_cast<LONG>(i), S_OK;
    return S_OK;
  }
  // Fields without an alias are passed over, although get_AliasName shows their name. Searching
  // for that name here gives -1.
  HRESULT FindFieldByAliasName(BSTR name, LONG* index) override {
    *index = -1;
    for (size_t i = 0; i < m_f.size(); ++i)
      if (!m_f[i].alias.empty() && SameNoCase(m_f[i].alias, name ? name : u"")) return *index = static_cast<LONG>(i), S_OK;
    return S_OK;
  }

 private:
  ~Fields() = default;
  std::vector<FakeField> m_f;
};

class Row final : public IFeature {
 public:
  // The row takes over the VARIANTs and clears them in its destructor. With failId set only
  // get_OID fails, leaving *id untouched, while the values can still be read.
  Row(LONGLONG id, std::vector<VARIANT> values, bool failId) : m_id(id), m_values(std::move(values)), m_failId(failId) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IFeature::kIID) ? static_cast<IFeature*>(this) : nullptr; }
  HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
  HRESULT get_OID(LONGLONG* id) override {
    if (m_failId) return E_UNEXPECTED;
    return *id = m_id, S_OK;
  }
  HRESULT get_Value(LONG index, VARIANT* v) override {
    // The target is initialised without being cleared, so it must not own anything on entry.
    // VariantCopy duplicates strings, and the caller clears the result.
    VariantInit(v);
    if (index < 0 || static_cast<size_t>(index) >= m_values.size()) return E_INVALIDARG;
    return VariantCopy(v, &m_values[static_cast<size_t>(index)]);
  }
  HRESULT get_Shape(IGeometry** g) override { return *g = nullptr, S_OK; }
  HRESULT get_Extent(IEnvelope**) override { return E_NOTIMPL; }

 private:
  ~Row() {
    for (auto& v : m_values) VariantClear(&v);
  }
  LONGLONG m_id;
  std::vector<VARIANT> m_values;
  bool m_failId;
};

class RowCursor final : public IFeatureCursor {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IFeatureCursor::kIID) ? static_cast<IFeatureCursor*>(this) : nullptr;
  }
  std::vector<Ref<IFeature>> rows;
  size_t next = 0;
  HRESULT NextFeature(IFeature** f) override {
    *f = nullptr;
    // The end is S_FALSE with a null pointer. SUCCEEDED accepts S_FALSE, so a loop has to test for
    // S_OK or look at the pointer.
    if (next >= rows.size()) return S_FALSE;
    rows[next++].CopyTo(f);
    return S_OK;
  }

 private:
  ~RowCursor() = default;
};

class Ids final : public IEnumIDs {
 public:
  explicit Ids(std::vector<LONGLONG> ids) : m_ids(std::move(ids)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return (riid == IID_IUnknown || riid == IEnumIDs::kIID) ? static_cast<IEnumIDs*>(this) : nullptr; }
  HRESULT Next(LONGLONG* id) override {
    // Past the end the id is -1 with S_FALSE, and this repeats until Reset.
    if (m_next >= m_ids.size()) return *id = -1, S_FALSE;
    return *id = m_ids[m_next++], S_OK;
  }
  HRESULT Reset() override { return m_next = 0, S_OK; }

 private:
  ~Ids() = default;
  std::vector<LONGLONG> m_ids;
  size_t m_next = 0;
};

class Selection final : public ISelectionSet {
 public:
  Selection(IFeatureClass* table, std::vector<LONGLONG> ids) : m_table(table), m_ids(std::move(ids)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == ISelectionSet::kIID) ? static_cast<ISelectionSet*>(this) : nullptr;
  }
  HRESULT get_Count(LONG* n) override { return *n = static_cast<LONG>(m_ids.size()), S_OK; }
  HRESULT Add(LONGLONG) override { return E_NOTIMPL; }
  HRESULT AddList(LONG, const LONGLONG*) override { return E_NOTIMPL; }
  HRESULT RemoveList(LONG, const LONGLONG*) override { return E_NOTIMPL; }
  HRESULT Clear() override { return E_NOTIMPL; }
  HRESULT get_IDs(IEnumIDs** e) override { return *e = new Ids(m_ids), S_OK; }
  // The filter is ignored, and the rows come in the order of the table, not of the selected ids.
  // The table has to offer IRowFetch, since the result of the query is used directly.
  HRESULT Search(IQueryFilter*, VARIANT_BOOL r, IFeatureCursor** c) override {
    Ref<IRowFetch> fetch = nimbrel::om::QueryAs<IRowFetch>(m_table.get());
    return fetch->GetRows(static_cast<LONG>(m_ids.size()), m_ids.data(), r, c);
  }

 private:
  ~Selection() = default;
  Ref<IFeatureClass> m_table;
  std::vector<LONGLONG> m_ids;
};

}  // namespace

FakeTable::~FakeTable() {
  for (auto& r : rows)
    for (auto& v : r.values) VariantClear(&v);
}

// The VARIANTs are copied bit by bit, so the table now owns their strings. The caller must neither
// clear them nor put the same Text value into two rows, or it would be freed twice.
void FakeTable::AddRow(LONGLONG id, std::initializer_list<VARIANT> values) {
  FakeRow r;
  r.id = id;
  for (const VARIANT& v : values) r.values.push_back(v);  // takes the values as given
  rows.push_back(std::move(r));
}

HRESULT FakeTable::get_Fields(IFields** f) {
  *f = new Fields(fields);
  return S_OK;
}

// The first field of type 6 supplies the name; a table without one answers OID rather than an
// error.
HRESULT FakeTable::get_OIDFieldName(BSTR* n) {
  for (const auto& f : fields)
    if (f.type == 6) return *n = SysAllocString(f.name.c_str()), S_OK;
  return *n = SysAllocString(u"OID"), S_OK;
}

// reportedCount replaces the true number: set to 5 on a table of three rows, it answers 5. A
// failing call still fills in the count, with 0 if none was set.
HRESULT FakeTable::FeatureCount(IQueryFilter*, LONGLONG* count) {
  if (failCount) return *count = reportedCount.value_or(0), E_FAIL;
  *count = reportedCount.value_or(static_cast<LONGLONG>(rows.size()));
  return S_OK;
}

HRESULT FakeTable::GetFeature(LONGLONG, IFeature** f) { return *f = nullptr, E_NOTIMPL; }

// The entries of which are positions in rows, not ids, and have to be in range.
HRESULT FakeTable::Cursor(const std::vector<size_t>& which, IFeatureCursor** cursor) {
  auto* c = new RowCursor();
  for (size_t i : which) {
    std::vector<VARIANT> copy(rows[i].values.size());
    for (size_t k = 0; k < copy.size(); ++k) {
      // VariantCopy clears its target before it copies, so the target has to be a valid empty
      // VARIANT first.
      VariantInit(&copy[k]);
      VariantCopy(&copy[k], &rows[i].values[k]);
    }
    // The id fails from that position in the table onwards: with failIdAtRow 2, rows 0 and 1 still
    // answer, and a negative value turns this off. The false makes the Ref adopt the reference
    // that the new row starts with.
    c->rows.emplace_back(new Row(rows[i].id, std::move(copy), failIdAtRow >= 0 && i >= static_cast<size_t>(failIdAtRow)), false);
  }
  *cursor = c;
  return S_OK;
}

HRESULT FakeTable::Search(IQueryFilter*, VARIANT_BOOL, IFeatureCursor** cursor) {
  std::vector<size_t> all(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) all[i] = i;
  return Cursor(all, cursor);
}

// The walk goes over the rows and not over the ids, so repeated ids give one row and unknown ones
// none. With rows 3, 5 and 7, the ids 7, 3, 3, 9 give 3 and then 7.
HRESULT FakeTable::GetRows(LONG count, const LONGLONG* ids, VARIANT_BOOL, IFeatureCursor** cursor) {
  std::vector<size_t> which;
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::find(ids, ids + count, rows[i].id) != ids + count) which.push_back(i);
  return Cursor(which, cursor);
}

HRESULT FakeTable::get_Workspace(IUnknown** w) {
  *w = nullptr;
  // Having no workspace is a success with a null pointer, so callers have to test the pointer as
  // well.
  if (!sqlWorkspace) return S_OK;
  return PlinCreateInstance(CLSID_SqlWorkspace, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(w));
}

// The set gets a copy of the selected ids, so later changes to them do not reach a set already
// handed out. With nothing selected the result is an empty set, not null.
HRESULT FakeLayer::get_SelectionSet(ISelectionSet** set) {
  *set = new Selection(m_table.get(), selected);
  return S_OK;
}

}  // namespace writertest
