// The JSON object class, a RapidJSON document behind IJSONObject.
#include <atomic>
#include <charconv>
#include <mutex>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/windows/Utf.h"

namespace {

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Builds the document with numbers converted by std::from_chars (exact and
// locale-free; RapidJSON 1.1's own full-precision path misbehaves on some
// inputs). Nesting is bounded, since writing the text back recurses.
struct NumberHandler {
  rapidjson::Document& doc;
  int depth = 0;
  bool Null() { return doc.Null(); }
  bool Bool(bool b) { return doc.Bool(b); }
  bool Int(int i) { return doc.Int(i); }
  bool Uint(unsigned u) { return doc.Uint(u); }
  bool Int64(int64_t i) { return doc.Int64(i); }
  bool Uint64(uint64_t u) { return doc.Uint64(u); }
  bool Double(double d) { return doc.Double(d); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
  bool StartObject() { return ++depth <= 512 && doc.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return --depth, doc.EndObject(n); }
  bool StartArray() { return ++depth <= 512 && doc.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return --depth, doc.EndArray(n); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    bool integral = true;
    for (const char* p = s; p != end; ++p)
      if (*p == '.' || *p == 'e' || *p == 'E') integral = false;
    if (integral) {
      if (*s == '-') {
        int64_t i;
        auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) return doc.Int64(i);
      } else {
        uint64_t u;
        auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) return doc.Uint64(u);
      }
    }
    double d = 0.0;
    auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      const char* e = s;
      while (e != end && *e != 'e' && *e != 'E') ++e;
      if (e == end || e + 1 == end || e[1] != '-') return false;
      d = *s == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      return false;
    }
    return doc.Double(d);
  }
};

class JsonObject final : public IJSONObject {
 public:
  JsonObject() { m_doc.SetObject(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IJSONObject::kIID) {
      *ppv = static_cast<IJSONObject*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  HRESULT FromString(BSTR text) override {
    if (text == nullptr) return E_POINTER;
    const std::string utf8 = nimbrel::win::Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
    rapidjson::Document parsed;
    rapidjson::Reader reader;
    bool ok = false;
    auto generator = [&](rapidjson::Document& doc) {
      rapidjson::MemoryStream stream(utf8.data(), utf8.size());
      NumberHandler handler{doc};
      ok = !reader.Parse<kParseFlags>(stream, handler).IsError() && stream.Tell() == utf8.size();
      return ok;
    };
    parsed.Populate(generator);
    if (!ok || !parsed.IsObject()) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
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
    const std::u16string wide = nimbrel::win::Utf8ToUtf16(std::string_view(buffer.GetString(), buffer.GetSize()));
    *text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~JsonObject() = default;

  std::atomic<ULONG> m_refs{1};
  std::mutex m_mutex;
  rapidjson::Document m_doc;
};

struct AutoRegister {
  AutoRegister() { nimbrel::om::RegisterJsonClasses(); }
} g_autoRegister;

}  // namespace

namespace nimbrel::om {

void RegisterJsonClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    nimbrel::com::RegisterClassCreator(CLSID_JSONObject, [](IUnknown* outer, REFIID iid, void** ppv) -> HRESULT {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      auto* object = new (std::nothrow) JsonObject();
      if (object == nullptr) return E_OUTOFMEMORY;
      const HRESULT hr = object->QueryInterface(iid, ppv);
      object->Release();
      return hr;
    });
  });
}

}  // namespace nimbrel::om
