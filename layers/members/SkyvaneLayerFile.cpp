// The display's layer file beside a layer cache: "cache.lyr" in the cache
// folder, written with the layer's data paths based on that folder.
#include <string>

#include "display/Skyvane.h"
#include "layers/LYRDocument.h"
#include "platform/com/Bstr.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"
#include "platform/objectmodel/LayerFile.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/windows/Files.h"

using nimbrel::om::QueryAs;
using nimbrel::om::Ref;

namespace {

// Layers of this name carry no layer file.
constexpr std::u16string_view kKmlGraphicsLayer = u"KML Graphics Layer";

bool EqualsWithoutCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The folder goes to the members first (each through its own members), then
// to the layer itself; layers without a path base are passed over.
void SetLayerPathBase(ILayer* layer, BSTR folder) {
  if (layer == nullptr) return;
  if (auto members = QueryAs<ILayerGroupMembers>(layer)) {
    LONG count = 0;
    members->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
      Ref<ILayer> member;
      if (SUCCEEDED(members->get_Layer(i, member.put())) && member) SetLayerPathBase(member.get(), folder);
    }
  }
  if (auto base = QueryAs<ILayerPathBase>(layer)) base->put_PathBase(folder);
}

}  // namespace

int32_t Skyvane::SaveLayerFile(ILayer* layer, BSTR folder, bool force) {
  if (layer == nullptr) return E_INVALIDARG;
  BSTR name = nullptr;
  layer->get_Name(&name);
  const bool kml = name != nullptr && EqualsWithoutCase(std::u16string_view(name, SysStringLen(name)), kKmlGraphicsLayer);
  SysFreeString(name);
  if (kml) return 1;

  const std::u16string base = folder != nullptr ? std::u16string(folder, SysStringLen(folder)) : std::u16string();
  BSTR withSeparator = SysAllocString((base + u"\\").c_str());
  SetLayerPathBase(layer, withSeparator);
  SysFreeString(withSeparator);

  const std::u16string path = base + u"\\" + u"cache" + u".lyr";
  int32_t result;
  if (!force && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    result = 0;
  } else {
    CLYRDocument document;
    result = document.WriteLayerFile(path.c_str(), layer);
  }

  BSTR empty = SysAllocString(u"");
  SetLayerPathBase(layer, empty);
  SysFreeString(empty);
  return result;
}

HRESULT Skyvane::SaveLayerFileInCache(ILayer* layer) {
  Ref<ILayerGlobeProperties> properties;
  if (GetLayerGlobeProperties(layer, properties.put()) != S_OK || !properties) return E_UNEXPECTED;
  BSTR folder = nullptr;
  properties->get_CacheFolder(&folder);
  properties->put_WritingLayerFile(VARIANT_TRUE);
  LONG held = 0;
  properties->get_HeldState(&held);
  properties->put_HeldState(0);
  // Without the lifetime settings the file is written without their bracket.
  auto lifetime = QueryAs<ILayerCacheLifetime>(properties.get());
  if (lifetime) lifetime->BeginLayerFileSave();
  const int32_t result = SaveLayerFile(layer, folder, false);
  if (lifetime) lifetime->EndLayerFileSave();
  properties->put_HeldState(held);
  properties->put_WritingLayerFile(VARIANT_FALSE);
  SysFreeString(folder);
  return result;
}

HRESULT Skyvane::SaveLayerFile(ILayer* layer, BSTR folder) {
  if (layer == nullptr) return E_INVALIDARG;
  return SaveLayerFile(layer, folder, true);
}
