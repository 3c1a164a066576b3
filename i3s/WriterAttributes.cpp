// The attribute buffers and statistics resources that both scene writers
// write the same way.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "i3s/AttributeList.h"
#include "i3s/SceneLayerWriter.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/MemoryBlob.h"
#include "platform/plinthos/ConversionErrors.h"

namespace i3s {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// The field's index by name, then by alias name; -1 when there is none.
LONG FindFieldIndex(IFields* fields, const char16_t* name) {
  LONG index = -1;
  BString n(name);
  // A failed call and a negative answer both end as -1, so the alias search runs in either case
  // and callers need a single test.
  if (FAILED(fields->FindField(n, &index))) index = -1;
  if (index < 0) {
    if (Ref<IFieldsAlias> alias = QueryAs<IFieldsAlias>(fields)) {
      if (FAILED(alias->FindFieldByAliasName(n, &index))) index = -1;
    }
  }
  return index;
}

// Width of a field that does not say: the natural width of its type.
LONG DefaultWidth(LONG type) {
  // Type 6 gets 4 bytes here, so a 64-bit id column comes about only when the field itself reports
  // a length of 8. A width of 0 means the type has no natural width.
  switch (type) {
    case 0: return 2;
    case 1: case 2: case 6: return 4;
    case 3: case 5: return 8;
    default: return 0;
  }
}

}  // namespace

