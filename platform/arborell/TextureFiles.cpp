/*
 * Turns the packed bytes of a node texture into image files. ReadTextureBlock lays a view over a
 * block without copying, so the block must outlive the view, and the view's tests tell raw pixels
 * from bytes that already form a JPEG or PNG file. Pixels can be halved until they fit an edge
 * limit and checked for alpha before an encoder is chosen. Both encoders work in memory and expect
 * width x height x channels bytes with no padding between rows.
 */
#include "platform/arborell/TextureFiles.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace MLT {
namespace {

// Goes through memcpy because p may have any alignment inside a block.
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, which OnJpegError casts to
// the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return to the library.
// The jump lands in EncodeJpeg, which then gives an empty result.
void OnJpegError(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void QuietJpeg(j_common_ptr, int) {}

}  // namespace

bool TextureBlockView::Raw() const {
  if (width <= 0 || height <= 0 || channels < 1 || channels > 4) return false;
  // Multiplied in 64 bits: 40000 x 40000 x 4 is 6.4 billion, which would wrap in 32 bits.
  const uint64_t need = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * static_cast<uint64_t>(channels);
  // Kind 2 may carry extra bytes after its pixels, other kinds must match exactly. For 2 x 2
  // pixels of 3 channels need is 12, so 13 bytes pass only with kind 2.
  return byteCount >= need && (kind == 2 || byteCount == need);
}

bool TextureBlockView::Jpeg() const { return byteCount >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF; }

bool TextureBlockView::Png() const {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return byteCount >= 8 && std::memcmp(bytes, kSig, 8) == 0;
}

bool ReadTextureBlock(const uint8_t* block, uint32_t size, TextureBlockView* view) {
  *view = TextureBlockView();
  if (block == nullptr || size < 20) return false;
  view->width = ReadI32(block);
  view->height = ReadI32(block + 4);
  view->channels = ReadI32(block + 8);
  view->kind = ReadI32(block + 12);
  const int32_t count = ReadI32(block + 16);
  // size is at least 20 here, so the subtraction cannot wrap, and a negative count is refused
  // before the cast. On this failure the view keeps the header numbers, but bytes stays null and
  // byteCount 0.
  if (count <= 0 || static_cast<uint32_t>(count) > size - 20) return false;
  view->byteCount = static_cast<uint32_t>(count);
  view->bytes = block + 20;
  return true;
}

Pixels HalvePixels(const Pixels& in) {
  Pixels out;
  out.channels = in.channels;
  out.width = in.width > 1 ? in.width / 2 : 1;
  out.height = in.height > 1 ? in.height / 2 : 1;
  out.bytes.resize(static_cast<size_t>(out.width) * out.height * in.channels);
  const int c = in.channels;
  for (int y = 0; y < out.height; ++y) {
    // The clamp serves an edge of 1, where both samples then fall on the same row or column.
    const int y0 = std::min(2 * y, in.height - 1), y1 = std::min(2 * y + 1, in.height - 1);
    for (int x = 0; x < out.width; ++x) {
      const int x0 = std::min(2 * x, in.width - 1), x1 = std::min(2 * x + 1, in.width - 1);
      for (int k = 0; k < c; ++k) {
        auto at = [&](int px, int py) {
          return static_cast<unsigned>(in.bytes[(static_cast<size_t>(py) * in.width + px) * c + k]);
        };
        // Adding 2 rounds to the nearest value: 10, 11, 11 and 11 sum to 43, and 45 / 4 gives 11
        // where 43 / 4 would give 10.
        out.bytes[(static_cast<size_t>(y) * out.width + x) * c + k] =
            static_cast<uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
      }
    }
  }
  return out;
}

void FitPixels(Pixels* pixels, int maxEdge) {
  if (maxEdge < 1) return;
  // The result can land well below the limit: 1000 x 300 with maxEdge 256 goes to 500 x 150, then
  // 250 x 75.
  while ((pixels->width > maxEdge || pixels->height > maxEdge) && (pixels->width > 1 || pixels->height > 1))
    *pixels = HalvePixels(*pixels);
}

bool HasAlpha(const Pixels& p) {
  if (p.channels != 2 && p.channels != 4) return false;
  // Alpha is the last channel, so the scan starts at index 1 or 3 and steps by whole pixels.
  for (size_t i = static_cast<size_t>(p.channels) - 1; i < p.bytes.size(); i += static_cast<size_t>(p.channels))
    if (p.bytes[i] != 255) return true;
  return false;
}

std::vector<uint8_t> EncodeJpeg(const Pixels& p, int quality) {
  std::vector<uint8_t> out;
  if (p.width <= 0 || p.height <= 0 || p.channels < 1 || p.channels > 4) return out;
  // JPEG takes grey or RGB: alpha is dropped, grey with alpha keeps its grey.
  const int inC = p.channels;
  volatile const int outC = inC >= 3 ? 3 : 1;
  // Allocated before setjmp, so that a jump out of libjpeg does not pass over its construction.
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * outC);
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = OnJpegError;
  error.mgr.emit_message = QuietJpeg;
  unsigned char* buffer = nullptr;
  unsigned long bufferSize = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &bufferSize);
  info.image_width = static_cast<JDIMENSION>(p.width);
  info.image_height = static_cast<JDIMENSION>(p.height);
  info.input_components = outC;
  info.in_color_space = outC == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults are derived from in_color_space, which must be set by now. They also set a
  // quality, so jpeg_set_quality has to follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    const uint8_t* src = p.bytes.data() + static_cast<size_t>(info.next_scanline) * p.width * inC;
    for (int x = 0; x < p.width; ++x)
      for (int k = 0; k < outC; ++k) row[static_cast<size_t>(x) * outC + k] = src[static_cast<size_t>(x) * inC + k];
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // Finishing flushes the last bytes and sets the final buffer and bufferSize, so the copy into
  // out must come after it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  out.assign(buffer, buffer + bufferSize);
  std::free(buffer);
  return out;
}

std::vector<uint8_t> EncodePng(const Pixels& p) {
  std::vector<uint8_t> out;
  if (p.width <= 0 || p.height <= 0 || p.channels < 1 || p.channels > 4) return out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.width);
  image.height = static_cast<png_uint_32>(p.height);
  image.format = p.channels == 4 ? PNG_FORMAT_RGBA : p.channels == 3 ? PNG_FORMAT_RGB
                 : p.channels == 2 ? PNG_FORMAT_GA : PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With null memory the call only reports the size needed. A row stride of 0 means tightly packed
  // rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, p.bytes.data(), 0, nullptr) || size == 0) return out;
  out.resize(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.bytes.data(), 0, nullptr)) return {};
  // The second call stores the number of bytes really written in size, and out is cut to it.
  out.resize(size);
  return out;
}

}  // namespace MLT
