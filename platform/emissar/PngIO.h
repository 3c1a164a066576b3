#pragma once
// Image reading into 32-bit bitmaps: a reader pulls the image bytes through
// an ImageIODataAccess and decodes them into the PlinBitmap set as its
// drawing surface (made to the image's size, rows top-down, blue, green,
// red, alpha). PngIO reads PNG files over libpng.
#include <cstdint>

#include "platform/rendalia/PlinBitmap.h"

namespace nimbrel::emissar {

// Where a reader takes its bytes from (each operation false by default).
class ImageIODataAccess {
 public:
  virtual ~ImageIODataAccess() = default;
  virtual bool Write(const void*, uint32_t) { return false; }
  virtual bool Read(void*, uint32_t) { return false; }
  virtual bool IsOpen() { return false; }
  virtual bool GetSize(uint32_t* size) {
    if (size != nullptr) *size = 0;
    return false;
  }
  virtual bool Seek(uint32_t) { return false; }
};

class ImageIO {
 public:
  virtual ~ImageIO() = default;
  // The bitmap the next Load fills (not owned; null: none).
  void SetDrawingSurfaceRef(nimbrel::rendalia::PlinBitmap* bitmap) { surface_ = bitmap; }
  // Reads the whole image from source into the surface: 0 on success,
  // non-zero when there is no surface, the source gives no bytes or the
  // image does not decode (the surface is then left empty).
  int Load(ImageIODataAccess* source);
  // The same from bytes in memory.
  int Load(const uint8_t* data, uint32_t size);

 protected:
  virtual int Decode(const uint8_t* data, uint32_t size, nimbrel::rendalia::PlinBitmap* bitmap) = 0;
  nimbrel::rendalia::PlinBitmap* surface_ = nullptr;
};

class PngIO final : public ImageIO {
 public:
  // The two values are kept as given (the readers' options of the library).
  explicit PngIO(int option = 0, int quality = 128) : option_(option), quality_(quality) {}
  // With it on, the image's alpha is kept (255 where the image has none);
  // off, every pixel is made opaque.
  void PreserveAlphaOnLoad(bool on = true) { preserveAlpha_ = on; }

 private:
  int Decode(const uint8_t* data, uint32_t size, nimbrel::rendalia::PlinBitmap* bitmap) override;
  int option_;
  int quality_;
  bool preserveAlpha_ = false;
};

}  // namespace nimbrel::emissar
