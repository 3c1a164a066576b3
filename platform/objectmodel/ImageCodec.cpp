/*
 * Turns pixel buffers into JPEG files, and JPEG or PNG files back into pixels, through libjpeg and
 * libpng's simplified interface. The free functions code one image; the codec class checks
 * arguments, picks the format by signature and joins or splits the alpha plane that follows a
 * four-channel JPEG. The probe reads a header for size and channels, then decodes everything to
 * learn whether the image is whole. No image state is kept between calls.
 */
#include "platform/objectmodel/ImageCodec.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/com/ComRuntime.h"
#include "platform/objectmodel/JpegErrors.h"
#include "platform/objectmodel/ObjectBase.h"

namespace nimbrel::om {
namespace {

// Fills width x height x channels bytes, for 1, 3 or 4 channels. With 4, the fourth byte of a
// pixel is left untouched for the caller to fill. Returns false on a decoding error or when the
// image is not of the stated size.
bool DecodeJpeg(const uint8_t* data, size_t size, int width, int height, int channels, uint8_t* out) {
  // Made before the error jump point, so that a jump leaves it whole.
  std::vector<uint8_t> row(size_t(width) * 3);
  jpeg_decompress_struct info;
  JpegError error;
  info.err = &error.manager;
  InstallErrors(error);
  // Errors inside libjpeg jump back to this point, where setjmp then returns nonzero; that is why
  // many calls below have no check of their own.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const int components = channels == 1 ? 1 : 3;
  // libjpeg converts to the asked colour space, so a colour file read as one channel comes out as
  // grey.
  info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  // The caller sized out from width and height, so a file of another size must be turned away
  // before the first row is written.
  if (int(info.output_width) != width || int(info.output_height) != height || info.output_components != components) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    const size_t y = info.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    uint8_t* target = out + y * size_t(width) * channels;
    if (channels == components) {
      std::memcpy(target, row.data(), size_t(width) * components);
    } else {
      for (int x = 0; x < width; ++x) std::memcpy(target + size_t(x) * channels, &row[size_t(x) * 3], 3);
    }
  }
  const bool complete = info.output_scanline == info.output_height;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return complete;
}

bool DecodePng(const uint8_t* data, size_t size, int width, int height, int channels, uint8_t* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return false;
  if (int(image.width) != width || int(image.height) != height) {
    png_image_free(&image);
    return false;
  }
  // Indexed by channel count; entry 0 is a filler, as both callers pass 1 to 4.
  static const png_uint_32 formats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  image.format = formats[channels];
  // A row stride of 0 means rows packed without gaps, which is the layout the callers expect.
  if (!png_image_finish_read(&image, nullptr, out, 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

bool EncodeJpeg(int width, int height, int channels, const uint8_t* pixels, std::vector<uint8_t>* out) {
  std::vector<uint8_t> row(size_t(width) * 3);
  jpeg_compress_struct info;
  JpegError error;
  info.err = &error.manager;
  InstallErrors(error);
  // libjpeg allocates this buffer and enlarges it as the file grows, so it is released with free
  // on both ways out.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = channels == 1 ? 1 : 3;
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* source = pixels + size_t(info.next_scanline) * width * channels;
    // The JPEG takes only colour: three bytes a pixel are packed into the spare row, and Encode
    // stores the alpha separately.
    if (channels == 4) {
      for (int x = 0; x < width; ++x) std::memcpy(&row[size_t(x) * 3], source + size_t(x) * 4, 3);
      source = row.data();
    }
    JSAMPROW rows[1] = {const_cast<JSAMPLE*>(source)};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  out->assign(buffer, buffer + size);
  std::free(buffer);
  return true;
}

bool IsPng(const uint8_t* data, size_t size) { return size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0; }

class ImageCodec final : public IImageCodec {
 public:
  NIMBREL_OM_UNKNOWN
  HRESULT Encode(LONG encoding, LONG width, LONG height, LONG channels, const BYTE* pixels, LONG* byteCount,
                 BYTE** bytes) override {
    if (!byteCount || !bytes) return E_POINTER;
    *byteCount = 0;
    *bytes = nullptr;
    // 65500 is the largest side libjpeg accepts.
    if (encoding != kImageEncodingJpeg || !pixels || width <= 0 || height <= 0 || width > 65500 || height > 65500 ||
        (channels != 1 && channels != 3 && channels != 4))
      return E_INVALIDARG;
    std::vector<uint8_t> out;
    if (!EncodeJpeg(width, height, channels, pixels, &out)) return E_FAIL;
    if (channels == 4) {
      // The alpha plane follows as a zlib stream, then the stream's offset.
      const size_t pixelsCount = size_t(width) * height;
      std::vector<uint8_t> alpha(pixelsCount);
      for (size_t i = 0; i < pixelsCount; ++i) alpha[i] = pixels[i * 4 + 3];
      uLongf packed = compressBound(static_cast<uLong>(pixelsCount));
      std::vector<uint8_t> stream(packed);
      if (compress2(stream.data(), &packed, alpha.data(), static_cast<uLong>(pixelsCount), 6) != Z_OK) return E_FAIL;
      // For a JPEG of 5000 bytes and a stream of 300, offset is 5000, the tail is 88 13 00 00 in
      // hexadecimal and the result has 5304 bytes.
      const uint32_t offset = static_cast<uint32_t>(out.size());
      out.insert(out.end(), stream.begin(), stream.begin() + packed);
      const uint8_t tail[4] = {uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24)};
      out.insert(out.end(), tail, tail + 4);
    }
    // The byte count is handed out as a signed 32-bit number, so a larger result could not be
    // reported.
    if (out.size() > 0x7FFFFFFF) return E_FAIL;
    *bytes = static_cast<BYTE*>(CoTaskMemAlloc(out.size()));
    if (!*bytes) return E_OUTOFMEMORY;
    std::memcpy(*bytes, out.data(), out.size());
    *byteCount = static_cast<LONG>(out.size());
    return S_OK;
  }
  HRESULT Decode(LONG encoding, LONG width, LONG height, LONG channels, LONG byteCount, const BYTE* data,
                 BYTE* pixels) override {
    if (!data || !pixels) return E_POINTER;
    if (encoding != kImageEncodingJpeg || width <= 0 || height <= 0 || byteCount <= 0 || channels < 1 ||
        channels > 4)
      return E_INVALIDARG;
    const size_t size = static_cast<size_t>(byteCount);
    if (IsPng(data, size)) return DecodePng(data, size, width, height, channels, pixels) ? S_OK : E_FAIL;
    // Two channels are possible only from a PNG, which has been dealt with above.
    if (!IsJpegStart(data, size) || channels == 2) return E_INVALIDARG;
    if (channels == 4) {
      // Alpha is read first, so a missing or broken plane fails before pixels is written. It is
      // merged after decoding, which sets just the three colour bytes.
      std::vector<uint8_t> alpha(size_t(width) * height);
      if (!ReadAppendedAlpha(data, size, width, height, alpha.data())) return E_FAIL;
      if (!DecodeJpeg(data, size, width, height, 4, pixels)) return E_FAIL;
      for (size_t i = 0; i < alpha.size(); ++i) pixels[i * 4 + 3] = alpha[i];
      return S_OK;
    }
    return DecodeJpeg(data, size, width, height, static_cast<int>(channels), pixels) ? S_OK : E_FAIL;
  }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown || riid == __uuidof(IImageCodec)) return static_cast<IImageCodec*>(this);
    return nullptr;
  }
};

}  // namespace

