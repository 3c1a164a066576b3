// The display's answers to what its data sources ask of it (the sources sit
#include "datasources/ComQuery.h"
// below the display and reach it through these).
#include "datasources/DataSourceHost.h"
#include "datasources/ZyrDataSource.h"
#include "display/EngineCallbacks.h"
#include "display/GLThread.h"
#include "display/ITimeDisplay2.h"
#include "display/Skyvane.h"
#include "layers/LayerInfo.h"
#include "platform/objectmodel/GlobeProperties.h"
#include "platform/objectmodel/Symbols.h"

namespace {

// The display object behind a display interface (its implementation
// interface when it answers it).
SimpleSkyvane* DisplayObject(IUnknown* display) {
  // The query's reference is released before returning, so the result is borrowed and lasts only
  // as long as the caller keeps the display alive. The cast holds only while SimpleSkyvane is the
  // class behind ISimpleSkyvaneImpl. A display that does not answer the interface gives null,
  // which the services below test for.
  ISimpleSkyvaneImpl* impl = QueryFrom<ISimpleSkyvaneImpl>(display);
  if (impl == nullptr) return nullptr;
  SimpleSkyvane* object = static_cast<SimpleSkyvane*>(impl);
  impl->Release();
  return object;
}

// The feature tile generation services.
void AddFeatureGenerationServices(DataSourceHostServices& s) {
  s.suspendHeartbeat = [](IUnknown* display, bool suspend) -> HRESULT {
    ISkyvanePriv* priv = QueryFrom<ISkyvanePriv>(display);
    if (priv == nullptr) return E_NOINTERFACE;
    const HRESULT hr = suspend ? priv->SuspendHeartbeat() : priv->ResumeHeartbeat();
    priv->Release();
    return hr;
  };
  // Both outputs are cleared first, so a display without ISkyvanePriv leaves them null rather than
  // unset. A layer that is not an ILayer is passed on as null.
  s.cookLayerTextures = [](IUnknown* display, vozDataSet* dataSet, IUnknown* layer, IUnknown** cooked,
                           BSTR* tileList) -> HRESULT {
    if (cooked) *cooked = nullptr;
    if (tileList) *tileList = nullptr;
    ISkyvanePriv* priv = QueryFrom<ISkyvanePriv>(display);
    if (priv == nullptr) return E_NOINTERFACE;
    ILayer* given = QueryFrom<ILayer>(layer);
    ILayer* made = nullptr;
    // The helper's progress lines go to this display and data set while it cooks.
    Skyvane::ProgressLineTarget& target = Skyvane::ProgressLineTargetState();
    // The progress target is shared state, so the earlier one is kept and put back after the call.
    // If one cooking runs inside another, the outer one gets its own display and data set back.
    const Skyvane::ProgressLineTarget kept = target;
    target = {DisplayObject(display), dataSet, StepProgressorMsg(0)};
    const HRESULT hr = priv->CookLayerTextures(given, &made, tileList);
    target = kept;
    // The reference to the made layer passes to the caller. When the caller gave no place for it,
    // it is released here instead of leaking.
    if (cooked) *cooked = made;
    else if (made) made->Release();
    if (given) given->Release();
    priv->Release();
    return hr;
  };
  // The two flags are needed only to make the call and are dropped, so the caller learns just the
  // callback's own result. A missing display object counts as false.
  s.generateTile = [](IUnknown* display, vozDataSet* dataSet, int face, int level, int row, int col) -> bool {
    SimpleSkyvane* object = DisplayObject(display);
    bool hasData = false, uniform = false;
    return object != nullptr && GenerateTileCallback(object, dataSet, face, level, row, col, &hasData, &uniform);
  };
  // Unlike generateTile, a missing display object gives true here, and the callback is not called.
  s.cachingProgress = [](IUnknown* display, vozDataSet* dataSet, unsigned long done, unsigned long total) -> bool {
    SimpleSkyvane* object = DisplayObject(display);
    return object == nullptr || Skyvane::CachingProgressCallback(object, dataSet, done, total, StepProgressorMsg(1));
  };
}

}  // namespace

