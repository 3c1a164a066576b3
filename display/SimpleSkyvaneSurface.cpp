// Surface heights of the display's first globe view.
#include <cmath>

#include "display/SimpleSkyvane.h"
#include "display/SkyvaneGlobeView.h"

// Multiplies the view's level-of-detail bias by biasFactor for this one lookup and puts the old
// value back at the end. Fails with E_FAIL while there is no first view; height must not be null,
// but point may be.
HRESULT SimpleSkyvane::QuerySurfacePoint(bool zeroSurface, double longitude, double latitude, double z, bool fine,
                                         float biasFactor, double* height, WKSPointZ* point) {
  if (viewRecords.GetCount() == 0 || viewRecords[0] == nullptr || viewRecords[0]->view == nullptr) return E_FAIL;
  SkyvaneGlobeView* view = viewRecords[0]->view;
  const float bias = view->GetLodBias(1);
  view->SetLodBias(1, bias * biasFactor);
  double xyz[3] = {0, 0, 0};
  if (point != nullptr) {
    xyz[0] = point->X;
    xyz[1] = point->Y;
    xyz[2] = point->Z;
  }
  // Latitude comes first here, the reverse of the parameter order.
  const double latLon[2] = {latitude, longitude};
  double extra = 0.0;
  if (zeroSurface) {
    view->FindZeroSurfacePoint(latLon, z, fine, xyz, &extra);
  } else {
    view->FindSurfacePoint(latLon, z, fine, xyz, &extra);
  }
  // The globe has radius 1 in these coordinates, so the vector's length minus 1 is the height in
  // globe radii: a length of 1.001 with a globeRadius of 6371000 gives 6371.
  if (point != nullptr) *point = WKSPointZ{xyz[0], xyz[1], xyz[2]};
  *height = (std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]) - 1.0) * globeRadius;
  view->SetLodBias(1, bias);
  return S_OK;
}

bool SimpleSkyvane::IsGlobePosition(double longitude, double latitude) {
  // The comparisons also refuse NaN.
  return longitude >= -360.0 && longitude <= 360.0 && latitude >= -90.0 && latitude <= 90.0;
}

HRESULT SimpleSkyvane::GetSurfaceHeight(double longitude, double latitude, double z, VARIANT_BOOL fine,
                                        VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) {
  if (height == nullptr) return E_POINTER;
  *height = 0.0;
  if (!IsGlobePosition(longitude, latitude)) return E_INVALIDARG;
  // While the globe radius is unknown (-1) a height would come out with the wrong sign.
  if (!(globeRadius > 0.0)) return E_FAIL;
  const HRESULT hr =
      QuerySurfacePoint(false, longitude, latitude, z, fine != 0, fine ? 12.0f : 1.2f, height, point);
  // Divides the vertical exaggeration out unless the caller keeps it: 3000 with a terrainScale of
  // 2 becomes 1500.
  if (SUCCEEDED(hr) && !keepExaggeration && terrainScale != 0.0) *height /= terrainScale;
  return hr;
}
