#pragma once
// A growable stream over bytes in memory, the stand-in for the stream of
// CreateStreamOnHGlobal. Clones share the bytes and keep their own position;
// reference counting and the shared bytes are safe across threads (each call
// is atomic; a caller that mixes Seek and Read from two threads still needs
// its own order).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com/ComTypes.h"

using HGLOBAL = void*;

// A new empty stream (hglobal must be null: wrapping existing memory is not
// provided, E_NOTIMPL). deleteOnRelease is kept for the signature; the bytes
// always go with the last stream that shares them.
HRESULT CreateStreamOnHGlobal(HGLOBAL hglobal, BOOL deleteOnRelease, LPSTREAM* stream);

namespace nimbrel::com {

// A new stream holding a copy of n bytes, positioned at 0; reference count 1.
IStream* CreateMemoryStream(const void* bytes = nullptr, size_t n = 0);
// The whole content of a stream made here (whatever its position), or
// E_INVALIDARG for any other stream.
HRESULT GetMemoryStreamBytes(IStream* stream, std::vector<uint8_t>& bytes);

}  // namespace nimbrel::com
