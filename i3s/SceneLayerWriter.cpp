/*
 * Holds the state that scene layer writers share, answers each writer operation with a neutral
 * default, and fills the attribute cache from a source table. OpenAttributeCache does the real
 * work: it describes the fields, then reads the table twice, first for the smallest object id and
 * then for the values, because the base id is set before any value is written. Derived writers
 * replace the defaults they support. GetRootChildCount works through the virtual GetJSONFromFile,
 * so its answer depends on the derived writer.
 */
#include "i3s/SceneLayerWriter.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "i3s/AttributeList.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/Layer.h"
#include "platform/plinthos/ConversionErrors.h"

namespace i3s {

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

// Tries the source itself first and the class behind a layer second. The result is null when
// source is null or is neither, and callers must test for that.
Ref<IFeatureClass> SourceTableOf(IUnknown* source) {
  if (!source) return {};
  Ref<IFeatureClass> fc = QueryAs<IFeatureClass>(source);
  if (fc) return fc;
  Ref<IFeatureLayer> layer = QueryAs<IFeatureLayer>(source);
  if (layer) layer->get_FeatureClass(fc.put());
  return fc;
}

i3s2cache::i3s2cache() = default;

i3s2cache::~i3s2cache() {
  delete attributeCache;
  attributeCache = nullptr;
  // Released with free, so whatever grows this buffer has to use malloc or realloc, not new.
  std::free(stagingBuffer);
  if (byteCounters) {
    std::memset(byteCounters, 0, sizeof(double) * kByteCounterCount);
    delete[] byteCounters;
  }
}

// Later calls keep the existing array and its totals. The parentheses in the new expression start
// every counter at zero.
void i3s2cache::AllocateByteCounters() {
  if (!byteCounters) byteCounters = new double[kByteCounterCount]();
}

// From here to WriteNodePage come the neutral defaults. They touch no store, and several report
// success, so a caller cannot tell from the result alone that something was written.
int i3s2cache::EnableCurrentRev(VARIANT_BOOL) { return 0; }
int i3s2cache::EnableBufferedIO(VARIANT_BOOL) { return 0; }
HRESULT i3s2cache::FlushBuffer() { return 0; }
HRESULT i3s2cache::WriteNodeResource(const char16_t*, const uint8_t*, uint64_t, int*, uint64_t* written, bool) {
  if (written) *written = 0;
  // 1 is a success code for FAILED(); only *written, set to 0, shows that nothing was stored.
  return 1;
}
bool i3s2cache::ReadNodeResource(const char16_t*, uint8_t*, uint64_t*) { return true; }
bool i3s2cache::ReadNodeAttachment(const char16_t*, uint8_t** buffer, uint64_t*) {
  if (buffer) *buffer = nullptr;
  return false;
}
bool i3s2cache::WriteResource(const char16_t*, const uint8_t*, uint64_t) { return false; }
HRESULT i3s2cache::RemoveResource(const char16_t*) { return E_NOTIMPL; }
bool i3s2cache::ReadResource(const char16_t*, uint8_t** buffer, uint64_t*) {
  if (buffer) *buffer = nullptr;
  return false;
}
bool i3s2cache::DeleteStore() { return true; }
HRESULT i3s2cache::ResetStagingBuffer(const char16_t*, uint64_t, uint32_t) { return 0; }
bool i3s2cache::CompactStore() { return true; }
bool i3s2cache::GetCompactionStatus(void*, char*, uint64_t*) { return true; }
HRESULT i3s2cache::WriteAttributes(IUnknown*, BSTR, int, IOIDList*, const char16_t*, const char16_t*, void*,
                                   uint8_t**, uint32_t*, bool*, bool) {
  return 0;
}
HRESULT i3s2cache::WriteStatistics(IUnknown*, IPropertySet*, const char16_t*, int, const char16_t*,
                                   const std::vector<String>*, IJSONObject**, bool) {
  return 0;
}
// Success with a null *out: the caller has to test the pointer as well as the result.
HRESULT i3s2cache::Clone(MLT::MLT_DataReadWriter** out) {
  if (out) *out = nullptr;
  return 0;
}
HRESULT i3s2cache::GetJSONFromFile(String, IJSONObject*) { return S_OK; }
bool i3s2cache::WriteNodePage(std::string, BSTR) { return false; }

// Only the pointer is kept. The caller owns the parameters and must keep them alive while this
// writer uses them; the writer also changes them during a cook.
bool i3s2cache::SetParams(MLT::MLT_DataReadWriterParams* p) {
  if (!p) return false;
  params = p;
  return true;
}

bool i3s2cache::GetParams(MLT::MLT_DataReadWriterParams** out) {
  if (!out) return false;
  *out = params;
  return params != nullptr;
}

// Hands out the live array, not a copy. It stays owned by the writer and dies with it.
bool i3s2cache::GetByteCounters(double** out) {
  if (!out) return false;
  *out = byteCounters;
  return byteCounters != nullptr;
}

HRESULT i3s2cache::PrepareStaging(uint32_t size) {
  if (!EnsureBufferCapacity(size, &stagingBuffer, &stagingCapacity) || !stagingBuffer) {
    // The capacity is kept only while a buffer still exists, so the pair never claims room that is
    // not there.
    stagingCapacity = stagingBuffer ? stagingCapacity : 0;
    return E_OUTOFMEMORY;
  }
  // Clears the whole capacity, not just size bytes, so nothing from an earlier, larger use remains
  // behind the new content.
  std::memset(stagingBuffer, 0, stagingCapacity);
  return S_OK;
}

// Builds a second cache object over the same folder and field layout. The base id is not a
// constructor argument, so it is carried over separately; without it the clone would number
// records differently.
std::unique_ptr<VFileCache> i3s2cache::ReopenCacheForClone() {
  if (!attributeCache) return nullptr;
  auto copy = std::make_unique<VFileCache>(cacheFolder, attributeCache->GetFieldCount(), attributeCache->GetRowCount(),
                                           attributeCache->GetFieldTypes(), attributeCache->GetFieldWidths(),
                                           attributeCache->GetSkipFlags());
  copy->SetBaseId(attributeCache->GetBaseId());
  return copy;
}

namespace {

// Type, width and skip flag of every field of the source.
bool DescribeFields(IFields* fields, std::vector<uint32_t>& types, std::vector<uint32_t>& widths,
                    std::vector<uint8_t>& skips) {
  LONG count = 0;
  if (FAILED(fields->get_FieldCount(&count)) || count <= 0) return false;
  for (LONG i = 0; i < count; ++i) {
    Ref<IField> field;
    LONG type = 8;  // a field that cannot be read is kept out like a blob
    LONG width = 0;
    VARIANT_BOOL visible = VARIANT_TRUE;
    if (SUCCEEDED(fields->get_Field(i, field.put())) && field) {
      field->get_Type(&type);
      if (Ref<IFieldInfo> info = field.As<IFieldInfo>()) {
        info->get_Length(&width);
        info->get_Visible(&visible);
      }
    }
    types.push_back(static_cast<uint32_t>(type));
    widths.push_back(static_cast<uint32_t>(width < 0 ? 0 : width));
    // Hidden fields and fields of type 7 keep their place in the three lists, so index f means the
    // same field here and in the row's get_Value.
    skips.push_back((visible == VARIANT_FALSE || type == 7) ? 1 : 0);
  }
  return true;
}

}  // namespace

// A null source just closes the current cache and keeps the folder name. Otherwise the cache is
// replaced, and it stays attached even when reading fails later, finished in every case. A source
// without a table gives an empty finished cache and S_OK.
HRESULT i3s2cache::OpenAttributeCache(IUnknown* source, String folder) {
  if (!source) {
    delete attributeCache;
    attributeCache = nullptr;
    return S_OK;
  }
  Ref<IUnknown> hold(source);
  Ref<IFeatureClass> table = SourceTableOf(source);
  cacheFolder = folder;
  // The old cache is destroyed before the new one is constructed, so two never exist at once.
  delete attributeCache;
  attributeCache = nullptr;
  auto cache = std::make_unique<VFileCache>(cacheFolder);

  Ref<IFields> fields;
  if (table && SUCCEEDED(table->get_Fields(fields.put())) && fields) {
    std::vector<uint32_t> types, widths;
    std::vector<uint8_t> skips;
    if (DescribeFields(fields.get(), types, widths, skips)) {
      LONGLONG rows = 0;
      if (FAILED(table->FeatureCount(nullptr, &rows))) {
        // Only the count survives a failed read, capped to 32 bits.
        const uint32_t capped = (rows >= 0 && rows <= 0x7FFFFFFF) ? static_cast<uint32_t>(rows) : 0x7FFFFFFFu;
        cache->SetFields(0, capped, nullptr, nullptr, nullptr);
      } else if (rows < 0 || rows > 0xFFFFFFFFll) {
        // A count beyond 32 bits is logged and the cache gets no field description.
        LogCountConversionError(rows);
      } else {
        cache->SetFields(static_cast<int32_t>(types.size()), static_cast<uint32_t>(rows), types.data(),
                         widths.data(), skips.data());
      }
    }
  }
  // Ownership moves to the raw member here; from now on the destructor or the next open deletes
  // it.
  attributeCache = cache.release();
  if (params && !params->timeInfo.IsEmpty()) attributeCache->SetTimeInfo(params->timeInfo);
  if (!table) {
    attributeCache->FinishWriting();
    return S_OK;
  }

  // This count bounds both passes, so rows that appear later in the table are not read.
  LONGLONG n = 0;
  table->FeatureCount(nullptr, &n);
  Ref<IQueryFilter> filter;
  PlinCreateInstance(CLSID_QueryFilter, nullptr, CLSCTX_INPROC_SERVER, IQueryFilter::kIID, filter.put_void());

  HRESULT result = S_OK;
  // First pass: the smallest object id becomes the base of the record ids.
  uint64_t baseId = kNoBaseId;
  bool delivered = false;
  {
    Ref<IFeatureCursor> cursor;
    table->Search(filter.get(), VARIANT_TRUE, cursor.put());
    for (LONGLONG i = 0; cursor && i < n; ++i) {
      Ref<IFeature> row;
      const HRESULT hr = cursor->NextFeature(row.put());
      if (hr == S_FALSE) break;  // the cursor is done; the rest would deliver nothing
      // A row that cannot be fetched is passed over but still uses up one of the n steps.
      if (hr != S_OK || !row) continue;
      LONGLONG id = 0;
      const HRESULT idr = row->get_OID(&id);
      if (FAILED(idr)) {
        attributeCache->FinishWriting();
        return idr;
      }
      // The first delivered row sets the base whatever its id, then smaller ones replace it: ids
      // 7, 3, 9 give 3. The comparison is unsigned, so a negative id counts as very large.
      if (!delivered || static_cast<uint64_t>(id) < baseId) baseId = static_cast<uint64_t>(id);
      delivered = true;
    }
  }
  attributeCache->SetBaseId(n >= 1 && delivered ? baseId : kNoBaseId);

  // Second pass: every value of every described field.
  {
    Ref<IFeatureCursor> cursor;
    // A new search is needed because the first cursor has already been read to its end.
    table->Search(filter.get(), VARIANT_TRUE, cursor.put());
    const int32_t fieldCount = attributeCache->GetFieldCount();
    for (LONGLONG i = 0; cursor && i < n && fieldCount > 0; ++i) {
      Ref<IFeature> row;
      const HRESULT hr = cursor->NextFeature(row.put());
      if (hr == S_FALSE) break;
      if (hr != S_OK || !row) continue;
      LONGLONG id = 0;
      const HRESULT idr = row->get_OID(&id);
      if (FAILED(idr)) {
        // Unlike the first pass, this one leaves through the common end, so the values written so
        // far are finished before the error is returned.
        result = idr;
        break;
      }
      const uint8_t* skips = attributeCache->GetSkipFlags();
      for (int32_t f = 0; f < fieldCount; ++f) {
        VARIANT v;
        // Each value starts empty, so a skipped field, or a failed get_Value that sets nothing,
        // passes an empty variant to WriteField.
        VariantInit(&v);
        // A skipped field stores nothing: its value (a shape) is not read.
        if (!skips || !skips[f]) row->get_Value(f, &v);
        attributeCache->WriteField(f, id, v);  // takes and clears the value
      }
    }
  }
  attributeCache->FinishWriting();
  return result;
}

// Loads the root node's index document and counts its "children" array. *count is written only
// when the array is found, so the caller should set it beforehand; a null count is accepted.
HRESULT i3s2cache::GetRootChildCount(LONG* count) {
  Ref<IJSONObject> doc;
  HRESULT hr = PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID, doc.put_void());
  if (FAILED(hr) || !doc) return FAILED(hr) ? hr : E_FAIL;
  hr = GetJSONFromFile(String(u"nodes\\root\\3dNodeIndexDocument.json.gz"), doc.get());
  if (FAILED(hr)) return hr;
  Ref<IJSONArray> children;
  BString name(u"children");
  hr = doc->GetArray(name, children.put());
  if (hr == S_OK && children && count) {
    LONG n = 0;
    children->get_Count(&n);
    *count = n;
  }
  return hr;
}

}  // namespace i3s
