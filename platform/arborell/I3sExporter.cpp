/*
 * Builds the JSON description of a written layer from three optional sources: a property set, the
 * writer's parameters and its byte counters. Missing texts fall back to the parameters or a
 * default, while a missing source simply leaves its members out of the object. Each name or value
 * is copied into a BSTR for the duration of one add call and freed here. The finished object
 * passes to the caller with the reference it was created with.
 */
#include "platform/arborell/I3sExporter.h"

#include <cmath>
#include <string>

#include "platform/arborell/MLTDataReadWriter.h"
#include "platform/com/Bstr.h"
#include "platform/com/ClassRegistry.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/Json.h"
#include "platform/objectmodel/PropertySet.h"

namespace {

// The names of the writers' byte counters, by index.
constexpr const char16_t* kCounterNames[15] = {
    u"storedDdsBytes",      u"storedKtxBytes",      u"storedGeometryBytes", u"storedAttributeBytes",
    u"storedNodeIndexBytes", u"storedFeatureBytes", u"storedSharedBytes",   u"nodeIndexBytes",
    u"featureBytes",        u"sharedBytes",         u"textureBytes",        u"geometryBytes",
    u"attributeBytes",      u"ddsBytes",            u"ktxBytes"};

// A null value is written as an empty text, so the member is present either way.
void AddText(IJSONObject* json, const char16_t* name, const char16_t* value) {
  BSTR n = SysAllocString(name);
  BSTR v = SysAllocString(value != nullptr ? value : u"");
  json->AddString(n, v);
  SysFreeString(n);
  SysFreeString(v);
}

void AddInt(IJSONObject* json, const char16_t* name, LONG value) {
  BSTR n = SysAllocString(name);
  json->AddInt32(n, value);
  SysFreeString(n);
}

// The text of a property, empty when it is missing or not a text.
std::u16string PropertyText(IPropertySet* properties, const char16_t* name) {
  if (properties == nullptr) return {};
  BSTR n = SysAllocString(name);
  VARIANT v;
  VariantInit(&v);
  std::u16string out;
  // The length comes from the BSTR itself, so a text with embedded nulls is kept whole.
  if (SUCCEEDED(properties->GetProperty(n, &v)) && v.vt == VT_BSTR && v.bstrVal != nullptr)
    out.assign(v.bstrVal, SysStringLen(v.bstrVal));
  VariantClear(&v);
  SysFreeString(n);
  return out;
}

}  // namespace

bool i3sExporter::GenerateI3SLayerInfo(IPropertySet* properties, MLT::MLT_DataReadWriterParams* params,
                                       const double* counters, IJSONObject** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  IJSONObject* json = nullptr;
  if (FAILED(PlinCreateInstance(CLSID_JSONObject, nullptr, CLSCTX_INPROC_SERVER, IJSONObject::kIID,
                                reinterpret_cast<void**>(&json))) ||
      json == nullptr)
    return false;
  std::u16string uri = PropertyText(properties, u"URI");
  // The property wins; the writer's own URI is used only when that text is missing or empty.
  if (uri.empty() && params != nullptr) uri = params->layerUri;
  AddText(json, u"URI", uri.c_str());
  const std::u16string type = PropertyText(properties, u"layerType");
  AddText(json, u"layerType", type.empty() ? u"3DObject" : type.c_str());
  if (params != nullptr) {
    AddText(json, u"name", params->layerName);
    AddInt(json, u"featureCount", params->featureCount);
    // Nodes that existed before the cook and nodes it added are counted together, so 100 and 20
    // give 120.
    AddInt(json, u"nodeCount", params->existingNodeCount + params->cookedNodeCount);
    AddInt(json, u"vertexRegions", params->vertexRegionFlag);
  }
  if (counters != nullptr) {
    for (int i = 0; i < 15; ++i) {
      BSTR n = SysAllocString(kCounterNames[i]);
      // JSON has no form for NaN or infinity, so such a counter is written as 0.
      json->AddDouble(n, std::isfinite(counters[i]) ? counters[i] : 0.0);
      SysFreeString(n);
    }
  }
  *out = json;
  return true;
}
