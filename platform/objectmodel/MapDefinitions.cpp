/*
 * Turns JSON, loose or zipped in a package, into COM objects for spatial references and datum
 * transformations, and holds the process-wide default transformation set. OpenMapPackage opens an
 * archive, and GetDocument then reads its one known entry, parses it and fills a LayerDefinitions
 * through the same converters that callers use on their own JSON. The converters read typed
 * members through the JsonMember functions, whose result codes let them move on to a fallback key.
 * A transformation object is made only after PROJ's database has confirmed its code. Interfaces
 * handed out carry a reference that the caller must release.
 */
#include "platform/objectmodel/MapDefinitions.h"

#include <proj.h>
#include <zip.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/windows/Utf.h"

namespace nimbrel::om {
namespace {

// Reports failure as a null Ref instead of an HRESULT, so callers must test it before use.
Ref<IJSONObject> NewJson() {
  RegisterJsonClasses();
  Ref<IJSONObject> json;
  if (FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                json.put_void())))
    return Ref<IJSONObject>();
  return json;
}

// The member's value as the object gives it (VT_EMPTY when missing).
bool FindMember(IJSONObject* json, const char16_t* name, VARIANT* value, bool* isText) {
  // Both outputs are set before the first early return, so a caller that gets false holds an empty
  // variant and owes no cleanup.
  VariantInit(value);
  *isText = false;
  if (json == nullptr || name == nullptr) return false;
  LONG count = 0;
  if (FAILED(json->get_MemberCount(&count))) return false;
  const std::u16string_view wanted(name);
  // The scan stops at the first match, so of two members with the same name the lower index wins.
  for (LONG i = 0; i < count; ++i) {
    BSTR member = nullptr;
    VARIANT v;
    VariantInit(&v);
    // A member that cannot be read is passed over and does not end the search.
    if (FAILED(json->GetMember(i, &member, &v))) continue;
    // The comparison uses the BSTR's stored length and is exact, including case.
    const bool match = member != nullptr && std::u16string_view(member, SysStringLen(member)) == wanted;
    SysFreeString(member);
    if (!match) {
      VariantClear(&v);
      continue;
    }
    *value = v;
    // VT_BSTR covers both a real text and the JSON source of a nested value. GetString answering
    // S_OK marks the real text, so a text member that merely starts with a brace is not mistaken
    // for an object.
    if (v.vt == VT_BSTR) {
      BSTR key = SysAllocString(name);
      BSTR text = nullptr;
      *isText = json->GetString(key, &text) == S_OK;
      SysFreeString(text);
      SysFreeString(key);
    }
    // The plain struct copy handed v's contents to the caller, who must call VariantClear.
    // Clearing v here as well would free the string twice.
    return true;
  }
  return false;
}

// Its fields are set once by the constructor and only read afterwards, so the getters need no
// lock.
class DatumTransformation final : public IDatumTransformation {
 public:
  DatumTransformation(LONG code, bool geographic, std::u16string name)
      : code_(code), geographic_(geographic), name_(std::move(name)) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IDatumTransformation::kIID ? static_cast<IDatumTransformation*>(this)
                                                                       : nullptr;
  }
  HRESULT get_FactoryCode(LONG* code) override {
    if (!code) return E_POINTER;
    *code = code_;
    return S_OK;
  }
  HRESULT get_IsGeographic(VARIANT_BOOL* on) override {
    if (!on) return E_POINTER;
    *on = geographic_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    return S_OK;
  }

 private:
  LONG code_;
  bool geographic_;
  std::u16string name_;
};

