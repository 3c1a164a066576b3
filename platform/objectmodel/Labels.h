#pragma once
// Label classes of a feature layer (ours): the collection, a class with its
// display switch, name, where clause and two scale limits, its placement
// properties (text symbol, expression, simple flag, parser, point placement
// method 0-3, eight priorities, angles, a 16-bit option), the text symbol,
// and the expression parser with the evaluator it compiles. Expressions are
// never handed to a script interpreter: the simple form is field references
// "[FIELD]" and quoted literals joined with "&"; the script form is the
// same expression assigned to FindLabel inside a FindLabel function
// ("Function FindLabel ( ... )  FindLabel = ...  End Function").
#include <string>

#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/ObjectBase.h"

inline constexpr CLSID CLSID_LabelClassCollection = MakeGuid("8B7F2E61-41C3-4D8A-9E05-6C2B1A3F4D71");
inline constexpr CLSID CLSID_LabelClass = MakeGuid("8B7F2E62-41C3-4D8A-9E05-6C2B1A3F4D71");
inline constexpr CLSID CLSID_TextSymbol = MakeGuid("8B7F2E63-41C3-4D8A-9E05-6C2B1A3F4D71");
inline constexpr CLSID CLSID_LabelExpressionParser = MakeGuid("8B7F2E64-41C3-4D8A-9E05-6C2B1A3F4D71");
inline constexpr CLSID CLSID_SingleFeatureSearch = MakeGuid("8B7F2E65-41C3-4D8A-9E05-6C2B1A3F4D71");

struct ITextSymbol : IUnknown {
  NIMBREL_IID("8B7F2E70-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT get_Size(double* points) = 0;  // 3
  virtual HRESULT put_Size(double points) = 0;   // 4
  virtual HRESULT get_Font(BSTR* face) = 0;      // 5
  virtual HRESULT put_Font(BSTR face) = 0;       // 6
};

// The text of one feature.
struct ILabelEvaluator : IUnknown {
  NIMBREL_IID("8B7F2E71-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT FindLabel(IFeature* feature, BSTR* text) = 0;  // 3: an absent field gives an empty part
};

struct ILabelExpressionParser : IUnknown {
  NIMBREL_IID("8B7F2E72-41C3-4D8A-9E05-6C2B1A3F4D71")
  // 3: the simple form (function null or empty); E_INVALIDARG when it does not parse.
  virtual HRESULT CompileSimple(BSTR function, BSTR expression, ILabelEvaluator** evaluator) = 0;
  // 4: the script form with its entry function; E_INVALIDARG when it does not parse.
  virtual HRESULT CompileScript(BSTR entry, BSTR script, ILabelEvaluator** evaluator) = 0;
};

struct ILabelPlacement : IUnknown {
  NIMBREL_IID("8B7F2E73-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT get_TextSymbol(ITextSymbol** symbol) = 0;     // 3 (null when none)
  virtual HRESULT putref_TextSymbol(ITextSymbol* symbol) = 0;   // 4
  virtual HRESULT get_Expression(BSTR* text) = 0;               // 5
  virtual HRESULT put_Expression(BSTR text) = 0;                // 6
  virtual HRESULT get_IsSimpleExpression(VARIANT_BOOL* on) = 0;  // 7
  virtual HRESULT put_IsSimpleExpression(VARIANT_BOOL on) = 0;   // 8
  virtual HRESULT get_ExpressionParser(ILabelExpressionParser** parser) = 0;  // 9
  virtual HRESULT get_PointMethod(LONG* method) = 0;            // 10: 0 priorities, 1 centred, 2 angles, 3 none
  virtual HRESULT put_PointMethod(LONG method) = 0;             // 11
  virtual HRESULT get_Priority(LONG index, LONG* value) = 0;    // 12: index 0-7
  virtual HRESULT put_Priority(LONG index, LONG value) = 0;     // 13
  virtual HRESULT get_AngleCount(LONG* count) = 0;              // 14
  virtual HRESULT get_Angle(LONG index, double* angle) = 0;     // 15
  virtual HRESULT AddAngle(double angle) = 0;                   // 16
  virtual HRESULT get_Option(SHORT* option) = 0;                // 17
  virtual HRESULT put_Option(SHORT option) = 0;                 // 18
};

struct ILabelClass : IUnknown {
  NIMBREL_IID("8B7F2E74-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT get_Visible(VARIANT_BOOL* on) = 0;       // 3
  virtual HRESULT put_Visible(VARIANT_BOOL on) = 0;        // 4
  virtual HRESULT get_Name(BSTR* name) = 0;                // 5
  virtual HRESULT put_Name(BSTR name) = 0;                 // 6
  virtual HRESULT get_WhereClause(BSTR* where) = 0;        // 7
  virtual HRESULT put_WhereClause(BSTR where) = 0;         // 8
  virtual HRESULT get_MinimumScale(double* scale) = 0;     // 9: the first scale limit
  virtual HRESULT put_MinimumScale(double scale) = 0;      // 10
  virtual HRESULT get_MaximumScale(double* scale) = 0;     // 11: the second
  virtual HRESULT put_MaximumScale(double scale) = 0;      // 12
  virtual HRESULT get_Placement(ILabelPlacement** placement) = 0;  // 13: the class's own
};

struct ILabelClassCollection : IUnknown {
  NIMBREL_IID("8B7F2E75-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT get_Count(LONG* count) = 0;                      // 3
  virtual HRESULT get_Class(LONG index, ILabelClass** item) = 0;   // 4: null for an empty position
  virtual HRESULT Add(ILabelClass* item) = 0;                      // 5 (null leaves an empty position)
};

// A search over one feature: the feature when it passes the filter's where
// clause (and meets its geometry), else nothing.
struct ISingleFeatureSearch : IUnknown {
  NIMBREL_IID("8B7F2E76-41C3-4D8A-9E05-6C2B1A3F4D71")
  virtual HRESULT Init(IFeatureClass* featureClass, IGeometry* shape, IFeature* feature) = 0;  // 3
  virtual HRESULT Search(IQueryFilter* filter, IFeatureCursor** cursor) = 0;                   // 4
};

namespace nimbrel::om {

// Blanks every "[" and "]" outside quotes (one quote state toggled by every
// double quote and apostrophe), as where clauses of label classes are
// written with bracketed field names.
std::string BlankFieldBrackets(const std::string& where);

void RegisterLabelClasses();

}  // namespace nimbrel::om