// Fills a local table of services and installs it in one step at the end, so a half-filled table
// is never handed over. The services keep nothing between calls: each finds what it needs from the
// arguments it is given and releases any interface it queried before returning. Most answer
// E_NOINTERFACE, false or null when the display lacks the interface.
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
  // The radius is left untouched when the interface is missing, so callers must check the result
  // before reading it.
  s.getGlobeRadius = [](IUnknown* display, double* radius) -> HRESULT {
    ISkyvaneRendering3* rendering = QueryFrom<ISkyvaneRendering3>(display);
    if (rendering == nullptr) return E_NOINTERFACE;
    const HRESULT hr = rendering->get_GlobeRadius(radius);
    rendering->Release();
    return hr;
  };
  // Either query can succeed without the other, so each interface is released on its own test. The
  // result stays E_NOINTERFACE unless both were found.
  s.getLayerGlobeProperties = [](IUnknown* display, IUnknown* layer, IUnknown** properties) -> HRESULT {
    *properties = nullptr;
    ISkyvaneLayers2* layers = QueryFrom<ISkyvaneLayers2>(display);
    ILayer* asLayer = QueryFrom<ILayer>(layer);
    HRESULT hr = E_NOINTERFACE;
    if (layers != nullptr && asLayer != nullptr) {
      // A typed local is needed because the display fills an ILayerGlobeProperties pointer while
      // the service hands out a plain IUnknown. The reference passes to the caller.
      ILayerGlobeProperties* p = nullptr;
      hr = layers->GetLayerGlobeProperties(asLayer, &p);
      *properties = p;
    }
    if (asLayer != nullptr) asLayer->Release();
    if (layers != nullptr) layers->Release();
    return hr;
  };
  // Hands out the display's own array, not a copy, so the pointer must not be kept past a change
  // to the layer records. On false neither output is written.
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
  // Goes through the display object rather than a queried interface, so there is nothing to
  // release afterwards.
  s.putOverlayObject = [](IUnknown* display, IUnknown* overlay) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->putref_OverlayObject(overlay) : E_NOINTERFACE;
  };
  // The one service that takes no display: the source goes straight to the GL thread call, with
  // the kind turned into its unsigned form.
  s.runOnGLThread = [](vozDataSource* source, int kind, void* argument) -> bool {
    return RunOnGLThread(source, static_cast<uint32_t>(kind), argument);
  };
  // The priority is set only when the display and the layer both answer their interfaces;
  // otherwise nothing changes and E_NOINTERFACE comes back.
  s.putLayerDrawingPriority = [](IUnknown* display, IUnknown* layer, LONG priority) -> HRESULT {
    ISkyvaneLayers2* layers = QueryFrom<ISkyvaneLayers2>(display);
    ILayer* asLayer = QueryFrom<ILayer>(layer);
    HRESULT hr = E_NOINTERFACE;
    if (layers != nullptr && asLayer != nullptr) hr = layers->put_LayerDrawingPriority(asLayer, priority);
    if (asLayer != nullptr) asLayer->Release();
    if (layers != nullptr) layers->Release();
    return hr;
  };
  s.putRenderLock = [](IUnknown* display, bool hold) -> HRESULT {
    ISkyvanePriv* priv = QueryFrom<ISkyvanePriv>(display);
    if (priv == nullptr) return E_NOINTERFACE;
    // VARIANT_TRUE is -1, not 1, so the bool is mapped explicitly instead of being cast.
    const HRESULT hr = priv->put_RenderLock(hold ? VARIANT_TRUE : VARIANT_FALSE);
    priv->Release();
    return hr;
  };
  s.putDrawFlags = [](IUnknown* display, LONG flags) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->put_DrawFlags(flags) : E_NOINTERFACE;
  };
  // Returns the source that was set before, so the caller can put it back later. Null can mean
  // that there was none or that the display object was not found.
  s.exchangeVectorSource = [](IUnknown* display, ZyrVectorSource* source) -> ZyrVectorSource* {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->vectorSource.exchange(source) : nullptr;
  };
  s.symbolIndexOf = [](IUnknown* display, IUnknown* symbol, int* index) -> HRESULT {
    SimpleSkyvane* object = DisplayObject(display);
    return object != nullptr ? object->SymbolIndexOf(symbol, index) : E_NOINTERFACE;
  };
  // The layer is passed on as it came, with no ILayer query, so only the display's interface has
  // to be released.
  s.getLayerExtent = [](IUnknown* display, IUnknown* layer, IUnknown** extent) -> HRESULT {
    *extent = nullptr;
    ISkyvaneLayers2* layers = QueryFrom<ISkyvaneLayers2>(display);
    if (layers == nullptr) return E_NOINTERFACE;
    IEnvelope* found = nullptr;
    const HRESULT hr = layers->GetLayerExtent(layer, &found);
    layers->Release();
    *extent = found;
    return hr;
  };
  s.getSelectionColor = [](IUnknown* display, IUnknown** colour) -> HRESULT {
    *colour = nullptr;
    ISkyvane3* sky = QueryFrom<ISkyvane3>(display);
    if (sky == nullptr) return E_NOINTERFACE;
    IColor* found = nullptr;
    const HRESULT hr = sky->get_SelectionColor(&found);
    sky->Release();
    *colour = found;
    return hr;
  };
  // The time object is written straight into the caller's pointer, cleared beforehand so that a
  // missing interface leaves null.
  s.getTimeObject = [](IUnknown* display, IUnknown** time) -> HRESULT {
    *time = nullptr;
    ITimeDisplay* timed = QueryFrom<ITimeDisplay>(display);
    if (timed == nullptr) return E_NOINTERFACE;
    const HRESULT hr = timed->get_TimeObjectA(time);
    timed->Release();
    return hr;
  };
  AddFeatureGenerationServices(s);
  // This needs the full Skyvane, so a display object of another kind gives false, as does a source
  // that is not a ZyrDataSource. A null display object passes through the cast as null.
  s.giveGroupMembers = [](IUnknown* display, vozDataSource* source, vozDataSet* groupDataSet,
                          IUnknown* groupLayer) -> bool {
    auto* sky = dynamic_cast<Skyvane*>(DisplayObject(display));
    auto* zyr = dynamic_cast<ZyrDataSource*>(source);
    if (sky == nullptr || zyr == nullptr || groupLayer == nullptr) return false;
    // The member list lives only for this call. The caller is told just whether the update found
    // at least one member data set.
    Skyvane::GroupMemberDataSets members;
    sky->UpdateGroupMaxLevel(zyr, groupDataSet, groupLayer, &members);
    return !members.dataSets.empty();
  };
  SetDataSourceHostServices(s);
}
