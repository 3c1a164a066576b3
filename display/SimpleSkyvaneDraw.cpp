// The display's geometry drawing interface: the draw parameter.
#include "display/SimpleSkyvane.h"

HRESULT SimpleSkyvane::get_DrawParameter(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  value->vt = VT_I4;
  value->lVal = drawParameter;
  return S_OK;
}

HRESULT SimpleSkyvane::put_DrawParameter(VARIANT value) {
  if (value.vt != VT_I4) return E_INVALIDARG;
  drawParameter = value.lVal;
  return S_OK;
}
