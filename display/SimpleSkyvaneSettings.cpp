// The z and drawing settings of the private 3D interface, shared by both
// display classes.
#include <cmath>
#include <limits>

#include "display/SimpleSkyvane.h"

// Stores and returns the settings that the drawing methods read: option flags, the selecting
// state, the draw flags and the parts of zTransform. Getters refuse a null pointer, and setters of
// heights refuse values that cannot be used before they change anything. A pass over facet normals
// depends on two of them: optionFlagA keeps it from starting, and while it runs the z factor
// cannot change.
HRESULT SimpleSkyvane::put_OptionFlagA(VARIANT_BOOL on) {
  optionFlagA = on;
  return S_OK;
}
HRESULT SimpleSkyvane::get_OptionFlagA(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = optionFlagA;
  return S_OK;
}
HRESULT SimpleSkyvane::put_OptionFlagB(VARIANT_BOOL on) {
  optionFlagB = on;
  return S_OK;
}
HRESULT SimpleSkyvane::get_OptionFlagB(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = optionFlagB;
  return S_OK;
}

HRESULT SimpleSkyvane::get_ConstantZ(double* z) {
  if (z == nullptr) return E_POINTER;
  *z = zTransform.useConstant ? zTransform.constantZ : std::numeric_limits<double>::quiet_NaN();
  return S_OK;
}
HRESULT SimpleSkyvane::put_ConstantZ(double z) {
  // NaN clears the constant; an infinite height cannot be drawn.
  if (std::isinf(z)) return E_INVALIDARG;
  // The flag, not the number, says whether a constant applies; get_ConstantZ answers NaN when it
  // is off, so its result can be put back unchanged.
  zTransform.useConstant = !std::isnan(z);
  zTransform.constantZ = z;
  return S_OK;
}
HRESULT SimpleSkyvane::get_ZOffset(double* offset) {
  if (offset == nullptr) return E_POINTER;
  *offset = zTransform.offset;
  return S_OK;
}
HRESULT SimpleSkyvane::put_ZOffset(double offset) {
  // Refuses NaN as well as infinity, as there is no "unset" offset.
  if (!std::isfinite(offset)) return E_INVALIDARG;
  zTransform.offset = offset;
  return S_OK;
}
HRESULT SimpleSkyvane::get_ZFactor(double* factor) {
  if (factor == nullptr) return E_POINTER;
  *factor = zTransform.factor;
  return S_OK;
}
HRESULT SimpleSkyvane::put_ZFactor(double factor) {
  // BeginFacetNormals takes this lock and EndFacetNormals releases it. Until then a new factor is
  // ignored but reported as success, even an invalid one.
  if (zFactorLocked) return S_OK;
  if (!std::isfinite(factor)) return E_INVALIDARG;
  zTransform.factor = factor;
  return S_OK;
}

HRESULT SimpleSkyvane::put_IsSelecting(VARIANT_BOOL on) {
  isSelecting = on;
  return S_OK;
}
HRESULT SimpleSkyvane::get_IsSelecting(VARIANT_BOOL* on) {
  if (on == nullptr) return E_POINTER;
  *on = isSelecting;
  return S_OK;
}
HRESULT SimpleSkyvane::get_DrawFlags(LONG* flags) {
  if (flags == nullptr) return E_POINTER;
  *flags = drawFlags;
  return S_OK;
}
HRESULT SimpleSkyvane::put_DrawFlags(LONG flags) {
  drawFlags = flags;
  return S_OK;
}
