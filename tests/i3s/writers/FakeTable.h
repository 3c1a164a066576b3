/*
 * Fake COM-style objects that let writer tests run against data held in memory. A test fills the
 * public fields and rows of FakeTable, sets the switches it needs and passes the object on as an
 * IFeatureClass; FakeLayer holds a reference to such a table and adds selected ids and a flag.
 * Find decides which interfaces each object answers. Both destructors are private, so the objects
 * must be created with new and cannot live on the stack. The free functions at the end build the
 * VARIANT cells for AddRow.
 */
#pragma once
// An in-memory source table for the writer tests: fields with types and
// widths, rows of VARIANT values, and switches for the failures a real
// source can show (a failing id read, a row count beyond 32 bits, a failing
// count).
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SourceTable.h"

namespace writertest {

struct FakeField {
  std::u16string name;
  // The cook code in SceneLayerCook.cpp branches on these numbers: 6 is declared as an object id,
  // 1 as a 32-bit integer, 3 as a double, 7 is skipped, and the rest, this default of 4 included,
  // become strings.
  LONG type = 4;
  LONG width = 0;
  std::u16string alias;
  bool visible = true;
};

struct FakeRow {
  LONGLONG id = 0;
  std::vector<VARIANT> values;  // owned by the table
};

class FakeTable final : public IFeatureClass, public IRowFetch, public IDataset {
 public:
  FakeTable() = default;
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // Each cast picks the base subobject of the interface asked for. The result travels as void*,
    // so returning plain this could give the caller the wrong vtable. IUnknown goes through
    // IFeatureClass, which gives the object one stable identity.
    if (riid == IID_IUnknown || riid == IFeatureClass::kIID) return static_cast<IFeatureClass*>(this);
    if (riid == IRowFetch::kIID) return static_cast<IRowFetch*>(this);
    // Without a datasetName the table denies being a dataset. get_Name dereferences the optional
    // unchecked, so the name must stay set for as long as someone holds the IDataset pointer.
    if (riid == IDataset::kIID && datasetName) return static_cast<IDataset*>(this);
    return nullptr;
  }

  std::vector<FakeField> fields;
  std::vector<FakeRow> rows;
  std::optional<LONGLONG> reportedCount;  // what FeatureCount says
  bool failCount = false;
  int failIdAtRow = -1;  // get_OID fails for this row (0-based) from then on
  std::optional<std::u16string> datasetName;  // answers IDataset when set
  bool sqlWorkspace = true;

  // Adds a row; values are copied.
  void AddRow(LONGLONG id, std::initializer_list<VARIANT> values);

  HRESULT get_Fields(IFields** f) override;
  // The inline getters share this shape: the comma expression stores the value and yields S_OK,
  // and a null out pointer gives E_POINTER.
  HRESULT get_HasOID(VARIANT_BOOL* h) override { return h ? (*h = VARIANT_TRUE, S_OK) : E_POINTER; }
  HRESULT get_OIDFieldName(BSTR* n) override;
  HRESULT get_ShapeType(LONG* t) override { return t ? (*t = 4, S_OK) : E_POINTER; }
  HRESULT get_FeatureType(LONG* t) override { return t ? (*t = 1, S_OK) : E_POINTER; }
  HRESULT get_ShapeFieldName(BSTR* n) override { return n ? (*n = SysAllocString(u"Shape"), S_OK) : E_POINTER; }
  HRESULT FeatureCount(IQueryFilter*, LONGLONG* count) override;
  HRESULT GetFeature(LONGLONG id, IFeature** f) override;
  HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) override;
  // The out pointer is cleared before the failure is returned, so a caller that releases it
  // regardless finds null.
  HRESULT CreateSelectionSet(ISelectionSet** set) override { return set ? (*set = nullptr, E_NOTIMPL) : E_POINTER; }
  HRESULT GetRows(LONG count, const LONGLONG* ids, VARIANT_BOOL recycling, IFeatureCursor** cursor) override;
  HRESULT get_Name(BSTR* n) override { return n ? (*n = SysAllocString(datasetName->c_str()), S_OK) : E_POINTER; }
  HRESULT get_Workspace(IUnknown** w) override;

 private:
  ~FakeTable();
  HRESULT Cursor(const std::vector<size_t>& which, IFeatureCursor** cursor);
};

// A feature layer over a table with a selection and its selection-applies flag.
class FakeLayer final : public IFeatureLayer, public ILayerSelection, public ILayerSelectionScope {
 public:
  explicit FakeLayer(IFeatureClass* table) : m_table(table) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == ILayer::kIID || riid == IFeatureLayer::kIID) return static_cast<IFeatureLayer*>(this);
    if (riid == ILayerSelection::kIID) return static_cast<ILayerSelection*>(this);
    if (riid == ILayerSelectionScope::kIID) return static_cast<ILayerSelectionScope*>(this);
    return nullptr;
  }
  std::vector<LONGLONG> selected;
  VARIANT_BOOL applies = VARIANT_FALSE;

  HRESULT get_Name(BSTR* n) override { return n ? (*n = SysAllocString(u"fake"), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_Valid(VARIANT_BOOL* v) override { return v ? (*v = VARIANT_TRUE, S_OK) : E_POINTER; }
  // Members that answer E_NOTIMPL leave their out parameters untouched, so callers must test the
  // result before reading them.
  HRESULT get_AreaOfInterest(IEnvelope**) override { return E_NOTIMPL; }
  HRESULT get_MinimumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MinimumScale(double) override { return E_NOTIMPL; }
  HRESULT get_MaximumScale(double*) override { return E_NOTIMPL; }
  HRESULT put_MaximumScale(double) override { return E_NOTIMPL; }
  HRESULT get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_Cached(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Cached(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT putref_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
  HRESULT Draw(LONG, IUnknown*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT get_FeatureClass(IFeatureClass** fc) override { return fc ? (m_table.CopyTo(fc), S_OK) : E_POINTER; }
  HRESULT putref_FeatureClass(IFeatureClass* fc) override { return m_table = nimbrel::om::Ref<IFeatureClass>(fc), S_OK; }
  HRESULT get_Selectable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Selectable(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_DefinitionQuery(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_DefinitionQuery(BSTR) override { return E_NOTIMPL; }
  // The search goes straight to the table; neither selected nor applies narrows it here.
  HRESULT Search(IQueryFilter* f, VARIANT_BOOL r, IFeatureCursor** c) override { return m_table->Search(f, r, c); }
  HRESULT get_SelectionSet(ISelectionSet** set) override;
  HRESULT putref_SelectionSet(ISelectionSet*) override { return E_NOTIMPL; }
  // Empties the ids but leaves applies as it was.
  HRESULT Clear() override { return selected.clear(), S_OK; }
  HRESULT get_SelectionApplies(VARIANT_BOOL* a) override { return a ? (*a = applies, S_OK) : E_POINTER; }
  HRESULT put_SelectionApplies(VARIANT_BOOL a) override { return applies = a, S_OK; }

 private:
  ~FakeLayer() = default;
  nimbrel::om::Ref<IFeatureClass> m_table;
};

VARIANT I4(LONG v);
VARIANT I2(short v);
VARIANT R8(double v);
VARIANT R4(float v);
VARIANT Text(const char16_t* s);  // a new BSTR
VARIANT Null();

}  // namespace writertest
