#pragma once
// How the display turns a picked (layer, id) into the object it names, and
// asks a group whether it holds a layer (all interface ids ours).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"

struct IPoint;

// On a layer's globe properties: two resolution flags, both false by default.
struct ILayerPickResolution : IUnknown {
  NIMBREL_IID("4D1F7A62-3B8E-4C05-9A71-2E6B5C8D0F13")
  // 3/4: the layer's picked names are not resolved to objects.
  virtual HRESULT get_NoResolution(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_NoResolution(VARIANT_BOOL on) = 0;
  // 5/6: a picked id of a feature layer is the feature's object id (not
  // the position of the feature in an unfiltered search).
  virtual HRESULT get_ResolveByObjectId(VARIANT_BOOL* on) = 0;
  virtual HRESULT put_ResolveByObjectId(VARIANT_BOOL on) = 0;
};

// A layer whose picked ids are point identifiers: the presence of this
// interface (or of IPointIdLookup) says so.
struct IPointIdPicking : IUnknown {
  NIMBREL_IID("4D1F7A63-3B8E-4C05-9A71-2E6B5C8D0F13")
};

// A layer that finds the object a point identifier names.
struct IPointIdLookup : IUnknown {
  NIMBREL_IID("4D1F7A64-3B8E-4C05-9A71-2E6B5C8D0F13")
  // 3: the object of the point's id (S_OK), S_FALSE or a failure when none;
  // filter may be null.
  virtual HRESULT FindByPoint(IPoint* point, IUnknown* filter, IUnknown** object) = 0;
};

// The identifier a point carries (points of the object model; 0 when unset).
struct IPointIdentifier : IUnknown {
  NIMBREL_IID("4D1F7A65-3B8E-4C05-9A71-2E6B5C8D0F13")
  virtual HRESULT put_PointId(LONG id) = 0;   // 3
  virtual HRESULT get_PointId(LONG* id) = 0;  // 4
};

// A layer that answers itself whether it holds another layer.
struct ILayerMembership : IUnknown {
  NIMBREL_IID("4D1F7A66-3B8E-4C05-9A71-2E6B5C8D0F13")
  virtual HRESULT HoldsLayer(IUnknown* layer, VARIANT_BOOL* holds) = 0;  // 3
};
