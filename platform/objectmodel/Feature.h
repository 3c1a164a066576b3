#pragma once
// Feature classes over OGR: fields, 64-bit object ids, shape types, counts,
// searches with attribute and spatial filters, fetch by id, selection sets.
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_QueryFilter = MakeGuid("F5BB9995-C4AE-438C-AC4D-C937833C1405");
inline constexpr CLSID CLSID_SpatialFilter = MakeGuid("FD6DB56E-50C7-413B-9B3A-77C17D9D38CC");
// The spatial filter class and interface under the ids displays create it by
// (the same class and interface as above).
inline constexpr CLSID CLSID_SpatialFilterClassic = MakeGuid("FDFEBD96-ED75-11D0-9A95-080009EC734B");
inline constexpr CLSID CLSID_FeatureClass = MakeGuid("BFED32BE-3ADC-40DD-939D-5FB7873DFAEC");

struct IField : IUnknown {
  NIMBREL_IID("44455ADA-D822-4E78-AC36-4EEC09EAD92C")
  virtual HRESULT get_Name(BSTR* name) = 0;  // 3
  // 4: 0 16-bit integer, 1 32-bit integer, 2 single, 3 double, 4 text,
  // 5 date, 6 object id, 7 geometry.
  virtual HRESULT get_Type(LONG* type) = 0;
};

// The domain of a field: its name, description and kind.
struct IDomain : IUnknown {
  NIMBREL_IID("6A1C3F4E-2B7D-4C19-9E58-3D0A7B64C2E1")
  virtual HRESULT get_Name(BSTR* name) = 0;                // 3
  virtual HRESULT get_Description(BSTR* description) = 0;  // 4
  virtual HRESULT get_Type(LONG* type) = 0;                // 5: 1 range, 2 coded values, 3 other
};

// The coded values of a domain, in their stored order. A code is a number
// of the field's type where the stored code reads as one, else its text.
struct ICodedValueDomain : IUnknown {
  NIMBREL_IID("FCB6BF33-475D-11D2-9932-0000F80372B4")
  virtual HRESULT get_CodeCount(LONG* count) = 0;            // 3
  virtual HRESULT get_Name(LONG index, BSTR* name) = 0;      // 4: E_INVALIDARG out of range
  virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;  // 5: E_INVALIDARG out of range
};

// On a field: the domain it is bound to (null when none).
struct IFieldDomain : IUnknown {
  NIMBREL_IID("6A1C3F4E-2B7D-4C19-9E58-3D0A7B64C2E2")
  virtual HRESULT get_Domain(IDomain** domain) = 0;  // 3
};

struct IFields : IUnknown {
  NIMBREL_IID("D1307D20-8397-41F4-AB93-686509B6D791")
  virtual HRESULT get_FieldCount(LONG* count) = 0;              // 3
  virtual HRESULT get_Field(LONG index, IField** field) = 0;    // 4
  virtual HRESULT FindField(BSTR name, LONG* index) = 0;        // 5: -1 when absent (names compared without case)
};

struct IFeature : IUnknown {
  NIMBREL_IID("D4803EE9-79F4-11D0-97FC-0080C7F79481")
  virtual HRESULT get_Fields(IFields** fields) = 0;  // 3
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  virtual HRESULT get_OID(LONGLONG* id) = 0;  // 7
  NIMBREL_OM_RESERVED(8)
  virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;  // 9: by field index (VT_EMPTY for null)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  virtual HRESULT get_Shape(IGeometry** shape) = 0;  // 13: a copy; null when the feature has none
  virtual HRESULT get_Extent(IEnvelope** extent) = 0;  // 14
};

// A data set: its name (a feature class's own layer name) and the workspace
// that holds it.
struct IDataset : IUnknown {
  NIMBREL_IID("2D04C042-7766-11D0-B77D-00805F7CED21")
  virtual HRESULT get_Name(BSTR* name) = 0;                 // 3
  virtual HRESULT get_Workspace(IUnknown** workspace) = 0;  // 4
};

