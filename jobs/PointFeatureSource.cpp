/*
 * Adapts a feature layer to the point layer builder and reports the builder's progress back to the
 * job. The constructor resolves the feature class, the definition expression and the attribute
 * definitions once, and the const readers then work from those members. create_iterator picks the
 * selection, the expression or the whole class and wraps the cursor in an iterator, while
 * read_attribute_values fetches given ids through a temporary selection set. Both routes turn
 * values into builder values with ToLibraryVariant. The tracker needs set_total before progress,
 * which ignores calls while the total is below 1.
 */
#include "jobs/PointFeatureSource.h"

#include <cmath>
#include <optional>

#include "i3s/AttributeCache.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/GPMessages.h"
#include "platform/objectmodel/Json.h"
#include "platform/windows/Utf.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace i3slib {
namespace {

// Takes the length from the BSTR itself, so embedded zero characters survive; a null BSTR gives
// empty text.
std::string Utf8(BSTR s) {
  return s != nullptr ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}

Ref<IQueryFilter> NewQuery() {
  // When creation fails the reference stays null, and FieldQuery hands that null on to
  // create_iterator.
  Ref<IQueryFilter> q;
  PlinCreateInstance(CLSID_QueryFilter, nullptr, CLSCTX_INPROC_SERVER, IQueryFilter::kIID, q.put_void());
  return q;
}

// Sub-fields of the builder's cursor: the object id, the shape, then the
// requested fields.
Ref<IQueryFilter> FieldQuery(IFeatureClass* fc, const std::vector<std::string>& names) {
  Ref<IQueryFilter> q = NewQuery();
  if (!q) return q;
  BString oid, shape;
  fc->get_OIDFieldName(&oid);
  fc->get_ShapeFieldName(&shape);
  // Builds one comma-separated list: with an id field OBJECTID, a shape field SHAPE and names
  // {"A", "B"} it reads "OBJECTID,SHAPE,A,B". A class without a shape field name leaves that part
  // out, so no empty entry appears between commas.
  std::u16string fields = std::u16string(oid.View());
  if (!shape.IsEmpty()) fields += u"," + std::u16string(shape.View());
  for (const std::string& n : names) fields += u"," + nimbrel::win::Utf8ToUtf16(n);
  q->put_SubFields(BString(std::u16string_view(fields)));
  return q;
}

// The field's coded-value domain with its codes as builder values; a range
// or other domain, or none, gives no domain.
std::optional<psl::Domain_desc> CodedValueDomain(IField* field, const BString& timeInfo) {
  Ref<IFieldDomain> bound = QueryAs<IFieldDomain>(field);
  Ref<IDomain> domain;
  if (!bound || FAILED(bound->get_Domain(domain.put())) || !domain) return std::nullopt;
  Ref<ICodedValueDomain> coded = QueryAs<ICodedValueDomain>(domain.get());
  LONG count = 0;
  if (!coded || FAILED(coded->get_CodeCount(&count))) return std::nullopt;
  psl::Domain_desc out;
  BString name, description;
  domain->get_Name(&name);
  domain->get_Description(&description);
  out.name = name.ToUtf8();
  out.description = description.ToUtf8();
  // Engages the optional list before the loop, so a coded domain with no codes yields an empty
  // list rather than none.
  out.coded_values.emplace();
  for (LONG i = 0; i < count; ++i) {
    BString codeName;
    VARIANT code;
    VariantInit(&code);
    // A code is kept only when both its name and its value can be read; the result may therefore
    // hold fewer than count entries. The VARIANT is cleared in either case.
    if (SUCCEEDED(coded->get_Name(i, &codeName)) && SUCCEEDED(coded->get_Value(i, &code)))
      out.coded_values->push_back({codeName.ToUtf8(), ToLibraryVariant(code, timeInfo)});
    VariantClear(&code);
  }
  return out;
}

}  // namespace

