/*
 * Decodes a JPEG file into tightly packed RGB rows, encodes RGB rows as JPEG bytes in memory, and
 * scores two RGBA images against each other. Load's buffer can go to EncodeJpeg whole or as a
 * crop, because the encoder takes a start pointer and a stride apart from the width.
 */
#pragma once
// The xplanet world image (a 2048 x 1024 JFIF JPEG) decoded with libjpeg.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace world_image {

constexpr const char* kPath = "/usr/share/xplanet/images/earth.jpg";

// RGB rows; false when the file is missing.
inline bool Load(std::vector<uint8_t>* rgb, int* width, int* height, const char* path = kPath) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  jpeg_read_header(&info, TRUE);
  // Has to come after the header is read, which sets the default, and before decompression starts;
  // the buffer below counts on three bytes a pixel.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  *width = static_cast<int>(info.output_width);
  *height = static_cast<int>(info.output_height);
  rgb->resize(static_cast<size_t>(*width) * *height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(info.output_scanline) * *width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return true;
}

// A JPEG of an RGB image.
inline std::vector<uint8_t> EncodeJpeg(const uint8_t* rgb, int width, int height, int stride, int quality = 85) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // The stride is in bytes: a crop of a 2048 pixel wide image passes 2048 x 3 = 6144, which
    // steps over the pixels beside the crop.
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(info.next_scanline) * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // libjpeg allocated this block itself, since out was null, and leaves freeing it to the caller;
  // hence the copy before free.
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

// PSNR over the colour channels of two RGBA images of that many pixels.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t pixels) {
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i)
    for (int k = 0; k < 3; ++k) {
      const double d = double(a[i * 4 + k]) - double(b[i * 4 + k]);
      sum += d * d;
    }
  const double mse = sum / (pixels * 3.0);
  // Equal images score 99 instead of infinity. An error of 1 in every channel gives mse 1 and
  // about 48.1 dB.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace world_image
