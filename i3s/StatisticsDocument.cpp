// The statistics document of one attribute field: {"stats": {...}} from the
// values of the writer's attribute cache.
#include <cmath>
#include <limits>
#include <set>

#include "i3s/AttributeStats.h"
#include "i3s/SceneLayerWriter.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/ConversionErrors.h"
#include "platform/plinthos/Utf8Util.h"

namespace i3s {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

constexpr double kNotANumber = -2.0e38;

// JSON has no NaN, so NaN is written as kNotANumber; other values, infinities included, pass
// through unchanged.
double Finite(double v) { return std::isnan(v) ? kNotANumber : v; }

// The creation result is not reported: on failure the returned reference is null, which is what
// callers test for.
template <class I>
Ref<I> Create(REFCLSID clsid) {
  Ref<I> p;
  PlinCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::kIID, p.put_void());
  return p;
}

// Adds the object id of every row of the cursor; a failing read is returned.
HRESULT AddIds(IFeatureCursor* cursor, IOIDList* list) {
  // A null cursor adds nothing and still gives S_OK.
  Ref<IFeature> row;
  while (cursor && cursor->NextFeature(row.put()) == S_OK && row) {
    LONGLONG id = 0;
    const HRESULT hr = row->get_OID(&id);
    if (FAILED(hr)) return hr;
    list->Add(id);
  }
  return S_OK;
}

// The result is null when the layer does not support ILayerSelection, so callers test it before
// asking for a count.
Ref<ISelectionSet> SelectionOf(IUnknown* layer) {
  Ref<ISelectionSet> set;
  if (Ref<ILayerSelection> selection = QueryAs<ILayerSelection>(layer)) selection->get_SelectionSet(set.put());
  return set;
}

// Integers use their lowest value as the null marker, for example -32768 for short. Floating types
// need the separate branch because their numeric_limits min() is the smallest positive normal
// number, not the lowest value.
template <class T>
bool IsNull(T v) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  else return v == std::numeric_limits<T>::min();
}

// T must have the width the cache stores for the field, since sizeof(T) bytes are copied from the
// returned pointer. The rows are read twice through the same lambda, so both passes see the same
// values: the first feeds only the inner stats member, the second the collector itself, and
// get_result comes after both.
template <class T>
void NumericStats(AttributeCache* cache, LONG index, IOIDList* ids, LONG n, i3slib::i3s::Value_stats_result* result) {
  i3slib::i3s::Value_stats<T> stats;
  // Returns false for a row that must not count: its id cannot be fetched, the cache gives no
  // pointer, or the value is the null marker. The bytes are copied out at once, which needs no
  // alignment and keeps nothing pointing into the cache.
  auto read = [&](LONG i, T* out) {
    LONGLONG id = 0;
    uint8_t* p = nullptr;
    if (FAILED(ids->get_Item(i, &id))) return false;
    cache->ReadField(index, id, &p);
    if (!p) return false;
    std::memcpy(out, p, sizeof(T));
    return !IsNull(*out);
  };
  T v{};
  for (LONG i = 0; i < n; ++i)
    if (read(i, &v)) stats.stats.add(v);
  for (LONG i = 0; i < n; ++i)
    if (read(i, &v)) stats.add(v);
  stats.get_result(result);
}

BString Name(const char16_t* n) { return BString(n); }

// An entry that cannot be created or whose text cannot be converted is left out, and the others
// still go in.
void AddEntries(IJSONArray* array, const std::vector<i3slib::i3s::Value_count_text>& values) {
  for (const auto& e : values) {
    Ref<IJSONObject> entry = Create<IJSONObject>(CLSID_JSONObject);
    BString value;
    value.Attach(UTF8Util::UTF82BSTR(e.value));
    if (!entry || !value.Get()) continue;
    entry->AddString(Name(u"value"), value);
    entry->AddInt32(Name(u"count"), static_cast<LONG>(static_cast<uint32_t>(e.count)));
    array->AppendObject(entry.get());
  }
}

}  // namespace

