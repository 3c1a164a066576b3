/*
 * Turns the bytes of a source file into a checked TextureSource, or writes one out in the raw
 * layout. Both parsers fill a local source and copy it to out only on success, so a failed call
 * leaves out as it was. Pixels are not copied: the result points into the caller's bytes, which
 * must outlive it.
 */
#include "textures/RawTextureFile.h"

#include <cstdio>
#include <cstring>

#include "platform/objectmodel/ImageCodec.h"

namespace {

int32_t Get32(const uint8_t* p) {
  // Joined as unsigned, so that a top byte of 128 or more is not shifted into the sign bit of an
  // int.
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

}  // namespace

bool ParseRawTextureFile(const uint8_t* data, size_t size, TextureSource* out) {
  if (!data || size < 20) return false;
  TextureSource s;
  s.width = Get32(data);
  s.height = Get32(data + 4);
  s.channels = Get32(data + 8);
  s.kind = Get32(data + 12);
  s.byteCount = Get32(data + 16);
  if (s.width <= 0 || s.height <= 0 || s.channels < 1 || s.channels > 4 || s.byteCount < 0) return false;
  // Dividing the limit instead of multiplying by channels keeps the 64-bit product from
  // overflowing; 4 channels allow 536870911 pixels.
  if (int64_t(s.width) * s.height > 0x7FFFFFFF / s.channels) return false;
  // The subtraction cannot wrap, since size is at least 20 here.
  if (uint64_t(s.byteCount) > size - 20) return false;
  s.pixels = data + 20;
  if (size - 20 - size_t(s.byteCount) >= 4) s.key = static_cast<uint32_t>(Get32(data + 20 + s.byteCount));
  *out = s;
  return true;
}

bool ParseJpegTextureSource(const uint8_t* data, size_t size, TextureSource* out) {
  if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF || data[3] != 0xE0) return false;
  if (size > 0x7FFFFFFF) return false;
  int width = 0, height = 0, components = 0;
  if (!nimbrel::om::ReadJpegHeader(data, size, &width, &height, &components)) return false;
  if (components != 1 && components != 3) return false;
  if (width <= 0 || height <= 0 || int64_t(width) * height * 4 > 0x7FFFFFFF) return false;
  TextureSource s;
  s.width = width;
  s.height = height;
  s.channels = components;
  if (components == 3) {
    // The plane is decoded into a scratch buffer just to learn whether it is valid, then dropped;
    // only the channel count keeps the answer.
    std::vector<uint8_t> alpha(size_t(width) * height);
    if (nimbrel::om::ReadAppendedAlpha(data, size, width, height, alpha.data())) s.channels = 4;
  }
  s.kind = 3;
  s.byteCount = static_cast<int32_t>(size);
  s.pixels = data;
  *out = s;
  return true;
}

bool WriteRawTextureFile(const std::string& path, const TextureSource& source) {
  if (source.byteCount < 0 || (source.byteCount > 0 && !source.pixels)) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  uint8_t header[20];
  const int32_t fields[5] = {source.width, source.height, source.channels, source.kind, source.byteCount};
  for (int i = 0; i < 5; ++i)
    for (int b = 0; b < 4; ++b) header[i * 4 + b] = static_cast<uint8_t>(uint32_t(fields[i]) >> (8 * b));
  uint8_t key[4];
  for (int b = 0; b < 4; ++b) key[b] = static_cast<uint8_t>(source.key >> (8 * b));
  bool ok = std::fwrite(header, 1, 20, file) == 20 &&
            std::fwrite(source.pixels, 1, size_t(source.byteCount), file) == size_t(source.byteCount) &&
            std::fwrite(key, 1, 4, file) == 4;
  // Buffered bytes may be written as late as the close, so its failure counts too and the partial
  // file is removed.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) std::remove(path.c_str());
  return ok;
}