int LibraryFieldType(LONG fieldType, bool oidIs64) {
  switch (fieldType) {
    case 0: return 2;
    case 1: return 4;
    case 2: return 10;
    case 3: return 11;
    case 4: return 12;
    case 5: return 13;
    // Object ids share the code of case 3 when they are 64-bit. The constructor passes false, so
    // the definitions it builds carry 6.
    case 6: return oidIs64 ? 11 : 6;
    default: return -1;
  }
}

// Dispatches on the exact type tag, so by-reference and array variants, as well as null and empty
// ones, fall to the default and become the empty value. The caller keeps ownership of v and has to
// clear it.
utl::Variant ToLibraryVariant(const VARIANT& v, const BString& timeInfo) {
  switch (v.vt) {
    case VT_I1: return utl::Variant(static_cast<int8_t>(v.cVal));
    case VT_UI1: return utl::Variant(static_cast<uint8_t>(v.bVal));
    case VT_I2: return utl::Variant(static_cast<int16_t>(v.iVal));
    case VT_UI2: return utl::Variant(static_cast<uint16_t>(v.uiVal));
    case VT_I4: return utl::Variant(static_cast<int32_t>(v.lVal));
    case VT_UI4: return utl::Variant(static_cast<uint32_t>(v.ulVal));
    case VT_I8: return utl::Variant(static_cast<double>(v.llVal));
    case VT_UI8: return utl::Variant(static_cast<uint64_t>(v.ullVal));
    case VT_R4: return utl::Variant(v.fltVal);
    case VT_R8: return utl::Variant(v.dblVal);
    case VT_DATE: {
      // The formatter hands back a BSTR that this case owns: it is copied to UTF-8 first and freed
      // afterwards. If text stays null, the result is empty text, not the empty value.
      BSTR text = nullptr;
      i3s::FormatDateValue(v.date, timeInfo, &text);
      utl::Variant out(Utf8(text));
      SysFreeString(text);
      return out;
    }
    case VT_BSTR: return utl::Variant(Utf8(v.bstrVal));
    default: return utl::Variant();
  }
}

// Scans with one state variable, the quote character currently open, so a quote of the other kind
// inside a literal is plain text. "NAME = 'a;b'" passes because the semicolon is quoted, while "A
// = 1; B = 2" is rejected. A doubled quote inside a literal closes and reopens it, which leaves
// the state right.
bool IsUsableWhereClause(const std::string& where) {
  if (!nimbrel::om::IsBalancedWhereClause(where)) return false;
  char quote = 0;
  for (char c : where) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      return false;
    }
  }
  return true;
}

Point_feature_source_impl::Point_feature_source_impl(IFeatureLayer* layer, const geo::SRDesc& description,
                                                     const std::u16string& layerJson,
                                                     const std::vector<BString>& attributeNames,
                                                     const BString& timeInfo)
    : description_(description), layer_(layer), timeInfo_(timeInfo), names_(attributeNames) {
  // A description that fails to parse, or has no such member, leaves the expression empty, which
  // create_iterator takes as no filter.
  Ref<IJSONObject> json;
  if (SUCCEEDED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                   json.put_void())) &&
      SUCCEEDED(json->FromString(BString(std::u16string_view(layerJson))))) {
    BString where;
    if (json->GetString(BString(u"definitionExpression"), &where) == S_OK) definitionExpression_ = Utf8(where);
  }
  if (!layer_ || FAILED(layer_->get_FeatureClass(featureClass_.put())) || !featureClass_) return;
  LONG shapeType = 0;
  // Stopping here leaves the definitions empty but featureClass_ set, so extent, count and
  // iteration still go to the class.
  if (FAILED(featureClass_->get_ShapeType(&shapeType)) || shapeType != 1) return;
  Ref<IFields> fields;
  LONG count = 0;
  if (FAILED(featureClass_->get_Fields(fields.put())) || !fields || FAILED(fields->get_FieldCount(&count))) return;
  // Walks the class's fields, not the requested names, so definitions come out in class field
  // order and a requested name the class lacks is silently absent. Fields that cannot be read or
  // have no builder type are skipped one by one without ending the loop.
  for (LONG i = 0; i < count; ++i) {
    Ref<IField> field;
    BString name;
    LONG type = -1;
    if (FAILED(fields->get_Field(i, field.put())) || !field || FAILED(field->get_Name(&name))) continue;
    bool wanted = false;
    for (const BString& n : names_) wanted |= n == name;
    if (!wanted || FAILED(field->get_Type(&type))) continue;
    // Object ids of this object model arrive as 32-bit values.
    const int libraryType = LibraryFieldType(type, false);
    if (libraryType < 0) continue;
    psl::Attribute_definition def;
    // The position in the class, not in definitions_; read_attribute_values passes it straight to
    // get_Value.
    def.index = i;
    def.name = Utf8(name);
    def.alias = def.name;
    def.type = libraryType;
    def.domain = CodedValueDomain(field.get(), timeInfo_);
    definitions_.push_back(std::move(def));
  }
}