// A layer extension that gives the clustering distance unit of a 3D layer.
struct IClusteringUnitExtension : IUnknown {
  NIMBREL_IID("B7A0A25E-24F7-11D3-9F4D-00C04F6BC5F4")
  virtual HRESULT GetUnit(double* unit) = 0;  // 3
};

struct IFeatureCursor : IUnknown {
  NIMBREL_IID("F60C8D92-2B2A-4C4E-9A89-573C5A9FF4B9")
  virtual HRESULT NextFeature(IFeature** feature) = 0;  // 3: S_FALSE and null at the end
  NIMBREL_OM_RESERVED(4)
  // 5: the same step, for the callers that take it here.
  virtual HRESULT NextFeatureAgain(IFeature** feature) { return NextFeature(feature); }
};

// Attribute query: sub-fields (a comma list, "*" for all) and a where clause.
struct IQueryFilter : IUnknown {
  NIMBREL_IID("C648D52E-ECAA-4E11-B5D9-EAC57C134834")
  virtual HRESULT get_SubFields(BSTR* fields) = 0;  // 3
  virtual HRESULT put_SubFields(BSTR fields) = 0;   // 4
  virtual HRESULT AddField(BSTR field) = 0;         // 5
  virtual HRESULT get_WhereClause(BSTR* where) = 0;  // 6
  virtual HRESULT put_WhereClause(BSTR where) = 0;   // 7
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  NIMBREL_OM_RESERVED(10)
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  // 13: the spatial relation of a spatial filter (as its slot 17);
  // E_NOTIMPL on attribute queries.
  virtual HRESULT put_SpatialRelation(LONG relation) {
    (void)relation;
    return E_NOTIMPL;
  }
};

// Spatial relation codes: 1 intersects, 0 undefined (taken as 1). A polygon
// is tested itself, any other geometry by its bounds.
struct ISpatialFilter : IQueryFilter {
  NIMBREL_IID("D5A1F2A6-1AA1-47C0-886A-12513E3AD96D")
  virtual HRESULT get_Geometry(IGeometry** g) = 0;     // 14
  virtual HRESULT putref_Geometry(IGeometry* g) = 0;   // 15
  virtual HRESULT get_SpatialRel(LONG* rel) = 0;       // 16
  virtual HRESULT put_SpatialRel(LONG rel) = 0;        // 17
  virtual HRESULT get_GeometryField(BSTR* name) = 0;   // 18
  virtual HRESULT put_GeometryField(BSTR name) = 0;    // 19
};

// The spatial filter as the classic class {FDFEBD96-...} hands it out: with
// two options and the output spatial reference of a field besides. The
// searches read it through IQueryFilter and ISpatialFilter; the options and
// the output reference are kept for callers that ask for them and change no
// search.
struct IQueryFilterDefinition : ISpatialFilter {
  NIMBREL_IID("FDFEBD94-ED75-11D0-9A95-080009EC734B")
  virtual HRESULT put_Option(LONG value) = 0;                                     // 20: appended in order
  virtual HRESULT get_OptionCount(LONG* count) = 0;                               // 21
  virtual HRESULT get_Option(LONG index, LONG* value) = 0;                        // 22
  virtual HRESULT putref_OutputSpatialReference(BSTR field, ISpatialReference* sr) = 0;  // 23
  virtual HRESULT get_OutputSpatialReference(BSTR field, ISpatialReference** sr) = 0;    // 24
};

struct IEnumIDs : IUnknown {
  NIMBREL_IID("82DA741F-683C-4870-B688-694A71F045AE")
  virtual HRESULT Next(LONGLONG* id) = 0;  // 3: S_FALSE and -1 at the end
  virtual HRESULT Reset() = 0;             // 4
};

// A set of object ids of one feature class, in the order added (no repeats).
struct ISelectionSet : IUnknown {
  NIMBREL_IID("6615BE32-AB67-4293-9125-514712E81EA3")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  virtual HRESULT get_Count(LONG* count) = 0;                           // 6
  virtual HRESULT Add(LONGLONG id) = 0;                                 // 7
  virtual HRESULT AddList(LONG count, const LONGLONG* ids) = 0;         // 8
  virtual HRESULT RemoveList(LONG count, const LONGLONG* ids) = 0;      // 9
  virtual HRESULT Clear() = 0;                                          // 10
  NIMBREL_OM_RESERVED(11)
  NIMBREL_OM_RESERVED(12)
  virtual HRESULT get_IDs(IEnumIDs** ids) = 0;                          // 13
  // 14: the selected features that also pass the filter (may be null).
  virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;
};

