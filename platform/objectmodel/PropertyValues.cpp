/*
 * Carries text and boolean values between C++ types and the VARIANTs of a property set, each
 * function refusing null arguments before it touches the set and clearing its own VARIANT before
 * it returns.
 */
#include "platform/objectmodel/PropertyValues.h"

#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/objectmodel/PropertySet.h"

namespace nimbrel::om {

bool ReadTextProperty(IPropertySet* set, const char16_t* name, BString& value, HRESULT* read) {
  if (read) *read = S_OK;
  if (set == nullptr || name == nullptr) return false;
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  const HRESULT hr = set->GetProperty(key, &v);
  const bool found = hr == S_OK && v.vt == VT_BSTR;
  if (read) *read = hr == S_OK || v.vt == VT_EMPTY ? S_OK : hr;
  // The length comes from the BSTR's own prefix, so embedded zero characters do not cut the text
  // short; a null bstrVal counts as length 0.
  if (found) value = BString(v.bstrVal, SysStringLen(v.bstrVal));
  VariantClear(&v);
  return found;
}

HRESULT WriteTextProperty(IPropertySet* set, const char16_t* name, const BString& text) {
  if (set == nullptr || name == nullptr) return E_POINTER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text.Copy();
  // A null copy is replaced here because the value goes out as VT_BSTR.
  if (!v.bstrVal) v.bstrVal = SysAllocString(u"");
  const HRESULT hr = set->SetProperty(BString(name), v);
  VariantClear(&v);
  return hr;
}

bool ReadTrueProperty(IPropertySet* set, const char16_t* name) {
  if (set == nullptr || name == nullptr) return false;
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  // VARIANT_TRUE is -1, so a VT_BOOL that holds 1 reads as false.
  const bool on = SUCCEEDED(set->GetProperty(key, &v)) && v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
  VariantClear(&v);
  return on;
}

bool HasProperty(IPropertySet* set, const char16_t* name) {
  if (set == nullptr || name == nullptr) return false;
  VARIANT v;
  VariantInit(&v);
  BString key(name);
  const bool has = set->GetProperty(key, &v) == S_OK && v.vt != VT_EMPTY;
  VariantClear(&v);
  return has;
}

}  // namespace nimbrel::om
