#include "platform/emissar/PngIO.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace nimbrel::emissar {

int ImageIO::Load(ImageIODataAccess* source) {
  if (surface_ == nullptr || source == nullptr) return 1;
  uint32_t size = 0;
  if (!source->GetSize(&size) || size == 0 || !source->Seek(0)) return 1;
  std::vector<uint8_t> bytes(size);
  if (!source->Read(bytes.data(), size)) return 1;
  return Load(bytes.data(), size);
}

int ImageIO::Load(const uint8_t* data, uint32_t size) {
  if (surface_ == nullptr) return 1;
  if (data == nullptr || size == 0) return 1;
  const int result = Decode(data, size, surface_);
  if (result != 0) surface_->Release();
  return result;
}

int PngIO::Decode(const uint8_t* data, uint32_t size, nimbrel::rendalia::PlinBitmap* bitmap) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return 1;
  image.format = PNG_FORMAT_BGRA;
  if (image.width == 0 || image.height == 0 || image.width > 32768 || image.height > 32768 ||
      !bitmap->Create(int(image.width), int(image.height), 32)) {
    png_image_free(&image);
    return 1;
  }
  if (!png_image_finish_read(&image, nullptr, bitmap->Bits(), bitmap->Pitch(), nullptr)) {
    png_image_free(&image);
    return 1;
  }
  if (!preserveAlpha_) {
    uint8_t* p = bitmap->Bits();
    for (size_t i = 0, n = size_t(bitmap->Width()) * size_t(bitmap->Height()); i < n; ++i) p[4 * i + 3] = 255;
  }
  return 0;
}

}  // namespace nimbrel::emissar
