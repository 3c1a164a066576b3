// Label classes, their placement properties, text symbols, the label
// expression parser and evaluator, and the single-feature search.
#include "platform/objectmodel/Labels.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }
BSTR Alloc(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// Counted in UTF-16 units, 65536 of them. Whole scripts are held to it too, before they are
// searched.
constexpr size_t kMaxExpression = 1 << 16;

// One term of an expression: a field name or a literal.
struct Term {
  // When true, text is the field name without its brackets; otherwise it is the literal without
  // its quotes.
  bool field;
  std::u16string text;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// "[F]" and quoted literals joined with "&"; false when anything else is met.
bool ParseSimple(std::u16string_view e, std::vector<Term>& terms) {
  if (e.size() > kMaxExpression) return false;
  size_t i = 0;
  // Terms and & must alternate. expectTerm is true where a term has to come next, so [A] [B], &
  // [A] and a trailing & all fail. [A] & " x" gives the field A and a literal of a blank and x.
  bool expectTerm = true;
  while (true) {
    while (i < e.size() && IsSpace(e[i])) ++i;
    if (i == e.size()) return !expectTerm || terms.empty();  // an empty expression gives an empty text
    if (expectTerm) {
      if (e[i] == u'[') {
        const size_t close = e.find(u']', i + 1);
        // An unclosed or empty bracket fails; whatever else stands before the first ] is the name,
        // blanks included.
        if (close == std::u16string_view::npos || close == i + 1) return false;
        terms.push_back({true, std::u16string(e.substr(i + 1, close - i - 1))});
        i = close + 1;
      } else if (e[i] == u'"' || e[i] == u'\'') {
        // Either quote mark can open a literal, and the other one is plain text inside it: "it's"
        // is one literal. Reaching the end without the closing mark fails.
        const char16_t quote = e[i];
        std::u16string literal;
        ++i;
        while (true) {
          if (i >= e.size()) return false;
          if (e[i] == quote) {
            if (i + 1 < e.size() && e[i + 1] == quote) {  // a doubled quote stands for itself
              literal.push_back(quote);
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          literal.push_back(e[i++]);
        }
        terms.push_back({false, literal});
      } else {
        return false;
      }
      expectTerm = false;
    } else {
      if (e[i] != u'&') return false;
      ++i;
      expectTerm = true;
    }
  }
}

// Numbers are formatted as ASCII and widened one character at a time. Null, dates and other types
// not listed give an empty text, so they leave no trace in a label.
std::u16string ValueText(const VARIANT& v) {
  char buffer[64];
  switch (v.vt) {
    case VT_BSTR: return Text(v.bstrVal);
    case VT_I2: std::snprintf(buffer, sizeof buffer, "%d", v.iVal); break;
    case VT_I4: std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(v.lVal)); break;
    case VT_I8: std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v.llVal)); break;
    case VT_R4: std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(v.fltVal)); break;
    // Fifteen significant digits hide binary rounding: 0.1 + 0.2 prints as 0.3.
    case VT_R8: std::snprintf(buffer, sizeof buffer, "%.15g", v.dblVal); break;
    default: return u"";
  }
  std::u16string out;
  for (const char* p = buffer; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// Holds the parsed terms and joins them for one feature at a time. Nothing is kept between calls,
// so one evaluator can serve many features.
class Evaluator final : public ILabelEvaluator {
 public:
  explicit Evaluator(std::vector<Term> terms) : m_terms(std::move(terms)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILabelEvaluator::kIID ? static_cast<ILabelEvaluator*>(this) : nullptr;
  }
  // Literals are copied; each field is looked up by name in the feature's own fields and its value
  // goes through ValueText. A field that is not found or cannot be read adds nothing, and the rest
  // still makes the label: [NAME] & " km" without a NAME field gives " km".
  HRESULT FindLabel(IFeature* feature, BSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    if (!feature) return E_INVALIDARG;
    Ref<IFields> fields;
    feature->get_Fields(fields.put());
    std::u16string out;
    for (const Term& t : m_terms) {
      if (!t.field) {
        out += t.text;
        continue;
      }
      LONG index = -1;
      if (fields) {
        BSTR name = Alloc(t.text);
        fields->FindField(name, &index);
        SysFreeString(name);
      }
      if (index < 0) continue;
      VARIANT v{};
      if (SUCCEEDED(feature->get_Value(index, &v))) out += ValueText(v);
      // Frees the string of a VT_BSTR value, which ValueText has already copied; it runs after a
      // failed read too.
      VariantClear(&v);
    }
    *text = Alloc(out);
    return S_OK;
  }
  std::vector<Term> m_terms;
};

// The common end of both compile calls. Parsing happens here, so a bad expression is reported once
// as E_INVALIDARG and not at each feature.
HRESULT MakeEvaluator(std::u16string_view expression, ILabelEvaluator** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<Term> terms;
  if (!ParseSimple(expression, terms)) return E_INVALIDARG;
  *out = new (std::nothrow) Evaluator(std::move(terms));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Case-insensitive find of an ASCII word.
size_t FindWord(std::u16string_view s, std::u16string_view word, size_t from = 0) {
  // Only A to Z are folded, by adding 32; other letters must match exactly.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (size_t i = from; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && lower(s[i + k]) == lower(word[k])) ++k;
    if (k == word.size()) return i;
  }
  return std::u16string_view::npos;
}

// Turns an expression or a script into an Evaluator. A script is never run: only the expression
// assigned to its entry name is picked out, and it must follow the same simple syntax.
class ExpressionParser final : public ILabelExpressionParser {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILabelExpressionParser::kIID ? static_cast<ILabelExpressionParser*>(this)
                                                                          : nullptr;
  }
  HRESULT CompileSimple(BSTR, BSTR expression, ILabelEvaluator** out) override {
    return MakeEvaluator(Text(expression), out);
  }
  // "Function <entry> ( ... )  <entry> = <simple expression>  End Function".
  HRESULT CompileScript(BSTR entry, BSTR script, ILabelEvaluator** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::u16string name = Text(entry), s = Text(script);
    if (name.empty() || s.size() > kMaxExpression) return E_INVALIDARG;
    // The marks are searched from left to right, each from where the one before was found:
    // function, the entry name, the closing parenthesis, the name again, the equals sign, end
    // function. A missing one gives E_INVALIDARG.
    const size_t function = FindWord(s, u"function");
    if (function == std::u16string::npos) return E_INVALIDARG;
    const size_t head = FindWord(s, name, function);
    if (head == std::u16string::npos) return E_INVALIDARG;
    const size_t close = s.find(u')', head);
    if (close == std::u16string::npos) return E_INVALIDARG;
    // Starting past the parenthesis skips the name in the function's head and finds the one being
    // assigned.
    const size_t assign = FindWord(s, name, close + 1);
    if (assign == std::u16string::npos) return E_INVALIDARG;
    size_t eq = assign + name.size();
    while (eq < s.size() && IsSpace(s[eq])) ++eq;
    if (eq >= s.size() || s[eq] != u'=') return E_INVALIDARG;
    const size_t end = FindWord(s, u"end function", eq);
    if (end == std::u16string::npos) return E_INVALIDARG;
    // In Function FindLabel ( [NAME] ) FindLabel = [NAME] End Function, the equals sign is at 40
    // and the end at 49, so the 8 characters from 41 are parsed: the field with a blank on each
    // side. A second statement in the body would make ParseSimple fail.
    return MakeEvaluator(std::u16string_view(s).substr(eq + 1, end - eq - 1), out);
  }
};

class TextSymbol final : public ITextSymbol {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == ITextSymbol::kIID ? static_cast<ITextSymbol*>(this) : nullptr; }
  HRESULT get_Size(double* v) override { return v ? (*v = m_size, S_OK) : E_POINTER; }
  // The finite test also turns away NaN, and a refused size leaves the old one in place.
  HRESULT put_Size(double v) override { return std::isfinite(v) && v > 0 ? (m_size = v, S_OK) : E_INVALIDARG; }
  HRESULT get_Font(BSTR* f) override { return f ? (*f = Alloc(m_font), S_OK) : E_POINTER; }
  HRESULT put_Font(BSTR f) override { return m_font = Text(f), S_OK; }
  double m_size = 10.0;
  std::u16string m_font = u"DejaVu Sans";
};