// Works in four steps: check the field's name (field.a) and type (field.b), collect object ids,
// find the field's index in the table, then read the cached value of each id and summarise.
// S_FALSE means there is no document for this field, because its type or the field itself is
// unknown; *out is then null. On success the caller owns the reference in *out.
HRESULT i3s2cache::BuildStatisticsJsonShared(Form form, IUnknown* layer, StringQuad field, IJSONObject** out) {
  if (!layer) return E_INVALIDARG;
  if (!out) return kE_NullOut;
  *out = nullptr;
  Ref<IFeatureClass> table = SourceTableOf(layer);
  if (!table) return E_FAIL;
  const String& fieldName = field.a;
  if (fieldName.IsEmpty() || field.b.IsEmpty()) return E_INVALIDARG;
  const int code = FieldTypeFromName(BString(field.b));
  // The name produced here is not used; the call only tests whether the type code is supported for
  // this field.
  BSTR typeName = nullptr;
  const bool has = code >= 0 && FieldTypeToName(static_cast<uint32_t>(code), fieldName.c_str(), &typeName);
  SysFreeString(typeName);
  if (!has) return S_FALSE;

  // Object ids.
  Ref<IOIDList> ids;
  if (form == Form::kNoSql) {
    // The id list is built on the first call and kept in statisticsIds, so later fields reuse it
    // instead of searching the table again. A selection made after that has no effect on the kept
    // list.
    if (!statisticsIds) {
      statisticsIds = Create<IOIDList>(CLSID_OIDList);
      if (!statisticsIds) return E_OUTOFMEMORY;
      Ref<IQueryFilter> filter = Create<IQueryFilter>(CLSID_QueryFilter);
      Ref<IFeatureCursor> cursor;
      table->Search(filter.get(), VARIANT_TRUE, cursor.put());
      HRESULT hr = AddIds(cursor.get(), statisticsIds.get());
      if (FAILED(hr)) return hr;
      // A partial update ignores the selection and keeps the ids of the whole table.
      Ref<ISelectionSet> set = (params && params->partialUpdate) ? Ref<ISelectionSet>() : SelectionOf(layer);
      LONG selected = 0;
      if (set) set->get_Count(&selected);
      if (selected > 0) {
        std::set<LONGLONG> chosen;
        Ref<IEnumIDs> e;
        hr = set->get_IDs(e.put());
        if (FAILED(hr)) return hr;
        LONGLONG id = 0;
        // Next ends the loop with a success code other than S_OK when the ids run out; a failure
        // code also ends it and is returned below.
        while (e && (hr = e->Next(&id)) == S_OK) {
          // Selected ids must fit in 32 bits; one outside that range is logged and ends the whole
          // call with an error.
          if (id < INT32_MIN || id > INT32_MAX) {
            LogOIDConversionError(id);
            return kE_OidConversion;
          }
          chosen.insert(id);
        }
        if (FAILED(hr)) return hr;
        Ref<IOIDList> narrowed = Create<IOIDList>(CLSID_OIDList);
        LONG total = 0;
        statisticsIds->get_Count(&total);
        LONG kept = 0;
        // Intersects the table's ids with the selection, keeping table order: ids 1 to 5 with 2, 4
        // and 9 selected give 2 and 4. If nothing is common to both, the full list stays in use.
        for (LONG i = 0; narrowed && i < total; ++i) {
          LONGLONG item = 0;
          if (SUCCEEDED(statisticsIds->get_Item(i, &item)) && chosen.count(item)) narrowed->Add(item), ++kept;
        }
        if (kept > 0) statisticsIds = narrowed;
      }
    }
    ids = statisticsIds;
  } else {
    // This form builds a fresh list on each call, so it follows the current selection.
    ids = Create<IOIDList>(CLSID_OIDList);
    if (!ids) return E_OUTOFMEMORY;
    // Stays false when the layer has no ILayerSelectionScope, and the whole table is then used.
    VARIANT_BOOL applies = VARIANT_FALSE;
    if (Ref<ILayerSelectionScope> scope = QueryAs<ILayerSelectionScope>(layer)) scope->get_SelectionApplies(&applies);
    Ref<ISelectionSet> set = applies ? SelectionOf(layer) : Ref<ISelectionSet>();
    LONG selected = 0;
    if (set) set->get_Count(&selected);
    Ref<IFeatureCursor> cursor;
    if (selected > 0) {
      Ref<IQueryFilter> filter = Create<IQueryFilter>(CLSID_QueryFilter);
      BSTR oidName = nullptr;
      table->get_OIDFieldName(&oidName);
      // Only the object id is needed from these rows, so the query is limited to that field.
      if (filter) filter->put_SubFields(oidName);
      SysFreeString(oidName);
      // The table cursor is the fallback: it is replaced only if the search within the selection
      // succeeds.
      table->Search(filter.get(), VARIANT_TRUE, cursor.put());
      Ref<IFeatureCursor> restricted;
      if (SUCCEEDED(set->Search(filter.get(), VARIANT_TRUE, restricted.put()))) cursor = restricted;
    } else {
      Ref<IQueryFilter> filter = Create<IQueryFilter>(CLSID_QueryFilter);
      table->Search(filter.get(), VARIANT_TRUE, cursor.put());
    }
    const HRESULT hr = AddIds(cursor.get(), ids.get());
    if (FAILED(hr)) return hr;
  }

  // Field index.
  Ref<IFields> fields;
  HRESULT hr = table->get_Fields(fields.put());
  if (FAILED(hr) || !fields) return hr;
  LONG index = -1;
  BString nameText(fieldName);
  if (FAILED(fields->FindField(nameText, &index)) || index < 0) {
    // The name may be an alias, so that is tried once the real field name is not found.
    index = -1;
    if (Ref<IFieldsAlias> alias = QueryAs<IFieldsAlias>(fields.get()))
      if (FAILED(alias->FindFieldByAliasName(nameText, &index))) index = -1;
  }
  if (index < 0) return S_FALSE;
  // Tested after the field lookup, so an unknown field gives S_FALSE even when there is no cache.
  if (!attributeCache) return E_FAIL;

  LONG n = 0;
  ids->get_Count(&n);
  Ref<IJSONObject> stats = Create<IJSONObject>(CLSID_JSONObject);
  Ref<IJSONObject> root = Create<IJSONObject>(CLSID_JSONObject);
  if (!stats || !root) return E_OUTOFMEMORY;

  // Codes 0 to 3 are short, int, float and double, and get numeric statistics; the other branch
  // reads the cached value as UTF-16 text.
  if (code <= 3) {
    i3slib::i3s::Value_stats_result r;
    switch (code) {
      case 0: NumericStats<short>(attributeCache, index, ids.get(), n, &r); break;
      case 1: NumericStats<int>(attributeCache, index, ids.get(), n, &r); break;
      case 2: NumericStats<float>(attributeCache, index, ids.get(), n, &r); break;
      default: NumericStats<double>(attributeCache, index, ids.get(), n, &r); break;
    }
    Ref<IJSONArray> entries = Create<IJSONArray>(CLSID_JSONArray);
    for (const auto& e : r.most_frequent) {
      Ref<IJSONObject> entry = Create<IJSONObject>(CLSID_JSONObject);
      if (!entry || !entries) continue;
      entry->AddDouble(Name(u"value"), Finite(e.value));
      entry->AddInt32(Name(u"count"), static_cast<LONG>(static_cast<uint32_t>(e.count)));
      entries->AppendObject(entry.get());
    }
    Ref<IJSONObject> histogram;
    // Without counts there is no histogram member at all, rather than an empty one.
    if (!r.histogram_counts.empty()) {
      histogram = Create<IJSONObject>(CLSID_JSONObject);
      Ref<IJSONArray> counts = Create<IJSONArray>(CLSID_JSONArray);
      if (histogram) {
        histogram->AddDouble(Name(u"minimum"), Finite(r.histogram_min));
        histogram->AddDouble(Name(u"maximum"), Finite(r.histogram_max));
        LONG c = 0;
        for (uint64_t v : r.histogram_counts)
          if (counts) counts->AppendInt32(static_cast<LONG>(static_cast<uint32_t>(v)));
        if (counts) counts->get_Count(&c);
        if (c > 0) histogram->AddArray(Name(u"counts"), counts.get());
      }
    }
    stats->AddDouble(Name(u"min"), Finite(r.min));
    stats->AddDouble(Name(u"max"), Finite(r.max));
    stats->AddDouble(Name(u"avg"), Finite(r.avg));
    stats->AddDouble(Name(u"stddev"), Finite(r.stddev));
    stats->AddDouble(Name(u"sum"), Finite(r.sum));
    stats->AddDouble(Name(u"variance"), Finite(r.variance));
    if (histogram) stats->AddObject(Name(u"histogram"), histogram.get());
    LONG entryCount = 0;
    if (entries) entries->get_Count(&entryCount);
    if (entryCount > 0) stats->AddArray(Name(u"mostFrequentValues"), entries.get());
  } else {
    const bool date = code == 5;
    i3slib::i3s::Date_stats dates;
    i3slib::i3s::Text_stats texts;
    for (LONG i = 0; i < n; ++i) {
      LONGLONG id = 0;
      uint8_t* p = nullptr;
      if (FAILED(ids->get_Item(i, &id))) continue;
      attributeCache->ReadField(index, id, &p);
      const auto* text = reinterpret_cast<const char16_t*>(p);
      // Null and empty texts are both left out of the statistics, as are texts that cannot be
      // converted to UTF-8.
      if (!text || !*text) continue;
      std::string utf8;
      uint32_t bytes = 0;
      if (!UTF8Util::BSTR2UTF8NullTerminated(text, utf8, bytes)) continue;
      if (date) dates.add(utf8);
      else texts.add(utf8);
    }
    std::vector<i3slib::i3s::Value_count_text> frequent;
    uint64_t total = 0;
    (date ? static_cast<const i3slib::i3s::Text_stats&>(dates) : texts).get_most_frequent(&frequent, &total);
    // With no counted text the stats object stays empty, and the call still succeeds with
    // {"stats": {}}.
    if (total > 0) {
      if (date) {
        BString minText(dates.min_text.c_str()), maxText(dates.max_text.c_str());
        stats->AddString(Name(u"minTimeStr"), minText);
        stats->AddString(Name(u"maxTimeStr"), maxText);
      }
      stats->AddInt32(Name(u"totalValuesCount"), static_cast<LONG>(static_cast<uint32_t>(total)));
      Ref<IJSONArray> entries = Create<IJSONArray>(CLSID_JSONArray);
      if (entries) {
        AddEntries(entries.get(), frequent);
        stats->AddArray(Name(u"mostFrequentValues"), entries.get());
      }
    }
  }
  root->AddObject(Name(u"stats"), stats.get());
  *out = root.detach();
  return S_OK;
}

}  // namespace i3s
