#pragma once
// The drawing delegate of a feature layer: an object the layer hands each
// feature it draws (phase 1 every feature, phase 4 the selection) before it
// draws the feature itself. S_OK: the delegate drew it; S_FALSE: the layer
// draws it its ordinary way (symbol, draw parameter, the display's drawing
// for the shape's type; a multipatch through IDraw::Draw); a failure ends
// the layer's drawing with that HRESULT. ILayerDrawDelegates gets and sets a
// layer's delegate (null: none).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/ObjectBase.h"

struct ILayerDrawDelegate : IUnknown {
  NIMBREL_IID("40A9E884-5533-11D0-98BE-00805F7CED21")
  virtual HRESULT DrawFeature(IFeature* feature, IGeometry* shape, LONG phase, IUnknown* display) = 0;  // 3
};

struct ILayerDrawDelegates : IUnknown {
  NIMBREL_IID("3F6C2A71-0B5E-4C8D-9E21-7A4D5B6C8E90")
  virtual HRESULT get_DrawDelegate(IUnknown** delegate) = 0;     // 3: null and S_OK when none
  virtual HRESULT putref_DrawDelegate(IUnknown* delegate) = 0;   // 4: E_INVALIDARG without ILayerDrawDelegate
};