class TransformationSet final : public ITransformationSet {
 public:
  explicit TransformationSet(bool withVerticalPart) {
    // The nested set is built with false, which ends the recursion after one level: a vertical
    // part has no vertical part of its own.
    if (withVerticalPart) vertical_ = Ref<ITransformationSet>(new TransformationSet(false), false);
  }
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ITransformationSet::kIID ? static_cast<ITransformationSet*>(this)
                                                                     : nullptr;
  }
  HRESULT Add(IDatumTransformation* t, LONG direction) override {
    if (!t) return E_POINTER;
    std::lock_guard lock(mutex_);
    // The list holds its own reference to the transformation. Repeated entries are kept and the
    // direction is stored unchecked.
    items_.push_back({Ref<IDatumTransformation>(t), direction});
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(mutex_);
    *count = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT get_Item(LONG index, IDatumTransformation** t, LONG* direction) override {
    if (!t) return E_POINTER;
    *t = nullptr;
    // The lock covers the range check, the copy and the AddRef together, so a concurrent Clear
    // cannot release the item between them.
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= items_.size()) return E_INVALIDARG;
    *t = items_[index].t.get();
    (*t)->AddRef();
    // The direction is optional: a caller that wants only the transformation passes null.
    if (direction) *direction = items_[index].direction;
    return S_OK;
  }
  HRESULT get_VerticalPart(ITransformationSet** part) override {
    if (!part) return E_POINTER;
    *part = vertical_.get();
    if (!*part) return S_FALSE;
    (*part)->AddRef();
    return S_OK;
  }
  // Takes this set's lock first and then the nested set's. No path locks them in the opposite
  // order, so the two cannot deadlock.
  void Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    // The downcast holds because the constructor is the only place that sets vertical_, and it
    // stores a TransformationSet.
    if (vertical_) static_cast<TransformationSet*>(vertical_.get())->Clear();
  }

 private:
  struct Item {
    Ref<IDatumTransformation> t;
    LONG direction;
  };
  // Guards items_ alone; vertical_ does not change after construction and is read without it.
  std::mutex mutex_;
  std::vector<Item> items_;
  Ref<ITransformationSet> vertical_;
};

// The local static is initialised once even when first calls race. Its creating reference is never
// given back, so balanced releases by callers cannot destroy the set.
TransformationSet& DefaultSet() {
  // Lives as long as the process: later projections may still ask for it.
  static TransformationSet* set = new TransformationSet(true);
  return *set;
}

// GetDocument fills the public fields before anyone else sees the object, and the interface offers
// no setters, so reads go without a lock.
class LayerDefinitions final : public ILayerDefinitions {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == ILayerDefinitions::kIID ? static_cast<ILayerDefinitions*>(this) : nullptr;
  }
  HRESULT get_SpatialReference(ISpatialReference** sr) override {
    if (!sr) return E_POINTER;
    *sr = spatialReference.get();
    if (!*sr) return S_FALSE;
    (*sr)->AddRef();
    return S_OK;
  }
  HRESULT get_GeographicTransformationCount(LONG* count) override { return Count(geographic, count); }
  HRESULT get_GeographicTransformation(LONG index, IDatumTransformation** t) override {
    return Item(geographic, index, t);
  }
  HRESULT get_VerticalTransformationCount(LONG* count) override { return Count(vertical, count); }
  HRESULT get_VerticalTransformation(LONG index, IDatumTransformation** t) override {
    return Item(vertical, index, t);
  }

  Ref<ISpatialReference> spatialReference;
  std::vector<Ref<IDatumTransformation>> geographic;
  std::vector<Ref<IDatumTransformation>> vertical;

 private:
  static HRESULT Count(const std::vector<Ref<IDatumTransformation>>& list, LONG* count) {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(list.size());
    return S_OK;
  }
  // With three entries, indexes 0 to 2 succeed, while -1 and 3 give E_INVALIDARG and leave the
  // output null.
  static HRESULT Item(const std::vector<Ref<IDatumTransformation>>& list, LONG index, IDatumTransformation** t) {
    if (!t) return E_POINTER;
    *t = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return E_INVALIDARG;
    *t = list[index].get();
    (*t)->AddRef();
    return S_OK;
  }
};

