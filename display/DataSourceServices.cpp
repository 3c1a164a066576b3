// The display's answers to what its data sources ask of it (the sources sit
#include "datasources/ComQuery.h"
// below the display and reach it through these).
#include "datasources/DataSourceHost.h"
#include "display/GLThread.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GlobeProperties.h"

namespace {

// The display object behind a display interface (its implementation
// interface when it answers it).
SimpleSkyvane* DisplayObject(IUnknown* display) {
  ISimpleSkyvaneImpl* impl = QueryFrom<ISimpleSkyvaneImpl>(display);
  if (impl == nullptr) return nullptr;
  SimpleSkyvane* object = static_cast<SimpleSkyvane*>(impl);
  impl->Release();
  return object;
}

}  // namespace

void InstallDataSourceHostServices() {
  DataSourceHostServices s;
  s.getGlobe = [](IUnknown* display, IUnknown** globe) -> HRESULT {
    *globe = nullptr;
    ISkyvane3* sky = QueryFrom<ISkyvane3>(display);
    if (sky == nullptr) return E_NOINTERFACE;
    const HRESULT hr = sky->get_Globe(globe);
    sky->Release();
    return hr;
  };
  s.getGlobeRadius = [](IUnknown* display, double* radius) -> HRESULT {
    ISkyvaneRendering3* rendering = QueryFrom<ISkyvaneRendering3>(display);
    if (rendering == nullptr) return E_NOINTERFACE;
    const HRESULT hr = rendering->get_GlobeRadius(radius);
    rendering->Release();
    return hr;
  };
  s.getLayerGlobeProperties = [](IUnknown* display, IUnknown* layer, IUnknown** properties) -> HRESULT {
    *properties = nullptr;
    ISkyvaneLayers2* layers = QueryFrom<ISkyvaneLayers2>(display);
    ILayer* asLayer = QueryFrom<ILayer>(layer);
    HRESULT hr = E_NOINTERFACE;
    if (layers != nullptr && asLayer != nullptr) {
      ILayerGlobeProperties* p = nullptr;
      hr = layers->GetLayerGlobeProperties(asLayer, &p);
      *properties = p;
    }
    if (asLayer != nullptr) asLayer->Release();
    if (layers != nullptr) layers->Release();
    return hr;
  };
  s.getLayerRecords = [](IUnknown* display, LayerInfo* const** records, int* count) -> bool {
    SimpleSkyvane* object = DisplayObject(display);
    if (object == nullptr) return false;
    *records = object->layerRecords.GetData();
    *count = object->layerRecords.GetCount();
    return true;
  };
  s.getOverlayObject = [](IUnknown* display, IUnknown** overlay) -> HRESULT {
    *overlay = nullptr;
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->get_OverlayObject(overlay) : E_NOINTERFACE;
  };
  s.putOverlayObject = [](IUnknown* display, IUnknown* overlay) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->putref_OverlayObject(overlay) : E_NOINTERFACE;
  };
  s.runOnGLThread = [](vozDataSource* source, int kind, void* argument) -> bool {
    return RunOnGLThread(source, static_cast<uint32_t>(kind), argument);
  };
  s.putRenderLock = [](IUnknown* display, bool hold) -> HRESULT {
    ISkyvanePriv* priv = QueryFrom<ISkyvanePriv>(display);
    if (priv == nullptr) return E_NOINTERFACE;
    const HRESULT hr = priv->put_RenderLock(hold ? VARIANT_TRUE : VARIANT_FALSE);
    priv->Release();
    return hr;
  };
  s.putDrawFlags = [](IUnknown* display, LONG flags) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->put_DrawFlags(flags) : E_NOINTERFACE;
  };
  s.exchangeVectorSource = [](IUnknown* display, ZyrVectorSource* source) -> ZyrVectorSource* {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->vectorSource.exchange(source) : nullptr;
  };
  s.symbolIndexOf = [](IUnknown* display, IUnknown* symbol, int* index) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->SymbolIndexOf(symbol, index) : E_NOINTERFACE;
  };
  SetDataSourceHostServices(s);
}
