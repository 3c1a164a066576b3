/*
 * Decodes a PNG through libpng straight into the drawing surface, four bytes to a pixel whatever
 * the colour type. Load empties the surface, sets up the transforms, makes the bitmap and gives
 * libpng pointers to its rows, while ReadThrough pulls the bytes from the data access object. A
 * failure after setjmp, raised by libpng or by Load, jumps back there, so both end in the same
 * cleanup.
 */
#include "platform/emissar/PngIO.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace nimbrel::emissar {
namespace {

void ReadThrough(png_structp png, png_bytep data, png_size_t length) {
  auto* access = static_cast<ImageIODataAccess*>(png_get_io_ptr(png));
  // A short or failed read is a broken stream: back to Load's jump buffer.
  if (length > UINT32_MAX || !access->Read(data, static_cast<uint32_t>(length))) png_error(png, "read failed");
}

// libpng reports through the jump buffer; nothing is printed.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

}  // namespace

int PngIO::Load(ImageIODataAccess* access) {
  hadAlpha_ = false;
  if (surface_ == nullptr || access == nullptr) return 1;
  surface_->Release();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return 3;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 3;
  }
  // What changes after setjmp lives on the heap (the rows) or is volatile.
  const auto rows = std::make_unique<std::vector<png_bytep>>();
  volatile int result = 2;
  volatile bool alpha = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, access, ReadThrough);
    // Has to come before png_read_info, which checks the header against these limits; a larger
    // image ends as result 2.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    alpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || trns;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    // Without alpha a pixel is three bytes here, so the filler adds an opaque fourth: a row of 5
    // pixels grows from 15 to 20 bytes, as the check below expects.
    if (!alpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4 ||
        !surface_->Create(static_cast<int>(width), static_cast<int>(height), 32)) {
      result = 3;
      png_longjmp(png, 1);
    }
    rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = reinterpret_cast<png_bytep>(surface_->Row(static_cast<int>(y)));
    png_read_image(png, rows->data());
    // Reads on to the end chunk, so a stream cut after its pixel data still fails.
    png_read_end(png, nullptr);
    result = 0;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (result != 0) {
    surface_->Release();
    return result;
  }
  hadAlpha_ = alpha;
  if (alpha && !preserveAlpha_) {
    const int h = surface_->Height(), w = surface_->Width();
    for (int y = 0; y < h; ++y) {
      uint32_t* row = surface_->Row(y);
      // Alpha is the top byte of the word: 0x40102030 becomes 0xFF102030.
      for (int x = 0; x < w; ++x) row[x] |= 0xFF000000u;
    }
  }
  return 0;
}

}  // namespace nimbrel::emissar
