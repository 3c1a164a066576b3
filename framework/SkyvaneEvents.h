#pragma once
// The display's outgoing events (ISkyvaneEvents) and the connection helper
// interface through which a client receives them without the display holding
// a reference to the client.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ConnectionHelper.h"
#include "platform/objectmodel/Layer.h"

struct ISceneViewer;  // a viewer window of the host

struct ISkyvaneEvents : IUnknown {
  NIMBREL_IID("E4E37AC7-6F8A-4F4A-B7C3-DB44375E8C5B")
  virtual HRESULT OnActiveViewerChanged(ISceneViewer* viewer) = 0;                // 3
  virtual HRESULT OnViewerAdded(ISceneViewer* viewer) = 0;                        // 4
  virtual HRESULT OnViewerRemoved(ISceneViewer* viewer) = 0;                      // 5
  virtual HRESULT OnNavigationStopped() = 0;                                      // 6
  virtual HRESULT OnLayerCachingStarted(BSTR layerName) = 0;                      // 7
  virtual HRESULT OnLayerCachingFinished() = 0;                                   // 8
  // Before the frame's own drawing; a sink that drew sets *handled.
  virtual HRESULT Event9(ISceneViewer* viewer, VARIANT_BOOL* handled) = 0;        // 9
  // After the frame's drawing.
  virtual HRESULT Event10(ISceneViewer* viewer) = 0;                              // 10
  // A layer whose whole-layer feature processing answered 1 (11) or 2 (12).
  virtual HRESULT Event11(ILayer* layer) = 0;                                     // 11
  virtual HRESULT Event12(ILayer* layer) = 0;                                     // 12
};
inline constexpr IID IID_ISkyvaneEvents = ISkyvaneEvents::kIID;

// The host's connection helper interface, one type with the object model's
// (Connect advises the helper on source's connection point for iid and
// forwards its events to target, held without a reference).
using IConnectionHelper = IEventConnectionHelper;
inline constexpr IID IID_IConnectionHelper = IConnectionHelper::kIID;
