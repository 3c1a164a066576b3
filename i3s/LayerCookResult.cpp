/*
 * Converts a cook result to JSON text, to an object model JSON object, and back from text. The
 * object is made by parsing that same text, so both forms carry the same members.
 */
#include "i3s/LayerCookResult.h"

#include <sstream>

#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/objectmodel/Json.h"
#include "platform/tessaron/utl_json_archive.h"
#include "platform/tessaron/utl_utf8.h"

namespace i3slib::i3s {

std::string LayerCookResultToJson(const LayerCookResult& result) {
  std::ostringstream stream;
  {
    utl::Archive_out_json ar(stream, 0);
    ar & result;
  }
  return stream.str();
}

}  // namespace i3slib::i3s

// On success the caller owns one reference in out; on failure out is not written.
HRESULT WriteLayerCookResultJson(const i3slib::i3s::LayerCookResult& result, IJSONObject** out) {
  if (out == nullptr) return E_POINTER;
  // A record whose layer type has no name describes no cook.
  if (i3slib::i3s::to_string(result.layerType).empty()) return E_UNEXPECTED;
  const std::u16string wide = i3slib::utl::utf8_to_os(i3slib::i3s::LayerCookResultToJson(result));
  BSTR text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (text == nullptr) return E_OUTOFMEMORY;
  // Statically linked, the object model's classes register on first use
  // rather than at the host's start-up.
  nimbrel::om::RegisterJsonClasses();
  IJSONObject* object = nullptr;
  HRESULT hr = PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_ALL, IJSONObject::kIID, reinterpret_cast<void**>(&object));
  if (SUCCEEDED(hr) && object == nullptr) hr = E_NOINTERFACE;
  if (SUCCEEDED(hr)) {
    hr = object->FromString(text);
    if (SUCCEEDED(hr)) {
      *out = object;
      hr = S_OK;
    } else {
      // The object was created but could not take the text, so its reference is dropped here.
      object->Release();
    }
  }
  SysFreeString(text);
  return hr;
}

bool ParseLayerCookResult(const std::string& json, i3slib::i3s::LayerCookResult* out) {
  if (out == nullptr) return false;
  i3slib::utl::Archive_in_json_dom ar(json, 0);
  // Unparsable text leaves out untouched, while an error during binding can leave it partly
  // filled.
  if (ar.has_error()) return false;
  ar & *out;
  return !ar.has_error();
}