bool ProbeImage(const uint8_t* data, size_t size, int* kind, int* width, int* height, int* channels) {
  if (data == nullptr || size == 0) return false;
  constexpr size_t kMostBytes = size_t{1} << 28;
  int w = 0, h = 0, c = 0, k = 0;
  if (IsPng(data, size)) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    c = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
    png_image_free(&image);
    k = 6;
  } else if (ReadJpegHeader(data, size, &w, &h, &c)) {
    k = 3;
  } else {
    return false;
  }
  // The product is bounded before the buffer is made: 10000 x 9000 x 3 is 270000000, above 2^28 =
  // 268435456, and is refused.
  if (w < 1 || h < 1 || c < 1 || c > 4 || size_t(w) * size_t(h) * size_t(c) > kMostBytes) return false;
  // The pixels are thrown away; this full decode is the test that a good header alone cannot give.
  std::vector<uint8_t> pixels(size_t(w) * h * c);
  const bool whole = k == 6 ? DecodePng(data, size, w, h, c, pixels.data()) : DecodeJpeg(data, size, w, h, c, pixels.data());
  if (!whole) return false;
  *kind = k, *width = w, *height = h, *channels = c;
  return true;
}

// Repeated and concurrent calls register the class once.
void RegisterImageCodecClass() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterCreatable<ImageCodec>(CLSID_ImageCodec); });
}

}  // namespace nimbrel::om