psl::Extent_3d Point_feature_source_impl::get_extent() const {
  psl::Extent_3d e;
  Ref<ILayerExtentSource> source = QueryAs<ILayerExtentSource>(featureClass_.get());
  Ref<IEnvelope> envelope;
  if (source && SUCCEEDED(source->get_Extent(envelope.put())) && envelope) {
    envelope->QueryCoords(&e.xmin, &e.ymin, &e.xmax, &e.ymax);
    envelope->get_ZMin(&e.zmin);
    envelope->get_ZMax(&e.zmax);
  }
  // Puts each axis in ascending order; for example xmin 10 and xmax 4 become 4 and 10.
  if (e.xmin > e.xmax) std::swap(e.xmin, e.xmax);
  if (e.ymin > e.ymax) std::swap(e.ymin, e.ymax);
  if (e.zmin > e.zmax) std::swap(e.zmin, e.zmax);
  // Data without usable heights gets the range 0 to 1. Comparisons with NaN are false, so the swap
  // above leaves a NaN zmin in place for this test to catch.
  if (!std::isfinite(e.zmin)) e.zmin = 0, e.zmax = 1;
  return e;
}

int64_t Point_feature_source_impl::get_feature_count() const {
  LONGLONG n = 0;
  if (!featureClass_ || FAILED(featureClass_->FeatureCount(nullptr, &n))) return 0;
  return n;
}

void Point_feature_source_impl::get_attribute_definitions(std::vector<psl::Attribute_definition>* out) const {
  if (out != nullptr) *out = definitions_;
}

psl::Point_iter* Point_feature_source_impl::create_iterator(const std::vector<std::string>& fieldNames) const {
  // A null cursor makes an iterator whose first next() returns false, so callers get an object
  // even without a feature class.
  if (!featureClass_) return new detail::Point_iter_Vk(nullptr);
  Ref<IFeatureCursor> cursor;
  Ref<IQueryFilter> query = FieldQuery(featureClass_.get(), fieldNames);
  // The layer's selection, when it has one, wins over the expression. A
  // layer that draws only its selection hands it through its selection
  // interface, any other through its feature selection; a flag the layer
  // does not fill counts as set.
  Ref<ISelectionSet> selection;
  if (Ref<ISelectionOnly> flag = QueryAs<ISelectionOnly>(layer_.get())) {
    VARIANT_BOOL only = VARIANT_TRUE;
    flag->get_SelectionOnly(&only);
    if (only != VARIANT_FALSE) {
      if (Ref<ILayerSelection> layerSelection = QueryAs<ILayerSelection>(layer_.get()))
        layerSelection->get_SelectionSet(selection.put());
    } else if (Ref<IFeatureSelection> featureSelection = QueryAs<IFeatureSelection>(layer_.get())) {
      featureSelection->get_SelectionSet(selection.put());
    }
  }
  // An empty selection does not count as one: with a count of 0, or a failed count, control falls
  // through to the expression or the whole class.
  LONG selected = 0;
  if (selection && SUCCEEDED(selection->get_Count(&selected)) && selected > 0) {
    selection->Search(query.get(), VARIANT_TRUE, cursor.put());
  } else if (definitionExpression_.empty()) {
    featureClass_->Search(query.get(), VARIANT_TRUE, cursor.put());
  } else if (IsUsableWhereClause(definitionExpression_) && query) {
    query->put_WhereClause(BString(definitionExpression_.c_str()));
    featureClass_->Search(query.get(), VARIANT_TRUE, cursor.put());
  }
  return new detail::Point_iter_Vk(cursor.get());
}

