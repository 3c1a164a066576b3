#pragma once
// The image codec of the object model. Encoding 3 is JPEG/JFIF: decoding
// takes a JPEG (or a PNG) and gives width x height pixels of the asked
// channel count; four channels come from a JPEG followed by its alpha plane
// (a zlib stream of width x height bytes and, as the last 4 bytes, the
// stream's offset from the start) or from a PNG. Encoding writes a JPEG of
// 1 or 3 channels, or of 4 with the alpha plane appended in that layout.
// Other encodings answer E_INVALIDARG.
#include "platform/com/ComTypes.h"

inline constexpr CLSID CLSID_ImageCodec = MakeGuid("523C0660-35CC-40FF-B0DF-AA400F598752");

struct IImageCodec : IUnknown {
  NIMBREL_IID("B5F3860A-FCE1-4E71-8F12-BC5C6BB0F280")
  // Slot 3: *bytes is CoTaskMemAlloc'd (free with CoTaskMemFree).
  virtual HRESULT Encode(LONG encoding, LONG width, LONG height, LONG channels, const BYTE* pixels, LONG* byteCount,
                         BYTE** bytes) = 0;
  // Slot 4: pixels receives width x height x channels bytes, rows from the top.
  virtual HRESULT Decode(LONG encoding, LONG width, LONG height, LONG channels, LONG byteCount, const BYTE* data,
                         BYTE* pixels) = 0;
};

inline constexpr LONG kImageEncodingJpeg = 3;

namespace nimbrel::om {

// Registers the class with PlinCreateInstance (once per process).
void RegisterImageCodecClass();

// The JPEG's size and components (1 or 3); false when it is not a JPEG.
bool ReadJpegHeader(const uint8_t* data, size_t size, int* width, int* height, int* components);
// The alpha plane appended to a JPEG of that size: false when the trailing
// offset does not point at a zlib stream of width x height bytes.
bool ReadAppendedAlpha(const uint8_t* data, size_t size, int width, int height, uint8_t* alpha);
// A JPEG (kind 3: 1 or 3 components) or PNG (kind 6) that decodes whole, with
// its size and channels; false for anything else and for images of more than
// 2^28 decoded bytes.
bool ProbeImage(const uint8_t* data, size_t size, int* kind, int* width, int* height, int* channels);

}  // namespace nimbrel::om
