#pragma once
// Numbers out of VARIANTs for the attribute columns and the attribute cache:
// the VARIANT's own type says how its bits are read, so that a VT_R8 in a
// float column or a VT_I4 in a double column keeps its value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "platform/com/Variant.h"

namespace i3s {

// The null value of a column or cache field of element type T.
template <class T>
T NullValue() {
  if constexpr (std::is_same_v<T, short>) return std::numeric_limits<short>::min();
  else if constexpr (std::is_same_v<T, int>) return std::numeric_limits<int>::min();
  else if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::quiet_NaN();
  else return T(0);  // object ids
}

// The value of a numeric VARIANT in T (a floating value outside an integer
// type's range gives the null value); false for a VARIANT that holds no number.
template <class T>
bool NumberOf(const VARIANT& v, T* out) {
  auto put = [out](auto x) {
    if constexpr (std::is_floating_point_v<T>) *out = static_cast<T>(x);
    else if constexpr (std::is_floating_point_v<decltype(x)>)
      // double(max) of a 64-bit type rounds up to 2^63 or 2^64, out of range
      // itself: the bound that holds is "below 2^digits".
      *out = std::isfinite(x) && x >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
                     x <= static_cast<double>(std::numeric_limits<T>::max()) &&
                     x < std::ldexp(1.0, std::numeric_limits<T>::digits)
                 ? static_cast<T>(x)
                 : NullValue<T>();
    else *out = static_cast<T>(x);  // integers keep their low bits, as the union would
  };
  switch (v.vt) {
    case VT_I1: put(v.cVal); return true;
    case VT_UI1: put(v.bVal); return true;
    case VT_I2: put(v.iVal); return true;
    case VT_UI2: put(v.uiVal); return true;
    case VT_I4:
    case VT_INT: put(v.lVal); return true;
    case VT_UI4:
    case VT_UINT: put(v.ulVal); return true;
    case VT_I8: put(v.llVal); return true;
    case VT_UI8: put(v.ullVal); return true;
    case VT_R4: put(v.fltVal); return true;
    case VT_R8: put(v.dblVal); return true;
    case VT_DATE: put(v.date); return true;
    case VT_BOOL: put(v.boolVal != 0 ? 1 : 0); return true;
    default: return false;
  }
}

}  // namespace i3s
