#pragma once
// What the scene layer writers read of a source table beyond IFeatureClass
// (Feature.h): field widths, alias names and the per-field "visible" flag
// (a field whose flag reads false is not cached), the fetch of rows by an
// array of ids, the table's data set with its workspace and SQL syntax
// helper, a layer's selection-applies flag, and object-id lists.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/ObjectBase.h"

// The rest of a field's description; the OGR fields answer it.
struct IFieldInfo : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A01")
  virtual HRESULT get_Length(LONG* width) = 0;             // 3: bytes (numbers) or characters (text)
  virtual HRESULT get_AliasName(BSTR* alias) = 0;          // 4: the name when there is no alias
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;  // 5: false marks a field not to be cached
};

// A second field lookup, by alias name (without case; -1 when absent).
struct IFieldsAlias : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A02")
  virtual HRESULT FindFieldByAliasName(BSTR alias, LONG* index) = 0;  // 3
};

// Rows of a table by their ids, in table order; ids that are not there are
// passed over.
struct IRowFetch : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A03")
  virtual HRESULT GetRows(LONG count, const LONGLONG* ids, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;  // 3
};

// SQL names of a workspace: "db.owner.table.column" split from the right
// (missing leading parts come out empty).
struct ISQLSyntax : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A04")
  virtual HRESULT ParseColumnName(BSTR fullName, BSTR* database, BSTR* owner, BSTR* table, BSTR* column) = 0;  // 3
};

// Whether a layer's work (its statistics) applies to its selection only.
struct ILayerSelectionScope : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A06")
  virtual HRESULT get_SelectionApplies(VARIANT_BOOL* applies) = 0;  // 3
  virtual HRESULT put_SelectionApplies(VARIANT_BOOL applies) = 0;   // 4
};

// An ordered list of 64-bit object ids (repeats kept).
inline constexpr CLSID CLSID_OIDList = MakeGuid("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A10");
struct IOIDList : IUnknown {
  NIMBREL_IID("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A07")
  virtual HRESULT Add(LONGLONG id) = 0;                    // 3
  virtual HRESULT get_Count(LONG* count) = 0;              // 4
  virtual HRESULT get_Item(LONG index, LONGLONG* id) = 0;  // 5: E_INVALIDARG out of range
};

// A workspace whose SQL syntax helper parses column names.
inline constexpr CLSID CLSID_SqlWorkspace = MakeGuid("2A6C7C1E-5B8B-4E8E-9C44-0F4B1C9F7A11");

namespace nimbrel::om {

// Registers the id list and the SQL workspace (once per process).
void RegisterSourceTableClasses();

}  // namespace nimbrel::om
