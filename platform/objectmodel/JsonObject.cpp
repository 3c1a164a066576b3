// The JSON object class, a RapidJSON document behind IJSONObject.
#include <atomic>
#include <mutex>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/tessaron/utl_json_parse.h"
#include "platform/windows/Utf.h"

namespace {

// Nesting is bounded, since writing the text back recurses.
constexpr int kMaxDepth = 512;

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
    const bool ok = i3slib::utl::parse_json_document(utf8, parsed, kMaxDepth).ok();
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
