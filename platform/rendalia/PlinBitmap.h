#pragma once
// PlinBitmap: a 32-bit memory bitmap with a device context the object
// model's drawing display can draw on. Rows run top-down with a pitch of
// width x 4 bytes (blue, green, red, fourth byte).
#include <cstdint>
#include <memory>

#include "platform/windows/Handles.h"
#include "platform/windows/WinTypes.h"

namespace nimbrel::rendalia {

// The pixels behind a bitmap and its device contexts.
class BitmapSurface : public nimbrel::win::KernelObject {
 public:
  BitmapSurface(int width, int height, std::unique_ptr<uint8_t[]> bits)
      : width_(width), height_(height), bits_(std::move(bits)) {}
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Pitch() const { return width_ * 4; }
  uint8_t* Bits() const { return bits_.get(); }
  uint32_t* Row(int y) const { return reinterpret_cast<uint32_t*>(bits_.get() + static_cast<size_t>(y) * Pitch()); }

 private:
  int width_;
  int height_;
  std::unique_ptr<uint8_t[]> bits_;
};

// The surface a device context made by PlinBitmap::CreateDCW draws on, or
// null for any other handle.
std::shared_ptr<BitmapSurface> LookupBitmapDC(HDC dc);

class PlinBitmap {
 public:
  PlinBitmap() = default;
  ~PlinBitmap();
  PlinBitmap(const PlinBitmap&) = delete;
  PlinBitmap& operator=(const PlinBitmap&) = delete;

  // A zeroed top-down bitmap; only bitsPerPixel 32. False (and nothing
  // made) for other depths, sizes that are not positive or whose pixels
  // exceed 2^31 - 1 bytes, or memory that cannot be had. A bitmap made
  // before is released first.
  bool Create(int width, int height, int bitsPerPixel);
  // The bitmap's device context (the same one on every call); null without
  // a bitmap.
  HDC CreateDCW();
  void ReleaseDC();
  // Releases the device context and the bitmap.
  void Release();

  bool IsValid() const { return surface_ != nullptr; }
  int Width() const { return surface_ ? surface_->Width() : 0; }
  int Height() const { return surface_ ? surface_->Height() : 0; }
  int Pitch() const { return surface_ ? surface_->Pitch() : 0; }
  uint8_t* Bits() const { return surface_ ? surface_->Bits() : nullptr; }
  uint32_t* Row(int y) const { return surface_ ? surface_->Row(y) : nullptr; }
  // Sets every pixel to value (blue in the low byte).
  void Fill(uint32_t value);

 private:
  std::shared_ptr<BitmapSurface> surface_;
  HDC dc_ = nullptr;
};

}  // namespace nimbrel::rendalia
