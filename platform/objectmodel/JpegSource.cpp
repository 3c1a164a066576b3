// The parts of a JPEG texture source read without decoding its image: the
// header's size and components, and the alpha plane appended after it.
#include <zlib.h>

#include "platform/objectmodel/ImageCodec.h"
#include "platform/objectmodel/JpegErrors.h"

namespace nimbrel::om {

// The three outputs are written only on success.
bool ReadJpegHeader(const uint8_t* data, size_t size, int* width, int* height, int* components) {
  if (!data || !IsJpegStart(data, size)) return false;
  jpeg_decompress_struct info;
  JpegError error;
  info.err = &error.manager;
  InstallErrors(error);
  // A libjpeg error in the calls below lands here with a nonzero value, so the decoder is released
  // on this path too.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  const bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  if (ok) {
    *width = static_cast<int>(info.image_width);
    *height = static_cast<int>(info.image_height);
    *components = info.num_components;
  }
  jpeg_destroy_decompress(&info);
  return ok;
}

// The last four bytes give, low byte first, where the zlib data starts; the data ends just before
// them. With 1000 bytes ending in hex 20 03 00 00, the offset is 800 and 196 bytes are unpacked.
// alpha must have room for width * height bytes.
bool ReadAppendedAlpha(const uint8_t* data, size_t size, int width, int height, uint8_t* alpha) {
  if (!data || size < 8 || width <= 0 || height <= 0) return false;
  const uint8_t* tail = data + size - 4;
  const uint32_t offset = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 | uint32_t(tail[3]) << 24;
  const size_t body = size - 4;
  if (offset == 0 || offset >= body) return false;
  const uLongf expected = static_cast<uLongf>(size_t(width) * height);
  uLongf got = expected;
  if (uncompress(alpha, &got, data + offset, static_cast<uLong>(body - offset)) != Z_OK) return false;
  // A stream that unpacks to fewer bytes is refused as well.
  return got == expected;
}

}  // namespace nimbrel::om
