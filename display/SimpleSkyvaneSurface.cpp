// Surface heights of the display's first globe view.
#include <cmath>

#include "display/SimpleSkyvane.h"
#include "display/SkyvaneGlobeView.h"

HRESULT SimpleSkyvane::GetSurfaceHeight(double longitude, double latitude, double z, VARIANT_BOOL fine,
                                        VARIANT_BOOL keepExaggeration, double* height, WKSPointZ* point) {
  if (height == nullptr) return E_POINTER;
  // The comparisons also refuse NaN.
  if (!(longitude >= -360.0 && longitude <= 360.0) || !(latitude >= -90.0 && latitude <= 90.0)) {
    *height = 0.0;
    return E_INVALIDARG;
  }
  *height = 0.0;
  if (viewRecords.GetCount() == 0 || viewRecords[0] == nullptr || viewRecords[0]->view == nullptr) return E_FAIL;
  SkyvaneGlobeView* view = viewRecords[0]->view;
  const float bias = view->GetLodBias(1);
  view->SetLodBias(1, fine ? bias * 12.0f : bias * 1.2f);
  double xyz[3] = {0, 0, 0};
  if (point != nullptr) {
    xyz[0] = point->X;
    xyz[1] = point->Y;
    xyz[2] = point->Z;
  }
  const double latLon[2] = {latitude, longitude};
  double extra = 0.0;
  view->FindSurfacePoint(latLon, z, fine != 0, xyz, &extra);
  if (point != nullptr) {
    point->X = xyz[0];
    point->Y = xyz[1];
    point->Z = xyz[2];
  }
  double h = (std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1] + xyz[2] * xyz[2]) - 1.0) * globeRadius;
  if (!keepExaggeration && terrainScale != 0.0) h /= terrainScale;
  *height = h;
  view->SetLodBias(1, bias);
  return S_OK;
}
