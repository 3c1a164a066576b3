#pragma once
// The texture decoding of the in-house 3D library Fresk3D: PNG images read
// from a memory stream into B, G, R, A pixels.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Fresk {

// A read-only stream over bytes the caller keeps alive; Release deletes it.
class FreskStream {
 public:
  virtual ~FreskStream() = default;
  // Up to size bytes from the position on; the count read.
  virtual size_t Read(void* buffer, size_t size) = 0;
  virtual size_t Size() const = 0;
  // The stream's bytes as one block (null when it has none).
  virtual const uint8_t* Bytes() const = 0;
  void Release() { delete this; }
};

// A stream over size bytes at data (not copied); null for null data.
FreskStream* CreateFreskMemoryStreamOnMemory(const uint8_t* data, size_t size);

}  // namespace Fresk

namespace Fresk3D {

// A colour substitution of the decoding (from, to as 0xAARRGGBB).
struct ColorSubstitution {
  uint32_t from;
  uint32_t to;
};

// Decodes the PNG of the stream (name only names it in messages) into
// width x height pixels of 4 bytes B, G, R, A, rows from the top, applying
// count substitutions. hasAlpha tells whether the image has an alpha
// channel (or transparency). Images larger than 16384 on a side or needing
// more than maxBytes of pixels are refused. False when the stream is not a
// PNG that decodes.
bool DecodeTexture(Fresk::FreskStream* stream, const char16_t* name, const ColorSubstitution* substitutions,
                   int count, std::vector<uint8_t>* bgra, int* width, int* height, bool* hasAlpha,
                   uint64_t maxBytes = UINT64_MAX);

}  // namespace Fresk3D
