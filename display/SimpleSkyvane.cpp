#include "display/SimpleSkyvane.h"

SimpleSkyvane::SimpleSkyvane(IUnknown* outer) : velmar::Unknown(outer) {}

SimpleSkyvane::~SimpleSkyvane() = default;

const WCHAR* SimpleSkyvane::GetClassName() { return u"SimpleSkyvane"; }

HRESULT SimpleSkyvane::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_SimpleSkyvane;
  return S_OK;
}
