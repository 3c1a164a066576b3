/*
 * Converts GUIDs to and from text and makes random ones. Formatting goes through StringFromGUID2,
 * which the allocating and the std::u16string variants wrap. Parsing goes through ParseBraced,
 * which strips the braces, and ParseBare, which checks the dashes and reads the digits. The output
 * is written only after the whole text has parsed, and the callers rely on this.
 */
#include "platform/com/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/com/ComRuntime.h"
#include "platform/com/ProgId.h"

namespace {

// 32 digits, 4 dashes and 2 braces; the terminating NUL is not counted.
constexpr int kGuidTextLength = 38;

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Shifts in four bits per digit, so "1F" gives 0x1, then 0x1F. At most 8 digits fit the value, and
// the caller must have checked that the text reaches at + digits.
bool ParseHex(std::u16string_view text, size_t at, int digits, uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[at + i]);
    if (v < 0) return false;
    value = (value << 4) | uint32_t(v);
  }
  return true;
}

// Parses exactly "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters).
bool ParseBare(std::u16string_view t, GUID& out) {
  if (t.size() != 36 || t[8] != u'-' || t[13] != u'-' || t[18] != u'-' || t[23] != u'-') return false;
  GUID g{};
  uint32_t v = 0;
  if (!ParseHex(t, 0, 8, v)) return false;
  g.Data1 = v;
  if (!ParseHex(t, 9, 4, v)) return false;
  g.Data2 = uint16_t(v);
  if (!ParseHex(t, 14, 4, v)) return false;
  g.Data3 = uint16_t(v);
  // Offsets of the two-digit bytes of Data4. The step from 21 to 24 skips the dash at 23.
  static constexpr size_t kByteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(t, kByteAt[i], 2, v)) return false;
    g.Data4[i] = uint8_t(v);
  }
  // Reached only when each digit was good, so a failed parse leaves out as it was.
  out = g;
  return true;
}

bool ParseBraced(std::u16string_view t, GUID& out) {
  if (t.size() != size_t(kGuidTextLength) || t.front() != u'{' || t.back() != u'}') return false;
  return ParseBare(t.substr(1, 36), out);
}

size_t Length(LPCOLESTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

HRESULT GuidToTaskMem(REFGUID guid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidTextLength + 1) * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, kGuidTextLength + 1);
  return S_OK;
}

}  // namespace

// Writes nothing when it returns 0; cchMax must be at least 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buf, int cchMax) {
  if (!buf || cchMax < kGuidTextLength + 1) return 0;
  char narrow[kGuidTextLength + 1];
  std::snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(guid.Data1), unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                guid.Data4[7]);
  // The text is pure ASCII, so widening each char is enough. The loop includes index 38, the NUL.
  for (int i = 0; i <= kGuidTextLength; ++i) buf[i] = char16_t(narrow[i]);
  return kGuidTextLength + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return GuidToTaskMem(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return GuidToTaskMem(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = CLSID_NULL;
    return S_OK;
  }
  std::u16string_view t(text, Length(text));
  if (!t.empty() && t.front() == u'{') {
    if (ParseBraced(t, *clsid)) return S_OK;
    *clsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  // An empty text comes this way too. Whatever the reason the lookup fails, the caller sees
  // CO_E_CLASSSTRING and a null CLSID.
  HRESULT hr = CLSIDFromProgID(text, clsid);
  if (FAILED(hr)) {
    *clsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  return hr;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {
    *iid = IID_NULL;
    return S_OK;
  }
  // Unlike CLSIDFromString, bad text leaves *iid unchanged, and there is no ProgID lookup.
  if (!ParseBraced(std::u16string_view(text, Length(text)), *iid)) return E_INVALIDARG;
  return S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  uint8_t bytes[sizeof(GUID)];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += size_t(n);
  }
  std::memcpy(guid, bytes, sizeof(GUID));
  // RFC 4122 version 4 (random) in the time_hi_and_version field, variant 10xx.
  guid->Data3 = uint16_t((guid->Data3 & 0x0FFF) | 0x4000);
  // Keeps the low six bits and forces the top two to 10: 0xFF becomes 0xBF. In the same way the
  // line above turns a Data3 of 0xABCD into 0x4BCD.
  guid->Data4[0] = uint8_t((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

namespace nimbrel::com {

std::u16string GuidToString(REFGUID guid) {
  OLECHAR buf[kGuidTextLength + 1];
  StringFromGUID2(guid, buf, kGuidTextLength + 1);
  return std::u16string(buf, kGuidTextLength);
}

bool GuidFromString(std::u16string_view text, GUID& guid) {
  // The first character decides the form, so a text with only one of the two braces is refused
  // either way.
  if (!text.empty() && text.front() == u'{') return ParseBraced(text, guid);
  return ParseBare(text, guid);
}

}  // namespace nimbrel::com
