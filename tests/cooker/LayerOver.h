/*
 * Builds a feature layer through PlinCreateInstance, gives it a name and a feature class, and can
 * attach a globe-properties object through the layer's extension list.
 */
#pragma once
// A feature layer over a feature class, named, with a scene-properties
// extension when asked (for tests and benchmarks of the cook).
#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Layer.h"

namespace cook_test {

// The caller owns the returned layer and must release it; null means it could not be created.
// *extension is written only when withExtension is true.
inline IFeatureLayer* LayerOver(IFeatureClass* fc, const std::u16string& layerName, bool withExtension,
                                ILayerOverlaySource** extension = nullptr) {
  IFeatureLayer* layer = nullptr;
  PlinCreateInstance(CLSID_FeatureLayer, nullptr, CLSCTX_ALL, __uuidof(IFeatureLayer), reinterpret_cast<void**>(&layer));
  if (layer == nullptr) return nullptr;
  BSTR name = SysAllocString(layerName.c_str());
  layer->put_Name(name);
  SysFreeString(name);
  layer->putref_FeatureClass(fc);
  if (withExtension) {
    ILayerOverlaySource* props = nullptr;
    PlinCreateInstance(CLSID_LayerGlobeProperties, nullptr, CLSCTX_ALL, __uuidof(ILayerOverlaySource),
                       reinterpret_cast<void**>(&props));
    ILayerExtensions* extensions = nullptr;
    layer->QueryInterface(__uuidof(ILayerExtensions), reinterpret_cast<void**>(&extensions));
    if (props != nullptr && extensions != nullptr) extensions->AddExtension(props);
    if (extensions != nullptr) extensions->Release();
    // The reference from creation goes to the caller, who releases it (null if creation failed),
    // or is dropped here.
    if (extension != nullptr) {
      *extension = props;
    } else if (props != nullptr) {
      props->Release();
    }
  }
  return layer;
}

}  // namespace cook_test
