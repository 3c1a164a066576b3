// The JSON object, array and reader classes: RapidJSON documents behind
// IJSONObject and IJSONArray.
#include <atomic>
#include <mutex>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

namespace {

// Nesting is bounded, since writing the text back recurses.
constexpr int kMaxDepth = 512;

// A null text becomes an empty string. The length comes from SysStringLen, so zero characters
// inside the text are kept.
std::string Utf8(BSTR s) {
  return s ? nimbrel::win::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}
BSTR Alloc(const char* utf8, size_t n) {
  const std::u16string w = nimbrel::win::Utf8ToUtf16(std::string_view(utf8, n));
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// How the classes of this file reach each other's documents.
struct IJsonValue : IUnknown {
  NIMBREL_IID("6C1E9F3B-2F43-4F4B-9E51-3B7A0C5D8E2F")
  // Copies the value into out (allocated from allocator), under the owner's lock.
  virtual void CopyValue(rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator) = 0;
};

// Works only for objects that answer the private IJsonValue interface, as JsonObject and JsonArray
// do; others get E_INVALIDARG. out and allocator must belong together, since the copied strings
// and members live in that allocator.
HRESULT CopyFrom(IUnknown* from, rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator) {
  if (!from) return E_POINTER;
  nimbrel::om::Ref<IJsonValue> v = nimbrel::om::QueryAs<IJsonValue>(from);
  if (!v) return E_INVALIDARG;
  v->CopyValue(out, allocator);
  return S_OK;
}

class JsonArray;

// A JSON object kept as a RapidJSON document. m_doc has to be an object, because RapidJSON's
// member calls rely on it: the default constructor, GetObjectAt and FromString see to that. Values
// are copied on the way in and out, so no two COM objects share one.
class JsonObject final : public IJSONObject, public IJsonValue {
 public:
  JsonObject() { m_doc.SetObject(); }
  explicit JsonObject(const rapidjson::Value& v) { m_doc.CopyFrom(v, m_doc.GetAllocator()); }

  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    // The class has two IUnknown bases, and COM wants one identity per object, so IUnknown is
    // answered through the IJSONObject base each time.
    if (riid == IID_IUnknown || riid == IJSONObject::kIID) return static_cast<IJSONObject*>(this);
    if (riid == IJsonValue::kIID) return static_cast<IJsonValue*>(this);
    return nullptr;
  }

  HRESULT FromString(BSTR text) override {
    if (text == nullptr) return E_POINTER;
    const std::string utf8 = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
    // Parsed into a local document before the lock is taken, so a bad text leaves the content as
    // it was and a long one does not hold up other calls.
    rapidjson::Document parsed;
    const bool ok = i3slib::utl::parse_json_document(utf8, parsed, kMaxDepth).ok();
    if (!ok || !parsed.IsObject()) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    // Swap trades the allocators along with the values. The old content goes away with parsed,
    // after the lock, which was declared later and so is released first.
    m_doc.Swap(parsed);
    return S_OK;
  }

  HRESULT ToString(BSTR* text) override {
    if (text == nullptr) return E_POINTER;
    rapidjson::StringBuffer buffer;
    {
      std::lock_guard lock(m_mutex);
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      m_doc.Accept(writer);
    }
    *text = Alloc(buffer.GetString(), buffer.GetSize());
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetArray(BSTR name, IJSONArray** array) override;

  HRESULT GetString(BSTR name, BSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    const std::string n = Utf8(name);
    std::lock_guard lock(m_mutex);
    // StringRef does not copy the name, so n has to outlive the lookup. Names are compared
    // exactly, including case.
    const auto m = m_doc.FindMember(rapidjson::StringRef(n.data(), n.size()));
    if (m == m_doc.MemberEnd() || !m->value.IsString()) return S_FALSE;
    *text = Alloc(m->value.GetString(), m->value.GetStringLength());
    return *text ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT AddDouble(BSTR name, double value) override {
    rapidjson::Value v(value);
    return Put(name, v);
  }
  HRESULT AddInt32(BSTR name, LONG value) override {
    rapidjson::Value v(static_cast<int>(value));
    return Put(name, v);
  }
  HRESULT AddString(BSTR name, BSTR value) override {
    const std::string s = Utf8(value);
    rapidjson::Value v;
    {
      std::lock_guard lock(m_mutex);
      // Given an allocator, SetString copies the characters, which is needed because s is gone
      // when the method returns. The allocator belongs to the document and has no locking of its
      // own, hence the mutex. The block must end before Put, which locks the same non-recursive
      // mutex.
      v.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), m_doc.GetAllocator());
    }
    return Put(name, v);
  }
  HRESULT AddObject(BSTR name, IJSONObject* value) override { return AddCopy(name, value); }
  HRESULT AddArray(BSTR name, IJSONArray* value) override { return AddCopy(name, value); }

  HRESULT LoadFromReader(IJSONReader* reader) override {
    if (!reader) return E_POINTER;
    BSTR text = nullptr;
    const HRESULT hr = reader->get_Text(&text);
    // S_FALSE, the answer of a reader that has read nothing, counts as a failure here.
    if (hr != S_OK || !text) {
      SysFreeString(text);
      return E_FAIL;
    }
    const HRESULT r = FromString(text);
    SysFreeString(text);
    return r;
  }

  HRESULT get_MemberCount(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<LONG>(m_doc.MemberCount());
    return S_OK;
  }

  HRESULT GetMember(LONG index, BSTR* name, VARIANT* value) override {
    if (!name || !value) return E_POINTER;
    *name = nullptr;
    // Does not free what value held, so the caller must pass a fresh or cleared variant.
    VariantInit(value);
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<rapidjson::SizeType>(index) >= m_doc.MemberCount()) return E_INVALIDARG;
    const auto& m = *(m_doc.MemberBegin() + index);
    const rapidjson::Value& v = m.value;
    // The integer tests go from narrow to wide, since a small integer also passes IsInt64 and
    // IsNumber. So 5 becomes VT_I4, 3000000000 VT_I8 and 1.5 VT_R8; 18446744073709551615 is too
    // large for a signed 64-bit integer and ends as VT_R8.
    if (v.IsString()) {
      value->vt = VT_BSTR;
      value->bstrVal = Alloc(v.GetString(), v.GetStringLength());
    } else if (v.IsBool()) {
      value->vt = VT_BOOL;
      value->boolVal = v.GetBool() ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (v.IsInt()) {
      value->vt = VT_I4;
      value->lVal = v.GetInt();
    } else if (v.IsInt64()) {
      value->vt = VT_I8;
      value->llVal = v.GetInt64();
    } else if (v.IsNumber()) {
      value->vt = VT_R8;
      value->dblVal = v.GetDouble();
    } else if (v.IsNull()) {
      value->vt = VT_NULL;
    } else {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      v.Accept(writer);
      value->vt = VT_BSTR;
      value->bstrVal = Alloc(buffer.GetString(), buffer.GetSize());
    }
    *name = Alloc(m.name.GetString(), m.name.GetStringLength());
    // If either text could not be allocated, both outputs are emptied, so the caller has nothing
    // to free after the error.
    if (!*name || (value->vt == VT_BSTR && !value->bstrVal)) {
      SysFreeString(*name);
      *name = nullptr;
      VariantClear(value);
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  void CopyValue(rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator) override {
    std::lock_guard lock(m_mutex);
    out.CopyFrom(m_doc, allocator);
  }

 private:
  ~JsonObject() = default;

  HRESULT AddCopy(BSTR name, IUnknown* value) {
    if (!value) return E_POINTER;
    // An object cannot be added to itself. The cast selects one of the two IUnknown bases, the
    // same one AddObject's argument converts to.
    if (value == static_cast<IJSONObject*>(this)) return E_INVALIDARG;
    rapidjson::Value v;
    {
      // Two copies are made so that two locks are never held together: CopyFrom locks only the
      // source while it fills scratch, then this object's lock covers the copy into its own
      // allocator. Two objects adding each other at the same moment thus cannot deadlock.
      rapidjson::Document scratch;
      const HRESULT hr = CopyFrom(value, scratch, scratch.GetAllocator());
      if (FAILED(hr)) return hr;
      std::lock_guard lock(m_mutex);
      v.CopyFrom(scratch, m_doc.GetAllocator());
    }
    return Put(name, v);
  }

  // Takes v over: RapidJSON assignment moves, leaving v null. Any memory v uses must therefore
  // come from m_doc's allocator. A replaced member keeps its place in member order, and a new one
  // goes to the end.
  HRESULT Put(BSTR name, rapidjson::Value& v) {
    if (!name) return E_POINTER;
    const std::string n = Utf8(name);
    std::lock_guard lock(m_mutex);
    auto m = m_doc.FindMember(rapidjson::StringRef(n.data(), n.size()));
    if (m != m_doc.MemberEnd()) {
      m->value = v;
      return S_OK;
    }
    rapidjson::Value key(n.data(), static_cast<rapidjson::SizeType>(n.size()), m_doc.GetAllocator());
    m_doc.AddMember(key, v, m_doc.GetAllocator());
    return S_OK;
  }

  std::mutex m_mutex;
  rapidjson::Document m_doc;
};

// The array counterpart of JsonObject, with the same copying; its document starts as an array and
// no method turns it into anything else.
class JsonArray final : public IJSONArray, public IJsonValue {
 public:
  JsonArray() { m_doc.SetArray(); }
  explicit JsonArray(const rapidjson::Value& v) { m_doc.CopyFrom(v, m_doc.GetAllocator()); }

  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == IJSONArray::kIID) return static_cast<IJSONArray*>(this);
    if (riid == IJsonValue::kIID) return static_cast<IJsonValue*>(this);
    return nullptr;
  }

  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *count = static_cast<LONG>(m_doc.Size());
    return S_OK;
  }
  HRESULT GetObjectAt(LONG index, IJSONObject** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Held through the copy below, because v refers into the document. Later changes to the
    // returned object do not reach the array.
    std::lock_guard lock(m_mutex);
    if (index < 0 || static_cast<rapidjson::SizeType>(index) >= m_doc.Size()) return E_INVALIDARG;
    const rapidjson::Value& v = m_doc[static_cast<rapidjson::SizeType>(index)];
    if (!v.IsObject()) return S_FALSE;
    *object = new (std::nothrow) JsonObject(v);
    return *object ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT AppendObject(IJSONObject* object) override {
    if (!object) return E_POINTER;
    rapidjson::Document scratch;
    const HRESULT hr = CopyFrom(object, scratch, scratch.GetAllocator());
    if (FAILED(hr)) return hr;
    std::lock_guard lock(m_mutex);
    rapidjson::Value v;
    v.CopyFrom(scratch, m_doc.GetAllocator());
    m_doc.PushBack(v, m_doc.GetAllocator());
    return S_OK;
  }
  HRESULT AppendInt32(LONG value) override {
    std::lock_guard lock(m_mutex);
    m_doc.PushBack(rapidjson::Value(static_cast<int>(value)), m_doc.GetAllocator());
    return S_OK;
  }

  void CopyValue(rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator) override {
    std::lock_guard lock(m_mutex);
    out.CopyFrom(m_doc, allocator);
  }

 private:
  ~JsonArray() = default;
  std::mutex m_mutex;
  rapidjson::Document m_doc;
};

// Defined down here because it constructs a JsonArray, which needs the complete class.
HRESULT JsonObject::GetArray(BSTR name, IJSONArray** array) {
  if (!array) return E_POINTER;
  *array = nullptr;
  const std::string n = Utf8(name);
  std::lock_guard lock(m_mutex);
  const auto m = m_doc.FindMember(rapidjson::StringRef(n.data(), n.size()));
  if (m == m_doc.MemberEnd() || !m->value.IsArray()) return S_FALSE;
  *array = new (std::nothrow) JsonArray(m->value);
  return *array ? S_OK : E_OUTOFMEMORY;
}

class JsonReader final : public IJSONReader {
 public:
  NIMBREL_OM_UNKNOWN
  void* Find(REFIID riid) {
    return (riid == IID_IUnknown || riid == IJSONReader::kIID) ? static_cast<IJSONReader*>(this) : nullptr;
  }
  HRESULT ReadFromString(BSTR text) override {
    if (!text) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // Stored unchecked; a text that is not a JSON object is noticed only when FromString parses
    // it.
    m_text.assign(text, SysStringLen(text));
    m_has = true;
    return S_OK;
  }
  HRESULT get_Text(BSTR* text) override {
    if (!text) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *text = nullptr;
    if (!m_has) return S_FALSE;
    *text = SysAllocStringLen(m_text.data(), static_cast<UINT>(m_text.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~JsonReader() = default;
  std::mutex m_mutex;
  std::u16string m_text;
  // Tells an empty text that was read from no read at all.
  bool m_has = false;
};

// Registers the classes while static objects are initialised; the once_flag in RegisterJsonClasses
// makes later calls do nothing.
struct AutoRegister {
  AutoRegister() { nimbrel::om::RegisterJsonClasses(); }
} g_autoRegister;

}  // namespace

namespace nimbrel::om {

void RegisterJsonClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCreatable<JsonObject>(CLSID_JSONObject);
    RegisterCreatable<JsonArray>(CLSID_JSONArray);
    RegisterCreatable<JsonReader>(CLSID_JSONReader);
  });
}

}  // namespace nimbrel::om
