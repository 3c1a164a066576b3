#include "display/Skyvane.h"

Skyvane::Skyvane(IUnknown* outer) : SimpleSkyvane(outer) {}

Skyvane::~Skyvane() = default;

const WCHAR* Skyvane::GetClassName() { return u"Skyvane"; }

HRESULT Skyvane::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_Skyvane;
  return S_OK;
}