void Point_feature_source_impl::read_attribute_values(std::vector<int64_t>* ids, std::vector<psl::Point_xyz>* points,
                                                      std::vector<std::vector<utl::Variant>>* rows,
                                                      const std::vector<int>& fieldIndexes) const {
  // Works on ids in place and returns nothing, so a failure shows only in the outputs: rows
  // already has one entry per id by then, those not reached staying empty, while points grows only
  // as features arrive.
  if (ids == nullptr || !featureClass_) return;
  std::vector<int> indexes = fieldIndexes;
  if (indexes.empty())
    for (const auto& d : definitions_) indexes.push_back(d.index);
  if (points != nullptr) points->reserve(ids->size());
  if (rows != nullptr) rows->resize(ids->size());
  Ref<ISelectionSet> set;
  if (FAILED(featureClass_->CreateSelectionSet(set.put())) || !set) return;
  // Copied because int64_t and LONGLONG can be distinct types of the same width, whose pointers do
  // not convert.
  std::vector<LONGLONG> list(ids->begin(), ids->end());
  set->AddList(static_cast<LONG>(list.size()), list.data());
  Ref<IFeatureCursor> cursor;
  if (FAILED(set->Search(nullptr, VARIANT_TRUE, cursor.put())) || !cursor) return;
  Ref<IFeature> feature;
  for (size_t i = 0; i < ids->size() && cursor->NextFeature(feature.put()) == S_OK && feature; ++i) {
    if (points != nullptr) {
      // A feature without a point shape still appends a default point, which keeps points and rows
      // aligned by index.
      psl::Point_xyz p;
      Ref<IGeometry> shape;
      if (SUCCEEDED(feature->get_Shape(shape.put())))
        if (Ref<IPoint> point = shape.As<IPoint>()) point->get_X(&p.x), point->get_Y(&p.y), point->get_Z(&p.z);
      points->push_back(p);
    }
    if (rows != nullptr) {
      LONGLONG oid = -1;
      // The id read back replaces the caller's entry, so ids[i] names the feature whose values are
      // in rows[i] whatever order the cursor uses. An unreadable id becomes -1.
      if (FAILED(feature->get_OID(&oid))) oid = -1;
      (*ids)[i] = oid;
      for (int index : indexes) {
        VARIANT v;
        VariantInit(&v);
        feature->get_Value(index, &v);
        (*rows)[i].push_back(ToLibraryVariant(v, timeInfo_));
        VariantClear(&v);
      }
    }
  }
}

namespace detail {

// Advances to the next feature with a point shape whose x and y are numbers, skipping others; z is
// not tested. The getters describe the feature found by the last successful call.
bool Point_iter_Vk::next() {
  if (!cursor_) return false;
  for (;;) {
    // Dropped before fetching, so once the cursor ends the getters return their defaults rather
    // than the previous feature.
    current_ = Ref<IFeature>();
    Ref<IFeature> feature;
    if (cursor_->NextFeature(feature.put()) != S_OK || !feature) return false;
    Ref<IGeometry> shape;
    if (FAILED(feature->get_Shape(shape.put())) || !shape) continue;
    Ref<IPoint> point = shape.As<IPoint>();
    if (!point) continue;
    psl::Point_xyz p;
    point->get_X(&p.x);
    point->get_Y(&p.y);
    point->get_Z(&p.z);
    if (std::isnan(p.x) || std::isnan(p.y)) continue;
    point_ = p;
    current_ = feature;
    return true;
  }
}

psl::Point_xyz Point_iter_Vk::get_point() const { return current_ ? point_ : psl::Point_xyz{}; }

int64_t Point_iter_Vk::get_oid() const {
  LONGLONG oid = -1;
  if (!current_ || FAILED(current_->get_OID(&oid))) return -1;
  return oid;
}

utl::Variant Point_iter_Vk::get_attribute(int fieldIndex) const {
  if (!current_) return utl::Variant();
  VARIANT v;
  VariantInit(&v);
  if (FAILED(current_->get_Value(fieldIndex, &v))) return utl::Variant();
  // Dates read one by one carry no time information: the iterator's
  // dates come out as empty text, like the formatter's answer without one.
  utl::Variant out = ToLibraryVariant(v, BString());
  VariantClear(&v);
  return out;
}

}  // namespace detail