// Builds one field's column in id order, serializes it into stagingBuffer and hands out the bytes.
// Who owns *buffer depends on write: without it the caller gets a malloc copy to free, with it the
// pointer is stagingBuffer itself and must not be freed. S_FALSE means that no column could be
// made and nothing was stored.
HRESULT i3s2cache::WriteAttributesShared(Form form, IUnknown* source, BSTR fieldName, int fieldIndex, IOIDList* ids,
                                         const char16_t* nodeId, const char16_t* attributeKey, uint8_t** buffer,
                                         uint32_t* size, bool* oid64, bool write) {
  // A non-empty fieldName wins over fieldIndex; the index counts only when the name is null or
  // empty.
  const bool noName = fieldName == nullptr || SysStringLen(fieldName) == 0;
  if (!source || !buffer || (noName && fieldIndex < 0)) return E_INVALIDARG;
  if (!IsSafeKey(attributeKey)) return E_INVALIDARG;
  *buffer = nullptr;
  if (size) *size = 0;
  Ref<IUnknown> hold(source);
  Ref<IFeatureClass> table = SourceTableOf(source);
  Ref<IFields> fields;
  if (table) table->get_Fields(fields.put());
  LONG index = -1;
  LONG fieldCount = 0;
  if (fields) {
    fields->get_FieldCount(&fieldCount);
    index = noName ? fieldIndex : FindFieldIndex(fields.get(), fieldName);
  }
  Ref<IField> field;
  // Without a table or its fields, index is still -1 here, so this test also keeps the null fields
  // pointer from being used.
  if (index < 0 || index >= fieldCount || FAILED(fields->get_Field(index, field.put())) || !field) return S_FALSE;
  LONG type = 8, width = 0;
  field->get_Type(&type);
  if (Ref<IFieldInfo> info = field.As<IFieldInfo>()) info->get_Length(&width);
  if (width <= 0) width = DefaultWidth(type);
  // The flag is raised here but not lowered anywhere in this function, so the caller has to set it
  // to false beforehand.
  if (form == Form::kPackage && oid64 && type == 6 && width == 8) *oid64 = true;

  // The ids: the caller's, or every id of the source.
  Ref<IOIDList> list(ids);
  LONG n = 0;
  if (list) list->get_Count(&n);
  // An empty list counts as no list: the whole table is read, not zero rows. The table cannot be
  // null at this point, since the field came from it.
  if (n <= 0) {
    list = Ref<IOIDList>();
    PlinCreateInstance(CLSID_OIDList, nullptr, CLSCTX_INPROC_SERVER, IOIDList::kIID, list.put_void());
    if (!list) return E_OUTOFMEMORY;
    Ref<IFeatureCursor> cursor;
    table->Search(nullptr, VARIANT_TRUE, cursor.put());
    Ref<IFeature> row;
    while (cursor && cursor->NextFeature(row.put()) == S_OK && row) {
      LONGLONG id = 0;
      const HRESULT hr = row->get_OID(&id);
      if (FAILED(hr)) return hr;
      // The kNoSql form takes ids of signed 32-bit range only. An id of 2147483648 is logged and
      // ends the whole call, while kPackage lets it through.
      if (form == Form::kNoSql && (id < INT32_MIN || id > INT32_MAX)) {
        LogOIDConversionError(id);
        return kE_OidConversion;
      }
      list->Add(id);
    }
    list->get_Count(&n);
  }

  std::unique_ptr<AttributeList> column(CreateAttributeList(static_cast<uint32_t>(type), width));
  if (!column) return S_FALSE;
  // The cache is asked id by id, so its values already arrive in list order and need no map as the
  // row fetch below does.
  if (attributeCache) {
    for (LONG i = 0; i < n; ++i) {
      LONGLONG id = 0;
      if (FAILED(list->get_Item(i, &id))) continue;
      uint8_t* value = nullptr;
      attributeCache->ReadField(index, id, &value);
      column->Append(value);
    }
  } else if (n > 0) {
    std::vector<LONGLONG> wanted(static_cast<size_t>(n));
    for (LONG i = 0; i < n; ++i) list->get_Item(i, &wanted[static_cast<size_t>(i)]);
    Ref<IRowFetch> fetch = QueryAs<IRowFetch>(table.get());
    Ref<IFeatureCursor> cursor;
    if (fetch) fetch->GetRows(n, wanted.data(), VARIANT_FALSE, cursor.put());
    // The fetch delivers the rows in the source's order; the values follow
    // the id list, which is the order of the node's features in its
    // geometry. An id without a row gets the null value.
    std::unordered_map<LONGLONG, VARIANT> fetched;
    Ref<IFeature> row;
    while (cursor && cursor->NextFeature(row.put()) == S_OK && row) {
      LONGLONG id = 0;
      if (FAILED(row->get_OID(&id))) continue;
      VARIANT v;
      VariantInit(&v);
      row->get_Value(index, &v);
      // The map takes the VARIANT bit by bit and with it the ownership of any string inside. When
      // an id comes twice the first value stays, and the second must be cleared here because
      // nobody else holds it.
      auto [at, added] = fetched.try_emplace(id, v);
      if (!added) VariantClear(&v);
    }
    for (LONGLONG id : wanted) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_NULL;
      auto at = fetched.find(id);
      // A deep copy is needed: AppendVariant clears what it is given, the same id may stand in the
      // list more than once, and the map's own values are cleared after the loop.
      if (at != fetched.end()) VariantCopy(&v, &at->second);
      column->AppendVariant(v);  // takes and clears the value
    }
    for (auto& [id, v] : fetched) VariantClear(&v);
  }

  uint32_t estimate = 0;
  // Serialize is not told the capacity of stagingBuffer, so the estimate must be no smaller than
  // what the column then writes.
  column->EstimateSize(&estimate);
  const HRESULT staged = PrepareStaging(estimate);
  if (FAILED(staged)) return S_FALSE;
  Ref<IMemoryBlobStream> side;
  PlinCreateInstance(CLSID_MemoryBlobStream, nullptr, CLSCTX_INPROC_SERVER, IMemoryBlobStream::kIID, side.put_void());
  uint32_t count = 0;
  column->Serialize(stagingBuffer, &count, side.detach());
  column.reset();
  if (!stagingBuffer || count == 0) return S_FALSE;

  if (!write) {
    // The staging buffer is reused by later writes, so a caller that only wants the bytes gets its
    // own copy.
    auto* copy = static_cast<uint8_t*>(std::malloc(count));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, stagingBuffer, count);
    *buffer = copy;
    if (size) *size = count;
    return S_OK;
  }
  // Checked this late because a call without write needs no params; *buffer is still null on this
  // return.
  if (!params) return E_INVALIDARG;
  // WriteStatisticsShared puts other values into the same params fields, so they are set again
  // before each write.
  params->resourceFlags = 0x0019;
  params->nodePathFlag = 1;
  const String key(attributeKey);
  String path;
  const char16_t* node = nodeId ? nodeId : u"";
  // The key names the resource, else the field index does: node 5 and index 3 give
  // 5\attributes\f_3. The other form adds one more path part, a backslash and the digit zero,
  // which is not a string terminator.
  if (form == Form::kPackage) {
    if (!key.IsEmpty()) path.Format(u"%s\\attributes\\%s", node, key.c_str());
    else path.Format(u"%s\\attributes\\f_%d", node, static_cast<int>(index));
  } else {
    if (!key.IsEmpty()) path.Format(u"%s\\attributes\\%s\\0", node, key.c_str());
    else path.Format(u"%s\\attributes\\f_%d\\0", node, static_cast<int>(index));
  }
  HRESULT hr = S_OK;
  // Without a node id nothing is stored, yet the staged bytes are still handed out with S_OK.
  if (nodeId && *nodeId) {
    uint64_t written = 0;
    hr = WriteNodeResource(path.c_str(), stagingBuffer, count, nullptr, &written, false);
  }
  *buffer = stagingBuffer;
  if (size) *size = count;
  return hr;
}

