// libFuzzer target: bytes read as a conversion's source, a raw texture file
// or a JPEG with its appended alpha plane.
#include <cstdint>
#include <cstdlib>

#include "textures/RawTextureFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextureSource source;
  if (ParseRawTextureFile(data, size, &source)) {
    if (source.pixels < data || source.pixels + source.byteCount > data + size) std::abort();
    if (source.channels < 1 || source.channels > 4 || source.width <= 0 || source.height <= 0) std::abort();
  }
  if (ParseJpegTextureSource(data, size, &source)) {
    if (source.byteCount != int32_t(size) || source.channels < 1 || source.channels > 4) std::abort();
  }
  return 0;
}
