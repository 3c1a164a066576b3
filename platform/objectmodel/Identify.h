#pragma once
// What a layer has at a place: the identify of a layer within an envelope
// (with a search scale and, in the first form, a cancel tracker), the result
// list it fills (the object model's array of result elements), the result
// element (the layer it came from and, for a feature layer, the feature as
// its row) and the cancel tracker (ProgressObjects.h) a long search asks whether to go on.
// Feature layers answer with the features whose shapes meet the envelope;
// raster layers when a pixel with data lies in it.
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/ProgressObjects.h"

struct IGeometry;
struct IArray;
struct IRaster;

// The first form: scale, then identify with an optional tracker.
struct ILayerIdentify : IUnknown {
  NIMBREL_IID("0483DC2F-8726-4640-98CD-5888FF1A4FA4")
  // 3: S_OK with a new result list when something lies in the envelope,
  // S_FALSE (and null) when nothing does; E_ABORT when the tracker stopped it.
  virtual HRESULT Identify(IGeometry* envelope, ICancelTracker* tracker, IArray** result) = 0;
  virtual HRESULT put_SearchScale(double scale) = 0;  // 4
};

// The second form: identify within the envelope (slot 3), as the first.
struct ILayerIdentify2 : IUnknown {
  NIMBREL_IID("83033A90-D19F-11D2-8CD0-00C04F5B951E")
  virtual HRESULT Identify(IGeometry* envelope, IArray** result) = 0;  // 3
};

// A result element: the layer it came from.
struct IIdentifyResult : IUnknown {
  NIMBREL_IID("3947C520-D34A-11D2-8CD0-00C04F5B951E")
  NIMBREL_OM_RESERVED(3)
  NIMBREL_OM_RESERVED(4)
  NIMBREL_OM_RESERVED(5)
  virtual HRESULT get_Layer(IUnknown** layer) = 0;  // 6: counted
};

// A result element that carries a row (a feature for feature layers).
struct IIdentifyRow : IUnknown {
  NIMBREL_IID("061BDED1-1486-11D4-9FEC-00C04F6BC78E")
  NIMBREL_OM_RESERVED(3)
  virtual HRESULT get_Row(IUnknown** row) = 0;  // 4: counted
};

namespace nimbrel::om {
// A result element of a layer (counted) and, when given, its row.
HRESULT MakeIdentifyResult(IUnknown* layer, IUnknown* row, IUnknown** element);
}  // namespace nimbrel::om

struct IFeatureLayer;
namespace nimbrel::om {
// A feature layer's identify: its features (definition query applied) whose
// shapes meet the envelope, in search order, each as a result element of
// the layer with the feature as row. S_FALSE and no list when none does; a
// feature whose shape cannot be tested (a broken ring the geometry refuses)
// is passed over and said on standard error.
HRESULT IdentifyFeatures(IFeatureLayer* layer, IGeometry* envelope, ICancelTracker* tracker, IArray** result);

// A raster layer's identify: whether a cell of its grid that holds data
// (not the no-data value, inside the grid) lies in the envelope, the
// envelope taken into the raster's reference. One result element of the
// layer (no row) when one does; S_FALSE and no list when none does.
HRESULT IdentifyRaster(IUnknown* layer, IRaster* raster, IGeometry* envelope, ICancelTracker* tracker,
                       IArray** result);
}  // namespace nimbrel::om
