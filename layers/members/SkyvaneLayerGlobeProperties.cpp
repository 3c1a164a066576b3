// The display's look-up of a layer's globe properties: the first extension
// of the layer that answers the globe-properties interface.
#include "display/Skyvane.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"

// Walks the layer's extensions in order and hands out the first one that answers the
// globe-properties interface, with a reference the caller must release. No extensions or no match
// gives S_FALSE, which is not a failure code, so callers compare with S_OK or test the pointer.
HRESULT Skyvane::GetLayerGlobeProperties(ILayer* layer, ILayerGlobeProperties** properties) {
  if (layer == nullptr) return E_INVALIDARG;
  if (properties == nullptr) return E_POINTER;
  *properties = nullptr;
  ILayerExtensions* extensions = nullptr;
  if (FAILED(layer->QueryInterface(ILayerExtensions::kIID, reinterpret_cast<void**>(&extensions))) || !extensions)
    return S_FALSE;
  LONG count = 0;
  extensions->get_ExtensionCount(&count);
  for (LONG i = 0; i < count && *properties == nullptr; ++i) {
    IUnknown* extension = nullptr;
    extensions->get_Extension(i, &extension);
    if (extension == nullptr) continue;
    void* found = nullptr;
    if (SUCCEEDED(extension->QueryInterface(ILayerGlobeProperties::kIID, &found)) && found)
      *properties = static_cast<ILayerGlobeProperties*>(found);
    // Drops the list's reference; the one added by QueryInterface stays with the caller's pointer.
    extension->Release();
  }
  extensions->Release();
  return *properties != nullptr ? S_OK : S_FALSE;
}
