#pragma once
// The drawing-delegate wrapper of the tree library (class {10ACA9B4-...}):
// installed as a feature layer's drawing delegate (ILayerDrawDelegate) for
// a cook, it hands every feature the layer draws to the recording tree
// (IMultiLODTree::OutputFeatureNode with the feature, its shape and drape
// flag 0) while the display the layer draws into is recording, and then lets
// the feature draw: through the delegate it wraps, or, with none, the
// layer's ordinary way (S_FALSE). Drawn into a display that does not record,
// it only passes the feature on.
#include "platform/com/ComTypes.h"

// The wrapper: the delegate it wraps (null: none).
struct ILayerDrawWrapper : IUnknown {
  NIMBREL_IID("BDF90C29-CEB1-11D3-9F6F-00C04F6BC619")
  virtual HRESULT putref_Delegate(IUnknown* delegate) = 0;  // 3: E_INVALIDARG without ILayerDrawDelegate
  virtual HRESULT get_Delegate(IUnknown** delegate) = 0;    // 4
};

// The layer the wrapper draws for (as IFeatureLayer; kept without a reference).
struct ILayerDrawWrapperLayer : IUnknown {
  NIMBREL_IID("883FEA13-CDCA-45D6-BE48-02D7FF11AA01")
  virtual HRESULT putref_Layer(IUnknown* featureLayer) = 0;  // 3
  virtual HRESULT get_Layer(IUnknown** featureLayer) = 0;    // 4
};

inline constexpr CLSID CLSID_LayerDrawWrapper = MakeGuid("10ACA9B4-485E-4A60-A3F3-21CB679FCAFB");

namespace MLT {

// Registers the wrapper class for creation by class id (once).
void RegisterLayerDrawWrapper();

}  // namespace MLT