// zip_discard closes the archive without writing anything back, which fits one opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Owns the archive for its whole life. GetDocument keeps no cache: each call reads and parses the
// entry again and returns a new object.
class MapPackage final : public IMapPackage {
 public:
  explicit MapPackage(zip_t* archive) : archive_(archive) {}
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return riid == IID_IUnknown || riid == IMapPackage::kIID ? static_cast<IMapPackage*>(this) : nullptr;
  }
  HRESULT GetDocument(BSTR name, IUnknown** document) override {
    if (!document) return E_POINTER;
    *document = nullptr;
    // A null or unknown name gives the same E_FAIL as an entry that cannot be read.
    if (!name || std::u16string_view(name, SysStringLen(name)) != u"CIMPATH=layers/layers.json") return E_FAIL;
    std::string bytes;
    if (!ReadEntry("layers/layers.json", &bytes)) return E_FAIL;
    Ref<IJSONObject> json = NewJson();
    if (!json) return E_OUTOFMEMORY;
    const std::u16string text = nimbrel::win::Utf8ToUtf16(bytes);
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    const HRESULT parsed = json->FromString(b);
    SysFreeString(b);
    if (FAILED(parsed)) return E_FAIL;
    auto* defs = new LayerDefinitions();
    // Holds the object while it is filled; the AddRef at the end gives the caller a separate
    // reference that survives this one's release.
    Ref<IUnknown> hold(static_cast<ILayerDefinitions*>(defs), false);
    Ref<IJSONObject> sr;
    // A missing or unusable reference does not fail the document; the field then stays null and
    // its getter answers S_FALSE.
    if (JsonMemberObject(json.get(), u"spatialReference", sr.put()) == S_OK)
      SpatialReferenceFromJson(sr.get(), defs->spatialReference.put());
    // The true makes every entry of this list geographic, even one whose source system PROJ calls
    // vertical. The vertical list passes false and so keeps PROJ's own answer.
    ReadList(json.get(), u"geographicTransformations", true, &defs->geographic);
    ReadList(json.get(), u"verticalTransformations", false, &defs->vertical);
    *document = hold.get();
    (*document)->AddRef();
    return S_OK;
  }

 private:
  bool ReadEntry(const char* entry, std::string* out) {
    const zip_int64_t index = zip_name_locate(archive_.get(), entry, 0);
    if (index < 0) return false;
    // The unique_ptr closes the entry on every return below, and always before the archive itself
    // goes.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), index, 0));
    if (!file) return false;
    // The stored size may lie: the read itself stops past the limit.
    char chunk[65536];
    out->clear();
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
      if (n < 0) return false;
      if (n == 0) break;
      out->append(chunk, static_cast<size_t>(n));
      // Checked after each chunk, so the buffer passes the limit by at most one chunk. The limit
      // is 16 << 20 = 16777216 bytes, or 256 full chunks: exactly that much is accepted, one byte
      // more is refused.
      if (out->size() > kMaxPackageDocumentBytes) return false;
    }
    return true;
  }
  static void ReadList(IJSONObject* json, const char16_t* name, bool geographic,
                       std::vector<Ref<IDatumTransformation>>* list) {
    Ref<IJSONArray> array;
    // A missing or mistyped list is treated as an empty one.
    if (JsonMemberArray(json, name, array.put()) != S_OK) return;
    LONG count = 0;
    array->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<IJSONObject> element;
      if (array->GetObjectAt(i, element.put()) != S_OK) continue;
      Ref<IDatumTransformation> t;
      // Skipped elements leave no gap: if the second of three elements does not convert, the third
      // gets index 1.
      if (TransformationFromJson(element.get(), geographic, t.put()) == S_OK) list->push_back(t);
    }
  }

  std::unique_ptr<zip_t, ZipCloser> archive_;
};