// On a selection set: whether its layer draws only the selection.
struct ISelectionOnly : IUnknown {
  NIMBREL_IID("F8C89CC5-5D06-442F-B1FB-58E7B183E108")
  virtual HRESULT get_SelectionOnly(VARIANT_BOOL* on) = 0;  // 3: default false
  virtual HRESULT put_SelectionOnly(VARIANT_BOOL on) = 0;   // 4
};

struct IFeatureClass : IUnknown {
  NIMBREL_IID("46F23ABD-9DB7-49F6-8F57-450F43888441")
  virtual HRESULT get_Fields(IFields** fields) = 0;  // 3
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  NIMBREL_OM_RESERVED(6)
  NIMBREL_OM_RESERVED(7)
  NIMBREL_OM_RESERVED(8)
  NIMBREL_OM_RESERVED(9)
  virtual HRESULT get_HasOID(VARIANT_BOOL* has) = 0;      // 10
  virtual HRESULT get_OIDFieldName(BSTR* name) = 0;       // 11
  NIMBREL_OM_RESERVED(12)
  NIMBREL_OM_RESERVED(13)
  NIMBREL_OM_RESERVED(14)
  NIMBREL_OM_RESERVED(15)
  NIMBREL_OM_RESERVED(16)
  NIMBREL_OM_RESERVED(17)
  NIMBREL_OM_RESERVED(18)
  // 19: 1 point, 2 multipoint, 3 polyline, 4 polygon, 9 multipatch (0 none).
  virtual HRESULT get_ShapeType(LONG* type) = 0;
  virtual HRESULT get_FeatureType(LONG* type) = 0;        // 20: 1 simple
  virtual HRESULT get_ShapeFieldName(BSTR* name) = 0;     // 21
  NIMBREL_OM_RESERVED(22)
  NIMBREL_OM_RESERVED(23)
  NIMBREL_OM_RESERVED(24)
  // 25: features passing the filter (null: all); 0x80040959 never, the count is 64-bit.
  virtual HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) = 0;
  virtual HRESULT GetFeature(LONGLONG id, IFeature** feature) = 0;  // 26: E_INVALIDARG for an unknown id
  NIMBREL_OM_RESERVED(27)
  virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) = 0;  // 28
  virtual HRESULT CreateSelectionSet(ISelectionSet** set) = 0;  // 29: an empty set of this class
};

// The stored extent of a feature class made anew from its features: the
// extent it reports from then on (ILayerExtentSource) includes the z range of
// features that carry z values.
struct IFeatureClassExtentUpdate : IUnknown {
  NIMBREL_IID("0FB7A29C-11AA-406B-8096-26AC8EA27BA6")
  virtual HRESULT UpdateExtent() = 0;  // 3
};

// The stored extent of a feature class set from outside (a job that knows of
// features the stored extent does not cover yet): the extent it reports from
// then on.
struct IFeatureClassStoredExtent : IUnknown {
  NIMBREL_IID("6E0C4B1D-52A8-4F47-9D3E-1B7A0C93E5F2")
  virtual HRESULT put_StoredExtent(IEnvelope* extent) = 0;  // 3: copied (its z range kept when it has one)
};

namespace nimbrel::om {

// A feature class over the first (or the named) layer of an OGR data set.
HRESULT OpenFeatureClass(const char* path, const char* layerName, IFeatureClass** out);
// True when the where clause has balanced parentheses and quotes (both
// single and double), the condition for combining it with another.
bool IsBalancedWhereClause(const std::string& where);
// Two clauses combined as "(a) AND (b)"; an empty one gives the other alone;
// false when either is unbalanced.
bool CombineWhereClauses(const std::string& a, const std::string& b, std::string& out);

void RegisterFeatureClasses();

}  // namespace nimbrel::om
