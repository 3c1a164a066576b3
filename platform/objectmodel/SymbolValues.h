#pragma once
// Values the symbol classes persist alike: finite doubles, colours (u32
// 0x00BBGGRR plus a transparency byte) and face names (u32 count, then
// UTF-16 units).
#include <cmath>
#include <string>

#include "platform/com/Bstr.h"
#include "platform/objectmodel/Symbols.h"
#include "platform/plinthos/ObjectStream.h"

namespace nimbrel::om {

inline HRESULT ReadFinite(IStream* s, double* v) {
  HRESULT hr = PlinStreamRead(s, v);
  if (SUCCEEDED(hr) && !std::isfinite(*v)) hr = E_FAIL;
  return hr;
}

// A colour member: copied in, handed out as a new object.
struct ColorValue {
  LONG rgb = 0;
  BYTE alpha = 255;
  HRESULT Get(IColor** out) const {
    if (!out) return E_POINTER;
    HRESULT hr = CreateRgbColor(rgb, out);
    if (SUCCEEDED(hr)) (*out)->put_Transparency(alpha);
    return hr;
  }
  HRESULT Put(IColor* c) {
    if (!c) return E_INVALIDARG;
    LONG v = 0;
    BYTE a = 255;
    HRESULT hr = c->get_RGB(&v);
    if (FAILED(hr)) return hr;
    c->get_Transparency(&a);
    rgb = v & 0xFFFFFF, alpha = a;
    return S_OK;
  }
  HRESULT Save(IStream* s) const {
    HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(rgb));
    return SUCCEEDED(hr) ? PlinStreamWrite(s, alpha) : hr;
  }
  HRESULT Load(IStream* s) {
    uint32_t v = 0;
    HRESULT hr = PlinStreamRead(s, &v);
    if (SUCCEEDED(hr)) hr = PlinStreamRead(s, &alpha);
    rgb = static_cast<LONG>(v & 0xFFFFFF);
    return hr;
  }
};

// A face name member; names longer than 1,024 units are refused.
struct FaceName {
  static constexpr uint32_t kMaxUnits = 1024;
  std::u16string text;
  HRESULT Get(BSTR* out) const {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Put(BSTR face) {
    const UINT n = face ? SysStringLen(face) : 0;
    if (n > kMaxUnits) return E_INVALIDARG;
    text.assign(face ? face : u"", n);
    return S_OK;
  }
  HRESULT Save(IStream* s) const {
    HRESULT hr = PlinStreamWrite(s, static_cast<uint32_t>(text.size()));
    if (SUCCEEDED(hr) && !text.empty()) hr = PlinStreamWrite(s, text.data(), ULONG(text.size() * 2));
    return hr;
  }
  HRESULT Load(IStream* s) {
    uint32_t n = 0;
    HRESULT hr = PlinStreamRead(s, &n);
    if (FAILED(hr)) return hr;
    if (n > kMaxUnits) return E_FAIL;
    std::u16string read(n, u'\0');
    if (n > 0) hr = PlinStreamRead(s, read.data(), ULONG(n * 2));
    if (SUCCEEDED(hr)) text = std::move(read);
    return hr;
  }
};

}  // namespace nimbrel::om
