/*
 * Pins a variant's array for the life of a scope so that its elements can be read through a raw
 * pointer, and can build an independent vector from them. Constructor and destructor both reach
 * the array through the stored variant, so the array, and for a by-reference variant the pointer
 * to it, must stay in place until the scope ends.
 */
#include "framework/SafeArray.h"

#include <cstring>

#include "platform/com/Bstr.h"

namespace velmar {

SafeArray::SafeArray(const VARIANT& var) : var_(var) {
  SAFEARRAY* array = Array();
  if (!array) return;
  elementType_ = VARTYPE(var_.vt & VT_TYPEMASK);
  if (SUCCEEDED(SafeArrayLock(array))) locked_ = true;
  long long count = array->cDims ? 1 : 0;
  // A 2 by 3 array counts 6 elements; one without dimensions counts 0.
  for (USHORT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
  count_ = int(count);
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
    data_ = data;
    accessed_ = true;
  }
}

SafeArray::~SafeArray() {
  SAFEARRAY* array = Array();
  if (!array) return;
  if (accessed_ && SUCCEEDED(SafeArrayUnaccessData(array))) accessed_ = false;
  if (locked_) SafeArrayUnlock(array);
}

SAFEARRAY* SafeArray::Array() const {
  if (!(var_.vt & VT_ARRAY)) return nullptr;
  if (var_.vt & VT_BYREF) return var_.pparray ? *var_.pparray : nullptr;
  return var_.parray;
}

HRESULT SafeArray::ToVariant(VARIANT* out) const {
  if (!out) return E_POINTER;
  // VariantInit does not release old contents, so out must not own anything on entry.
  VariantInit(out);
  if (!data_) return VariantCopy(out, &var_);
  // All dimensions are flattened into one. The new elements start zeroed, which the VT_VARIANT
  // case needs because VariantCopy clears its target first.
  SAFEARRAY* copy = SafeArrayCreateVector(elementType_, 0, ULONG(count_));
  if (!copy) return E_OUTOFMEMORY;
  void* target = nullptr;
  HRESULT hr = SafeArrayAccessData(copy, &target);
  if (FAILED(hr)) {
    SafeArrayDestroy(copy);
    return hr;
  }
  switch (elementType_) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_UI1:
    case VT_I8:
      std::memcpy(target, data_, size_t(SafeArrayGetElemsize(copy)) * size_t(count_));
      break;
    case VT_BSTR: {
      auto* from = static_cast<BSTR*>(data_);
      auto* to = static_cast<BSTR*>(target);
      for (int i = 0; i < count_; ++i) to[i] = SysAllocString(from[i]);
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      auto* from = static_cast<IUnknown**>(data_);
      auto* to = static_cast<IUnknown**>(target);
      for (int i = 0; i < count_; ++i) {
        to[i] = from[i];
        if (to[i]) to[i]->AddRef();
      }
      break;
    }
    case VT_VARIANT: {
      auto* from = static_cast<VARIANT*>(data_);
      auto* to = static_cast<VARIANT*>(target);
      for (int i = 0; i < count_; ++i) VariantCopy(&to[i], &from[i]);
      break;
    }
    default:
      break;  // other element types stay zero-filled
  }
  // The access lock must be gone before the array is handed over, or the caller's VariantClear
  // would fail on a locked array.
  SafeArrayUnaccessData(copy);
  out->vt = VARTYPE(VT_ARRAY | elementType_);
  out->parray = copy;
  return S_OK;
}

}  // namespace velmar