// Stores the text and placement settings of a label class and gives them back. Nothing here places
// labels, and the method, option and priority values are taken unchecked.
class LabelPlacement final : public ILabelPlacement {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILabelPlacement::kIID ? static_cast<ILabelPlacement*>(this) : nullptr;
  }
  HRESULT get_TextSymbol(ITextSymbol** s) override { return s ? (m_symbol.CopyTo(s), S_OK) : E_POINTER; }
  HRESULT putref_TextSymbol(ITextSymbol* s) override { return m_symbol = Ref<ITextSymbol>(s), S_OK; }
  HRESULT get_Expression(BSTR* t) override { return t ? (*t = Alloc(m_expression), S_OK) : E_POINTER; }
  HRESULT put_Expression(BSTR t) override { return m_expression = Text(t), S_OK; }
  HRESULT get_IsSimpleExpression(VARIANT_BOOL* on) override { return on ? (*on = m_simple, S_OK) : E_POINTER; }
  // Any nonzero value is stored as VARIANT_TRUE, which is -1, so readers can compare with it.
  HRESULT put_IsSimpleExpression(VARIANT_BOOL on) override { return m_simple = on ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  // Makes a new parser at each call, which is enough because the parser holds no state.
  HRESULT get_ExpressionParser(ILabelExpressionParser** p) override {
    if (!p) return E_POINTER;
    *p = new (std::nothrow) ExpressionParser();
    return *p ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT get_PointMethod(LONG* m) override { return m ? (*m = m_method, S_OK) : E_POINTER; }
  HRESULT put_PointMethod(LONG m) override { return m_method = m, S_OK; }
  HRESULT get_Priority(LONG i, LONG* v) override {
    if (!v) return E_POINTER;
    if (i < 0 || i > 7) return E_INVALIDARG;
    *v = m_priorities[i];
    return S_OK;
  }
  HRESULT put_Priority(LONG i, LONG v) override {
    if (i < 0 || i > 7) return E_INVALIDARG;
    m_priorities[i] = v;
    return S_OK;
  }
  HRESULT get_AngleCount(LONG* n) override { return n ? (*n = static_cast<LONG>(m_angles.size()), S_OK) : E_POINTER; }
  HRESULT get_Angle(LONG i, double* a) override {
    if (!a) return E_POINTER;
    if (i < 0 || static_cast<size_t>(i) >= m_angles.size()) return E_INVALIDARG;
    *a = m_angles[i];
    return S_OK;
  }
  HRESULT AddAngle(double a) override {
    // At most 360 angles are kept; a further one is refused, as is an infinite value or NaN.
    if (!std::isfinite(a) || m_angles.size() >= 360) return E_INVALIDARG;
    m_angles.push_back(a);
    return S_OK;
  }
  HRESULT get_Option(SHORT* o) override { return o ? (*o = m_option, S_OK) : E_POINTER; }
  HRESULT put_Option(SHORT o) override { return m_option = o, S_OK; }
  Ref<ITextSymbol> m_symbol{new TextSymbol(), false};
  std::u16string m_expression;
  VARIANT_BOOL m_simple = VARIANT_TRUE;
  LONG m_method = 0;
  LONG m_priorities[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> m_angles;
  SHORT m_option = 0;
};

class LabelClass final : public ILabelClass {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == ILabelClass::kIID ? static_cast<ILabelClass*>(this) : nullptr; }
  HRESULT get_Visible(VARIANT_BOOL* on) override { return on ? (*on = m_visible, S_OK) : E_POINTER; }
  HRESULT put_Visible(VARIANT_BOOL on) override { return m_visible = on ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_Name(BSTR* n) override { return n ? (*n = Alloc(m_name), S_OK) : E_POINTER; }
  HRESULT put_Name(BSTR n) override { return m_name = Text(n), S_OK; }
  HRESULT get_WhereClause(BSTR* w) override { return w ? (*w = Alloc(m_where), S_OK) : E_POINTER; }
  HRESULT put_WhereClause(BSTR w) override { return m_where = Text(w), S_OK; }
  HRESULT get_MinimumScale(double* s) override { return s ? (*s = m_min, S_OK) : E_POINTER; }
  HRESULT put_MinimumScale(double s) override { return m_min = s, S_OK; }
  HRESULT get_MaximumScale(double* s) override { return s ? (*s = m_max, S_OK) : E_POINTER; }
  HRESULT put_MaximumScale(double s) override { return m_max = s, S_OK; }
  // Hands out the class's own placement, not a copy, so changes made through it apply to this
  // label class. There is no setter to replace it.
  HRESULT get_Placement(ILabelPlacement** p) override { return p ? (m_placement.CopyTo(p), S_OK) : E_POINTER; }
  VARIANT_BOOL m_visible = VARIANT_TRUE;
  std::u16string m_name = u"Default", m_where;
  double m_min = 0, m_max = 0;
  Ref<ILabelPlacement> m_placement{new LabelPlacement(), false};
};

// An ordered list of label classes that can only grow, up to 1000 entries; a further Add gives
// E_FAIL. get_Class hands out the stored object, so edits to it are seen by later readers.
class LabelClassCollection final : public ILabelClassCollection {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILabelClassCollection::kIID ? static_cast<ILabelClassCollection*>(this)
                                                                         : nullptr;
  }
  HRESULT get_Count(LONG* n) override { return n ? (*n = static_cast<LONG>(m_items.size()), S_OK) : E_POINTER; }
  HRESULT get_Class(LONG i, ILabelClass** c) override {
    if (!c) return E_POINTER;
    *c = nullptr;
    if (i < 0 || static_cast<size_t>(i) >= m_items.size()) return E_INVALIDARG;
    m_items[i].CopyTo(c);
    return S_OK;
  }
  HRESULT Add(ILabelClass* c) override {
    if (m_items.size() >= 1000) return E_FAIL;
    m_items.emplace_back(c);
    return S_OK;
  }
  std::vector<Ref<ILabelClass>> m_items;
};

class SingleCursor final : public IFeatureCursor {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) { return riid == IID_IUnknown || riid == IFeatureCursor::kIID ? static_cast<IFeatureCursor*>(this) : nullptr; }
  // detach gives the cursor's reference to the caller and leaves m_feature empty, so the first
  // call returns the feature and later ones S_FALSE. A cursor made without a feature is at its end
  // from the start.
  HRESULT NextFeature(IFeature** f) override {
    if (!f) return E_POINTER;
    *f = nullptr;
    if (!m_feature) return S_FALSE;
    *f = m_feature.detach();
    return S_OK;
  }
  Ref<IFeature> m_feature;
};

