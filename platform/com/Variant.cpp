#include "platform/com/Variant.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com/Dispatch.h"
#include "platform/com/SafeArray.h"

namespace {

bool IsScalarType(VARTYPE base) {
  switch (base) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR:
    case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Plain values may be empty, null or scalar. VT_VARIANT is accepted only along with VT_ARRAY or
// VT_BYREF, because a variant cannot directly hold another one; other flag bits make the type
// invalid.
bool IsValidType(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
  if (flags == 0) return base == VT_EMPTY || base == VT_NULL || IsScalarType(base);
  return IsScalarType(base) || base == VT_VARIANT;
}

// Bytes of a scalar value that a VT_BYREF points to.
size_t ValueSize(VARTYPE base) {
  switch (base) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    default: return 8;
  }
}

// Copies by byte length, so embedded nulls and an odd last byte survive. *hr is written on failure
// alone, so the caller must set it to S_OK first.
BSTR CopyBstr(BSTR s, HRESULT* hr) {
  if (!s) return nullptr;
  BSTR copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s), SysStringByteLen(s));
  if (!copy) *hr = E_OUTOFMEMORY;
  return copy;
}

// ------------------------------------------------------------ numbers

struct Number {
  // kind tells which field counts: i for kInt and kCy (where it holds ten-thousandths), u for
  // kUInt, d for kReal. The others may be stale.
  enum Kind { kInt, kUInt, kReal, kCy } kind = kInt;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Trimmed ASCII text of a BSTR; false when it has other characters.
bool AsciiText(BSTR s, std::string& out) {
  UINT n = SysStringLen(s);
  UINT first = 0;
  while (first < n && IsSpace(s[first])) ++first;
  while (n > first && IsSpace(s[n - 1])) --n;
  out.clear();
  for (UINT k = first; k < n; ++k) {
    if (s[k] == 0 || s[k] > 0x7F) return false;
    out.push_back(char(s[k]));
  }
  return true;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t k = 0; k < n; ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[k]) return false;
  }
  return true;
}

