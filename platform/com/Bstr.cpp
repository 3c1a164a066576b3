#include "platform/com/Bstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

// Room for the prefix, byteLen bytes and a NUL character; the byte count is
// kept as Windows keeps it (a 32-bit value).
BSTR AllocateBytes(size_t byteLen) {
  if (byteLen > std::numeric_limits<uint32_t>::max() - kPrefix - 2 * sizeof(OLECHAR)) return nullptr;
  // The terminator starts at byteLen; pad so that an odd byte count still has
  // a whole NUL character after it.
  size_t total = kPrefix + byteLen + 2 * sizeof(OLECHAR);
  auto* block = static_cast<uint8_t*>(std::calloc(1, total));
  if (!block) return nullptr;
  uint32_t count = uint32_t(byteLen);
  std::memcpy(block, &count, kPrefix);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

uint8_t* BlockOf(BSTR bstr) { return reinterpret_cast<uint8_t*>(bstr) - kPrefix; }

size_t Length(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, UINT(Length(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  BSTR result = AllocateBytes(size_t(len) * sizeof(OLECHAR));
  if (result && text) std::memcpy(result, text, size_t(len) * sizeof(OLECHAR));
  return result;
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len) {
  BSTR result = AllocateBytes(len);
  if (result && bytes) std::memcpy(result, bytes, len);
  return result;
}

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!bstr) return FALSE;
  if (!text) {
    SysFreeString(*bstr);
    *bstr = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(bstr, text, UINT(Length(text)));
}

INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len) {
  if (!bstr) return FALSE;
  BSTR fresh = AllocateBytes(size_t(len) * sizeof(OLECHAR));
  if (!fresh) return FALSE;
  const OLECHAR* source = text;
  size_t count = len;
  if (!source) {  // keep what there was
    source = *bstr;
    count = source ? std::min<size_t>(len, SysStringLen(*bstr)) : 0;
  }
  if (source && count) std::memcpy(fresh, source, count * sizeof(OLECHAR));
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t count;
  std::memcpy(&count, BlockOf(bstr), kPrefix);
  return count;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }
