/*
 * Decodes JPEG data into padded pixel rows, describes existing pixels as an Image_2d, and turns
 * RGBA images into block-compressed DDS data with an optional mip chain. The decoder and the image
 * wrapper share aligned_pitch, so pixels decoded with a given channel count and alignment can be
 * wrapped with the same two values. For DDS output, the size of the whole chain is computed first,
 * then each level is encoded by the backend and, where another follows, halved to make it.
 */
#include "platform/tessaron/utl_image.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cstring>

#include "platform/iconara/DXTC.h"

namespace i3slib::utl {

namespace {

// Applies to both wrapped and decoded images; a four-channel row at this limit is 262000 bytes
// before padding.
constexpr int kMaxSide = 65500;

// libjpeg reports errors by calling error_exit, which must not return.
// A stream that ends early is only a warning to libjpeg (it fills the rest
// of the image with grey); here it fails the decoding.
struct Jpeg_error {
  // Must stay the first member: the callbacks receive a pointer to it and cast that to the whole
  // Jpeg_error.
  jpeg_error_mgr manager;
  jmp_buf jump;
  bool ended_early = false;
};
void on_error(j_common_ptr info) { longjmp(reinterpret_cast<Jpeg_error*>(info->err)->jump, 1); }
void on_message(j_common_ptr) {}
// libjpeg passes -1 for warnings and 0 or more for trace messages. Corrupt-data warnings other
// than the early end are ignored, so such images still decode.
void on_warning(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<Jpeg_error*>(info->err)->ended_early = true;
}

}  // namespace

// Rounds the packed row size up to a multiple of alignment, which must be a power of two; 0
// reports one that is not. Width 5 with 3 channels and alignment 4 gives 15, then 16.
int64_t Image_2d::aligned_pitch(int width, int channels, int alignment) {
  if (alignment < 1 || (alignment & (alignment - 1)) != 0) return 0;
  const int64_t packed = static_cast<int64_t>(width) * channels;
  return (packed + alignment - 1) / alignment * alignment;
}

// Keeps the caller's pointer without copying, so the pixels must outlive the image. Rows must
// already be spaced by the computed pitch. Bad arguments give back a default Image_2d.
Image_2d Image_2d::wrap_aligned(const uint8_t* pixels, int width, int height, int channels, int alignment) {
  Image_2d image;
  if (pixels == nullptr || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || channels < 1 ||
      channels > 4) {
    return image;
  }
  const int64_t pitch = aligned_pitch(width, channels, alignment);
  if (pitch == 0) return image;
  image.data_ = pixels;
  image.width_ = width;
  image.height_ = height;
  image.channels_ = channels;
  image.pitch_ = pitch;
  return image;
}

// The pixels are meaningful only when this returns true, and width and height stay 0 otherwise.
// The source's alpha is not reported: has_alpha is set to false throughout. A negative max_bytes
// means no limit.
bool decompress_jpeg(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, int* width, int* height,
                     bool* has_alpha, int channels, int alignment, int64_t max_bytes) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (has_alpha != nullptr) *has_alpha = false;
  if (data == nullptr || pixels == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF ||
      (channels != 1 && channels != 3 && channels != 4) || size > 0xFFFFFFFFu) {
    return false;
  }
  // Everything the error jump may leave behind lives outside it.
  std::vector<uint8_t> row;
  jpeg_decompress_struct info;
  Jpeg_error error;
  // jpeg_std_error fills in the whole handler table, so the replacements must come after it.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_error;
  error.manager.output_message = on_message;
  error.manager.emit_message = on_warning;
  // Set before the first libjpeg call that can fail. on_error returns here with 1, and the
  // decompressor is released on this path too.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    pixels->clear();
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const int components = channels == 1 ? 1 : 3;
  // Reading the header picks a default output colour space, so this choice must come after it and
  // before decompression starts.
  info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  const int w = static_cast<int>(info.image_width), h = static_cast<int>(info.image_height);
  const int64_t pitch = Image_2d::aligned_pitch(w, channels, alignment);
  // Checked before the buffer is allocated, so a tiny file declaring huge sides costs no memory.
  // At 1000 x 1000, four channels and alignment 1, the amount compared is 4000000 bytes.
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || pitch == 0 ||
      (max_bytes >= 0 && pitch * h > max_bytes)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  pixels->assign(static_cast<size_t>(pitch * h), 0);
  row.resize(static_cast<size_t>(w) * 3);
  jpeg_start_decompress(&info);
  // The buffer was sized from the header, so the decoder's real output must match it before any
  // row is written.
  if (static_cast<int>(info.output_width) != w || static_cast<int>(info.output_height) != h ||
      info.output_components != components) {
    jpeg_destroy_decompress(&info);
    pixels->clear();
    return false;
  }
  while (info.output_scanline < info.output_height) {
    const size_t y = info.output_scanline;
    uint8_t* target = pixels->data() + y * static_cast<size_t>(pitch);
    // One or three channels decode straight into place; for four, the RGB row goes through a
    // scratch row and gets an opaque alpha.
    JSAMPROW rows[1] = {channels == components ? target : row.data()};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    if (channels == 4) {
      for (int x = 0; x < w; ++x) {
        std::memcpy(target + static_cast<size_t>(x) * 4, &row[static_cast<size_t>(x) * 3], 3);
        target[static_cast<size_t>(x) * 4 + 3] = 255;
      }
    }
  }
  // jpeg_finish_decompress raises an error while scanlines remain unread, so an incomplete image
  // is only destroyed.
  const bool whole = info.output_scanline == info.output_height && !error.ended_early;
  if (whole) jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (!whole) {
    pixels->clear();
    return false;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return true;
}

namespace {

// Holds just the fit chosen at construction, and encode changes no member.
class Squish_backend final : public Tex_encoder_backend {
 public:
  explicit Squish_backend(DXTC::Fit fit) : fit_(fit) {}
  void encode(const uint8_t* rgba, int64_t row_pitch, int width, int height, bool alpha,
              uint8_t* blocks) const override {
    DXTC::CompressImage(rgba, static_cast<int>(row_pitch), blocks, width, height, alpha, fit_);
  }

