/*
 * Keeps a 32-bit pixel surface under shared ownership and publishes it through the handle table as
 * a device context. Create makes the surface, CreateDCW registers a BitmapDC that refers to it,
 * and LookupBitmapDC leads from the handle back to the same pixels. A caller that still holds a
 * looked-up surface keeps the pixels alive after Release.
 */
#include "platform/rendalia/PlinBitmap.h"

#include <algorithm>
#include <limits>
#include <new>

namespace nimbrel::rendalia {

namespace {
// The handle table holds the surface itself; one kind of object is enough
// to tell a bitmap's device context from every other handle.
class BitmapDC : public nimbrel::win::KernelObject {
 public:
  explicit BitmapDC(std::shared_ptr<BitmapSurface> surface) : surface(std::move(surface)) {}
  std::shared_ptr<BitmapSurface> surface;
};
}  // namespace

std::shared_ptr<BitmapSurface> LookupBitmapDC(HDC dc) {
  if (dc == nullptr) return nullptr;
  auto object = nimbrel::win::LookupHandleAs<BitmapDC>(reinterpret_cast<HANDLE>(dc));
  return object ? object->surface : nullptr;
}

PlinBitmap::~PlinBitmap() { Release(); }

bool PlinBitmap::Create(int width, int height, int bitsPerPixel) {
  Release();
  if (bitsPerPixel != 32 || width <= 0 || height <= 0) return false;
  const int64_t bytes = static_cast<int64_t>(width) * height * 4;
  if (bytes > std::numeric_limits<int32_t>::max()) return false;
  // The trailing parentheses zero the pixels, and nothrow turns a failed allocation into the null
  // tested next.
  std::unique_ptr<uint8_t[]> bits(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]());
  if (!bits) return false;
  surface_ = std::make_shared<BitmapSurface>(width, height, std::move(bits));
  return true;
}

HDC PlinBitmap::CreateDCW() {
  if (!surface_) return nullptr;
  // The handle is registered once and reused until ReleaseDC clears it.
  if (dc_ == nullptr) {
    dc_ = reinterpret_cast<HDC>(nimbrel::win::RegisterHandle(std::make_shared<BitmapDC>(surface_)));
  }
  return dc_;
}

void PlinBitmap::ReleaseDC() {
  if (dc_ != nullptr) nimbrel::win::UnregisterHandle(reinterpret_cast<HANDLE>(dc_));
  dc_ = nullptr;
}

// The handle goes first, so no new lookup can reach a surface this bitmap has dropped.
void PlinBitmap::Release() {
  ReleaseDC();
  surface_.reset();
}

void PlinBitmap::Fill(uint32_t value) {
  if (!surface_) return;
  for (int y = 0; y < surface_->Height(); ++y) std::fill_n(surface_->Row(y), surface_->Width(), value);
}

}  // namespace nimbrel::rendalia