// Tells whether one given feature passes a filter, in the form of a cursor that holds that feature
// or nothing. Init must succeed before Search, which otherwise returns E_UNEXPECTED.
class SingleFeatureSearch final : public ISingleFeatureSearch {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ISingleFeatureSearch::kIID ? static_cast<ISingleFeatureSearch*>(this) : nullptr;
  }
  HRESULT Init(IFeatureClass* fc, IGeometry* shape, IFeature* feature) override {
    if (!fc || !feature) return E_INVALIDARG;
    m_class = Ref<IFeatureClass>(fc), m_shape = Ref<IGeometry>(shape), m_feature = Ref<IFeature>(feature);
    return S_OK;
  }
  // The class is searched with the filter; only the one feature can come back.
  HRESULT Search(IQueryFilter* filter, IFeatureCursor** cursor) override {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    if (!m_class || !m_feature) return E_UNEXPECTED;
    // Differs from the -2 that fid starts with, so two ids that could not be read do not count as
    // a match.
    LONGLONG id = -1;
    m_feature->get_OID(&id);
    Ref<IFeatureCursor> found;
    // Through a selection of the one feature where the class makes one: the
    // class then tests that row alone instead of scanning for it.
    Ref<ISelectionSet> one;
    HRESULT hr = m_class->CreateSelectionSet(one.put());
    // If the selection cannot be made or filled, the whole class is searched instead, and the id
    // comparison below picks the row out of the others.
    if (SUCCEEDED(hr) && one && SUCCEEDED(one->Add(id))) hr = one->Search(filter, VARIANT_TRUE, found.put());
    else hr = m_class->Search(filter, VARIANT_TRUE, found.put());
    if (FAILED(hr)) return hr;
    auto* single = new (std::nothrow) SingleCursor();
    if (!single) return E_OUTOFMEMORY;
    // Runs until an id matches or the rows end. No match is not an error: the cursor is returned
    // empty with S_OK. On a match it gets the feature passed to Init, not the row the search
    // produced.
    for (;;) {
      Ref<IFeature> f;
      if (!found || found->NextFeature(f.put()) != S_OK || !f) break;
      LONGLONG fid = -2;
      f->get_OID(&fid);
      if (fid == id) {
        single->m_feature = m_feature;
        break;
      }
    }
    *cursor = single;
    return S_OK;
  }
  Ref<IFeatureClass> m_class;
  Ref<IGeometry> m_shape;
  Ref<IFeature> m_feature;
};

}  // namespace

// Brackets outside quotes become blanks one for one, so the length and the other characters'
// positions stay the same. In [NAME] = 'a[1]' the brackets around NAME are blanked and the quoted
// ones are kept.
std::string BlankFieldBrackets(const std::string& where) {
  std::string out = where;
  bool quoted = false;
  for (char& c : out) {
    if (c == '"' || c == '\'') quoted = !quoted;
    else if (!quoted && (c == '[' || c == ']')) c = ' ';
  }
  return out;
}

// Placements, evaluators and cursors are not registered here; they are made by the label class,
// the parser and the search.
void RegisterLabelClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<LabelClassCollection>(CLSID_LabelClassCollection);
    RegisterCreatable<LabelClass>(CLSID_LabelClass);
    RegisterCreatable<TextSymbol>(CLSID_TextSymbol);
    RegisterCreatable<ExpressionParser>(CLSID_LabelExpressionParser);
    RegisterCreatable<SingleFeatureSearch>(CLSID_SingleFeatureSearch);
  });
}

}  // namespace nimbrel::om
