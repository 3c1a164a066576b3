#pragma once
// SkyvaneEventsHelper: lets a client receive a display's events without the
// display holding a reference to the client. The helper advises itself on
// the display's ISkyvaneEvents connection point and forwards every event to
// the client (the target), which it holds without a reference; the display's
// point holds the helper. A client connects, and later disconnects.
//
// The target is not counted, so a client must call Disconnect or ClearTarget
// before it goes away (for example in its destructor): an event forwarded
// after that would reach a destroyed object. Events arriving while no target
// is held (after ClearTarget) are answered S_OK and dropped. Connect reports
// a failed Advise and then stays unconnected.
#include "framework/SkyvaneEvents.h"
#include "framework/Unknown.h"

inline constexpr CLSID CLSID_SkyvaneEventsHelper = MakeGuid("A3304FDF-744A-4895-B675-2CF89A3A9978");

class SkyvaneEventsHelper : public velmar::Unknown, public IConnectionHelper, public ISkyvaneEvents {
 public:
  explicit SkyvaneEventsHelper(IUnknown* outer = nullptr);
  ~SkyvaneEventsHelper() override;

  VELMAR_DELEGATING_UNKNOWN

  HRESULT InternalQueryInterface(REFIID riid, void** ppv) override;
  const WCHAR* GetClassName() override;
  HRESULT GetClassID(CLSID* clsid) override;
  // The forwarder sub-object (counted).
  virtual HRESULT GetEventSink(void** sink);

  // IConnectionHelper
  HRESULT Connect(IUnknown* target, REFIID iid, IUnknown* source) override;
  HRESULT Disconnect(IUnknown* source) override;
  HRESULT GetTarget(IUnknown** target) override;
  HRESULT ClearTarget() override;

  // ISkyvaneEvents: each forwards to the same slot of the target.
  HRESULT OnActiveViewerChanged(ISceneViewer* viewer) override;
  HRESULT OnViewerAdded(ISceneViewer* viewer) override;
  HRESULT OnViewerRemoved(ISceneViewer* viewer) override;
  HRESULT OnNavigationStopped() override;
  HRESULT OnLayerCachingStarted(BSTR layerName) override;
  HRESULT OnLayerCachingFinished() override;
  HRESULT Event9(ISceneViewer* viewer, VARIANT_BOOL* handled) override;
  HRESULT Event10(ISceneViewer* viewer) override;
  HRESULT Event11(ILayer* layer) override;
  HRESULT Event12(ILayer* layer) override;

 private:
  ISkyvaneEvents* target_ = nullptr;  // not counted
  IUnknown* source_ = nullptr;        // not counted
  DWORD cookie_ = 0;
  IID connectionIid_{};
};
