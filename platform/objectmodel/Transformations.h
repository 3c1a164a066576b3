#pragma once
// Datum and vertical transformations between two spatial references over
// PROJ: the environment chooses one over an extent, a point is projected
// with it. Only grids in the local PROJ data folder are used (never the
// network). The horizontal system is taken by its code and the vertical
// one by its code (0: ellipsoidal heights).
#include "platform/com/ComTypes.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/ObjectBase.h"
#include "platform/objectmodel/SpatialReference.h"

// On the spatial reference environment.
struct ITransformationChoice : IUnknown {
  NIMBREL_IID("D2515B2F-5946-4697-BEFF-F3271B0403C8")
  // 3: the transformation from one reference to the other over extent
  // (null: anywhere); E_FAIL when PROJ offers none.
  virtual HRESULT ChooseTransformation(ISpatialReference* from, ISpatialReference* to, IEnvelope* extent,
                                       IUnknown** transformation) = 0;
  // 4/5: a process-wide 16-bit setting of the environment (default 0) that
  // callers hold at a value for the length of a task and then put back.
  virtual HRESULT get_HeldSetting(SHORT* value) = 0;
  virtual HRESULT put_HeldSetting(SHORT value) = 0;
};

// On a point.
struct IPointProjection : IUnknown {
  NIMBREL_IID("134B247E-83F6-471C-9AD1-11C35312D5EF")
  // 3: projects x, y and z into to with the transformation; E_FAIL (the
  // point unchanged) when it cannot.
  virtual HRESULT ProjectWithTransformation(ISpatialReference* to, IUnknown* transformation) = 0;
};

namespace nimbrel::om {

HRESULT ChooseTransformation(ISpatialReference* from, ISpatialReference* to, IEnvelope* extent,
                             IUnknown** transformation);
// Applies the transformation to one position; false when it fails.
bool ApplyTransformation(IUnknown* transformation, double* x, double* y, double* z);

}  // namespace nimbrel::om