Tracker_gp::Tracker_gp(IGPMessages* messages, ITrackCancel* trackCancel) : messages_(messages), trackCancel_(trackCancel) {
  Ref<IUnknown> progressor;
  // Without a progressor of its own, the cancel tracker itself is asked for the step progressor
  // interface.
  if (!trackCancel_ || FAILED(trackCancel_->get_Progressor(progressor.put())) || !progressor)
    progressor = Ref<IUnknown>(trackCancel_.get());
  stepProgressor_ = QueryAs<IStepProgressor>(progressor.get());
}

// The progressor runs in whole percent, while lastThousandths_ counts tenths of a percent and
// restarts at 0 for the new total.
void Tracker_gp::set_total(int64_t total) {
  if (stepProgressor_) {
    stepProgressor_->put_MinRange(0);
    stepProgressor_->put_MaxRange(100);
    stepProgressor_->put_Position(0);
    stepProgressor_->put_StepValue(0);
    stepProgressor_->Show();
  }
  lastThousandths_ = 0;
  total_ = total;
}

void Tracker_gp::progress(int64_t done) {
  if ((!stepProgressor_ && messages_ == nullptr) || total_ < 1) return;
  // With 257 done of 1000 this gives 257, shown below as 25 percent. A message goes out for each
  // new thousandth reached, so the same percentage can be repeated.
  const int thousandths = static_cast<int>(static_cast<double>(done) * 1000.0 / static_cast<double>(total_));
  if (thousandths <= lastThousandths_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested again under the lock, since another thread may have reported this step after the first
  // test; reports thus never go backwards within one total.
  if (thousandths <= lastThousandths_) return;
  lastThousandths_ = thousandths;
  const int percent = static_cast<int>(thousandths * 0.1);
  if (stepProgressor_) stepProgressor_->put_Position(percent);
  if (messages_ != nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "INFO:::Completed %d percent.", percent < 0 ? 0 : percent);
    messages_->AddMessage(BString(text));
  }
}

bool Tracker_gp::is_cancelled() const {
  // The mutex is shared with progress and is not recursive, so this must not be called while it is
  // held; get_status takes it through here as well.
  std::lock_guard<std::mutex> lock(mutex_);
  VARIANT_BOOL goOn = VARIANT_TRUE;
  // Cancellation is stored as status 3, so it persists after the tracker stops reporting it, until
  // set_status overwrites it. A failed poll changes nothing.
  if (trackCancel_ && SUCCEEDED(trackCancel_->Continue(&goOn)) && goOn == VARIANT_FALSE) status_ = 3;
  return status_ == 3;
}

void Tracker_gp::log(utl::Log_level level, int code, int count, const std::string* args) {
  if (messages_ == nullptr) return;
  // The text is formatted once from the code and arguments; the code itself is passed on only for
  // errors.
  const std::u16string text = resource_.get_formatted_msg(code, level, count, args);
  switch (level) {
    case utl::Log_level::Info: messages_->AddMessage(BString(std::u16string_view(u"Info: " + text))); break;
    case utl::Log_level::Warning: messages_->AddWarning(BString(std::u16string_view(u"Warning: " + text))); break;
    case utl::Log_level::Error: messages_->AddError(code, BString(std::u16string_view(u"Error: " + text))); break;
    default: break;
  }
}

}  // namespace i3slib
