#pragma once
// What a job reads from its job context, the host object it runs in (the
// display, for globe caches). The jobs stay below the display, so its two
// interfaces are reached by their ids and slot numbers: the engine
// interface gives the engine manager (slot 6), the tile codec library (7)
// and the multi-LOD tree handler (12), borrowed while the context is held;
// the layer interface gives a layer's globe properties (slot 19; null and
// S_FALSE when it has none).
#include "layers/DisplayCalls.h"
#include "platform/com/ComTypes.h"

class vozManager;
class DataLibrary;
struct ILayer;
struct ILayerGlobeProperties;

namespace nimbrel::jobs {

// What a job context may tell of a running scene layer cook (our own
// interface): the current status text (the caller frees it; null when
// none) and the percent done.
struct IJobCookProgress : IUnknown {
  NIMBREL_IID("7D3E1B94-2C6A-4F58-9E07-B5A14C8D3F62")
  virtual HRESULT GetCookProgress(BSTR* status, LONG* percent) = 0;  // 3
};

inline constexpr IID IID_JobEngineContext = MakeGuid("5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E");
inline constexpr IID IID_JobLayerContext = MakeGuid("5C44152F-6D5A-4EC2-BC1F-E13AE9F5C7EE");
inline constexpr int kEngineManagerSlot = 6;
inline constexpr int kDataLibrarySlot = 7;
inline constexpr int kMultiLODHandlerSlot = 12;
inline constexpr int kLayerGlobePropertiesSlot = 19;

// engine and layers are the context's interface pointers of those ids.
inline HRESULT GetEngineManager(IUnknown* engine, vozManager** manager) {
  return velmar::display_calls::CallSlot(engine, kEngineManagerSlot, manager);
}
inline HRESULT GetDataLibrary(IUnknown* engine, DataLibrary** library) {
  return velmar::display_calls::CallSlot(engine, kDataLibrarySlot, library);
}
inline HRESULT GetMultiLODHandler(IUnknown* engine, void** handler) {
  return velmar::display_calls::CallSlot(engine, kMultiLODHandlerSlot, handler);
}
inline HRESULT GetLayerGlobeProperties(IUnknown* layers, ILayer* layer, ILayerGlobeProperties** properties) {
  return velmar::display_calls::CallSlot(layers, kLayerGlobePropertiesSlot, layer, properties);
}

}  // namespace nimbrel::jobs
