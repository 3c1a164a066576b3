#pragma once
// PngIO: PNG images on libpng. Load reads the whole stream through the
// data access object's Read, and decodes into the drawing surface, which
// is made anew at the image's size as a top-down 32-bit bitmap: each pixel
// a little-endian word of blue, green, red and alpha. Every PNG colour type
// and depth is expanded to that form; images without an alpha channel (and
// any image when alpha is not preserved) get alpha 255. A broken or cut
// stream gives a non-zero result (libpng's errors come back through its
// jump buffer, never as an abort) and leaves the surface empty.
#include <cstdint>

#include "platform/emissar/ImageIO.h"

namespace nimbrel::emissar {

class PngIO : public ImageIO {
 public:
  // The two arguments are kept as given: the first a flag word, the second
  // the alpha threshold of writers (no effect on loading).
  PngIO(int32_t flags, int32_t alphaThreshold) : flags_(flags), alphaThreshold_(alphaThreshold) {}

  // Keeps the image's own alpha on load (off: every pixel is opaque).
  void PreserveAlphaOnLoad(bool on = true) { preserveAlpha_ = on; }
  // 0 on success; 1 without a surface or data access object; 2 for data
  // that is not a whole PNG image; 3 when the bitmap cannot be made.
  int Load(ImageIODataAccess* access) override;
  // Whether the last image loaded carried an alpha channel (or a
  // transparency chunk).
  bool HadAlpha() const { return hadAlpha_; }
  int32_t Flags() const { return flags_; }
  int32_t AlphaThreshold() const { return alphaThreshold_; }

  // Images wider or taller than this are refused (a decoded 32-bit bitmap
  // stays below 1 GiB).
  static constexpr uint32_t kMaxSide = 16384;

 private:
  int32_t flags_;
  int32_t alphaThreshold_;
  bool preserveAlpha_ = false;
  bool hadAlpha_ = false;
};

}  // namespace nimbrel::emissar
