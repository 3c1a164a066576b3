#pragma once
// Small typed helpers over ComPtr: 64-bit counts brought to 32 bits, the
// extent of an object-model object, calls that take an array of interface
// pointers, and a guard that restores a setting when a scope ends.
#include <cstdint>
#include <vector>

#include "framework/ComPtr.h"
#include "platform/objectmodel/Clone.h"
#include "platform/objectmodel/Geometry.h"
#include "platform/plinthos/ConversionErrors.h"

namespace velmar {

// Calls the 64-bit count getter of the held interface. A failing getter: *out
// gets the value (0x7FFFFFFF when it does not fit) and its HRESULT is returned.
// A count beyond 32 bits is reported with LogCountConversionError and answers
// 0x80040959.
template <class I>
HRESULT GetCountAsInt32(ComPtr<I>& object, HRESULT (I::*getter)(LONGLONG*), int* out) {
  if (!out) return E_POINTER;
  if (!object) return E_POINTER;
  LONGLONG value = 0;
  HRESULT hr = (object.GetInterfacePtr()->*getter)(&value);
  bool fits = value >= INT32_MIN && value <= INT32_MAX;
  if (FAILED(hr)) {
    *out = fits ? int(value) : 0x7FFFFFFF;
    return hr;
  }
  if (fits) {
    *out = int(value);
    return S_OK;
  }
  LogCountConversionError(value);
  return E_COUNT_DOES_NOT_FIT;
}

// The envelope of a clone of obj. A null object succeeds with nothing; one
// without IClone answers E_NOINTERFACE; a clone that comes back null, E_FAIL.
inline HRESULT GetObjectExtent(IUnknown* object, IEnvelope** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return S_OK;
  ComPtr<IClone> clone(object);
  if (!clone) return E_NOINTERFACE;
  ComPtr<IClone> copy;
  HRESULT hr = clone->Clone(&copy);
  if (FAILED(hr)) return hr;
  if (!copy) return E_FAIL;
  return copy->QueryInterface(__uuidof(IEnvelope), reinterpret_cast<void**>(out));
}

// Passes (count, array) to a method of the held interface that takes an array
// of interface pointers; the array is a temporary copy of list.
template <class I, class P>
HRESULT CallWithPointerArray(ComPtr<I>& target, HRESULT (I::*method)(LONG, P**), P* const* list, LONG count) {
  if (!target) return E_POINTER;
  std::vector<P*> array(list, list + (count > 0 ? count : 0));
  return (target.GetInterfacePtr()->*method)(count, array.data());
}

// Calls setter(saved) on the interface when the scope ends, then releases it.
template <class I, class V>
class RestoreOnExit {
 public:
  RestoreOnExit(I* target, HRESULT (I::*setter)(V), V saved) : target_(target), setter_(setter), saved_(saved) {}
  ~RestoreOnExit() {
    if (target_) (target_.GetInterfacePtr()->*setter_)(saved_);
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

  // Forgets the target: nothing is restored.
  void Dismiss() { target_.Release(); }

 private:
  ComPtr<I> target_;
  HRESULT (I::*setter_)(V);
  V saved_;
};

}  // namespace velmar
