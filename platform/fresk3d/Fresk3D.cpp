/*
 * Turns PNG bytes held in memory into tightly packed B, G, R, A pixels with libpng's simplified
 * API. DecodeTexture takes the stream's whole block through Bytes, so the read position plays no
 * part. It checks the size from the header before allocating, decodes, then swaps colours in the
 * finished pixels.
 */
#include "platform/fresk3d/Fresk3D.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace Fresk {
namespace {

class MemoryStream final : public FreskStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t size) override {
    // at_ never passes size_, so the subtraction cannot wrap: with 10 bytes and position 8, a
    // request for 4 gives 2, and the next gives 0.
    const size_t n = std::min(size, size_ - at_);
    if (n > 0) std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return n;
  }
  size_t Size() const override { return size_; }
  const uint8_t* Bytes() const override { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

FreskStream* CreateFreskMemoryStreamOnMemory(const uint8_t* data, size_t size) {
  if (data == nullptr) return nullptr;
  return new MemoryStream(data, size);
}

}  // namespace Fresk

namespace Fresk3D {

bool DecodeTexture(Fresk::FreskStream* stream, const char16_t* /*name*/, const ColorSubstitution* substitutions,
                   int count, std::vector<uint8_t>* bgra, int* width, int* height, bool* hasAlpha,
                   uint64_t maxBytes) {
  if (width != nullptr) *width = 0;
  if (height != nullptr) *height = 0;
  if (hasAlpha != nullptr) *hasAlpha = false;
  if (stream == nullptr || bgra == nullptr || stream->Bytes() == nullptr || stream->Size() < 8) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, stream->Bytes(), stream->Size())) return false;
  const uint64_t bytes = static_cast<uint64_t>(image.width) * image.height * 4;
  if (image.width < 1 || image.height < 1 || image.width > 16384 || image.height > 16384 || bytes > maxBytes) {
    png_image_free(&image);
    return false;
  }
  // Taken before format is overwritten with the wanted output layout, which always has alpha.
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_BGRA;
  bgra->assign(static_cast<size_t>(bytes), 0);
  if (!png_image_finish_read(&image, nullptr, bgra->data(), 0, nullptr)) {
    png_image_free(&image);
    bgra->clear();
    return false;
  }
  // Substitutions run one after another over the whole image, so a later one also sees the results
  // of earlier ones: A to B, then B to C, turns A into C. The match includes alpha, and hasAlpha
  // still describes the source image.
  for (int s = 0; substitutions != nullptr && s < count; ++s) {
    // Lowest byte first gives the pixel order: 0xFF102030 becomes 30 20 10 FF.
    const uint8_t from[4] = {uint8_t(substitutions[s].from), uint8_t(substitutions[s].from >> 8),
                             uint8_t(substitutions[s].from >> 16), uint8_t(substitutions[s].from >> 24)};
    const uint8_t to[4] = {uint8_t(substitutions[s].to), uint8_t(substitutions[s].to >> 8),
                           uint8_t(substitutions[s].to >> 16), uint8_t(substitutions[s].to >> 24)};
    for (size_t i = 0; i + 4 <= bgra->size(); i += 4) {
      if (std::memcmp(bgra->data() + i, from, 4) == 0) std::memcpy(bgra->data() + i, to, 4);
    }
  }
  if (width != nullptr) *width = static_cast<int>(image.width);
  if (height != nullptr) *height = static_cast<int>(image.height);
  if (hasAlpha != nullptr) *hasAlpha = alpha;
  return true;
}

}  // namespace Fresk3D