 private:
  DXTC::Fit fit_;
};

// The 2 x 2 box average of an RGBA level (an odd last row or column
// averages with itself).
void next_level(const uint8_t* in, int64_t in_pitch, int w, int h, uint8_t* out) {
  // Halving rounds down but not below 1: a width of 5 gives 2, made from columns 0 to 3. The
  // clamps below matter when a side is already 1, where both samples come from the same row or
  // column.
  const int nw = std::max(1, w / 2), nh = std::max(1, h / 2);
  for (int y = 0; y < nh; ++y) {
    const uint8_t* r0 = in + std::min(2 * y, h - 1) * in_pitch;
    const uint8_t* r1 = in + std::min(2 * y + 1, h - 1) * in_pitch;
    for (int x = 0; x < nw; ++x) {
      const int x0 = std::min(2 * x, w - 1) * 4, x1 = std::min(2 * x + 1, w - 1) * 4;
      for (int k = 0; k < 4; ++k) {
        // The added 2 rounds to nearest: 10, 10, 11 and 11 sum to 42 and give 11. Output rows are
        // packed, with no padding.
        out[(static_cast<size_t>(y) * nw + x) * 4 + k] =
            static_cast<uint8_t>((r0[x0 + k] + r0[x1 + k] + r1[x0 + k] + r1[x1 + k] + 2) / 4);
      }
    }
  }
}

}  // namespace

std::shared_ptr<Tex_encoder_backend> create_tex_encoder_backend_rgbcx(int level) {
  const DXTC::Fit fit = level <= 0 ? DXTC::Fit::kRange : level == 1 ? DXTC::Fit::kCluster : DXTC::Fit::kIterativeCluster;
  return std::make_shared<Squish_backend>(fit);
}

bool compress_to_dds_with_mips(const Tex_encoder_backend& encoder, const Image_2d& image, bool alpha,
                               std::vector<uint8_t>* out, int mip_levels) {
  if (out == nullptr) return false;
  out->clear();
  if (image.empty() || image.channels() != 4) return false;
  int levels = 1;
  // Any nonzero mip_levels gives the full chain down to 1 x 1: an 8 x 4 image adds 4, 2 and 1 to
  // the base, making four levels.
  if (mip_levels != 0) {
    for (int n = std::max(image.width(), image.height()) / 2; n > 0; n /= 2) ++levels;
  }
  // This loop must halve sizes exactly as the encoding loop does, or the write position would run
  // past the buffer or stop short of its end.
  uint64_t total = DXTC::kDdsHeaderBytes;
  for (int l = 0, w = image.width(), h = image.height(); l < levels; ++l) {
    total += DXTC::CompressedBytes(w, h, alpha);
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
  }
  out->assign(static_cast<size_t>(total), 0);
  DXTC::WriteDdsHeader(out->data(), image.width(), image.height(), levels, alpha);
  uint8_t* at = out->data() + DXTC::kDdsHeaderBytes;
  // a holds the level being read and b receives the next, since level may point into a. After the
  // swap, level has to be taken again from a.
  std::vector<uint8_t> a, b;
  const uint8_t* level = image.data();
  int64_t pitch = image.row_pitch();
  int w = image.width(), h = image.height();
  for (int l = 0; l < levels; ++l) {
    if (l > 0) {
      // w and h still describe the previous level here; they are halved after next_level has read
      // it.
      b.resize(static_cast<size_t>(std::max(1, w / 2)) * std::max(1, h / 2) * 4);
      next_level(level, pitch, w, h, b.data());
      a.swap(b);
      level = a.data();
      w = std::max(1, w / 2);
      h = std::max(1, h / 2);
      pitch = static_cast<int64_t>(w) * 4;
    }
    encoder.encode(level, pitch, w, h, alpha, at);
    at += DXTC::CompressedBytes(w, h, alpha);
  }
  return true;
}

bool compress_to_basis_with_mips(const uint8_t*, int, int, int, std::vector<uint8_t>* out, i3s::Texture_semantic) {
  if (out != nullptr) out->clear();
  return false;
}

}  // namespace i3slib::utl
