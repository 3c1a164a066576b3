#pragma once
// Little-endian values in an IStream, for the classes' persisted forms.
// Readers fail (false) on a short stream instead of returning garbage.
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/windows/WinError.h"

namespace nimbrel::om::io {

inline bool WriteBytes(IStream* s, const void* p, ULONG n) {
  ULONG done = 0;
  return n == 0 || (SUCCEEDED(s->Write(p, n, &done)) && done == n);
}
inline bool ReadBytes(IStream* s, void* p, ULONG n) {
  ULONG done = 0;
  return n == 0 || (SUCCEEDED(s->Read(p, n, &done)) && done == n);
}
template <class T>
bool Write(IStream* s, T v) {
  return WriteBytes(s, &v, sizeof v);
}
template <class T>
bool Read(IStream* s, T& v) {
  return ReadBytes(s, &v, sizeof v);
}
// UTF-8 text: 32-bit byte count, then the bytes. Reading refuses counts
// above limit, so a damaged stream cannot ask for gigabytes.
inline bool WriteString(IStream* s, const std::string& t) {
  return Write<uint32_t>(s, static_cast<uint32_t>(t.size())) && WriteBytes(s, t.data(), static_cast<ULONG>(t.size()));
}
inline bool ReadString(IStream* s, std::string& t, uint32_t limit = 1u << 24) {
  uint32_t n = 0;
  if (!Read(s, n) || n > limit) return false;
  t.resize(n);
  return ReadBytes(s, t.data(), n);
}

}  // namespace nimbrel::om::io