// The operation's kind and name from PROJ's database; false when unknown.
bool LookUpOperation(LONG code, bool* geographic, std::u16string* name) {
  if (code < 1) return false;
  // A PROJ context must not be used by several threads at once, so each lookup makes its own.
  PJ_CONTEXT* ctx = proj_context_create();
  if (!ctx) return false;
  // With the network off, the answer depends only on the local database.
  proj_context_set_enable_network(ctx, 0);
  proj_log_level(ctx, PJ_LOG_NONE);
  const std::string text = std::to_string(code);
  bool found = false;
  PJ* op = proj_create_from_database(ctx, "EPSG", text.c_str(), PJ_CATEGORY_COORDINATE_OPERATION, 0, nullptr);
  if (op) {
    found = true;
    // The name belongs to op and may be null, so it is converted before op is destroyed.
    const char* n = proj_get_name(op);
    *name = nimbrel::win::Utf8ToUtf16(n ? n : "");
    // An operation without a source system counts as geographic; only a source of the vertical
    // type makes it vertical.
    PJ* source = proj_get_source_crs(ctx, op);
    *geographic = !(source && proj_get_type(source) == PJ_TYPE_VERTICAL_CRS);
    if (source) proj_destroy(source);
    proj_destroy(op);
  }
  // The context goes last, after the objects created in it.
  proj_context_destroy(ctx);
  return found;
}

}  // namespace

// The child is parsed anew from the member's JSON text, so changing it does not change the parent.
HRESULT JsonMemberObject(IJSONObject* json, const char16_t* name, IJSONObject** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  VARIANT v;
  bool isText = false;
  if (!FindMember(json, name, &v, &isText)) return S_FALSE;
  HRESULT hr = E_INVALIDARG;
  // The member {"b":1} passes. The text "{b" fails on isText, and an array fails on its first
  // character; both give E_INVALIDARG.
  if (v.vt == VT_BSTR && !isText && v.bstrVal != nullptr && SysStringLen(v.bstrVal) > 0 && v.bstrVal[0] == u'{') {
    Ref<IJSONObject> child = NewJson();
    if (child && SUCCEEDED(child->FromString(v.bstrVal))) {
      *out = child.get();
      (*out)->AddRef();
      hr = S_OK;
    }
  }
  VariantClear(&v);
  return hr;
}

// The output is written only on S_OK, so callers preset their variable.
HRESULT JsonMemberInt(IJSONObject* json, const char16_t* name, LONG* out) {
  if (!out) return E_POINTER;
  VARIANT v;
  bool isText = false;
  if (!FindMember(json, name, &v, &isText)) return S_FALSE;
  HRESULT hr = E_INVALIDARG;
  // Only a 32-bit integer variant passes; a number written as text, such as "12", gives
  // E_INVALIDARG.
  if (v.vt == VT_I4) {
    *out = v.lVal;
    hr = S_OK;
  }
  VariantClear(&v);
  return hr;
}

HRESULT JsonMemberArray(IJSONObject* json, const char16_t* name, IJSONArray** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  VARIANT v;
  bool isText = false;
  if (!FindMember(json, name, &v, &isText)) return S_FALSE;
  // The lookup served only to tell a missing member from a mistyped one; the array itself is
  // fetched by GetArray.
  VariantClear(&v);
  BSTR key = SysAllocString(name);
  const HRESULT hr = json->GetArray(key, out);
  SysFreeString(key);
  return hr == S_OK && *out ? S_OK : E_INVALIDARG;
}

std::string JsonMemberUtf8(IJSONObject* json, const char16_t* name) {
  if (json == nullptr || name == nullptr) return std::string();
  BSTR key = SysAllocString(name);
  BSTR text = nullptr;
  std::string out;
  if (json->GetString(key, &text) == S_OK && text)
    out = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
  SysFreeString(text);
  SysFreeString(key);
  return out;
}

// With forceGeographic set, an operation that PROJ finds vertical still answers VARIANT_TRUE from
// get_IsGeographic.
HRESULT CreateDatumTransformation(LONG code, bool forceGeographic, IDatumTransformation** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool geographic = true;
  std::u16string name;
  if (!LookUpOperation(code, &geographic, &name)) return E_INVALIDARG;
  *out = new DatumTransformation(code, geographic || forceGeographic, std::move(name));
  return S_OK;
}

HRESULT SpatialReferenceFromJson(IJSONObject* json, ISpatialReference** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!json) return S_FALSE;
  Ref<ISpatialReference> sr;
  LONG wkid = 0;
  if (JsonMemberInt(json, u"wkid", &wkid) == S_OK && wkid >= 1) {
    if (FAILED(CreateSpatialReferenceFromCode(wkid, sr.put()))) {
      LONG latest = 0;
      if (JsonMemberInt(json, u"latestWkid", &latest) == S_OK && latest >= 1)
        CreateSpatialReferenceFromCode(latest, sr.put());
    }
  }
  // Reached with no reference when there is no usable wkid or when both codes failed, so the text
  // is the last resort.
  if (!sr) {
    BSTR key = SysAllocString(u"wkt");
    BSTR wkt = nullptr;
    if (json->GetString(key, &wkt) == S_OK && wkt != nullptr && SysStringLen(wkt) > 0)
      CreateSpatialReferenceFromText(std::u16string_view(wkt, SysStringLen(wkt)), sr.put());
    SysFreeString(wkt);
    SysFreeString(key);
  }
  // Without a horizontal system the vertical codes are not looked at.
  if (!sr) return S_FALSE;
  LONG vcs = 0;
  // A vcsWkid of 0 with a latestVcsWkid of 7 gives 7. The second key is read only when the first
  // is missing, mistyped or below 1, not when the factory later rejects its code.
  if (!(JsonMemberInt(json, u"vcsWkid", &vcs) == S_OK && vcs >= 1) &&
      !(JsonMemberInt(json, u"latestVcsWkid", &vcs) == S_OK && vcs >= 1))
    vcs = 0;
  if (vcs >= 1) {
    Ref<ISpatialReferenceFactory3> factory;
    Ref<IPCSVertical> vertical = QueryAs<IPCSVertical>(sr.get());
    RegisterSpatialReferenceClasses();
    // Attaching the vertical system is best effort: if any step fails, the horizontal reference is
    // still returned with S_OK.
    if (vertical && SUCCEEDED(PlinCreateInstance(CLSID_SpatialReferenceEnvironment, nullptr, CLSCTX_INPROC_SERVER,
                                                 ISpatialReferenceFactory3::kIID, factory.put_void()))) {
      Ref<IVerticalCoordinateSystem> v;
      if (SUCCEEDED(factory->CreateVerticalCoordinateSystem(vcs, v.put())) && v)
        vertical->putref_VerticalCoordinateSystem(v.get());
    }
  }
  *out = sr.get();
  (*out)->AddRef();
  return S_OK;
}

HRESULT TransformationFromJson(IJSONObject* json, bool forceGeographic, IDatumTransformation** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!json) return S_FALSE;
  for (const char16_t* key : {u"wkid", u"latestWkid"}) {
    LONG code = 0;
    // A code unknown to PROJ leaves out null and the loop goes on to latestWkid, which here also
    // works without a wkid.
    if (JsonMemberInt(json, key, &code) == S_OK && code >= 1 &&
        SUCCEEDED(CreateDatumTransformation(code, forceGeographic, out)))
      return S_OK;
  }
  return S_FALSE;
}

HRESULT GetDefaultTransformationSet(ITransformationSet** out) {
  if (!out) return E_POINTER;
  *out = &DefaultSet();
  (*out)->AddRef();
  return S_OK;
}

void ClearDefaultTransformations() { DefaultSet().Clear(); }

HRESULT OpenMapPackage(const char16_t* path, IMapPackage** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!path || !*path) return E_INVALIDARG;
  const std::string file = nimbrel::win::Utf16ToUtf8(path);
  int error = 0;
  // ZIP_CHECKCONS adds stricter consistency checks, so an archive whose structures disagree fails
  // here and not at a later read. MapPackage takes over the handle and closes it.
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return E_FAIL;
  *out = new MapPackage(archive);
  return S_OK;
}

}  // namespace nimbrel::om