// Resolves the field, lets BuildStatisticsJson make the document and stages its text as UTF-8.
// Statistics belong to the layer, so the path has no node part. The caller receives its own
// reference in *json.
HRESULT i3s2cache::WriteStatisticsShared(IUnknown* layer, const char16_t* fieldName, const char16_t* key,
                                         const std::vector<String>* options, IJSONObject** json, bool write) {
  if (!layer) return E_INVALIDARG;
  if (!json) return E_OUTOFMEMORY;
  *json = nullptr;
  if (!fieldName || !*fieldName || !IsSafeKey(key)) return E_INVALIDARG;
  Ref<IFeatureClass> table = SourceTableOf(layer);
  Ref<IFields> fields;
  if (table) table->get_Fields(fields.put());
  const LONG index = fields ? FindFieldIndex(fields.get(), fieldName) : -1;
  Ref<IField> field;
  if (index < 0 || FAILED(fields->get_Field(index, field.put())) || !field) return S_FALSE;
  LONG type = 8;
  field->get_Type(&type);
  BSTR typeName = nullptr;
  const bool has = FieldTypeToName(static_cast<uint32_t>(type), fieldName, &typeName);
  BString typeText;
  // Attached before the result is tested, so that the name is owned by typeText on the early
  // return as well.
  typeText.Attach(typeName);
  if (!has) return S_FALSE;

  Ref<IJSONObject> doc;
  const HRESULT built =
      BuildStatisticsJson(layer, StringQuad(fieldName, typeText.c_str(), fieldName, key ? key : u""), options, doc.put());
  if (FAILED(built) || !doc) return S_FALSE;
  BString text;
  if (FAILED(doc->ToString(&text)) || text.IsEmpty()) return S_FALSE;
  // Stored as UTF-8 with its byte count: every document of a scene layer is
  // UTF-8, and a count keeps the whole text.
  const std::string utf8 = text.ToUtf8();
  // PrepareStaging takes a 32-bit size; a longer text would be cut by the cast below and then
  // overrun the buffer in the copy.
  if (utf8.size() >= 0xFFFFFFFFu) return E_OUTOFMEMORY;
  const HRESULT staged = PrepareStaging(static_cast<uint32_t>(utf8.size()));
  if (FAILED(staged)) return staged;
  std::memcpy(stagingBuffer, utf8.data(), utf8.size());
  if (!write) {
    *json = doc.detach();
    return S_OK;
  }
  if (!params) return E_INVALIDARG;
  params->resourceFlags = 0;
  params->nodePathFlag = 0;
  params->rawPathFlag = 1;
  String path;
  if (key && *key) path.Format(u"statistics\\%s", key);
  else path.Format(u"statistics\\f_%d", static_cast<int>(index));
  uint64_t written = 0;
  const HRESULT hr = WriteNodeResource(path.c_str(), stagingBuffer, utf8.size(), nullptr, &written, false);
  *json = doc.detach();
  // Reports the write alone: the document has been handed out even when storing it failed.
  return hr;
}

}  // namespace i3s
