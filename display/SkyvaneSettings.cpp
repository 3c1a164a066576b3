// The display's rendering settings that hosts set and read between frames.
#include "display/Skyvane.h"

HRESULT Skyvane::get_GlobeRadius(double* radius) {
  if (radius == nullptr) return E_POINTER;
  *radius = globeRadius;
  return S_OK;
}
