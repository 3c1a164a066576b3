#pragma once
// What a job reads from its job context, the host object it runs in (the
// display, for globe caches). The display's two interfaces are seen here only
// through the slots a job calls, in the display's slot order, so that the
// jobs stay below the display; tests check both views against the display.
#include "platform/com/ComTypes.h"

class vozManager;
class DataLibrary;
struct ILayer;
struct ILayerGlobeProperties;

// The engine interface: engine manager (slot 6), tile codec library (7) and
// multi-LOD tree handler (12), borrowed while the context is held.
struct IJobEngineContext : IUnknown {
  NIMBREL_IID("5BCAE50F-0BFC-4EF2-A003-381F1AFAA53E")
  virtual HRESULT Slot3() = 0;
  virtual HRESULT Slot4() = 0;
  virtual HRESULT Slot5() = 0;
  virtual HRESULT get_EngineManager(vozManager** manager) = 0;  // 6
  virtual HRESULT get_DataLibrary(DataLibrary** library) = 0;   // 7
  virtual HRESULT Slot8() = 0;
  virtual HRESULT Slot9() = 0;
  virtual HRESULT Slot10(SHORT*) = 0;
  virtual HRESULT Slot11(void**) = 0;
  virtual HRESULT get_MultiLODHandler(void** handler) = 0;  // 12
};

// The layer interface: slot 19 gives a layer's globe properties (null and
// S_FALSE when it has none).
struct IJobLayerContext : IUnknown {
  NIMBREL_IID("5C44152F-6D5A-4EC2-BC1F-E13AE9F5C7EE")
  virtual HRESULT Slot3(ILayer*) = 0;
  virtual HRESULT Slot4(ILayer*) = 0;
  virtual HRESULT Slot5(ILayer*) = 0;
  virtual HRESULT Slot6(ILayer*) = 0;
  virtual HRESULT Slot7(ILayer*, VARIANT_BOOL) = 0;
  virtual HRESULT Slot8() = 0;
  virtual HRESULT Slot9() = 0;
  virtual HRESULT Slot10() = 0;
  virtual HRESULT Slot11() = 0;
  virtual HRESULT Slot12() = 0;
  virtual HRESULT Slot13() = 0;
  virtual HRESULT Slot14() = 0;
  virtual HRESULT Slot15() = 0;
  virtual HRESULT Slot16() = 0;
  virtual HRESULT Slot17() = 0;
  virtual HRESULT Slot18() = 0;
  virtual HRESULT GetLayerGlobeProperties(ILayer* layer, ILayerGlobeProperties** properties) = 0;  // 19
};
