// The display's view state (IDisplay3DPriv3 slots 33 and 58): the geometry
// and object a drawing is about, read by the display's view filter and the
// z transform.
#include <limits>

#include "display/SimpleSkyvane.h"
#include "display/Skyvane.h"
#include "display/SkyvaneMultiLODHandler.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Feature.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/objectmodel/SpatialReference.h"

// Returns the geometry in the target's spatial reference. The input itself is not projected; a
// clone is, and whenever there is no target, no source reference, no difference or no successful
// projection, the input comes back as it was.
velmar::ComPtr<IGeometry> SimpleSkyvane::GeometryInReference(IGeometry* geometry, IUnknown* target) {
  velmar::ComPtr<IGeometry> same(geometry);
  velmar::ComPtr<ISpatialReference> to(target);
  if (!to) return same;
  ISpatialReference* from = nullptr;
  if (FAILED(geometry->get_SpatialReference(&from)) || from == nullptr) return same;
  velmar::ComPtr<ISpatialReference> own;
  // Attach takes over the reference that get_SpatialReference returned, so from stays valid until
  // own goes out of scope.
  own.Attach(from);
  VARIANT_BOOL equal = VARIANT_FALSE;
  velmar::ComPtr<IClone> a(static_cast<IUnknown*>(from)), b(target);
  if (from == static_cast<ISpatialReference*>(to) || (a && b && SUCCEEDED(a->IsEqual(b, &equal)) && equal))
    return same;
  velmar::ComPtr<IClone> source(static_cast<IUnknown*>(geometry));
  IClone* copy = nullptr;
  if (!source || FAILED(source->Clone(&copy)) || copy == nullptr) return same;
  velmar::ComPtr<IGeometry> projected(static_cast<IUnknown*>(copy));
  // projected holds its own reference by now, so the one from Clone is dropped here.
  copy->Release();
  if (!projected || FAILED(projected->Project(to))) return same;
  return projected;
}

HRESULT SimpleSkyvane::putref_ViewObject(IGeometry* geometry, IUnknown* object, SHORT value) {
  if (geometry == nullptr) return E_INVALIDARG;
  MLT::MLT_Handler* h = Handler();
  viewGeometry = GeometryInReference(geometry, h != nullptr ? h->spatialReference : nullptr);
  viewObject = velmar::ComPtr<IUnknown>();
  viewValueFirst = 0;
  viewValueSecond = 0;
  // Clears the low 16 bits and keeps the high ones: 0x00030001 becomes 0x00030000.
  pendingViewDraw = static_cast<LONG>(static_cast<ULONG>(pendingViewDraw) & 0xFFFF0000u);
  // A feature with a small object id is the view object; any other value
  // belongs to the geometry alone.
  LONGLONG id = 65535;
  velmar::ComPtr<IFeature> feature(object);
  // The limit is exclusive: id 65534 makes the object the view object, 65535 does not. A failed
  // read is refused as well.
  if (feature && SUCCEEDED(feature->get_OID(&id)) && id < 65535) {
    viewObject = velmar::ComPtr<IUnknown>(object);
    viewValueFirst = value;
    pendingViewDraw = -1;
  } else {
    viewValueSecond = value;
  }
  return S_OK;
}

// Returns to an identity z transform (offset 0, factor 1, no constant) and no view geometry or
// object. The Skyvane constructor calls it too, so new view state fields need their starting value
// here.
HRESULT SimpleSkyvane::ResetViewState() {
  zTransform.offset = 0.0;
  zTransform.factor = 1.0;
  zTransform.constantZ = std::numeric_limits<double>::quiet_NaN();
  zTransform.useConstant = false;
  viewGeometry = velmar::ComPtr<IGeometry>();
  viewObject = velmar::ComPtr<IUnknown>();
  viewValueFirst = 0;
  viewValueSecond = 0;
  pendingViewDraw = 0;
  storedShort = 0;
  return S_OK;
}

HRESULT Skyvane::putref_ViewObject(IGeometry* geometry, IUnknown* object, SHORT value) {
  return SimpleSkyvane::putref_ViewObject(geometry, object, value);
}