// Invariant number text: [sign] digits [. digits] [e [sign] digits].
HRESULT ParseNumber(BSTR s, Number& n) {
  // The scan checks the whole text first because from_chars would stop at trailing characters
  // without an error and would also accept words such as inf and nan. Then "-12.5e3" becomes the
  // real -12500.
  std::string t;
  if (!AsciiText(s, t) || t.empty()) return DISP_E_TYPEMISMATCH;
  size_t k = 0;
  bool negative = false;
  if (t[k] == '+' || t[k] == '-') negative = t[k++] == '-';
  size_t digits = 0;
  bool integral = true;
  while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++digits;
  if (k < t.size() && t[k] == '.') {
    integral = false;
    ++k;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "-" fail.
  if (digits == 0) return DISP_E_TYPEMISMATCH;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    integral = false;
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (k != t.size()) return DISP_E_TYPEMISMATCH;
  // from_chars understands a minus sign but not a plus sign.
  const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
  const char* end = t.data() + t.size();
  // Whole numbers are tried as integers first to keep their exact digits: 18446744073709551615
  // stays exact as kUInt, where a double would round it. One more no longer fits and falls through
  // to kReal.
  if (integral) {
    if (!negative) {
      uint64_t u = 0;
      if (std::from_chars(begin, end, u).ec == std::errc()) {
        if (u <= uint64_t(std::numeric_limits<int64_t>::max())) {
          n.kind = Number::kInt;
          n.i = int64_t(u);
        } else {
          n.kind = Number::kUInt;
          n.u = u;
        }
        return S_OK;
      }
    } else {
      int64_t i = 0;
      if (std::from_chars(begin, end, i).ec == std::errc()) {
        n.kind = Number::kInt;
        n.i = i;
        return S_OK;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  if (r.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (r.ec != std::errc()) return DISP_E_TYPEMISMATCH;
  n.kind = Number::kReal;
  n.d = d;
  return S_OK;
}

HRESULT ReadNumber(const VARIANT& s, Number& n) {
  switch (s.vt) {
    case VT_EMPTY: n.kind = Number::kInt; n.i = 0; return S_OK;
    case VT_I1: n.kind = Number::kInt; n.i = s.cVal; return S_OK;
    case VT_I2: n.kind = Number::kInt; n.i = s.iVal; return S_OK;
    case VT_I4: n.kind = Number::kInt; n.i = s.lVal; return S_OK;
    case VT_INT: n.kind = Number::kInt; n.i = s.intVal; return S_OK;
    case VT_I8: n.kind = Number::kInt; n.i = s.llVal; return S_OK;
    case VT_BOOL: n.kind = Number::kInt; n.i = s.boolVal ? -1 : 0; return S_OK;
    case VT_UI1: n.kind = Number::kUInt; n.u = s.bVal; return S_OK;
    case VT_UI2: n.kind = Number::kUInt; n.u = s.uiVal; return S_OK;
    case VT_UI4: n.kind = Number::kUInt; n.u = s.ulVal; return S_OK;
    case VT_UINT: n.kind = Number::kUInt; n.u = s.uintVal; return S_OK;
    case VT_UI8: n.kind = Number::kUInt; n.u = s.ullVal; return S_OK;
    case VT_R4: n.kind = Number::kReal; n.d = s.fltVal; return S_OK;
    case VT_R8: n.kind = Number::kReal; n.d = s.dblVal; return S_OK;
    case VT_DATE: n.kind = Number::kReal; n.d = s.date; return S_OK;
    case VT_CY: n.kind = Number::kCy; n.i = s.cyVal.int64; return S_OK;
    case VT_BSTR: return ParseNumber(s.bstrVal, n);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Currency to a whole number, half to even.
int64_t CyToWhole(int64_t cy) {
  // 25000 (2.5) gives q 2 and r 5000; q is even, so the result is 2. 35000 gives q 3, which is
  // odd, and becomes 4. Division truncates toward zero, so -15000 gives q -1 and r -5000 and moves
  // down to -2.
  int64_t q = cy / 10000;
  int64_t r = cy % 10000;
  int64_t absR = r < 0 ? -r : r;
  if (absR > 5000 || (absR == 5000 && (q & 1))) q += r < 0 ? -1 : 1;
  return q;
}

HRESULT ToInt64(const Number& n, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  switch (n.kind) {
    case Number::kInt: v = n.i; break;
    case Number::kUInt:
      if (n.u > uint64_t(std::numeric_limits<int64_t>::max())) return DISP_E_OVERFLOW;
      v = int64_t(n.u);
      break;
    case Number::kCy: v = CyToWhole(n.i); break;
    case Number::kReal: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(n.d);  // the default rounding mode: half to even
      // The cast is undefined outside the int64_t range, so the test comes first. The upper bound
      // is 2^63, one more than the largest value, hence the strict comparison.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return DISP_E_OVERFLOW;
      v = int64_t(r);
      break;
    }
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

HRESULT ToUInt64(const Number& n, uint64_t hi, uint64_t& out) {
  uint64_t v = 0;
  switch (n.kind) {
    case Number::kUInt: v = n.u; break;
    case Number::kInt:
      if (n.i < 0) return DISP_E_OVERFLOW;
      v = uint64_t(n.i);
      break;
    case Number::kCy: {
      int64_t w = CyToWhole(n.i);
      if (w < 0) return DISP_E_OVERFLOW;
      v = uint64_t(w);
      break;
    }
    case Number::kReal: {
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(n.d);
      // After rounding, -0.4 has become -0.0 and passes as 0, while -0.6 has become -1 and is
      // refused.
      if (!(r > -1.0 && r < 18446744073709551616.0)) return DISP_E_OVERFLOW;
      v = uint64_t(r);
      break;
    }
  }
  if (v > hi) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

double ToDouble(const Number& n) {
  switch (n.kind) {
    case Number::kInt: return double(n.i);
    case Number::kUInt: return double(n.u);
    case Number::kCy: return double(n.i) / 10000.0;
    case Number::kReal: break;
  }
  return n.d;
}

HRESULT ToCy(const Number& n, int64_t& out) {
  // The largest whole amount whose product with 10000 still fits int64_t, 922337203685477. Testing
  // against it beforehand avoids signed overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10000;
  switch (n.kind) {
    case Number::kCy: out = n.i; return S_OK;
    case Number::kInt:
      if (n.i > kMax || n.i < -kMax) return DISP_E_OVERFLOW;
      out = n.i * 10000;
      return S_OK;
    case Number::kUInt:
      if (n.u > uint64_t(kMax)) return DISP_E_OVERFLOW;
      out = int64_t(n.u) * 10000;
      return S_OK;
    case Number::kReal: {
      // 1.23456 becomes 12345.6, then 12346, which is 1.2346. NaN fails the range test below.
      double r = std::nearbyint(n.d * 10000.0);
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return DISP_E_OVERFLOW;
      out = int64_t(r);
      return S_OK;
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// ------------------------------------------------------------ text

BSTR AsciiToBstr(const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  return SysAllocStringLen(wide.data(), UINT(wide.size()));
}

// printf's "%.<digits>G" without the locale's decimal point.
std::string FormatReal(double d, int digits) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // The general format drops trailing zeros and picks an exponent for very large or small values:
  // 1e20 with 15 digits gives 1e+20, then 1E+20.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

std::string FormatCy(int64_t cy) {
  std::string sign = cy < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for INT64_MIN, whose positive value does not fit
  // int64_t.
  uint64_t a = cy < 0 ? uint64_t(0) - uint64_t(cy) : uint64_t(cy);
  std::string s = sign + std::to_string(a / 10000);
  uint64_t frac = a % 10000;
  if (frac) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: for 10500, frac is 500, padded to 0500 and
    // stripped to 05, giving 1.05. frac is nonzero, so the stripping ends before the string is
    // empty.
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

HRESULT ToText(const VARIANT& s, USHORT flags, BSTR& out) {
  std::string text;
  switch (s.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) text = s.boolVal ? "True" : "False";
      else text = s.boolVal ? "-1" : "0";
      break;
    case VT_R4: text = FormatReal(s.fltVal, 7); break;
    case VT_R8: text = FormatReal(s.dblVal, 15); break;
    case VT_CY: text = FormatCy(s.cyVal.int64); break;
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_UI8: {
      Number n;
      ReadNumber(s, n);
      text = n.kind == Number::kInt ? std::to_string(n.i) : std::to_string(n.u);
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  out = AsciiToBstr(text);
  return out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToBool(const VARIANT& s, VARIANT_BOOL& out) {
  // Words come first; other text, such as 0.0, must parse as a number, and abc gives
  // DISP_E_TYPEMISMATCH.
  if (s.vt == VT_BSTR) {
    std::string t;
    if (AsciiText(s.bstrVal, t)) {
      if (EqualsNoCase(t, "true")) return out = VARIANT_TRUE, S_OK;
      if (EqualsNoCase(t, "false")) return out = VARIANT_FALSE, S_OK;
    }
  }
  Number n;
  HRESULT hr = ReadNumber(s, n);
  if (FAILED(hr)) return hr;
  // No rounding takes place, so 0.4 is true, and so is the smallest positive currency amount,
  // whose i is 1.
  bool nonzero = n.kind == Number::kUInt ? n.u != 0 : n.kind == Number::kReal ? n.d != 0.0 : n.i != 0;
  out = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

bool IsUnsignedType(VARTYPE vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8;
}

// Converts the (not by-reference) value s to the scalar type vt into r.
HRESULT Convert(const VARIANT& s, USHORT flags, VARTYPE vt, VARIANT& r) {
  VariantInit(&r);
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) {
    if (s.vt != VT_EMPTY && s.vt != VT_NULL) return DISP_E_TYPEMISMATCH;
    r.vt = VT_NULL;
    return S_OK;
  }
  // A source already of type vt does not get here, since VariantChangeTypeEx moves it unchanged;
  // thus VT_ERROR to VT_ERROR works while VT_ERROR to VT_I4 is refused.
  if (s.vt == VT_NULL || s.vt == VT_ERROR || s.vt == VT_DECIMAL || (s.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    r.vt = vt;
    // A null interface stays null under the new type; otherwise QueryInterface adds the reference
    // that r will own.
    if (!s.punkVal) return S_OK;
    return s.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, reinterpret_cast<void**>(&r.punkVal));
  }
  // An object's default property is not asked for, so objects do not convert to numbers or text.
  if (s.vt == VT_UNKNOWN || s.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) {
    if (s.vt == VT_DATE) return DISP_E_TYPEMISMATCH;  // date text is locale work we do not do
    HRESULT hr = ToText(s, flags, r.bstrVal);
    if (SUCCEEDED(hr)) r.vt = VT_BSTR;
    return hr;
  }
  if (vt == VT_BOOL) {
    HRESULT hr = ToBool(s, r.boolVal);
    if (SUCCEEDED(hr)) r.vt = VT_BOOL;
    return hr;
  }
  if (vt == VT_DATE && s.vt == VT_BSTR) return DISP_E_TYPEMISMATCH;
  Number n;
  HRESULT hr = ReadNumber(s, n);
  if (FAILED(hr)) return hr;
  // VT_BOOL true to an unsigned type has every bit set, as on Windows.
  if (s.vt == VT_BOOL && IsUnsignedType(vt) && s.boolVal) {
    // ReadNumber gave -1, which ToUInt64 would refuse as negative. The replacement is cut to the
    // target's width, so that it also passes the upper limit: true to VT_UI1 is 0xFF.
    n.kind = Number::kUInt;
    n.u = std::numeric_limits<uint64_t>::max();
    switch (vt) {
      case VT_UI1: n.u = 0xFF; break;
      case VT_UI2: n.u = 0xFFFF; break;
      case VT_UI4: case VT_UINT: n.u = 0xFFFFFFFF; break;
      default: break;
    }
  }
  int64_t i = 0;
  uint64_t u = 0;
  // A failed conversion leaves i or u at 0, so the casts store 0 and the cleanup below wipes r.
  // Example: 300 to VT_UI1 exceeds UINT8_MAX and gives DISP_E_OVERFLOW.
  switch (vt) {
    case VT_I1: hr = ToInt64(n, INT8_MIN, INT8_MAX, i); r.cVal = CHAR(i); break;
    case VT_I2: hr = ToInt64(n, INT16_MIN, INT16_MAX, i); r.iVal = SHORT(i); break;
    case VT_I4: hr = ToInt64(n, INT32_MIN, INT32_MAX, i); r.lVal = LONG(i); break;
    case VT_INT: hr = ToInt64(n, INT32_MIN, INT32_MAX, i); r.intVal = INT(i); break;
    case VT_I8: hr = ToInt64(n, INT64_MIN, INT64_MAX, i); r.llVal = i; break;
    case VT_UI1: hr = ToUInt64(n, UINT8_MAX, u); r.bVal = BYTE(u); break;
    case VT_UI2: hr = ToUInt64(n, UINT16_MAX, u); r.uiVal = USHORT(u); break;
    case VT_UI4: hr = ToUInt64(n, UINT32_MAX, u); r.ulVal = ULONG(u); break;
    case VT_UINT: hr = ToUInt64(n, UINT32_MAX, u); r.uintVal = UINT(u); break;
    case VT_UI8: hr = ToUInt64(n, UINT64_MAX, u); r.ullVal = u; break;
    case VT_CY: hr = ToCy(n, i); r.cyVal.int64 = i; break;
    case VT_R8: r.dblVal = ToDouble(n); break;
    case VT_R4: {
      double d = ToDouble(n);
      // Infinities and NaN pass into the float as they are; a finite 1e39 is beyond FLT_MAX and
      // overflows.
      if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) hr = DISP_E_OVERFLOW;
      r.fltVal = float(d);
      break;
    }
    case VT_DATE: {
      double d = ToDouble(n);
      // The calendar range of a DATE: years 100 to 9999.
      if (!(d >= -657434.0 && d < 2958466.0)) hr = DISP_E_OVERFLOW;
      r.date = d;
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) {
    VariantInit(&r);
    return hr;
  }
  r.vt = vt;
  return S_OK;
}

}  // namespace

void VariantInit(VARIANTARG* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (!v) return E_INVALIDARG;
  if (!IsValidType(v->vt)) return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // If the array cannot be destroyed, v keeps its type and pointer, so the caller still owns
      // it.
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // Checked before dest is cleared, so a bad source type leaves dest as it was. A failed
  // allocation later on leaves dest empty.
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  // Starts as a bitwise copy; the branches below give it a string, array or reference of its own.
  // A by-reference source shares its target.
  VARIANT copy = *src;
  hr = S_OK;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      hr = SafeArrayCopy(src->parray, &copy.parray);
    } else if (src->vt == VT_BSTR) {
      copy.bstrVal = CopyBstr(src->bstrVal, &hr);
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  if (FAILED(hr)) return hr;
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  if (!src->byref) return E_INVALIDARG;
  const VARTYPE vt = VARTYPE(src->vt & ~VT_BYREF);
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = S_OK;
  if (vt == VT_VARIANT) {
    // One level of indirection is followed; a reference to a variant that again refers to a
    // variant is refused.
    if (src->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
    hr = VariantCopy(&value, src->pvarVal);
  } else if (vt & VT_ARRAY) {
    hr = SafeArrayCopy(*src->pparray, &value.parray);
    if (SUCCEEDED(hr)) value.vt = vt;
  } else if (vt == VT_BSTR) {
    value.bstrVal = CopyBstr(*src->pbstrVal, &hr);
    if (SUCCEEDED(hr)) value.vt = vt;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    value.punkVal = *src->ppunkVal;
    if (value.punkVal) value.punkVal->AddRef();
    value.vt = vt;
  } else if (vt == VT_DECIMAL) {
    value.decVal = *src->pdecVal;
    value.vt = vt;
  } else {
    // The members of the union share one address, so copying ValueSize bytes there fills the right
    // member for each remaining type.
    std::memcpy(&value.llVal, src->byref, ValueSize(vt));
    value.vt = vt;
  }
  if (FAILED(hr)) return hr;
  // dest may be src: take the value first, then release what dest held.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  *dest = value;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (!IsValidType(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  if (!IsValidType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = VariantCopyInd(&value, src);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (value.vt == vt) {
    // A move: value is emptied so that the clear below does not free what result now owns.
    result = value;
    VariantInit(&value);
  } else if (vt & VT_ARRAY) {
    // No element conversion is done, so an array converts to its own exact type alone.
    hr = DISP_E_TYPEMISMATCH;
  } else {
    hr = Convert(value, flags, vt, result);
  }
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  // dest is released last, which lets dest and src be the same variant and leaves dest unchanged
  // when the conversion fails.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, 0x0409, flags, vt);
}
