#pragma once
// ImageIO: the base of the image readers. A reader decodes into the
// bitmap it was pointed at (its drawing surface), which it does not own.
#include "platform/emissar/ImageIODataAccess.h"
#include "platform/rendalia/PlinBitmap.h"

namespace nimbrel::emissar {

class ImageIO {
 public:
  virtual ~ImageIO() = default;
  // The bitmap later loads decode into (null: loads fail).
  void SetDrawingSurfaceRef(nimbrel::rendalia::PlinBitmap* bitmap) { surface_ = bitmap; }
  nimbrel::rendalia::PlinBitmap* DrawingSurface() const { return surface_; }
  // 0 when the image was decoded into the surface; non-zero otherwise.
  virtual int Load(ImageIODataAccess* access) = 0;

 protected:
  nimbrel::rendalia::PlinBitmap* surface_ = nullptr;
};

}  // namespace nimbrel::emissar
